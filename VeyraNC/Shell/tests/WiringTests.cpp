// The shell wired as veyra-nc wires it, over a real controller in virtual time:
// the application's NCDriver as the controller's driver service (its state
// follows the audio server's driver through the controller's device refresh),
// and the real main window and Test Lab window as the "main" and "test-lab" scenes.
#include <QAction>
#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ShellTestSupport.h"
#include "VeyraNC/Driver/ApplicationDriver.h"
#include "VeyraNC/Driver/DriverPackage.h"
#include "VeyraNC/Driver/NCDriverRow.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/TestLab/NCControllerTestLabLink.h"
#include "VeyraNC/TestLab/TestLabView.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;
using State = NCDriver::State;

// A controller test with the application's NCDriver (production collaborators
// on a temporary plug-in folder) behind the controller's driver service.
class ApplicationWiring : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    test::qtWarnings().clear();
    driverLoaded_ = false;  // the installer below brings it
    fs::create_directories(folder_);
    ApplicationDriverSetup setup;
    setup.resources = fs::path(VEYRA_NC_RESOURCES);
    setup.plugInFolder = folder_;
    setup.installer = VEYRA_DRIVER_INSTALLER;
    ncDriver_ = std::make_unique<NCDriver>(loop_, applicationDriverCollaborators(loop_, setup));
    service_ = std::make_shared<NCDriverStatusAdapter>(*ncDriver_);
    driverService_ = service_;
  }
  void TearDown() override {
    discard();
    (*server_)->plugIns().stop();
    ControllerTest::TearDown();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
  }
  // The plug-in host follows the folder as its watch would: load, reload, unload.
  void hostRescans() {
    (*server_)->plugIns().rescanFolder(folder_.string());
    settle();
  }
  // A copy of the built bundle whose Info.plist says `version`, put in place.
  void placeDriverOfVersion(const std::string& version) {
    const fs::path target = folder_ / kDriverBundleName;
    fs::remove_all(target);
    fs::copy(VEYRA_AUDIO_DRIVER_BUNDLE, target, fs::copy_options::recursive);
    const fs::path plist = target / "Contents/Info.plist";
    std::ifstream in(plist);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const auto key = text.find("<key>CFBundleShortVersionString</key>");
    ASSERT_NE(key, std::string::npos);
    const auto open = text.find("<string>", key) + 8;
    text.replace(open, text.find("</string>", open) - open, version);
    std::ofstream(plist, std::ios::trunc) << text;
  }

  const fs::path folder_ = dir_ / "HAL";
  std::unique_ptr<NCDriver> ncDriver_;
  std::shared_ptr<NCDriverStatusAdapter> service_;
};

TEST_F(ApplicationWiring, TheDriverStateFollowsTheServersDriverThroughTheControllersRefresh) {
  make();
  EXPECT_EQ(ncDriver_->state(), State::missing());
  ASSERT_TRUE(ncDriver_->package());

  // The installer program puts the package in place; the host loads it and
  // the device-list listener's refresh, not the test, recomputes the state.
  openWithSystemInstaller(VEYRA_DRIVER_INSTALLER, ncDriver_->package()->url, folder_);
  EXPECT_EQ(ncDriver_->state(), State::missing()) << "nothing has told the controller yet";
  hostRescans();
  // A ready driver says which installed one runs: here the only folder's.
  const auto readyWith = [&](const std::string& version) {
    return State::ready({}, driverInUseText(version, folder_, false));
  };
  EXPECT_EQ(ncDriver_->state(), readyWith(ncDriver_->package()->version));

  struct Row {
    const char* change;
    std::optional<std::string> version;  // nothing: the bundle is removed
    State expected;
  };
  const Row rows[] = {
      {"an older driver replaces it", "0.0.1", State::outdated()},
      {"the same version again", ncDriver_->package()->version,
       readyWith(ncDriver_->package()->version)},
      {"a newer one", "99.0", readyWith("99.0")},
      {"the driver is removed", std::nullopt, State::missing()},
  };
  for (const auto& row : rows) {
    if (row.version)
      placeDriverOfVersion(*row.version);
    else
      fs::remove_all(folder_ / kDriverBundleName);
    hostRescans();
    EXPECT_EQ(ncDriver_->state(), row.expected) << row.change;
  }
}

