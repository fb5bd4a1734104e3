// Windows that fit the screen they are on (main thread).
#include "VeyraNC/System/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Palette.h"

namespace veyra::nc {

namespace {

// The last frame a window manager put around one of our windows: every
// window of the application gets the same decoration.
QMargins& lastKnownFrame() {
  static QMargins frame;
  return frame;
}

std::optional<QRect>& freeAreaOverride() {
  static std::optional<QRect> area;
  return area;
}

// Until a window has been framed: a title bar and thin borders where a
// window manager or compositor decorates windows, nothing elsewhere.
QMargins estimatedFrame() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")))
    return QMargins(1, 30, 1, 2);
  return {};
}

}  // namespace

NCScreenFitArea::NCScreenFitArea(QWidget* body, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(
      QStringLiteral("QScrollArea { background: transparent; }"
                     "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                     "QScrollBar::handle:vertical { background: %1; border-radius: 2px; "
                     "min-height: 24px; }"
                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { "
                     "background: transparent; }")
          .arg(NCPalette::textFaint.qcolor().name(QColor::HexArgb)));
  setBody(body);
  follow(window());
}

QWidget* NCScreenFitArea::setBody(QWidget* body) {
  QWidget* previous = takeWidget();
  if (previous) previous->removeEventFilter(this);
  if (body) {
    setWidget(body);
    body->setAutoFillBackground(false);
    body->installEventFilter(this);
  }
  updateGeometry();
  return previous;
}

void NCScreenFitArea::fitWindow(QWidget& window) {
  for (auto* area : window.findChildren<NCScreenFitArea*>()) {
    area->follow(area->window());
    area->updateGeometry();
    area->fit();
  }
  if (window.layout()) window.layout()->activate();
}

QSize NCScreenFitArea::sizeHint() const {
  QWidget* body = widget();
  if (!body) return QScrollArea::sizeHint();
  const QSize natural = body->sizeHint();
  // The width the body gets with no scroll bar beside it.
  const int width = minimumWidth() == maximumWidth() ? maximumWidth()
                    : QScrollArea::width() > 0       ? std::max(QScrollArea::width(), 1)
                                                     : natural.width();
  int height = natural.height();
  if (body->hasHeightForWidth()) height = body->heightForWidth(width);
  height = std::max(height, body->minimumSizeHint().height());
  return {std::max(natural.width(), 1), std::max(height, 0)};
}

QSize NCScreenFitArea::minimumSizeHint() const {
  return {QScrollArea::minimumSizeHint().width(), std::min(kMinimumHeight, sizeHint().height())};
}

void NCScreenFitArea::setFreeAreaForTesting(std::optional<QRect> area) {
  freeAreaOverride() = area;
}

QRect NCScreenFitArea::freeArea(const QScreen& screen) {
  if (freeAreaOverride()) return *freeAreaOverride();
  QRect area = screen.availableGeometry();
  if (windowsPlacedByCompositor())
    area.setHeight(std::min(area.height(), screen.geometry().height() - kCompositorAllowance));
  return area;
}

QMargins NCScreenFitArea::frameMargins(const QWidget& window) {
  if (const QWindow* handle = window.windowHandle(); handle && window.isVisible()) {
    const QMargins own = handle->frameMargins();
    if (!own.isNull()) {
      lastKnownFrame() = own;
      return own;
    }
  }
  return lastKnownFrame().isNull() ? estimatedFrame() : lastKnownFrame();
}

QRect NCScreenFitArea::keptInside(const QRect& frame, const QRect& area) {
  QRect kept = frame;
  const int x = std::clamp(frame.left(), area.left(),
                           std::max(area.left(), area.right() + 1 - frame.width()));
  const int y =
      std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
  kept.moveTopLeft(QPoint(x, y));
  return kept;
}

bool NCScreenFitArea::event(QEvent* event) {
  // Its window is known for sure once it shows: an ancestor may have moved
  // into another window since (the main window's content into its frame).
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) follow(window());
  return QScrollArea::event(event);
}

bool NCScreenFitArea::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget() && event->type() == QEvent::LayoutRequest) {
    // The body's own height changed: the window's layout asks again.
    updateGeometry();
  } else if (window_ && watched == window_->windowHandle()) {
    // Mapped, so perhaps framed: where the window manager put the frame may be
    // known now. Its frame moves without the widget's own Move when the window
    // manager frames the window where it stands.
    if (event->type() == QEvent::Expose && placementPending_) schedulePlacement();
    if (event->type() == QEvent::Move && settling()) keepOnScreen();
  } else if (watched == window_) {
    switch (event->type()) {
      case QEvent::LayoutRequest: fit(); break;
      case QEvent::Show:
        // What changed while the window was hidden counts now, before it maps.
        updateGeometry();
        fit();
        if (window_->layout()) window_->layout()->activate();
        placementPending_ = true;
        framed_.invalidate();
        if (QWindow* handle = window_->windowHandle(); handle && handle != handle_) {
          if (handle_) handle_->removeEventFilter(this);
          handle_ = handle;
          handle_->installEventFilter(this);
        }
        schedulePlacement();
        break;
      case QEvent::Move:
        fit();  // the frame may be known now
        if (settling()) keepOnScreen();
        break;
      case QEvent::Resize:
        placementPending_ = true;
        schedulePlacement();
        break;
      case QEvent::ScreenChangeInternal:
        fit();
        placementPending_ = true;
        schedulePlacement();
        break;
      default: break;
    }
  }
  return QScrollArea::eventFilter(watched, event);
}

