// A view's redraw from its model, only while the view is on screen (main thread).
#include "VeyraNC/UI/ShownRefresh.h"

#include <QEvent>
#include <QTimer>

namespace veyra::nc {

NCShownRefresh::NCShownRefresh(QWidget& view, std::function<void()> refresh)
    : QObject(&view), view_(view), refresh_(std::move(refresh)) {
  view_.installEventFilter(this);
  watchWindow();
}

bool NCShownRefresh::viewShown() const {
  return view_.isVisible() && !view_.window()->isMinimized();
}

void NCShownRefresh::request() {
  if (!viewShown()) {
    stale_ = true;
    return;
  }
  if (queued_) return;
  queued_ = true;
  QTimer::singleShot(0, this, [this] {
    queued_ = false;
    if (!viewShown()) {
      stale_ = true;
      return;
    }
    stale_ = false;
    refresh_();
  });
}

void NCShownRefresh::requestNow() {
  if (!viewShown()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  refresh_();
}

void NCShownRefresh::refreshIfStale() {
  if (!stale_ || !viewShown()) return;
  stale_ = false;
  refresh_();
}

void NCShownRefresh::watchWindow() {
  QWidget* window = view_.window();
  if (window == &view_) window = nullptr;
  if (window == window_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

bool NCShownRefresh::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      if (watched == &view_) watchWindow();
      break;
    case QEvent::Show:
      // Sent to the view before its window maps: it opens showing the model as it is now.
      if (watched == &view_) refreshIfStale();
      break;
    case QEvent::WindowStateChange:
      // Restored from the task bar.
      refreshIfStale();
      break;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace veyra::nc
