// The floating status panel and its content view (main actor).
#include "VeyraNC/Shell/NCStatusHUD.h"

#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

// Turns run-state reports and direct show requests into a small floating panel near the bottom of
// the screen. A report goes through followRunState, which shows a phase at once, after a delay, or
// not at all; show fills the view, sizes and places it, and may start a timer that hides it again.
// The stored phase and the two timer handles carry the state between calls, and hide clears the
// phase. Timers and the cancel handler hold a weak token, so they do nothing once the panel's
// owner is gone.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

NCTextStyle titleStyle() { return {sansFont(13, FontWeight::medium), -0.13, NCPalette::text}; }

NCTextStyle detailStyle(bool failed) {
  return {monoFont(11), 0, failed ? NCPalette::error : NCPalette::textTertiary};
}

}  // namespace

QString statusHUDTitle(const NCStatusHUDPhase& phase) {
  switch (phase.kind) {
    case NCStatusHUDPhase::Kind::starting:
      return phase.restarting ? QStringLiteral("Restarting noise cancellation")
                              : QStringLiteral("Starting Veyra NC");
    case NCStatusHUDPhase::Kind::failed: return QStringLiteral("Could not start");
    case NCStatusHUDPhase::Kind::running: return QStringLiteral("Cancelling noise");
    case NCStatusHUDPhase::Kind::finishingPreparation:
      return QStringLiteral("Finishing model preparation");
  }
  return {};
}

// A start without a reported stage falls back to a fixed line, while a failure shows its message
// unchanged.
QString statusHUDDetail(const NCStatusHUDPhase& phase) {
  switch (phase.kind) {
    case NCStatusHUDPhase::Kind::starting:
      return phase.stage ? QString::fromStdString(*phase.stage)
                         : QStringLiteral("preparing the model…");
    case NCStatusHUDPhase::Kind::failed: return QString::fromStdString(phase.message);
    case NCStatusHUDPhase::Kind::running: return QStringLiteral("your microphone is being cleaned");
    case NCStatusHUDPhase::Kind::finishingPreparation:
      return QStringLiteral(
          "quitting as soon as it is saved — otherwise the next launch recompiles it");
  }
  return {};
}

// ---------------------------------------------------------------- indicator

// A small spinning arc (work in progress) or an 8-pt dot with 4 pt around it.
class Indicator final : public QWidget {
 public:
  explicit Indicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    spin_.setInterval(80);
    QObject::connect(&spin_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }
  // An empty value selects the spinning arc, a colour selects the dot.
  void setDot(std::optional<NCColor> dot) {
    dot_ = dot;
    update();
  }

 protected:
  void showEvent(QShowEvent*) override {
    if (!dot_) spin_.start();
  }
  void hideEvent(QHideEvent*) override { spin_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (dot_) {
      p.setPen(Qt::NoPen);
      p.setBrush(dot_->qcolor());
      p.drawEllipse(QRectF(4, 4, 8, 8));
      return;
    }
    // showEvent leaves the timer stopped when a dot is set, so a visible panel that changes from
    // dot to arc gets its animation started here, on the next repaint.
    if (!spin_.isActive() && isVisible()) spin_.start();
    QPen pen(NCPalette::textSecondary.qcolor(), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated start
    // turns the arc clockwise: at angle_ 30 it starts at -480. Steps of 30 degrees every 80 ms
    // make one turn in about 960 ms, and the 270-degree span leaves a quarter open.
    p.drawArc(QRectF(2, 2, 12, 12), -angle_ * 16, 270 * 16);
  }

 private:
  std::optional<NCColor> dot_;
  QTimer spin_;
  int angle_ = 0;
};

// ---------------------------------------------------------------- view

NCStatusHUDView::NCStatusHUDView(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  indicator_ = new Indicator(this);
  row->addWidget(indicator_, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(2);
  title_ = new NCText(QString(), titleStyle(), this);
  detail_ = new NCText(QString(), detailStyle(false), this);
  lines->addWidget(title_);
  lines->addWidget(detail_);
  row->addLayout(lines, 1);
  cancel_ = new NCButton(NCButtonLabel::ofText(QStringLiteral("Cancel")),
                         std::make_shared<NCSecondaryButtonStyle>(), this);
  row->addWidget(cancel_, 0, Qt::AlignVCenter);
  // The handler reads cancelAction_ at the click, so setPhase can replace the action without
  // connecting again.
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
    if (cancelAction_) cancelAction_();
  });
  setMinimumWidth(260);
  // Fills the labels, indicator and button from the initial phase, so the view is consistent
  // before the first show.
  setPhase(phase_, {});
}

