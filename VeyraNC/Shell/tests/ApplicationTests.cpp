// Scenes, commands and the quit that waits for a prewarm.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QImage>

#include <chrono>
#include <memory>
#include <optional>

#include "ShellTestSupport.h"
#include "VeyraNC/Shell/NCAppDelegate.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Fonts.h"
#include "platform/foundation/UserDefaults.h"

namespace veyra::nc::test {
namespace {

namespace cc = platform::concurrency;
using RunState = NCRunState::Kind;

struct AppFixture {
  cc::VirtualRunLoop loop;
  FakeController controller{loop};
  NCSettings settings{std::make_shared<platform::foundation::UserDefaults>("")};
  NCStatusHUD hud{loop};
  NCAppDelegate delegate{loop, hud, [this] { return &controller; }};
  std::optional<cc::Duration> quitAt;
  int quits = 0;
  std::unique_ptr<NCApplication> app;
  bool trayAvailable = true;

  explicit AppFixture(bool seenOnboarding) {
    settings.setHasSeenOnboarding(seenOnboarding);
    app = std::make_unique<NCApplication>(options());
  }
  NCApplication::Options options() {
    NCApplication::Options options;
    options.controller = &controller;
    options.settings = &settings;
    options.statusHUD = &hud;
    options.delegate = &delegate;
    options.trayIcon = false;
    options.trayAvailable = [this] { return trayAvailable; };
    options.quit = [this] {
      ++quits;
      if (!quitAt) quitAt = loop.elapsed();
    };
    return options;
  }
  bool visible(const QString& id) const {
    QWidget* w = app->window(id);
    return w && w->isVisible();
  }
};

class Scenes : public ShellTest {};

TEST_F(Scenes, LaunchOpensTheSetupWindowOrTheMainWindowByTheStoredFlag) {
  for (const bool seen : {false, true}) {
    AppFixture f(seen);
    f.app->launch();
    EXPECT_EQ(f.visible(window_id::main), seen);
    EXPECT_EQ(f.visible(window_id::onboarding), !seen);
    EXPECT_FALSE(f.visible(window_id::testLab));
    QWidget* shown = f.app->window(seen ? window_id::main : window_id::onboarding);
    EXPECT_EQ(shown->windowTitle(), seen ? "Veyra NC" : "Set up Veyra NC");
  }
}

TEST_F(Scenes, OpeningAnIdentifierTwiceGivesOneWindow) {
  AppFixture f(true);
  for (const QString& id : {window_id::main, window_id::testLab, window_id::onboarding}) {
    QWidget* first = f.app->openWindow(id);
    ASSERT_NE(first, nullptr) << id.toStdString();
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    QWidget* second = f.app->openWindow(id);
    EXPECT_EQ(second, first) << id.toStdString();
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
    EXPECT_TRUE(second->isVisible());
  }
  EXPECT_EQ(f.app->window(window_id::testLab)->windowTitle(), "Test Lab");
  EXPECT_EQ(f.app->openWindow(QStringLiteral("no-such-scene")), nullptr);
}

TEST_F(Scenes, ClosingAndReopeningGivesBackTheSameWindowAndFrame) {
  AppFixture f(true);
  QWidget* main = f.app->openWindow(window_id::main);
  main->setGeometry(123, 77, 420, 560);
  const QRect frame = main->geometry();
  ASSERT_TRUE(main->close());
  EXPECT_FALSE(main->isVisible());
  EXPECT_EQ(f.app->window(window_id::main), main);  // kept, not destroyed
  QWidget* again = f.app->openWindow(window_id::main);
  EXPECT_EQ(again, main);
  EXPECT_EQ(again->geometry(), frame);
}

// Counts the times a window is hidden.
class HideCounter : public QObject {
 public:
  int hides = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Hide) ++hides;
    return false;
  }
};

