#pragma once
// The application's scenes and commands: windows opened by identifier (one
// window per identifier, brought forward when opened again, hidden on close
// and given back with the same frame), the setup window or the main window at
// launch by the stored flag, the application-wide commands as the main
// window's menu bar, and the tray icon with its panel. Main actor only.

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/NCController.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace veyra::nc {

class NCAppDelegate;
class NCCheckForUpdatesCommand;
class NCController;
class NCTrayIcon;
class NCUpdater;
class NCStatusHUD;

// Window identifiers.
namespace window_id {
inline const QString main = QStringLiteral("main");
inline const QString onboarding = QStringLiteral("onboarding");
inline const QString testLab = QStringLiteral("test-lab");
inline const QString settings = QStringLiteral("settings");
}  // namespace window_id

class NCApplication final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The controller the start/stop command drives.
    NCController* controller = nullptr;
    NCSettings* settings = nullptr;
    NCStatusHUD* statusHUD = nullptr;
    NCAppDelegate* delegate = nullptr;
    // The updater behind "Check for Updates…"; without one the command stays disabled.
    NCUpdater* updater = nullptr;
    // The real controller behind the views (the tray's mark and panel);
    // without it the tray icon is a plain microphone and opens no panel.
    std::shared_ptr<NCController> ncController;
    // Whether to show an icon in the system tray (needs a window system).
    bool trayIcon = true;
    // Whether a system tray is there to show it; without one every window
    // stays in the task bar, whatever the setting, so the application can
    // always be reached. Default QSystemTrayIcon::isSystemTrayAvailable().
    std::function<bool()> trayAvailable;
    // Ends the application; default QCoreApplication::exit(0), which ends the
    // main loop whatever window is open.
    std::function<void()> quit;
    // The real content of a scene; null, or nullptr for an identifier, gives a
    // placeholder with the scene's title. For "main" the widget becomes the
    // central widget of the main window (which carries the menu bar); for every
    // other scene the widget is the window itself (it may set its own title
    // and handle its own close).
    std::function<QWidget*(const QString& id)> makeSceneContent;
  };

  explicit NCApplication(Options options);
  ~NCApplication() override;

  // Opens the setup window while setup is incomplete, else the main window;
  // shows the tray icon.
  void launch();

  // Opens the window with that identifier, or brings the open one forward.
  // Unknown identifiers open nothing (null).
  QWidget* openWindow(const QString& id);
  // The window with that identifier if it was ever opened.
  QWidget* window(const QString& id) const;
  // Brings the main window forward, or opens it (the setup window while
  // setup is incomplete), through NCMainWindow::shared(). Every request to
  // show the main window goes here.
  void showMainWindow();
  // Whether the main window exists and is the active window.
  bool mainWindowIsKey() const;

  // Ends the application: through the delegate, which may hold the quit back
  // while a model is being prepared (at most 60 s), then through `quit`. No
  // window is asked to close, so none can refuse; a request while a quit is
  // held back changes nothing.
  void requestQuit();
  // Whether a quit is held back for a model preparation.
  bool isQuitting() const { return quitting_; }

  // Shows or hides the application's windows in the task bar.
  void applyActivationPolicy(NCSettings::ActivationPolicy policy);

  // The commands (the main window's menu bar carries them).
  QAction* toggleCancellationAction() const { return toggle_; }
  QAction* showMainWindowAction() const { return showMain_; }
  QAction* testLabAction() const { return testLab_; }
  QAction* settingsAction() const { return settings_; }
  QAction* checkForUpdatesAction() const { return checkForUpdates_; }
  QAction* quitAction() const { return quit_; }

  QSystemTrayIcon* trayIcon() const { return tray_; }
  // The tray's panel (MenuBarPanel): under the tray icon, or at the pointer
  // when the tray reports no position. Nothing without the real controller.
  void openTrayPanel();
  QWidget* trayPanel() const;

 private:
  QWidget* makeWindow(const QString& id);
  void buildCommands();
  void buildMenuBar(QMainWindow& window);
  void refreshCommandTitles();

  Options options_;
  std::map<QString, QPointer<QWidget>> windows_;
  QAction* toggle_ = nullptr;
  QAction* showMain_ = nullptr;
  QAction* testLab_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  QAction* quit_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<NCTrayIcon> trayItem_;
  std::unique_ptr<NCCheckForUpdatesCommand> updateCommand_;
  Signal<NCController::Field>::ScopedConnection controllerConnection_;
  bool quitting_ = false;
  bool hideFromTaskBar_ = false;
  // A system tray is there and the window system lets windows leave the task bar.
  bool canHideFromTaskBar() const;
  // Gives every window the type the setting wants (in or out of the task bar).
  void retypeWindows();
  bool retypePending_ = false;
};

}  // namespace veyra::nc