void NCStatusHUDView::setPhase(const NCStatusHUDPhase& phase, std::function<void()> cancel) {
  phase_ = phase;
  cancelAction_ = std::move(cancel);
  const bool failed = phase.kind == NCStatusHUDPhase::Kind::failed;
  title_->setText(statusHUDTitle(phase));
  detail_->setStyle(detailStyle(failed));
  detail_->setText(statusHUDDetail(phase));
  switch (phase.kind) {
    case NCStatusHUDPhase::Kind::starting:
    case NCStatusHUDPhase::Kind::finishingPreparation: indicator_->setDot(std::nullopt); break;
    case NCStatusHUDPhase::Kind::running: indicator_->setDot(NCSystemColor::green); break;
    case NCStatusHUDPhase::Kind::failed: indicator_->setDot(NCPalette::error); break;
  }
  // Cancel is offered only during a start; in the other phases the stored action stays out of the
  // user's reach.
  cancel_->setVisible(phase.kind == NCStatusHUDPhase::Kind::starting);
  updateGeometry();
}

QAbstractButton* NCStatusHUDView::cancelButton() const { return cancel_; }
QString NCStatusHUDView::titleText() const { return title_->text(); }
QString NCStatusHUDView::detailText() const { return detail_->text(); }

void NCStatusHUDView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect());
  p.fillRect(bounds, NCPalette::windowBackground.qcolor());
  const auto shape = continuousRoundedRect(bounds, 12);
  fillPath(p, shape, NCPalette::panelBackground);
  strokeInnerBorder(p, bounds, 12, NCPalette::controlBorder);
}