void NCScreenFitArea::follow(QWidget* window) {
  if (window == this) window = nullptr;
  if (window == window_) return;
  if (window_) window_->removeEventFilter(this);
  if (handle_) handle_->removeEventFilter(this);
  handle_ = nullptr;
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    fit();
  }
}

void NCScreenFitArea::fit() {
  if (window() != window_ && window() != this) follow(window());
  QWidget* w = window_;
  if (!w || !w->layout()) return;
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  if (screen != screen_) {
    QObject::disconnect(screenConnection_);
    screen_ = screen;
    // A dock or panel that comes or goes changes the free area.
    screenConnection_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] {
      fit();
      placementPending_ = true;
      schedulePlacement();
    });
  }
  const QRect area = freeArea(*screen);
  const QMargins frame = frameMargins(*w);
  // Everything of the window but this area, at the height its layout wants.
  const int own = std::min(sizeHint().height(), maximumHeight());
  const int rest = std::max(0, w->layout()->totalSizeHint().height() - own);
  const int limit = std::max(kMinimumHeight, area.height() - frame.top() - frame.bottom() - rest);
  if (limit != maximumHeight()) setMaximumHeight(limit);
  if (const bool scrolls = sizeHint().height() > limit; scrolls != scrolls_) {
    scrolls_ = scrolls;
    Q_EMIT scrollingChanged(scrolls);
  }
}

void NCScreenFitArea::schedulePlacement() {
  if (placementQueued_) return;
  placementQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    placementQueued_ = false;
    keepOnScreen();
  });
}

bool NCScreenFitArea::settling() const {
  // While the window manager frames and places a window that just opened,
  // each of its moves is checked; later ones are the user's.
  return placementPending_ || (framed_.isValid() && framed_.elapsed() < kSettleMs);
}

void NCScreenFitArea::keepOnScreen() {
  QWidget* w = window_;
  if (!w || !w->isVisible() || windowsPlacedByCompositor()) return;
  if (w->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  // While the window manager reparents a window into its frame it is not
  // mapped, and its place read then may be a passing one (seen: the screen's
  // corner); its expose comes once it is back in place.
  QWindow* handle = w->windowHandle();
  if (!handle || !handle->isExposed()) return;
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame as the window system has it now: the widget's own idea of its
  // frame lags behind a window manager that frames the window late, where it
  // stands, its title bar above it. Until then the window is its own frame.
  const QMargins margins = handle->frameMargins();
  const bool framed = !margins.isNull() || estimatedFrame().isNull();
  const QRect frame = handle->geometry().marginsAdded(margins);
  const QRect kept = keptInside(frame, freeArea(*screen));
  // The content's place, the frame's following it: Qt turns it into the place
  // the window manager's gravity wants; with no frame yet, the frame goes
  // there and the content below it.
  if (kept.topLeft() != frame.topLeft())
    handle->setPosition(kept.topLeft() + QPoint(margins.left(), margins.top()));
  if (framed) {
    placementPending_ = false;
    if (!framed_.isValid()) framed_.start();
  }
}

}  // namespace veyra::nc
