// The tray panel over a real controller in virtual time, and (under Xvfb with a
// tray host) a click on the application's tray icon opening it.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdlib>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/MainWindow/MenuBarMark.h"
#include "VeyraNC/MainWindow/MenuBarPanel.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/tests/UiTestSupport.h"

namespace veyra::nc::testing {
namespace {

class MenuBarPanelTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    test::qtWarnings().clear();
  }
  void TearDown() override {
    panel_.reset();
    discard();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
    ControllerTest::TearDown();
  }
  MenuBarPanel& open() {
    make();
    panel_ = std::make_unique<MenuBarPanel>(
        controller_, MenuBarPanel::Environment{
                         [this](const std::string& id) { opened_.push_back(id); },
                         [this] { opened_.push_back("show-main"); }, [this] { ++quits_; }});
    // Open: a closed panel does not follow the controller.
    panel_->show();
    QApplication::processEvents();
    return *panel_;
  }
  void advance(cc::Duration d) {
    pump(d);
    QApplication::processEvents();
  }

  std::unique_ptr<MenuBarPanel> panel_;
  std::vector<std::string> opened_;
  int quits_ = 0;
};

TEST_F(MenuBarPanelTest, FollowsTheControllerAndActsOnIt) {
  auto& p = open();
  EXPECT_EQ(p.width(), 300);
  EXPECT_EQ(p.stateWord(), "stopped");
  EXPECT_EQ(p.statusLine(), "off");
  EXPECT_FALSE(p.toggle()->shownValue());
  EXPECT_EQ(p.micRow()->value(), "Built-in Microphone");
  EXPECT_EQ(p.modelRow()->value().toStdString(), "Auto · " + controller_->effectiveEngine().tier);
  QStringList modes;
  for (auto* a : p.modelRow()->menu()->actions()) modes << a->text();
  EXPECT_EQ(modes, (QStringList{"Auto", "Quietest", "Battery", "Off"})) << "never Manual";
  // The rows' menus are dark like the panel, whatever the system's appearance.
  for (QMenu* menu : {p.micRow()->menu(), p.modelRow()->menu()}) {
    const QImage image = menu->grab().toImage();
    EXPECT_LT(image.pixelColor(4, image.height() / 2).lightness(), 60);
  }

  p.toggle()->click();
  settle();
  QApplication::processEvents();
  ASSERT_TRUE(controller_->runState().isStarting());
  EXPECT_TRUE(p.toggle()->shownValue());
  EXPECT_EQ(p.stateWord(), "starting");
  // Off while starting stops: no "cancelled" notice, state stopped.
  p.toggle()->click();
  settle();
  QApplication::processEvents();
  EXPECT_TRUE(controller_->runState().isStopped());
  EXPECT_FALSE(controller_->notice().has_value()) << "a stop, not a cancelled start";

  p.toggle()->click();
  advance(400ms);
  ASSERT_TRUE(controller_->runState().isRunning());
  EXPECT_EQ(p.stateWord(), "running");
  EXPECT_TRUE(p.statusLine().endsWith(" · just started")) << p.statusLine().toStdString();
  advance(60s);
  EXPECT_TRUE(p.statusLine().endsWith(" · 1 min")) << p.statusLine().toStdString();

  p.modelRow()->menu()->actions().at(3)->trigger();  // Off
  EXPECT_EQ(controller_->mode(), NCMode::off);
  QApplication::processEvents();
  EXPECT_TRUE(p.modelRow()->value().startsWith("Off · "));

  // The items name this system's keys; "Open Veyra NC" has none.
  QStringList hints;
  for (auto* item : p.items()) hints << item->shortcut();
  EXPECT_EQ(hints, (QStringList{"", "Ctrl+Alt+T", "Ctrl+,", "Ctrl+Q"}));

  p.show();
  p.items().at(0)->click();  // Open Veyra NC
  EXPECT_TRUE(p.isHidden());
  p.items().at(1)->click();
  p.items().at(2)->click();
  p.items().at(3)->click();
  EXPECT_EQ(opened_, (std::vector<std::string>{"show-main", "test-lab", "settings"}));
  EXPECT_EQ(quits_, 1);
}

