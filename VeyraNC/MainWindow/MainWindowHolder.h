#pragma once

// The holder of the main window, kept apart from the window's header: the
// setup shows the main window through it when it is done, and includes no
// main window header for that. Main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

namespace veyra::nc {

// The one holder of the main window: closing the window only hides it, and
// every later show brings the same window back.
class NCMainWindow final {
 public:
  static NCMainWindow& shared();

  // Takes over a window (adopting the held one again changes nothing).
  void adopt(QWidget* window);
  // Hides the held window; nothing without one.
  void hide();
  // Shows the main window: the held one, else `openWindow("main")`; while setup
  // is not completed, `openWindow("onboarding")`.
  void show(const std::function<void(const std::string&)>& openWindow, bool hasSeenOnboarding);
  QWidget* window() const { return window_; }
  int adoptions() const { return adoptions_; }

 private:
  QPointer<QWidget> window_;
  int adoptions_ = 0;
};

}  // namespace veyra::nc