TEST_F(ApplicationWiring, InstallingFromTheDriverEndsInstalledOnceTheHostHasLoadedIt) {
  make();
  ASSERT_EQ(ncDriver_->state(), State::missing());
  const auto task = ncDriver_->install();
  ASSERT_TRUE(task);
  settle();  // the installer program has run (inline here) and the bundle is in place
  ASSERT_TRUE(fs::exists(folder_ / kDriverBundleName / "Contents/Info.plist"));
  pump(1s);
  EXPECT_EQ(ncDriver_->state(), State::installing()) << "waiting for the device";
  hostRescans();  // the controller's refresh leaves `installing` in place
  EXPECT_EQ(ncDriver_->state(), State::installing());
  pump(600ms);  // the driver's next check finds the companion
  EXPECT_EQ(ncDriver_->state(),
            State::ready({}, driverInUseText(ncDriver_->package()->version, folder_, false)));
  EXPECT_FALSE(ncDriver_->installTask());
}

// A run whose "Veyra Audio" went away for good fails with words that match the
// driver row beside it: where only the host ended and the row offers Start,
// the failure names Start and no reinstall; where the driver was removed and
// the row offers an install, it still speaks of reinstalling.
TEST_F(ApplicationWiring, ARunWhoseHostEndedNamesWhatTheDriverRowOffers) {
  struct Row {
    const char* end;
    bool removed;  // else only its host ended, the bundle stays installed
    NCDriverRow::Accessory offered;
    std::string message;
  };
  const Row rows[] = {
      {"its host ended", false, NCDriverRow::Accessory::start,
       "Veyra Audio went away — its host service stopped. Press Start to bring it back"},
      {"the driver was removed", true, NCDriverRow::Accessory::install,
       "Veyra Audio went away — its service stopped or the driver was removed. Start again once "
       "it is back (reinstall the driver if it does not return)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.end);
    placeDriverOfVersion(ncDriver_->package()->version);
    hostRescans();
    auto controller = make();
    ASSERT_EQ(ncDriver_->state().kind(), State::Kind::ready);
    controller->start();
    pump(300ms);
    ASSERT_TRUE(controller->runState().isRunning()) << controller->runState().text();
    if (row.removed) {
      fs::remove_all(folder_ / kDriverBundleName);
      hostRescans();
    } else {
      ASSERT_EQ((*server_)->plugIns().unloadBundle((folder_ / kDriverBundleName).string()), 0);
      settle();
    }
    pump(2100ms);  // past the 2 s the run waits for it to come back
    EXPECT_EQ(NCDriverRow::accessory(ncDriver_->state()), row.offered);
    EXPECT_EQ(controller->runState(), NCRunState::failed(row.message));
    discard();
  }
}

// While a start waits for "Veyra Audio" no model loads, and what the user sees
// says so: the status panel's detail, the main window's hero and its model row
// name the wait until the device comes; then the model loads and they speak of
// that. Before, all three said a model was being prepared ("preparing the
// model…", "Preparing Balanced…", "Loading") for the whole wait.
TEST_F(ApplicationWiring, WhileAStartWaitsForTheHostThePanelHeroAndModelRowSaySo) {
  const QString waiting = QStringLiteral("waiting for “Veyra Audio”…");
  driverService_ = nullptr;  // the fake driver service: its host is being started
  driver_->outlook = NCHostOutlook::starting;
  NCStatusHUD hud(loop_);
  statusPanel_ = std::make_shared<NCStatusHUDPanel>(hud);
  auto controller = make();
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
  MainWindowContent content(controller, *ncDriver_, {[](const std::string&) {}, {}});
  content.show();
  // What the model row shows once the view has redrawn.
  const auto modelRow = [&content] {
    QApplication::processEvents();
    return content.modelStatusView()->text();
  };
  pump(100ms);
  ASSERT_FALSE(controller->prewarmState()) << "the launch's preparation is over";
  controller->start();
  settle();
  pump(1s);  // the panel shows once a start has taken 0.8 s
  auto* view = dynamic_cast<NCStatusHUDView*>(hud.panel());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->titleText(), "Starting Veyra NC");
  EXPECT_EQ(view->detailText(), waiting);
  EXPECT_EQ(modelRow(), waiting);
  EXPECT_EQ(content.hero()->title(), "Waiting for “Veyra Audio”…");
  pump(3s);
  EXPECT_EQ(view->detailText(), waiting);
  EXPECT_EQ(modelRow(), waiting);

  ca::AudioObjectID plugIn = 0;
  ASSERT_EQ((*server_)->plugIns().loadBundle(VEYRA_AUDIO_DRIVER_BUNDLE, &plugIn), 0);
  settle();
  pump(500ms);
  ASSERT_TRUE(controller->runState().isStarting()) << controller->runState().text();
  EXPECT_EQ(view->detailText(), "preparing the model…");
  EXPECT_EQ(modelRow(), "Loading");
  EXPECT_TRUE(content.hero()->title().startsWith("Preparing "))
      << content.hero()->title().toStdString();
  pump(2s);
  EXPECT_TRUE(controller->runState().isRunning()) << controller->runState().text();
  EXPECT_EQ(view->titleText(), "Cancelling noise");
  // Stopped while the panel it drives still lives.
  discard();
  statusPanel_.reset();
}