TEST_F(MenuBarPanelTest, OpensUnderTheIconInsideTheScreen) {
  auto& p = open();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  p.popupUnder(QRect(area.right() - 20, area.top(), 22, 26));
  EXPECT_EQ(p.y(), area.top() + 26);
  EXPECT_LE(p.x() + p.width(), area.right() + 1) << "clamped to the screen's right edge";
  p.hide();
  p.popupUnder(QRect(area.left() + 400, area.top(), 22, 26));
  EXPECT_EQ(p.x(), area.left() + 410 - 150) << "centred under the icon";
  p.hide();
}

// Where the compositor places windows (Wayland) neither the icon's place nor
// the pointer's is known: the panel opens where the compositor puts it.
TEST_F(MenuBarPanelTest, WhereTheCompositorPlacesWindowsItOpensUnmoved) {
  ScopedWindowPlacementForTesting wayland(true);
  auto& p = open();
  p.popupUnder(QRect());
  EXPECT_TRUE(p.isVisible());
  EXPECT_FALSE(p.testAttribute(Qt::WA_Moved));
  p.hide();
}

// A screenshot of the panel while running (under Xvfb with VEYRA_SCREENSHOT_DIR set).
TEST_F(MenuBarPanelTest, PanelScreenshot) {
  const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "VEYRA_SCREENSHOT_DIR not set";
  auto& p = open();
  controller_->start();
  advance(3s);
  ASSERT_TRUE(controller_->runState().isRunning());
  p.popupUnder(QRect(1800, 0, 22, 26));
  QElapsedTimer t;  // the switch slides for 0.18 s of real time
  t.start();
  while (t.elapsed() < 400) QApplication::processEvents();
  QDir().mkpath(dir);
  EXPECT_TRUE(p.grab().save(QString("%1/tray-panel-running.png").arg(dir)));
  p.hide();
}

