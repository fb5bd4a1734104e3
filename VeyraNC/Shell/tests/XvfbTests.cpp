// Behaviour that needs a real X server (run under scripts/with-xvfb.sh): the
// status panel's placement and focus, the global shortcut from outside the
// application, the tray icon, closing the main window without a tray.

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ShellTestSupport.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/Shell/QtMainRunLoop.h"

namespace veyra::nc::test {
namespace {

using platform::foundation::UserDefaults;

// Runs xdotool with the arguments; true when it succeeded.
bool xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Turns the event loop for `ms` (to see that nothing happens).
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class OnX11 : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "needs an X server (scripts/with-xvfb.sh)";
  }
};

// A window of our own that holds the focus.
std::unique_ptr<QWidget> focusedHolder() {
  auto holder = std::make_unique<QWidget>();
  holder->setWindowTitle(QStringLiteral("holder"));
  holder->setGeometry(100, 100, 400, 300);
  holder->show();
  holder->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(holder.get(), 5000));
  return holder;
}

TEST_F(OnX11, StatusPanelSitsAboveTheBottomUnderThePointerAndNeverTakesFocus) {
  QtMainRunLoop loop;
  NCStatusHUD hud(loop);
  auto holder = focusedHolder();
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect visible = screen->availableGeometry();
  QCursor::setPos(visible.center() + QPoint(300, 0));
  ASSERT_TRUE(processEventsUntil([&] { return screen->geometry().contains(QCursor::pos()); }));

  hud.show(NCStatusHUDPhase::starting("loading the model…", false), std::nullopt);
  QWidget* panel = hud.panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 5000));
  settle(300);
  const QRect frame = panel->frameGeometry();
  EXPECT_EQ(frame.bottom() + 1, visible.bottom() + 1 - NCStatusHUD::kBottomMargin);
  EXPECT_NEAR(frame.center().x(), visible.center().x(), 1);
  EXPECT_TRUE(holder->isActiveWindow()) << "showing the panel took the focus";

  // A click on the panel reaches it, but the focus stays where it was.
  const QPoint inside = panel->mapToGlobal(QPoint(20, panel->height() / 2));
  ASSERT_TRUE(xdotool(
      {"mousemove", QString::number(inside.x()), QString::number(inside.y()), "click", "1"}));
  settle(300);
  EXPECT_TRUE(holder->isActiveWindow()) << "a click on the panel took the focus";
  EXPECT_EQ(QGuiApplication::focusWindow(), holder->windowHandle());
  hud.hide();
}

TEST_F(OnX11, ShortcutTogglesFromOutsideTheApplication) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("defaults.json").toStdString();
  QtMainRunLoop loop;
  FakeController controller(loop);
  auto service = std::make_unique<NCGlobalShortcutService>(std::make_shared<UserDefaults>(file));
  service->registerDefault(kToggleShortcut, defaultToggleShortcut());
  service->onKeyUp(kToggleShortcut, [&] { controller.toggle(); });
  ASSERT_TRUE(service->isActive(kToggleShortcut))
      << service->unavailableReason(kToggleShortcut).toStdString();
  NCShortcutHint hint(std::string(kToggleShortcut), *service);
  hint.show();
  EXPECT_EQ(hint.text()->toStdString(), "Ctrl+Alt+N");

  struct Press {
    const char* keys;
    int togglesAfter;
  };
  // Lock keys do not matter; other modifiers and other keys do not toggle.
  const Press presses[] = {{"ctrl+alt+n", 1}, {"ctrl+n", 1},     {"ctrl+shift+alt+n", 1},
                           {"Num_Lock", 1},   {"ctrl+alt+n", 2}, {"Num_Lock", 2},
                           {"Caps_Lock", 2},  {"ctrl+alt+n", 3}, {"Caps_Lock", 3}};
  for (const auto& press : presses) {
    ASSERT_TRUE(xdotool({"key", press.keys}));
    if (controller.toggles < press.togglesAfter)
      EXPECT_TRUE(processEventsUntil([&] { return controller.toggles >= press.togglesAfter; }))
          << press.keys;
    settle(150);
    EXPECT_EQ(controller.toggles, press.togglesAfter) << press.keys;
  }
  EXPECT_EQ(controller.runState(), NCRunState::running());  // stopped→running→stopped→running

  // A changed shortcut: the hint follows, the old keys are free, the new ones toggle.
  service->setShortcut(kToggleShortcut,
                       NCShortcut{Qt::Key_M, Qt::ControlModifier | Qt::AltModifier});
  EXPECT_EQ(hint.text()->toStdString(), "Ctrl+Alt+M");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+n"}));
  settle(300);
  EXPECT_EQ(controller.toggles, 3);
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+m"}));
  EXPECT_TRUE(processEventsUntil([&] { return controller.toggles == 4; }));

  // A held key repeats presses and releases: one toggle for the whole hold.
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+m"}));
  settle(900);
  ASSERT_TRUE(xdotool({"keyup", "m"}));
  ASSERT_TRUE(xdotool({"keyup", "ctrl+alt"}));
  EXPECT_TRUE(processEventsUntil([&] { return controller.toggles >= 5; }));
  settle(300);
  EXPECT_EQ(controller.toggles, 5);

  // The choice survives a restart of the service.
  service.reset();
  service = std::make_unique<NCGlobalShortcutService>(std::make_shared<UserDefaults>(file));
  service->registerDefault(kToggleShortcut, defaultToggleShortcut());
  service->onKeyUp(kToggleShortcut, [&] { controller.toggle(); });
  EXPECT_EQ(shortcutHintText(*service, kToggleShortcut)->toStdString(), "Ctrl+Alt+M");
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+m"}));
  EXPECT_TRUE(processEventsUntil([&] { return controller.toggles == 6; }));

  // Cleared: an empty hint, and the keys no longer toggle.
  NCShortcutHint hint2(std::string(kToggleShortcut), *service);
  hint2.show();
  service->setShortcut(kToggleShortcut, std::nullopt);
  EXPECT_FALSE(hint2.text().has_value());
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+m"}));
  settle(300);
  EXPECT_EQ(controller.toggles, 6);
}