void NCStatusHUDView::resizeEvent(QResizeEvent*) {
  // Without a compositor a translucent window shows black corners: cut them.
  if (!isWindow()) return;
  // The mask is in widget coordinates and has to be rebuilt at each new size. Its radius of 12
  // matches the one used in paintEvent; change both together, or the border is cut or the corners
  // show.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 12, 12);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// ---------------------------------------------------------------- panel

namespace {
// Returns the pointer by reference so that installShared can set it; null means not installed yet.
NCStatusHUD*& sharedInstance() {
  static NCStatusHUD* instance = nullptr;
  return instance;
}
}  // namespace

NCStatusHUD::NCStatusHUD(platform::concurrency::RunLoop& mainLoop) : loop_(mainLoop) {}

// Both timers are cancelled before the panel goes. The panel is created without a parent, so
// nothing else in the widget tree deletes it.
NCStatusHUD::~NCStatusHUD() {
  hideTask_.cancel();
  pendingShow_.cancel();
  delete panel_.data();
}

NCStatusHUD& NCStatusHUD::shared() {
  if (!sharedInstance()) throw std::logic_error("NCStatusHUD::installShared was not called");
  return *sharedInstance();
}

// A second call changes nothing: the first instance and its loop stay.
void NCStatusHUD::installShared(platform::concurrency::RunLoop& mainLoop) {
  if (!sharedInstance()) sharedInstance() = new NCStatusHUD(mainLoop);  // lives for the process
}

bool NCStatusHUD::isVisible() const { return panel_ && panel_->isVisible(); }
// The callbacks reset their handle when they run, so a timer that has fired no longer counts as
// pending.
bool NCStatusHUD::hasPendingShow() const {
  return pendingShow_.isValid() && !pendingShow_.isCancelled();
}
bool NCStatusHUD::hasPendingHide() const { return hideTask_.isValid() && !hideTask_.isCancelled(); }

void NCStatusHUD::cancelPendingShow() {
  pendingShow_.cancel();
  pendingShow_ = {};
}

void NCStatusHUD::followRunState(RunState state, const std::string& message,
                                 std::optional<std::string> stage, bool restarting,
                                 std::function<void()> onCancel) {
  // Stored before the early return and the switch, so a panel already on screen uses the newest
  // action when Cancel is clicked.
  onCancel_ = std::move(onCancel);
  // While the main window is active the panel is not needed: whatever the state, even failed, the
  // waiting show is dropped and the panel hidden.
  if (mainWindowIsKey_ && mainWindowIsKey_()) {
    cancelPendingShow();
    hide();
    return;
  }
  switch (state) {
    case RunState::stopped:
      cancelPendingShow();
      hide();
      break;
    case RunState::starting: {
      latestStage_ = std::move(stage);
      cancelPendingShow();
      std::weak_ptr<int> alive = alive_;
      // Each starting report replaces the waiting one and restarts the delay. The stage is read
      // from latestStage_ when the timer fires, whereas restarting is captured now.
      pendingShow_ =
          loop_.postAfter(seconds(kStartingDisplayDelaySeconds), [this, alive, restarting] {
            if (alive.expired()) return;
            pendingShow_ = {};
            show(NCStatusHUDPhase::starting(latestStage_, restarting), std::nullopt);
          });
      break;
    }
    case RunState::running:
      cancelPendingShow();
      // Success is announced only when a starting phase was showing. A start that finishes within
      // the delay therefore brings up no panel, and neither does one whose panel was hidden, since
      // hide clears phase_.
      if (phase_ && phase_->kind == NCStatusHUDPhase::Kind::starting)
        show(NCStatusHUDPhase::running(), kRunningAutoHideSeconds);
      break;
    case RunState::failed:
      cancelPendingShow();
      show(NCStatusHUDPhase::failed(message), kFailedAutoHideSeconds);
      break;
  }
}

// Without autoHideAfter the panel stays until a later show or hide. The widget is built on first
// use and then reused.
void NCStatusHUD::show(const NCStatusHUDPhase& phase, std::optional<double> autoHideAfter) {
  phase_ = phase;
  if (!panel_) {
    auto* panel = new NCStatusHUDView();
    // The flags and the show-without-activating attribute keep keyboard focus in the application
    // the user is working in.
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setFocusPolicy(Qt::NoFocus);
    panel->setWindowTitle(QStringLiteral("Veyra NC status"));
    panel_ = panel;
    view_ = panel;
  }
  std::weak_ptr<int> alive = alive_;
  view_->setPhase(phase, [this, alive] {
    if (alive.expired()) return;
    if (onCancel_) onCancel_();
    hide();
  });
  view_->adjustSize();
  // Takes the hint but not less than the minimum width: a hint of 200 by 44 becomes 260 by 44.
  // This has to come before positionPanel, which computes the place from the panel's size.
  view_->resize(view_->sizeHint().expandedTo(QSize(view_->minimumWidth(), 0)));
  positionPanel();
  panel_->show();
  panel_->raise();
  // The previous phase's timer must not hide the new one: a start shown shortly after a running
  // notice would otherwise vanish when that notice runs out.
  hideTask_.cancel();
  hideTask_ = {};
  if (autoHideAfter) {
    hideTask_ = loop_.postAfter(seconds(*autoHideAfter), [this, alive] {
      if (alive.expired()) return;
      hideTask_ = {};
      hide();
    });
  }
}

void NCStatusHUD::hide() {
  hideTask_.cancel();
  hideTask_ = {};
  phase_.reset();
  if (panel_) panel_->hide();
}

void NCStatusHUD::positionPanel() {
  // The compositor places it (and the pointer's screen is not known there).
  if (windowsPlacedByCompositor()) return;
  QScreen* screen = nullptr;
  const QPoint pointer = QCursor::pos();
  for (QScreen* s : QGuiApplication::screens()) {
    // The match uses the full screen geometry, because the pointer may be over a task bar, which
    // the available geometry leaves out.
    if (s->geometry().contains(pointer)) {
      screen = s;
      break;
    }
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect visible = screen->availableGeometry();
  const QSize size = panel_->size();
  // The area's own origin is added because screens share one coordinate space: for an area
  // starting at 1920 and 1920 wide, a 260-wide panel gets x = 1920 + 960 - 130 = 2750.
  const int x = visible.x() + visible.width() / 2 - size.width() / 2;
  const int y = visible.y() + visible.height() - kBottomMargin - size.height();
  panel_->move(x, y);
}

}  // namespace veyra::nc