// Start-up applies the stored task-bar setting to the windows already open.
// The setting they already follow must leave them alone: a hide and show while
// the window manager is still taking the main window in left it unmapped on X.
// A change of setting keeps each window a window, visible where it was.
TEST_F(Scenes, TheTaskBarSettingKeepsEveryWindowAWindowAndHidesNoneThatAlreadyFollowsIt) {
  using Policy = NCSettings::ActivationPolicy;
  AppFixture f(true);
  f.app->launch();
  QWidget* main = f.app->window(window_id::main);
  ASSERT_NE(main, nullptr);
  main->setGeometry(123, 77, main->width(), main->height());
  const QRect frame = main->geometry();
  HideCounter counter;
  main->installEventFilter(&counter);

  struct Step {
    Policy policy;
    Qt::WindowType type;
    int hides;  // in all, so far
  };
  for (const Step& step :
       {Step{Policy::regular, Qt::Window, 0}, Step{Policy::accessory, Qt::Tool, 1},
        Step{Policy::accessory, Qt::Tool, 1}, Step{Policy::regular, Qt::Window, 2}}) {
    f.app->applyActivationPolicy(step.policy);
    EXPECT_EQ(main->windowType(), step.type);
    EXPECT_TRUE(main->isWindow());
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->geometry(), frame);
    EXPECT_EQ(counter.hides, step.hides);
  }
  // A window opened later follows the setting in force.
  f.app->applyActivationPolicy(Policy::accessory);
  EXPECT_EQ(f.app->openWindow(window_id::testLab)->windowType(), Qt::Tool);
  f.app->applyActivationPolicy(Policy::regular);
  EXPECT_EQ(f.app->window(window_id::testLab)->windowType(), Qt::Window);
  EXPECT_EQ(f.app->openWindow(window_id::settings)->windowType(), Qt::Window);
}

// With the task-bar icon hidden in the settings, the first windows open as
// tool windows, and applying the setting once launched hides none of them.
TEST_F(Scenes, AStoredHiddenTaskBarIconOpensTheFirstWindowsAsToolWindows) {
  AppFixture f(true);
  f.settings.setHideDockIcon(true);
  f.app = nullptr;
  f.app = std::make_unique<NCApplication>(f.options());
  f.app->launch();
  QWidget* main = f.app->window(window_id::main);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->windowType(), Qt::Tool);
  HideCounter counter;
  main->installEventFilter(&counter);
  f.delegate.applicationDidFinishLaunching(
      f.settings, [&](NCSettings::ActivationPolicy p) { f.app->applyActivationPolicy(p); });
  EXPECT_EQ(counter.hides, 0);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(main->windowType(), Qt::Tool);
}

// Without a system tray the setting cannot take a window out of the task bar:
// nothing else would lead back to it. The main window shows at launch.
TEST_F(Scenes, WithoutATrayEveryWindowStaysInTheTaskBar) {
  AppFixture f(true);
  f.settings.setHideDockIcon(true);
  f.trayAvailable = false;
  f.app = nullptr;
  f.app = std::make_unique<NCApplication>(f.options());
  f.app->launch();
  QWidget* main = f.app->window(window_id::main);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(main->windowType(), Qt::Window);
  f.app->applyActivationPolicy(NCSettings::ActivationPolicy::accessory);
  EXPECT_EQ(main->windowType(), Qt::Window);
  EXPECT_EQ(f.app->openWindow(window_id::settings)->windowType(), Qt::Window);
  // A tray appears: the setting applies again.
  f.trayAvailable = true;
  f.app->applyActivationPolicy(NCSettings::ActivationPolicy::accessory);
  EXPECT_EQ(main->windowType(), Qt::Tool);
  EXPECT_TRUE(main->isVisible());
}