// The keys toggle whichever window has the focus: one of ours (the grab would
// otherwise report the keys to it, not to the root window), another
// client's, and none.
TEST_F(OnX11, ShortcutTogglesWhateverWindowHasTheFocus) {
  QtMainRunLoop loop;
  FakeController controller(loop);
  NCGlobalShortcutService service(std::make_shared<UserDefaults>(""));
  service.registerDefault(kToggleShortcut, defaultToggleShortcut());
  service.onKeyUp(kToggleShortcut, [&] { controller.toggle(); });
  ASSERT_TRUE(service.isActive(kToggleShortcut));
  auto pressAndExpect = [&](int toggles, const char* focus) {
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+n"})) << focus;
    EXPECT_TRUE(processEventsUntil([&] { return controller.toggles >= toggles; })) << focus;
    settle(150);
    EXPECT_EQ(controller.toggles, toggles) << focus;
  };

  // Our own window focused, with a text field that would take the keys.
  auto holder = focusedHolder();
  auto* field = new QLineEdit(holder.get());
  field->show();
  field->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return field->hasFocus(); }));
  pressAndExpect(1, "our window");
  EXPECT_TRUE(field->text().isEmpty()) << "the keys also reached the focused field";
  pressAndExpect(2, "our window, again");

  // Another client's window focused (xmessage, a separate X client).
  QProcess other;
  other.start(QStringLiteral("xmessage"), {"-title", "veyra-other-client", "focus here"});
  ASSERT_TRUE(other.waitForStarted(5000));
  ASSERT_TRUE(
      xdotool({"search", "--sync", "--name", "veyra-other-client", "windowactivate", "--sync"}));
  ASSERT_TRUE(processEventsUntil([&] { return !holder->isActiveWindow(); }));
  pressAndExpect(3, "another client's window");
  other.kill();
  other.waitForFinished(5000);
}

