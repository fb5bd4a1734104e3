// The tray panel and the tray icon that opens it (main thread).
#include "VeyraNC/MainWindow/MenuBarPanel.h"

#include <QBoxLayout>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "VeyraNC/MainWindow/MenuBarMark.h"
#include "VeyraNC/MainWindow/VoiceDetectionPicker.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/CommandKeys.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/ShownRefresh.h"
#include "VeyraNC/UI/Symbols.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

// Shows the controller's state in the system tray and lets the user change it there. NCTrayIcon
// owns a MenuBarPanel, redraws its icon when one of a few controller fields changes, and opens or
// closes the panel on a click once the mouse button is up. The panel builds its rows once, fills
// them from a snapshot in refresh(), and sends input to the controller or to the callbacks in its
// Environment. Both share the same controller, so a change made in the panel comes back to panel
// and icon through the controller's change signal.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The status card: subtleFill in a 9-pt rounded rectangle with a hairline border.
class StatusCard final : public QWidget {
 public:
  explicit StatusCard(QWidget* parent) : QWidget(parent) {}

 protected:
  // Fill and border use the same radius of 9, the fill first so that the hairline stays visible on
  // it.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    fillPath(p, continuousRoundedRect(QRectF(rect()), 9), NCPalette::subtleFill);
    strokeInnerBorder(p, QRectF(rect()), 9, NCPalette::hairline);
  }
};

class Hairline final : public QWidget {
 public:
  // The widget is 1 high but the line painted in it is 0.5, at the top: one device pixel at a
  // pixel ratio of 2. A layout cannot give a widget half a point, hence the difference.
  explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRectF(0, 0, width(), 0.5), NCPalette::hairline.qcolor());
  }
};

}  // namespace

// ---- PanelMenuRow ------------------------------------------------------------------

PanelMenuRow::PanelMenuRow(const QString& title, bool showsDot, QWidget* parent)
    : QAbstractButton(parent), title_(title), showsDot_(showsDot), menu_(new QMenu(this)) {
  applyDarkMenuLook(*menu_);
  setMinimumHeight(34);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Opens the menu below the row, its left edge 140 in from the row's right. In the 300-wide panel
  // with margins of 10 the row is 280 wide, so the menu starts at its middle.
  connect(this, &QAbstractButton::clicked, this,
          [this] { menu_->popup(mapToGlobal(QPoint(width() - 140, height()))); });
}

void PanelMenuRow::setValue(const QString& value, bool dotOn) {
  // refresh() calls this on every tick; a repaint is asked for only when the text or the dot
  // really changed.
  if (value_ == value && dotOn_ == dotOn) return;
  value_ = value;
  dotOn_ = dotOn;
  update();
}

void PanelMenuRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything is placed from the right edge inwards, because the dot's place depends on the width
  // of the value. For a 280-wide row this rectangle runs from 4 to 276. With a chevron 10 wide the
  // value ends at 276 - 10 - 10 = 256; a value 60 wide then starts at 196, and the dot covers 185
  // to 190.
  const QRectF r = QRectF(rect()).adjusted(4, 0, -4, 0);
  const auto rowStyle = textStyle(sansFont(12.5), -0.125, NCPalette::textSecondary);
  // Chevron at the trailing edge, then the value, then the dot.
  const double chevron = symbolSide(8);
  drawSymbol(p, QPointF(r.right() - chevron / 2, r.center().y()), "chevron.up.chevron.down", 8,
             FontWeight::semibold, NCPalette::textTertiary);
  const QFontMetricsF fm(rowStyle.font.qfont(1, rowStyle.tracking));
  const double valueRight = r.right() - chevron - 10;
  // A long device name is elided at 60% of the row, 163.2 of 272 here. The title at the left is
  // drawn in full and needs the rest, less the chevron and the dot.
  const double maxValue = r.width() * 0.6;
  const QString shown = fm.elidedText(value_, Qt::ElideRight, maxValue);
  const double valueWidth = fm.horizontalAdvance(shown);
  p.setFont(rowStyle.font.qfont(1, rowStyle.tracking));
  p.setPen(NCPalette::text.qcolor());
  // The extra 1 is slack for the fractional text width.
  p.drawText(QRectF(valueRight - valueWidth, r.top(), valueWidth + 1, r.height()),
             Qt::AlignVCenter | Qt::AlignLeft, shown);
  if (showsDot_) {
    p.setPen(Qt::NoPen);
    p.setBrush((dotOn_ ? NCPalette::accent : NCPalette::textTertiary).qcolor());
    p.drawEllipse(QRectF(valueRight - valueWidth - 6 - 5, r.center().y() - 2.5, 5, 5));
  }
  p.setPen(NCPalette::textSecondary.qcolor());
  p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, title_);
}

