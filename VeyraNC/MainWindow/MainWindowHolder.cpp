// The one holder of the main window (main thread).
#include "VeyraNC/MainWindow/MainWindowHolder.h"

namespace veyra::nc {

NCMainWindow& NCMainWindow::shared() {
  static auto* holder = new NCMainWindow;  // never released
  return *holder;
}

void NCMainWindow::adopt(QWidget* window) {
  if (!window || window == window_) return;
  window_ = window;
  ++adoptions_;
}

void NCMainWindow::hide() {
  if (window_) window_->hide();
}

void NCMainWindow::show(const std::function<void(const std::string&)>& openWindow,
                        bool hasSeenOnboarding) {
  if (!hasSeenOnboarding) {
    if (openWindow) openWindow("onboarding");
    return;
  }
  if (window_) {
    // A window minimised by closing it without a tray comes back as it was.
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
    return;
  }
  if (openWindow) openWindow("main");
}

}  // namespace veyra::nc