TEST_F(ApplicationWiring, TheMainAndTestLabScenesAreTheRealWindows) {
  auto controller = make();
  NCControllerTestLabLink link(controller);
  NCApplication::Options options;
  options.controller = controller.get();
  options.settings = settings_.get();
  options.trayIcon = false;
  bool trayThere = true;
  options.trayAvailable = [&trayThere] { return trayThere; };
  NCApplication* app = nullptr;
  options.makeSceneContent = [&](const QString& id) -> QWidget* {
    if (id == window_id::main) {
      return new MainWindowContent(
          controller, *ncDriver_,
          {[&app](const std::string& scene) { app->openWindow(QString::fromStdString(scene)); },
           {}});
    }
    if (id == window_id::testLab) return new TestLabView(loop_, link);
    return nullptr;
  };
  settings_->setHasSeenOnboarding(true);
  // Declared after what its windows use, so they go first.
  auto shell = std::make_unique<NCApplication>(options);
  app = shell.get();
  app->launch();

  // "main": the main window content under the shell's menu bar, one window held by NCMainWindow.
  auto* main = qobject_cast<QMainWindow*>(app->window(window_id::main));
  ASSERT_NE(main, nullptr);
  auto* content = dynamic_cast<MainWindowContent*>(main->centralWidget());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(main->windowTitle(), "Veyra NC");
  EXPECT_FALSE(main->menuBar()->actions().isEmpty());
  EXPECT_EQ(NCMainWindow::shared().window(), main);
  EXPECT_EQ(main->layout()->sizeConstraint(), QLayout::SetFixedSize)
      << "the window's size follows its content";
  EXPECT_FALSE(content->driverCard()->isHidden()) << "driver missing: the install card shows";
  EXPECT_EQ(content->hero()->title(), "Stopped");

  // Its "Test Lab…" opens the real Test Lab window, once.
  QAction* testLabItem = content->helpMenu()->actions().value(0);
  ASSERT_NE(testLabItem, nullptr);
  testLabItem->trigger();
  auto* lab = qobject_cast<TestLabView*>(app->window(window_id::testLab));
  ASSERT_NE(lab, nullptr);
  EXPECT_TRUE(lab->isWindow());
  EXPECT_TRUE(lab->isVisible());
  EXPECT_EQ(lab->windowTitle(), "Test Lab — STEP 1 OF 3") << "its own title, not the scene's";
  app->testLabAction()->trigger();
  EXPECT_EQ(app->window(window_id::testLab), lab);

  // Closing it reaches the view (a recording stops) and keeps it for the next open.
  lab->toggleRecording();
  ASSERT_EQ(lab->lab().phase(), TestLabController::Phase::recording);
  ASSERT_TRUE(lab->close());
  EXPECT_NE(lab->lab().phase(), TestLabController::Phase::recording);
  EXPECT_EQ(app->openWindow(window_id::testLab), lab);

  // Closing the main window hides it; "Veyra NC" (Ctrl+0) brings the same one back.
  ASSERT_TRUE(main->close());
  EXPECT_FALSE(main->isVisible());
  app->showMainWindowAction()->trigger();
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(app->window(window_id::main), main);

  // Without a tray nothing would bring a hidden window back: closing
  // minimises it instead, and "Veyra NC" restores it.
  trayThere = false;
  EXPECT_FALSE(main->close());
  EXPECT_TRUE(main->isVisible());
  EXPECT_TRUE(main->isMinimized());
  app->showMainWindowAction()->trigger();
  EXPECT_FALSE(main->isMinimized());
  EXPECT_EQ(app->window(window_id::main), main);
}

}  // namespace
}  // namespace veyra::nc::testing