// ---- PanelItem ------------------------------------------------------------------------

PanelItem::PanelItem(const QString& title, const QString& shortcut, QWidget* parent)
    : QAbstractButton(parent), shortcut_(shortcut) {
  setText(title);
  setMinimumHeight(30);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
}

// The flag is kept here because paintEvent() draws the hover fill itself; each change of it needs
// its own update().
void PanelItem::enterEvent(QEnterEvent*) {
  hovering_ = true;
  update();
}

void PanelItem::leaveEvent(QEvent*) {
  hovering_ = false;
  update();
}

void PanelItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovering_) fillPath(p, continuousRoundedRect(QRectF(rect()), 6), NCPalette::hoverFill);
  // Insets of 8 and 7 leave a text area 16 high in an item of the minimum height 30. Title and
  // shortcut share it, one aligned left and one right.
  const QRectF r = QRectF(rect()).adjusted(8, 7, -8, -7);
  const auto title = textStyle(sansFont(12.5), -0.125, NCPalette::text);
  p.setFont(title.font.qfont(1, title.tracking));
  p.setPen(title.color.qcolor());
  p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, text());
  if (!shortcut_.isEmpty()) {
    const auto hint = textStyle(monoFont(11), 0.22, NCPalette::textFaint);
    p.setFont(hint.font.qfont(1, hint.tracking));
    p.setPen(hint.color.qcolor());
    p.drawText(r, Qt::AlignVCenter | Qt::AlignRight, shortcut_);
  }
}

// ---- MenuBarPanel -----------------------------------------------------------------------