// Where the compositor places the windows (Wayland) none is moved, and none
// leaves the task bar: a Wayland client can do neither.
TEST_F(Scenes, WhereTheCompositorPlacesWindowsNoneIsMovedOrTakenOutOfTheTaskBar) {
  ScopedWindowPlacementForTesting wayland(true);
  AppFixture f(true);
  f.settings.setHideDockIcon(true);
  f.app = nullptr;
  f.app = std::make_unique<NCApplication>(f.options());
  f.app->launch();
  QWidget* main = f.app->window(window_id::main);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(main->windowType(), Qt::Window);
  EXPECT_FALSE(main->testAttribute(Qt::WA_Moved));
  f.app->applyActivationPolicy(NCSettings::ActivationPolicy::accessory);
  EXPECT_EQ(main->windowType(), Qt::Window);
  QWidget* settings = f.app->openWindow(window_id::settings);
  EXPECT_EQ(settings->windowType(), Qt::Window);
  EXPECT_FALSE(settings->testAttribute(Qt::WA_Moved));
}

TEST_F(Scenes, ShowMainWindowOpensSetupUntilSetupIsDone) {
  AppFixture f(false);
  f.app->showMainWindowAction()->trigger();  // "Veyra NC", Ctrl+0
  EXPECT_TRUE(f.visible(window_id::onboarding));
  EXPECT_FALSE(f.visible(window_id::main));
  f.settings.setHasSeenOnboarding(true);
  f.app->showMainWindowAction()->trigger();
  EXPECT_TRUE(f.visible(window_id::main));
  EXPECT_EQ(f.app->showMainWindowAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
  EXPECT_EQ(f.app->testLabAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T));
  f.app->testLabAction()->trigger();
  f.app->testLabAction()->trigger();
  EXPECT_TRUE(f.visible(window_id::testLab));
}

TEST_F(Scenes, TheMainWindowCarriesTheCommandsAsItsMenuBar) {
  AppFixture f(true);
  f.app->launch();
  auto* main = qobject_cast<QMainWindow*>(f.app->window(window_id::main));
  ASSERT_NE(main, nullptr);
  QStringList items;
  for (QAction* menu : main->menuBar()->actions()) {
    items << menu->text() + ":";
    for (QAction* a : menu->menu()->actions())
      if (!a->isSeparator()) items << a->text();
  }
  EXPECT_EQ(items.join("|").toStdString(),
            "Veyra NC:|Check for Updates…|Settings…|Quit Veyra NC|Window:|Start "
            "Cancellation|Veyra NC|Test Lab…");
}

TEST_F(Scenes, StartStopCommandFollowsTheRunState) {
  struct Row {
    RunState state;
    const char* title;
    int starts, stops, cancels;
  };
  const Row rows[] = {
      {RunState::stopped, "Start Cancellation", 1, 0, 0},
      {RunState::failed, "Start Cancellation", 1, 0, 0},
      {RunState::starting, "Start Cancellation", 0, 0, 1},
      {RunState::running, "Stop Cancellation", 0, 1, 0},
  };
  for (const auto& row : rows) {
    AppFixture f(true);
    f.controller.set(row.state);
    QAction* toggle = f.app->toggleCancellationAction();
    EXPECT_EQ(toggle->text().toStdString(), row.title);
    toggle->trigger();
    EXPECT_EQ(f.controller.starts, row.starts) << row.title;
    EXPECT_EQ(f.controller.stops, row.stops) << row.title;
    EXPECT_EQ(f.controller.cancels, row.cancels) << row.title;
  }
}

TEST_F(Scenes, TheApplicationIconIsAmongTheResourcesAndDraws) {
  const auto resources = applicationResources();
  ASSERT_TRUE(resources);
  const auto file = resources->url(kBundleIdentifier, "svg");
  ASSERT_TRUE(file) << "the icon the windows and the desktop entry carry";
  const QImage image = QIcon(QString::fromStdString(file->string()))
                           .pixmap(64, 64)
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corners";
  EXPECT_GT(qGray(image.pixel(26, 25)), 180) << "the microphone's light outline";
  EXPECT_LT(qGray(image.pixel(32, 25)), 60) << "on the dark tile";
}

class Quit : public ShellTest {};

double seconds(cc::Duration d) { return std::chrono::duration<double>(d).count(); }