TEST_F(OnX11, KeysHeldByAnotherClientAreReportedUnavailable) {
  NCGlobalShortcutService first(std::make_shared<UserDefaults>(""));
  first.registerDefault(kToggleShortcut, defaultToggleShortcut());
  first.onKeyUp(kToggleShortcut, [] {});
  ASSERT_TRUE(first.isActive(kToggleShortcut));
  // The same test program as a second X client tries to take the same keys.
  QProcess other;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VEYRA_SHORTCUT_SECOND_CLIENT", "1");
  other.setProcessEnvironment(env);
  other.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=OnX11.SecondClientFindsTheKeysTaken"});
  ASSERT_TRUE(other.waitForFinished(30000));
  const QString output = QString::fromLocal8Bit(other.readAll());
  EXPECT_EQ(other.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST_F(OnX11, SecondClientFindsTheKeysTaken) {
  // Runs only as the second client of the test above.
  if (!qEnvironmentVariableIsSet("VEYRA_SHORTCUT_SECOND_CLIENT")) GTEST_SKIP();
  NCGlobalShortcutService service(std::make_shared<UserDefaults>(""));
  service.registerDefault(kToggleShortcut, defaultToggleShortcut());
  service.onKeyUp(kToggleShortcut, [] {});
  EXPECT_FALSE(service.isActive(kToggleShortcut));
  EXPECT_EQ(shortcutHintText(service, kToggleShortcut)->toStdString(),
            "Ctrl+Alt+N, unavailable: in use by another application");
}

// Windows open centred on the screen the first time and where they were left
// afterwards, their title bars on the screen, whether they show in the task
// bar or are kept out of it (tool windows), and switching between the two
// leaves a shown window where it is.
TEST_F(OnX11, WindowsOpenCentredOrWhereTheyWereLastInOrOutOfTheTaskBar) {
  for (const bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "kept out of the task bar" : "in the task bar");
    QtMainRunLoop loop;
    FakeController controller(loop);
    NCSettings settings(std::make_shared<UserDefaults>(""));
    settings.setHasSeenOnboarding(true);
    settings.setHideDockIcon(hidden);
    NCApplication::Options options;
    options.controller = &controller;
    options.settings = &settings;
    options.quit = [] {};
    NCApplication app(options);
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    QCursor::setPos(visible.center());

    auto shownFrame = [&](QWidget* window) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 5000));
      settle(300);  // the window manager frames and places it
      return window->frameGeometry();
    };
    // 24 px: the top-left stacking put every centre hundreds of pixels off.
    constexpr int kCentreTolerance = 24;
    for (const QString& id : {window_id::main, window_id::settings, window_id::testLab}) {
      SCOPED_TRACE(id.toStdString());
      QWidget* window = app.openWindow(id);
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(window->windowFlags().testFlag(Qt::Tool), hidden);
      const QRect frame = shownFrame(window);
      EXPECT_TRUE(visible.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " "
                                           << frame.width() << "x" << frame.height();
      EXPECT_GT(window->geometry().top(), frame.top()) << "no title bar above the content";
      EXPECT_NEAR(frame.center().x(), visible.center().x(), kCentreTolerance);
      EXPECT_NEAR(frame.center().y(), visible.center().y(), kCentreTolerance);
    }

    // Moved, closed and opened again: where it was left.
    QWidget* settingsWindow = app.window(window_id::settings);
    const QPoint movedTo = visible.topLeft() + QPoint(150, 120);
    settingsWindow->move(movedTo);
    ASSERT_TRUE(
        processEventsUntil([&] { return settingsWindow->frameGeometry().topLeft() == movedTo; }));
    settingsWindow->close();
    ASSERT_TRUE(processEventsUntil([&] { return !settingsWindow->isVisible(); }));
    settle(200);
    app.openWindow(window_id::settings);
    EXPECT_EQ(shownFrame(settingsWindow).topLeft(), movedTo);

    // The setting flipped while the windows show: each one's content stays
    // where it is (the window manager may frame the new type differently).
    QWidget* testLab = app.window(window_id::testLab);
    const QPoint settingsContent = settingsWindow->geometry().topLeft();
    const QPoint testLabContent = testLab->geometry().topLeft();
    app.applyActivationPolicy(hidden ? NCSettings::ActivationPolicy::regular
                                     : NCSettings::ActivationPolicy::accessory);
    EXPECT_EQ(testLab->windowFlags().testFlag(Qt::Tool), !hidden);
    for (QWidget* window : {settingsWindow, testLab}) {
      const QRect frame = shownFrame(window);
      EXPECT_TRUE(visible.contains(frame));
    }
    // Within a title bar's height: openbox places a re-created window by its
    // frame or its content depending on the type (seen: 20 px), where the
    // fault moved windows to the origin.
    EXPECT_LE((settingsWindow->geometry().topLeft() - settingsContent).manhattanLength(),
              kCentreTolerance);
    EXPECT_LE((testLab->geometry().topLeft() - testLabContent).manhattanLength(), kCentreTolerance);
  }
}

// The settings window maps at every opening, in and out of the task bar,
// while the machine is busy (two threads spinning on its cores): a window the
// window manager is still taking in must not be left unmapped by a re-show.
// 12 openings per setting, each given 5 s to be exposed.
TEST_F(OnX11, TheSettingsWindowMapsAtEveryOpeningUnderLoad) {
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i)
    load.emplace_back([&busy] {
      volatile std::uint64_t n = 0;
      while (busy.load(std::memory_order_relaxed)) n = n + 1;
    });
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "kept out of the task bar" : "in the task bar");
    QtMainRunLoop loop;
    FakeController controller(loop);
    NCSettings settings(std::make_shared<UserDefaults>(""));
    settings.setHasSeenOnboarding(true);
    settings.setHideDockIcon(hidden);
    NCApplication::Options options;
    options.controller = &controller;
    options.settings = &settings;
    options.quit = [] {};
    NCApplication app(options);
    app.launch();
    for (int opening = 1; opening <= 12; ++opening) {
      QWidget* window = app.openWindow(window_id::settings);
      ASSERT_NE(window, nullptr);
      // Every other opening, the setting flips while the window manager is
      // still taking the window in (a new window type re-shows it).
      if (opening % 2 == 0)
        app.applyActivationPolicy(hidden ? NCSettings::ActivationPolicy::regular
                                         : NCSettings::ActivationPolicy::accessory);
      EXPECT_TRUE(processEventsUntil([&] {
        return window->windowHandle() && window->windowHandle()->isExposed();
      })) << "opening "
          << opening << " left the window unmapped";
      // The task-bar setting applied again, as start-up and the settings do.
      app.applyActivationPolicy(hidden ? NCSettings::ActivationPolicy::accessory
                                       : NCSettings::ActivationPolicy::regular);
      window->close();
      EXPECT_TRUE(processEventsUntil([&] { return !window->isVisible(); }));
    }
  }
  busy = false;
  for (auto& t : load) t.join();
}