MenuBarPanel::MenuBarPanel(std::shared_ptr<NCController> controller, Environment environment,
                           QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      controller_(std::move(controller)),
      environment_(std::move(environment)) {
  // Only the width is fixed. The height follows from the rows and is settled by adjustSize() in
  // popupUnder().
  setFixedWidth(300);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(14, 12, 14, 10);
  header->setSpacing(9);
  mark_ = new QLabel(this);
  // The mark is a picture, so a screen reader needs this name for it.
  mark_->setAccessibleName(QStringLiteral("Veyra NC"));
  header->addWidget(mark_);
  header->addWidget(
      new NCText(QStringLiteral("Veyra NC"),
                 textStyle(sansFont(13, FontWeight::semibold), -0.13, NCPalette::text), this));
  header->addStretch(1);
  word_ = new NCText({}, textStyle(monoFont(10.5), 0.525, NCPalette::textTertiary, true), this);
  header->addWidget(word_);
  column->addLayout(header);

  // Status card.
  auto* cardBox = new QHBoxLayout;
  cardBox->setContentsMargins(10, 0, 10, 10);
  auto* card = new StatusCard(this);
  auto* cardRow = new QHBoxLayout(card);
  cardRow->setContentsMargins(12, 12, 12, 12);
  cardRow->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(
      new NCText(QStringLiteral("Noise cancellation"),
                 textStyle(sansFont(13.5, FontWeight::medium), -0.135, NCPalette::text), card));
  status_ = new NCText({}, textStyle(monoFont(11), 0, NCPalette::textTertiary), card);
  // The line takes the width the toggle leaves and is elided there. The Ignored policy keeps a
  // long status from pushing the toggle out of the 300-wide panel.
  status_->setElided(true);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  texts->addWidget(status_);
  cardRow->addLayout(texts, 1);
  auto* c = controller_.get();
  // The toggle's position is derived from the run state, not from the last press, so refresh()
  // sets it back if a start does not lead to a running state. The lambdas use a plain pointer that
  // the controller_ member keeps valid.
  toggle_ = new NCToggle({[c] { return menuBarToggleIsOn(c->runState()); },
                          [c](bool on) {
                            // Off also while starting: a stop, not a cancelled start.
                            if (on)
                              c->start();
                            else
                              c->stop();
                          }},
                         card);
  cardRow->addWidget(toggle_);
  cardBox->addWidget(card);
  column->addLayout(cardBox);

  // Settings rows.
  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(10, 0, 10, 10);
  rows->setSpacing(0);
  mic_ = new PanelMenuRow(QStringLiteral("Mic"), false, this);
  model_ = new PanelMenuRow(QStringLiteral("Model"), true, this);
  // Filled once, since the offered modes do not change while the program runs. The microphone menu
  // follows the connected devices and is left to refresh().
  for (const auto mode : kOfferedModes) {
    auto* action = model_->menu()->addAction(q(title(mode)));
    connect(action, &QAction::triggered, this, [c, mode] { c->setMode(mode); });
  }
  rows->addWidget(mic_);
  rows->addWidget(model_);
  auto* divider = new Hairline(this);
  auto* dividerBox = new QVBoxLayout;
  dividerBox->setContentsMargins(10, 2, 10, 8);
  dividerBox->addWidget(divider);
  rows->addLayout(dividerBox);
  vad_ = voiceDetectionPicker(c, this);
  rows->addWidget(vad_);
  column->addLayout(rows);

  // Items.
  column->addWidget(new Hairline(this));
  auto* itemBox = new QVBoxLayout;
  itemBox->setContentsMargins(6, 6, 6, 6);
  itemBox->setSpacing(0);
  // Makes one item and wires its click. The lambda captures by reference and is used only inside
  // this constructor; what lives on is the action moved into the connection. items_ keeps the
  // items in the order they appear.
  auto add = [&](const QString& title, const QString& hint, std::function<void()> action) {
    auto* item = new PanelItem(title, hint, this);
    connect(item, &QAbstractButton::clicked, this, std::move(action));
    itemBox->addWidget(item);
    items_.push_back(item);
  };
  // Hides first, so that the pop-up is already gone when the main window is raised and activated.
  add(QStringLiteral("Open Veyra NC"), {}, [this] {
    hide();
    if (environment_.showMainWindow) environment_.showMainWindow();
  });
  add(QStringLiteral("Test Lab…"), shortcutText(testLabKeys()), [this] {
    if (environment_.openWindow) environment_.openWindow("test-lab");
    hide();
  });
  add(QStringLiteral("Settings…"), shortcutText(settingsKeys()), [this] {
    if (environment_.openWindow) environment_.openWindow("settings");
    hide();
  });
  add(QStringLiteral("Quit Veyra NC"), shortcutText(quitKeys()), [this] {
    if (environment_.quit) environment_.quit();
  });
  column->addLayout(itemBox);

  // Redrawn only while open: a closed panel follows the controller's ticks no more.
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  // Comes after shownRefresh_ is set, which scheduleRefresh() uses without a null check. Which
  // field changed does not matter, as refresh() reads them all.
  connection_ = controller_->changed().connect([this](NCController::Field) { scheduleRefresh(); });
  // Fills the texts and the microphone menu before the first opening; the widgets written to must
  // all exist by now.
  refresh();
}

void MenuBarPanel::scheduleRefresh() { shownRefresh_->request(); }

void MenuBarPanel::refresh() {
  // The panel has no driver and shows nothing about one, so it passes `ready` as a fixed value to
  // get a snapshot.
  const auto s = snapshotOf(*controller_, NCDriver::State::Kind::ready);
  const std::pair<MenuBarMarkFlags, qreal> mark{menuBarMarkFlags(s), devicePixelRatioF()};
  // The mark depends on the flags and the pixel ratio alone, so it is drawn again only when one of
  // them differs. A panel that moves from a screen of ratio 1 to one of ratio 2 gets a 32 × 28
  // image in place of 16 × 14 at its next refresh.
  if (markDrawnFor_ != mark) {
    markDrawnFor_ = mark;
    mark_->setPixmap(QPixmap::fromImage(menuBarMarkImage(mark.first, mark.second)));
  }
  word_->setText(q(menuBarStateWord(s.runState)));
  status_->setText(q(menuBarStatusLine(s)));
  toggle_->sync();
  mic_->setValue(q(deviceName(s.selectedInputID, s.inputDevices)));
  // The second argument lights the row's dot, here when the prewarmed engine is the current one.
  model_->setValue(q(menuBarModelValue(s)), s.prewarmedEngineCurrent);
  vad_->sync();
  // Rebuilt only when the device list changed, so that an open menu is not emptied by a tick. The
  // flag lets the first pass through even if there are no devices and the lists compare equal.
  if (!micMenuBuilt_ || menuInputs_ != s.inputDevices) {
    micMenuBuilt_ = true;
    menuInputs_ = s.inputDevices;
    mic_->menu()->clear();
    for (const auto& device : menuInputs_) {
      auto* action = mic_->menu()->addAction(q(device.name));
      // Copied for the handler, because `device` refers into menuInputs_, which the next change
      // replaces.
      const auto id = device.id;
      connect(action, &QAction::triggered, this,
              [this, id] { controller_->setSelectedInputID(id); });
    }
  }
}

QString MenuBarPanel::stateWord() const { return word_->text(); }
QString MenuBarPanel::statusLine() const { return status_->text(); }

void MenuBarPanel::paintEvent(QPaintEvent*) {
  // Opaque: without a compositor a translucent window draws black corners.
  QPainter(this).fillRect(rect(), NCPalette::toolbarBackground.qcolor());
}

// Refreshes, sizes and only then places the panel. A closed panel has not followed the controller,
// its texts may be old, and the position below is worked out from width() and height(), which must
// be the final ones.
void MenuBarPanel::popupUnder(const QRect& iconGeometry) {
  refresh();
  adjustSize();
  if (windowsPlacedByCompositor()) {
    // Neither the icon's place nor the pointer's is known here: the
    // compositor opens the panel where it opens pop-ups.
    show();
    return;
  }
  // Some trays do not report where their icon is. The pointer stands in for it then, as the click
  // that led here was on the icon.
  const QPoint anchor = iconGeometry.isEmpty() ? QCursor::pos() : iconGeometry.center();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  // No screen contains the anchor if it lies outside all of them; the primary screen is used then,
  // and a 1920 × 1080 area if there is none at all.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  // QRect's bottom() is the last row inside the rectangle, so + 1 gives the first row below the
  // icon.
  const int top = iconGeometry.isEmpty() ? anchor.y() : iconGeometry.bottom() + 1;
  int x = anchor.x() - width() / 2;
  // Centred under the icon but kept on the screen. On an area 1920 wide with the icon's centre at
  // 1900, x would be 1750; the limit is 1919 + 1 - 300 = 1620, and the panel ends at the screen
  // edge. std::max keeps the upper bound from falling below the lower one, which std::clamp
  // requires, so a panel wider than the area starts at its left edge.
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - width()));
  // The same for the height. With the tray at the bottom of the screen the panel is pushed up
  // until it fits above the edge of the available area.
  const int y = std::clamp(top, area.top(), std::max(area.top(), area.bottom() + 1 - height()));
  move(x, y);
  show();
}

