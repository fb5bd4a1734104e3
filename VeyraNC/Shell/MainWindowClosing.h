#pragma once

// What closing the main window does (main thread).

#include <functional>

class QWidget;

namespace veyra::nc {

// Closing `window` hides it while a system tray is there (`trayAvailable`,
// asked at each close), whose icon brings it back; without a tray nothing
// could, so the window is minimised instead and keeps its task-bar entry,
// from which the user restores it.
void minimiseOnCloseWithoutTray(QWidget& window, std::function<bool()> trayAvailable);

}  // namespace veyra::nc
