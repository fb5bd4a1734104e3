// Window helpers: reach the hosting window, hide its minimise and zoom buttons (main thread).
#include "VeyraNC/System/WindowHelpers.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>

namespace veyra::nc {

namespace {
std::optional<bool> placedByCompositorOverride;
}  // namespace

bool isWaylandSession() {
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

std::optional<std::string> preferredQtPlatform(
    const std::function<std::string(const char* variable)>& variable) {
  if (!variable("QT_QPA_PLATFORM").empty()) return std::nullopt;
  if (variable("WAYLAND_DISPLAY").empty() && variable("XDG_SESSION_TYPE") != "wayland")
    return std::nullopt;
  return "wayland;xcb";
}

bool windowsPlacedByCompositor() {
  if (placedByCompositorOverride) return *placedByCompositorOverride;
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void setWindowsPlacedByCompositorForTesting(std::optional<bool> placed) {
  placedByCompositorOverride = placed;
}

NCWindowReader::NCWindowReader(std::shared_ptr<NCWindowRef> ref, QWidget* parent)
    : QWidget(parent), ref_(ref ? std::move(ref) : std::make_shared<NCWindowRef>()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(0, 0);
  // After the current update, when the helper normally sits in its window;
  // stores null when it still sits in none.
  QPointer<NCWindowReader> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->ref_->window = self->hostWindow();
      },
      Qt::QueuedConnection);
}

QWidget* NCWindowReader::hostWindow() const { return parentWidget() ? window() : nullptr; }

bool NCWindowReader::event(QEvent* e) {
  // An update: store the window at once when there is one now.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) {
    if (QWidget* host = hostWindow()) ref_->window = host;
  }
  return QWidget::event(e);
}

NCWindowButtons::NCWindowButtons(bool hidesMiniaturize, bool hidesZoom, QWidget* parent)
    : QWidget(parent), hidesMiniaturize_(hidesMiniaturize), hidesZoom_(hidesZoom) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(0, 0);
  scheduleApply();
}

void NCWindowButtons::setHides(bool hidesMiniaturize, bool hidesZoom) {
  hidesMiniaturize_ = hidesMiniaturize;
  hidesZoom_ = hidesZoom;
  scheduleApply();
}

bool NCWindowButtons::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange) scheduleApply();
  return QWidget::event(e);
}

void NCWindowButtons::scheduleApply() {
  QPointer<NCWindowButtons> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->apply();
      },
      Qt::QueuedConnection);
}

void NCWindowButtons::apply() {
  if (!parentWidget()) return;  // in no window
  QWidget* host = window();
  Qt::WindowFlags flags = host->windowFlags();
  // Individual buttons are only honoured with the customised title bar.
  Qt::WindowFlags wanted = flags | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  wanted.setFlag(Qt::WindowMinimizeButtonHint, !hidesMiniaturize_);
  wanted.setFlag(Qt::WindowMaximizeButtonHint, !hidesZoom_);
  if (wanted == flags) return;
  if (QWindow* handle = host->windowHandle()) {
    // On the window as it stands. QWidget::setWindowFlags would hide and show
    // it again, and a window manager that takes the unmap after the new map
    // (openbox under load) forgets the window: it never shows again.
    host->overrideWindowFlags(wanted);
    handle->setFlags(wanted);
    return;
  }
  // No native window yet, so nothing on screen to hide.
  const QRect frame = host->geometry();
  host->setWindowFlags(wanted);
  if (windowsPlacedByCompositor())
    host->resize(frame.size());
  else
    host->setGeometry(frame);
}

}  // namespace veyra::nc