// Under Xvfb with a tray host (scripts/with-xvfb.sh --tray): the application's
// tray icon shows the controller's mark, and a click on it opens the panel
// under it; the panel's items reach the application's windows and its quit.
TEST_F(MenuBarPanelTest, TrayClickOpensThePanel) {
  if (QGuiApplication::platformName() != "xcb" || !QSystemTrayIcon::isSystemTrayAvailable()) {
    // The CTest run under scripts/with-xvfb.sh --tray asks for it: a skip there is a failure.
    if (std::getenv("VEYRA_REQUIRE_TRAY")) FAIL() << "no X server with a tray";
    GTEST_SKIP() << "needs an X server with a tray (scripts/with-xvfb.sh --tray)";
  }
  auto controller = make();
  NCSettings settings(std::make_shared<platform::foundation::UserDefaults>(""));
  settings.setHasSeenOnboarding(true);
  bool quit = false;
  NCApplication::Options options;
  options.controller = controller.get();
  options.ncController = controller;
  options.settings = &settings;
  options.quit = [&] { quit = true; };
  NCApplication app(options);
  app.launch();
  ASSERT_NE(app.trayIcon(), nullptr);
  auto waitFor = [](const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  };
  // Embedded in the tray at the top right, then mapped by it.
  ASSERT_TRUE(waitFor([&] { return app.trayIcon()->geometry().x() > 0; })) << "no tray";
  waitFor([] { return false; }, 300);
  const QRect icon = app.trayIcon()->geometry();
  auto mark = [&] { return app.trayIcon()->icon().pixmap(QSize(16, 14)).toImage(); };
  const QImage stopped = mark();
  ASSERT_FALSE(stopped.isNull());

  controller->start();
  advance(3s);
  ASSERT_TRUE(controller->runState().isRunning());
  EXPECT_NE(mark(), stopped) << "the mark follows the run state";

  auto click = [&](const QPoint& at) {
    QProcess::execute(
        "xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  };
  click(icon.center());
  ASSERT_TRUE(waitFor([&] { return app.trayPanel() && app.trayPanel()->isVisible(); }))
      << "the click opened the panel";
  auto* panel = dynamic_cast<MenuBarPanel*>(app.trayPanel());
  ASSERT_NE(panel, nullptr) << "the real panel, not a placeholder";
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(panel->isVisible()) << "the click's release left it open";
  EXPECT_EQ(panel->width(), 300);
  EXPECT_GE(panel->y(), icon.bottom()) << "under the icon";
  EXPECT_EQ(panel->stateWord(), "running");
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR")) {
    QDir().mkpath(dir);
    EXPECT_TRUE(panel->grab().save(QString("%1/tray-panel-from-click.png").arg(dir)));
  }

  // The Model row's menu opens over the panel; a pick reaches the controller and
  // the panel stays open.
  click(panel->modelRow()->mapToGlobal(panel->modelRow()->rect().center()));
  QMenu* modes = panel->modelRow()->menu();
  ASSERT_TRUE(waitFor([&] { return modes->isVisible(); }));
  waitFor([] { return false; }, 200);
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    EXPECT_TRUE(modes->grab().save(QString("%1/tray-panel-model-menu.png").arg(dir)));
  QAction* quietest = modes->actions().at(1);
  click(modes->mapToGlobal(modes->actionGeometry(quietest).center()));
  EXPECT_TRUE(waitFor([&] { return controller->mode() == NCMode::quietest; }));
  EXPECT_TRUE(waitFor([&] { return !modes->isVisible(); }));
  waitFor([] { return false; }, 200);
  EXPECT_TRUE(panel->isVisible()) << "a pick in a row's menu keeps the panel";
  EXPECT_TRUE(panel->modelRow()->value().startsWith("Quietest · "))
      << panel->modelRow()->value().toStdString();
  advance(3s);

  // "Test Lab…" opens that window and closes the panel.
  click(panel->items().at(1)->mapToGlobal(panel->items().at(1)->rect().center()));
  EXPECT_TRUE(waitFor([&] { return app.window(window_id::testLab) != nullptr; }));
  EXPECT_TRUE(waitFor([&] { return !panel->isVisible(); }));
  // A click on the icon while the panel is open closes it (and does not open it again).
  click(icon.center());
  ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
  waitFor([] { return false; }, 200);
  click(icon.center());
  EXPECT_TRUE(waitFor([&] { return !panel->isVisible(); }));
  waitFor([] { return false; }, 400);
  EXPECT_FALSE(panel->isVisible()) << "the closing click opened it again";
  // Opened again, "Quit Veyra NC" quits through the application.
  app.openTrayPanel();
  ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
  waitFor([] { return false; }, 200);
  click(panel->items().at(3)->mapToGlobal(panel->items().at(3)->rect().center()));
  EXPECT_TRUE(waitFor([&] { return quit; }));
  panel->hide();
  controller->stop();
  settle();
}

// The mark of the tray icon and of the panel's header through a run: the microphone is
// green only while running (not while starting, nor after a failure), the speaker half
// shows only with incoming clean-up on and is green only while the incoming leg runs with
// it on (a passthrough leg with clean-up off lights nothing).
TEST_F(MenuBarPanelTest, TheMarkFollowsTheRunStateAndTheIncomingLeg) {
  auto& p = open();
  ASSERT_TRUE(controller_->selectedSpeakerID().has_value()) << "the incoming leg needs speakers";
  NCTrayIcon tray(controller_, {});
  // The offscreen platform has no tray, and Qt's tray icon says so once.
  test::qtWarnings().removeIf(
      [](const QString& w) { return w.contains("systemTrayWindowChanged"); });
  EXPECT_EQ(p.mark()->accessibleName(), "Veyra NC");
  EXPECT_EQ(tray.icon().toolTip(), "Veyra NC");
  EXPECT_EQ(tray.panel()->mark()->accessibleName(), "Veyra NC");

  struct Step {
    const char* what;
    std::function<void()> act;
    MenuBarMarkFlags mark;  // micActive, incomingEnabled, incomingActive
  };
  const Step steps[] = {
      {"stopped", [] {}, {false, false, false}},
      {"starting",
       [&] {
         controller_->start();
         settle();
         ASSERT_TRUE(controller_->runState().isStarting());
       },
       {false, false, false}},
      {"running with a passthrough incoming leg",
       [&] {
         pump(400ms);
         ASSERT_TRUE(controller_->runState().isRunning());
         ASSERT_TRUE(controller_->incomingPipeline()) << "speakers selected: a passthrough leg";
       },
       {true, false, false}},
      {"incoming clean-up switched on, its leg not running yet",
       [&] {
         controller_->setIncomingNCEnabled(true);
         settle();
         ASSERT_FALSE(controller_->incomingPipeline());
       },
       {true, true, false}},
      {"incoming leg running",
       [&] {
         pump(400ms);
         ASSERT_TRUE(controller_->incomingPipeline());
       },
       {true, true, true}},
      {"stopped with incoming clean-up on",
       [&] {
         controller_->stop();
         settle();
       },
       {false, true, false}},
      {"failed",
       [&] {
         loads_->scripts[Engine::Kind::fastEnhancer] = LoadScript{50ms, true};
         controller_->start();
         pump(400ms);
         ASSERT_TRUE(controller_->runState().isFailed()) << controller_->runState().text();
       },
       {false, true, false}},
      {"failed with incoming clean-up off",
       [&] {
         controller_->setIncomingNCEnabled(false);
         settle();
       },
       {false, false, false}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(step.act());
    QApplication::processEvents();  // the panel refreshes on the next turn of the loop
    EXPECT_EQ(tray.flags(), step.mark);
    EXPECT_TRUE(p.mark()->pixmap().toImage() == menuBarMarkImage(step.mark, p.devicePixelRatioF()))
        << "the panel's header";
    EXPECT_TRUE(tray.icon().icon().pixmap(QSize(16, 14)).toImage() ==
                menuBarMarkIcon(step.mark).pixmap(QSize(16, 14)).toImage())
        << "the tray icon";
  }
  // The panel refreshes at every tick of the controller: the mark is drawn again only when
  // its flags change.
  const qint64 drawn = p.mark()->pixmap().cacheKey();
  p.refresh();
  EXPECT_EQ(p.mark()->pixmap().cacheKey(), drawn);
}

// The four items in every run state: their titles and hints, always enabled, no key bound
// by the panel itself, the hint drawn only where there is one; and what each does, in order:
// "Open Veyra NC" closes the panel before it shows the main window, "Test Lab…" opens its
// window before it closes the panel, "Settings…" opens the settings and closes the panel,
// "Quit Veyra NC" quits.
TEST_F(MenuBarPanelTest, ItemsTheirHintsAndWhatTheyDo) {
  std::vector<std::pair<std::string, bool>> calls;  // what was called, panel visible then
  make();
  panel_ = std::make_unique<MenuBarPanel>(
      controller_,
      MenuBarPanel::Environment{
          [this, &calls](const std::string& id) { calls.emplace_back(id, panel_->isVisible()); },
          [this, &calls] { calls.emplace_back("show-main", panel_->isVisible()); },
          [this, &calls] { calls.emplace_back("quit", panel_->isVisible()); }});
  auto& p = *panel_;
  struct Item {
    const char* title;
    const char* hint;
    std::pair<std::string, bool> call;  // what it calls, whether the panel is still open then
    bool closesPanel;
  };
  const Item items[] = {
      {"Open Veyra NC", "", {"show-main", false}, true},
      {"Test Lab…", "Ctrl+Alt+T", {"test-lab", true}, true},
      {"Settings…", "Ctrl+,", {"settings", true}, true},
      {"Quit Veyra NC", "Ctrl+Q", {"quit", true}, false},
  };
  ASSERT_EQ(p.items().size(), std::size(items));
  EXPECT_TRUE(p.findChildren<QShortcut*>().isEmpty());

  // Ink in the right third of an item on the panel, where a hint is drawn (the titles are
  // shorter).
  auto inkOnTheRight = [&p](QWidget* item) {
    const QImage image = p.grab(item->geometry()).toImage();
    const QColor background = image.pixelColor(1, 1);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = image.width() * 2 / 3; x < image.width(); ++x)
        ink += std::abs(image.pixelColor(x, y).lightness() - background.lightness()) > 24;
    return ink;
  };

  const std::function<void()> runStates[] = {
      [] {},
      [&] {
        controller_->start();
        settle();
        ASSERT_TRUE(controller_->runState().isStarting());
      },
      [&] {
        pump(400ms);
        ASSERT_TRUE(controller_->runState().isRunning());
      },
      [&] {
        controller_->stop();
        settle();
        loads_->scripts[Engine::Kind::fastEnhancer] = LoadScript{50ms, true};
        controller_->start();
        pump(400ms);
        ASSERT_TRUE(controller_->runState().isFailed());
      },
  };
  p.show();
  for (const auto& enter : runStates) {
    ASSERT_NO_FATAL_FAILURE(enter());
    QApplication::processEvents();
    SCOPED_TRACE(controller_->runState().text());
    for (std::size_t i = 0; i < std::size(items); ++i) {
      PanelItem* item = p.items()[i];
      SCOPED_TRACE(items[i].title);
      EXPECT_EQ(item->text(), QString::fromUtf8(items[i].title));
      EXPECT_EQ(item->shortcut(), QString::fromUtf8(items[i].hint));
      EXPECT_TRUE(static_cast<QAbstractButton*>(item)->shortcut().isEmpty())
          << "a hint, not a key the panel binds";
      EXPECT_TRUE(item->isEnabled());
      if (*items[i].hint) {
        EXPECT_GT(inkOnTheRight(item), 10);
      } else {
        EXPECT_EQ(inkOnTheRight(item), 0) << "no hint drawn";
      }
    }
  }

  for (std::size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(items[i].title);
    calls.clear();
    p.show();
    p.items()[i]->click();
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{items[i].call}));
    if (items[i].closesPanel) {
      EXPECT_TRUE(p.isHidden());
    }
  }
}