// A quit tells the controller first, so that nothing starts by itself while
// the application quits (also while it waits for a preparation, below).
TEST_F(Quit, QuitsAtOnceWhenNoModelIsBeingPrepared) {
  AppFixture f(true);
  f.app->quitAction()->trigger();
  ASSERT_TRUE(f.quitAt.has_value());
  EXPECT_EQ(seconds(*f.quitAt), 0.0);
  EXPECT_FALSE(f.hud.phase().has_value());
  EXPECT_EQ(f.controller.quitRequests, 1);
}

// Quit asks no window to close (setup and the main window without a tray
// refuse), every window carries Ctrl+Q, and a quit that did not end the
// process (here the stand-in ends nothing) can be asked again. Before, the
// first refused quit latched and every later one was ignored.
TEST_F(Quit, EveryWindowQuitsAndAQuitNeverLatches) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    AppFixture f(false);
    f.trayAvailable = tray;
    f.app->launch();
    for (const QString& id :
         {window_id::onboarding, window_id::main, window_id::testLab, window_id::settings}) {
      QWidget* window = f.app->openWindow(id);
      ASSERT_NE(window, nullptr);
      EXPECT_TRUE(window->actions().contains(f.app->quitAction())) << id.toStdString();
    }
    f.app->quitAction()->trigger();
    f.app->quitAction()->trigger();
    EXPECT_EQ(f.quits, 2);
    EXPECT_FALSE(f.app->isQuitting());
    EXPECT_TRUE(f.visible(window_id::onboarding)) << "no window was asked to close";
    EXPECT_TRUE(f.visible(window_id::main));
  }
  // Held back for a preparation: a second request changes nothing, and once
  // the reply has come a new request quits again.
  AppFixture f(true);
  f.controller.prewarming = "dfn-cpu";
  f.loop.postAfter(std::chrono::milliseconds(500), [&f] { f.controller.prewarming.reset(); });
  f.app->quitAction()->trigger();
  EXPECT_TRUE(f.app->isQuitting());
  f.app->quitAction()->trigger();
  for (int i = 0; i < 100 && f.quits == 0; ++i) f.loop.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(f.quits, 1);
  EXPECT_FALSE(f.app->isQuitting());
  f.app->quitAction()->trigger();
  EXPECT_EQ(f.quits, 2);
}

TEST_F(Quit, WaitsForARunningPrewarm) {
  struct Row {
    std::optional<double> prewarmEndsAt;  // nothing: never ends
    double earliest, latest;              // quit window in seconds
  };
  // 0.2 s is the wait's polling step: a quit later than that after the end is a fault.
  const Row rows[] = {{3.05, 3.05, 3.25}, {0.01, 0.01, 0.21}, {std::nullopt, 60.0, 60.2}};
  for (const auto& row : rows) {
    AppFixture f(true);
    f.app->launch();  // the main window is key: the panel still shows
    f.controller.prewarming = "dpdfnet2-ane";
    if (row.prewarmEndsAt) {
      f.loop.postAfter(std::chrono::duration_cast<cc::Duration>(
                           std::chrono::duration<double>(*row.prewarmEndsAt)),
                       [&f] { f.controller.prewarming.reset(); });
    }
    f.app->quitAction()->trigger();
    EXPECT_FALSE(f.quitAt.has_value());
    EXPECT_EQ(f.controller.quitRequests, 1) << "told before the wait";
    ASSERT_TRUE(f.hud.phase().has_value());
    EXPECT_EQ(*f.hud.phase(), NCStatusHUDPhase::finishingPreparation());
    f.app->quitAction()->trigger();  // a second quit while waiting changes nothing
    for (int i = 0; i < 7000 && !f.quitAt; ++i) f.loop.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(f.quitAt.has_value());
    EXPECT_GE(seconds(*f.quitAt), row.earliest - 1e-6);
    EXPECT_LE(seconds(*f.quitAt), row.latest + 1e-6);
    EXPECT_TRUE(f.hud.phase().has_value());  // stays until the process ends
  }
}

}  // namespace
}  // namespace veyra::nc::test