// ---- NCTrayIcon ---------------------------------------------------------------------------

NCTrayIcon::NCTrayIcon(std::shared_ptr<NCController> controller,
                       MenuBarPanel::Environment environment)
    : controller_(std::move(controller)) {
  // Passes the member, as the constructor's argument has been moved from. The panel gets no
  // parent, so the destructor has to delete it.
  panel_ = new MenuBarPanel(controller_, std::move(environment));
  icon_.setToolTip(QStringLiteral("Veyra NC"));
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Opened once the click is over: the tray reports the press, and a popup
    // shown while the button is still down closes again on its release.
    if (r == QSystemTrayIcon::Trigger)
      QMetaObject::invokeMethod(
          this, [this] { toggleAfterRelease(100); }, Qt::QueuedConnection);
  });
  // Only these three fields lead to a new look at the icon; the other changes, such as those of a
  // status tick, are dropped here.
  connection_ = controller_->changed().connect([this](NCController::Field f) {
    if (f == NCController::Field::runState || f == NCController::Field::incomingNCEnabled ||
        f == NCController::Field::incomingPipeline)
      update();
  });
  // The icon is set before it is shown, so the tray does not get an entry without a picture.
  update();
  icon_.show();
}

// Nothing else owns the panel, as it has no parent. Deleting a null pointer does nothing, so a
// panel that is already gone is no problem.
NCTrayIcon::~NCTrayIcon() { delete panel_.data(); }

// Calls itself by timer until no mouse button is down, counting triesLeft to 0. When the count
// runs out, the panel is toggled even though a button is still held.
void NCTrayIcon::toggleAfterRelease(int triesLeft) {
  // A loaded machine can deliver the release well after the press: wait for
  // it (10 ms at a time, a second at most).
  if (QGuiApplication::mouseButtons() != Qt::NoButton && triesLeft > 0) {
    // With `this` as context Qt drops the timer's call if the tray icon is destroyed in the
    // meantime.
    QTimer::singleShot(10, this, [this, triesLeft] { toggleAfterRelease(triesLeft - 1); });
    return;
  }
  togglePanel();
}

void NCTrayIcon::togglePanel() {
  // The pointer is tested because the panel is a separate top-level window that may have been
  // deleted before the icon.
  if (!panel_) return;
  if (panel_->isVisible())
    panel_->hide();
  else
    panel_->popupUnder(icon_.geometry());
}

// Sets a new icon only when the flags differ from those last drawn. drawn_ covers the first call
// from the constructor, where the flags may equal the initial ones although no icon has been set.
void NCTrayIcon::update() {
  const auto s = snapshotOf(*controller_, NCDriver::State::Kind::ready);
  const auto flags = menuBarMarkFlags(s);
  if (drawn_ && flags == flags_) return;
  drawn_ = true;
  flags_ = flags;
  icon_.setIcon(menuBarMarkIcon(flags));
}

}  // namespace veyra::nc