// Hover lights one item at a time, from the moment the pointer enters it until it leaves.
TEST_F(MenuBarPanelTest, HoverLightsOnlyTheHoveredItem) {
  auto& p = open();
  p.show();
  QApplication::processEvents();
  // A point of the item's top padding on the panel, where neither title nor hint is drawn.
  auto lit = [&p](PanelItem* item) {
    const QImage image = p.grab(item->geometry()).toImage();
    return image.pixelColor(image.width() / 2, 2);
  };
  const QColor plain = lit(p.items()[0]);
  for (auto* item : p.items()) EXPECT_FALSE(item->isHovering());
  for (std::size_t hovered = 0; hovered < p.items().size(); ++hovered) {
    SCOPED_TRACE(hovered);
    PanelItem* item = p.items()[hovered];
    QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), item->mapToGlobal(QPointF(20, 10)));
    QApplication::sendEvent(item, &enter);
    for (std::size_t i = 0; i < p.items().size(); ++i) {
      EXPECT_EQ(p.items()[i]->isHovering(), i == hovered);
      EXPECT_EQ(lit(p.items()[i]) != plain, i == hovered);
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(item, &leave);
    EXPECT_FALSE(item->isHovering());
    EXPECT_EQ(lit(item), plain) << "cleared at once";
  }
}

}  // namespace
}  // namespace veyra::nc::testing
