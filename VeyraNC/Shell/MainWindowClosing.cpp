// What closing the main window does (main thread).
#include "VeyraNC/Shell/MainWindowClosing.h"

#include <QEvent>
#include <QWidget>

namespace veyra::nc {

namespace {

// Turns the window's close into a minimise while no tray is there. A child of
// the window, so it lives exactly as long as the window.
class MinimiseOnClose final : public QObject {
 public:
  MinimiseOnClose(QWidget& window, std::function<bool()> trayAvailable)
      : QObject(&window), window_(window), trayAvailable_(std::move(trayAvailable)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_ || event->type() != QEvent::Close || trayAvailable_()) return false;
    event->ignore();
    window_.showMinimized();
    return true;
  }

 private:
  QWidget& window_;
  std::function<bool()> trayAvailable_;
};

}  // namespace

void minimiseOnCloseWithoutTray(QWidget& window, std::function<bool()> trayAvailable) {
  window.installEventFilter(new MinimiseOnClose(window, std::move(trayAvailable)));
}

}  // namespace veyra::nc