// Runs xprop on a window; its output, empty when it failed.
QString xprop(const QWidget& window, const QString& property) {
  QProcess p;
  p.start(QStringLiteral("xprop"),
          {QStringLiteral("-id"), QString::number(window.winId()), property});
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Closing the main window as the window manager does (Alt+F4 in openbox):
// with a tray it hides (the tray brings it back); without one it is
// minimised instead, iconic on the X server, still a normal window not kept
// out of the task bar, so the task bar brings it back (here an activation
// request, as a task bar sends it), as does "show the main window".
// Before, without a tray, closing hid it and left no way back but a relaunch.
TEST_F(OnX11, ClosingTheMainWindowWithoutATrayLeavesItInTheTaskBar) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    QtMainRunLoop loop;
    FakeController controller(loop);
    NCSettings settings(std::make_shared<UserDefaults>(""));
    settings.setHasSeenOnboarding(true);
    settings.setHideDockIcon(true);  // not possible without a tray
    NCApplication::Options options;
    options.controller = &controller;
    options.settings = &settings;
    options.quit = [] {};
    options.trayIcon = false;
    options.trayAvailable = [tray] { return tray; };
    NCApplication app(options);
    app.launch();
    QWidget* main = app.window(window_id::main);
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 5000));
    settle(300);  // the window manager frames it
    const QString id = QString::number(main->winId());
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id}));
    ASSERT_TRUE(
        xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("alt+F4")}));
    if (tray) {
      EXPECT_TRUE(processEventsUntil([&] { return !main->isVisible(); }));
      continue;
    }
    ASSERT_TRUE(processEventsUntil([&] { return main->isMinimized(); }));
    settle(300);
    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(main->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(xprop(*main, QStringLiteral("WM_STATE")).contains(QStringLiteral("Iconic")));
    EXPECT_FALSE(
        xprop(*main, QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("SKIP_TASKBAR")));

    // The task bar's click: an activation request to the window manager.
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), id}));
    EXPECT_TRUE(processEventsUntil([&] { return !main->isMinimized(); }));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main, 5000));

    // Closed again, then "show the main window" (the menu's and the shortcut's command).
    main->close();
    ASSERT_TRUE(processEventsUntil([&] { return main->isMinimized(); }));
    settle(300);
    app.showMainWindow();
    EXPECT_TRUE(processEventsUntil([&] { return !main->isMinimized(); }));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main, 5000));
  }
}

TEST_F(OnX11, TrayIconShowsWhenATrayIsThere) {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    GTEST_SKIP() << "no tray (scripts/with-xvfb.sh --tray)";
  QtMainRunLoop loop;
  FakeController controller(loop);
  NCSettings settings(std::make_shared<UserDefaults>(""));
  settings.setHasSeenOnboarding(true);
  NCApplication::Options options;
  options.controller = &controller;
  options.settings = &settings;
  bool quit = false;
  options.quit = [&] { quit = true; };
  NCApplication app(options);
  app.launch();
  ASSERT_NE(app.trayIcon(), nullptr);
  // Embedded in the tray (at the top right of the screen), not at the origin.
  EXPECT_TRUE(processEventsUntil([&] { return app.trayIcon()->geometry().x() > 0; }));
  settle(300);  // the tray maps the embedded icon
  // Its menu (right click) carries the commands; the panel needs the real
  // controller (MenuBarPanelTest.TrayClickOpensThePanel).
  ASSERT_NE(app.trayIcon()->contextMenu(), nullptr);
  EXPECT_TRUE(app.trayIcon()->contextMenu()->actions().contains(app.quitAction()));
  EXPECT_EQ(app.trayPanel(), nullptr);
  // Quit from the main window's menu.
  app.quitAction()->trigger();
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace veyra::nc::test
