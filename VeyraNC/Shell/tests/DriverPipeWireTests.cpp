// The application's driver status on PipeWire (inside scripts/with-pipewire.sh):
// veyra-audio-host runs on an empty plug-in folder, the application's audio
// server is on the PipeWire backend and its controller has the application's
// NCDriver as its driver service. Installing the package makes the service
// load the driver and publish "Veyra Audio", and the driver state becomes
// ready without a restart of either process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "VeyraNC/Shell/tests/OnMainLoop.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/tests/HostTestSupport.h"
#include "VeyraNC/Driver/ApplicationDriver.h"
#include "VeyraNC/Driver/AudioHostStart.h"
#include "VeyraNC/Driver/DriverPackage.h"
#include "VeyraNC/Driver/NCDriverRow.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "testsupport/LivePath.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;
namespace host = veyra::audiohost;
namespace pw = platform::coreaudio::pipewire;
using platform::coreaudio::pipewire::testing::waitUntil;
using State = NCDriver::State;

// The application's audio server on the private session, as veyra-nc makes it.
std::shared_ptr<ca::AudioServer> pipeWireServer() {
  ca::AudioServerOptions options;
  options.backends = {
      ca::pipeWireDeviceBackend(pw::Session::connect(), veyra::audiohost::driverServiceNames())};
  return ca::AudioServer::create(std::move(options));
}

class DriverOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    fs::create_directories(folder_);
    service_.start();
    server_ = pipeWireServer();
    previous_ = ca::AudioServer::setCurrent(server_);
    started_ = true;
    loop_.start("test-main");

    ApplicationDriverSetup setup;
    setup.resources = fs::path(VEYRA_NC_RESOURCES);
    setup.plugInFolder = folder_;
    setup.installer = VEYRA_DRIVER_INSTALLER;
    setup.blockingExecutor = &installerThread_;
    settings_ = std::make_unique<NCSettings>(
        std::make_shared<platform::foundation::UserDefaults>(dir_ / "defaults.json"));
    onMain(loop_, [&] {
      driver_ = std::make_unique<NCDriver>(loop_, applicationDriverCollaborators(loop_, setup));
      NCControllerDependencies deps;
      deps.mainLoop = &loop_;
      deps.settings = settings_.get();
      deps.driver = std::make_shared<NCDriverStatusAdapter>(*driver_);
      loads_->loop = &loop_;
      installFakeLoads(deps, loads_);
      controller_ = NCController::create(std::move(deps));
    });
  }
  void TearDown() override {
    if (!started_) return;
    onMain(loop_, [&] {
      controller_->stop();
      controller_.reset();
    });
    loop_.join();
    driver_.reset();
    ca::AudioServer::setCurrent(previous_);
    server_.reset();
    EXPECT_EQ(service_.stop(SIGTERM), 0) << service_.log();
  }
  State driverState() {
    return onMain(loop_, [&] { return driver_->state(); });
  }
  bool waitForState(const State& expected, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          return onMain(loop_,
                        [&] { return driver_->state() == expected && !driver_->installTask(); });
        },
        limit);
  }
  // "Veyra Audio" among the server's devices, and the companion found the way engine control finds
  // it.
  bool serverListsTheDriver() {
    return onMain(loop_, [&] {
      if (!veyra::nc::driverPlugInObject() || !veyra::nc::companionDeviceObject()) return false;
      const auto devices = ca::readObjectListProperty(
          ca::kAudioObjectSystemObject, ca::globalAddress(ca::kAudioHardwarePropertyDevices));
      return devices && std::any_of(devices->begin(), devices->end(), [](ca::AudioObjectID d) {
               return ca::readStringProperty(d, ca::globalAddress(ca::kAudioObjectPropertyName)) ==
                      "Veyra Audio";
             });
    });
  }

  testsupport::TempDir dir_{"veyra-nc-driver-pw"};
  const fs::path folder_ = dir_ / "HAL";
  host::testing::ServiceProcess service_{folder_, dir_ / "state", dir_ / "service.log"};
  std::shared_ptr<ca::AudioServer> server_, previous_;
  bool started_ = false;
  cc::RealRunLoop loop_;
  cc::WorkerPool installerThread_{1, "test-installer"};
  std::unique_ptr<NCSettings> settings_;
  std::shared_ptr<FakeLoads> loads_ = std::make_shared<FakeLoads>();
  std::unique_ptr<NCDriver> driver_;
  std::shared_ptr<NCController> controller_;
};

// Each case on a fresh service: once published, its nodes stay for its life.
class DriverInstallOnPipeWire : public DriverOnPipeWire,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(DriverInstallOnPipeWire, TheHostServiceLoadsTheInstalledDriverAndTheStateBecomesReady) {
  const bool fromTheApplication = GetParam();  // NCDriver::install, else the installer on its own
  ASSERT_TRUE(waitForState(State::missing(), 10000ms)) << "no driver: missing\n" << service_.log();
  ASSERT_FALSE(serverListsTheDriver());

  const auto packaged = onMain(loop_, [&] { return driver_->package(); });
  ASSERT_TRUE(packaged);
  if (fromTheApplication) {
    // The driver waits for the device itself.
    ASSERT_TRUE(onMain(loop_, [&] { return driver_->install().has_value(); }));
    EXPECT_EQ(driverState(), State::installing());
  } else {
    // Only the controller's device-list refresh can notice this one.
    const auto package = onMain(loop_, [&] { return driver_->package(); });
    ASSERT_TRUE(package);
    openWithSystemInstaller(VEYRA_DRIVER_INSTALLER, package->url, folder_);
  }
  // Ready, naming the driver that runs: the installed package's version, in the folder.
  EXPECT_TRUE(
      waitForState(State::ready({}, driverInUseText(packaged->version, folder_, false)), 20000ms))
      << "state " << static_cast<int>(driverState().kind()) << "\n"
      << service_.log();
  EXPECT_TRUE(serverListsTheDriver());
  EXPECT_NE(service_.log().find("driver attached (1)"), std::string::npos) << service_.log();
}

INSTANTIATE_TEST_SUITE_P(ByTheApplicationOrFromOutside, DriverInstallOnPipeWire,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "ByTheApplication" : "FromOutside");
                         });

// veyra-nc's launch where no user service manager runs (no systemd in the
// private session): the driver is installed in the plug-in folder, no host
// runs, and the user's unit names the host on that folder. The application's
// NCDriver, as veyra-nc makes it, starts the host itself: within 15 s "Veyra
// Audio" is in the graph and the row reads "Installed and working", how the
// host was started being in its help. Before, nothing started the host and the
// row asked to install the driver again ("Required"), at every login.
class DriverLaunchOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    ASSERT_FALSE(fs::exists(fs::path(runtime) / "systemd/private")) << "a service manager runs";
    fs::create_directories(folder_);
    testsupport::live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, folder_ / "VeyraAudio.driver",
                                   "1.0.0");
    // The user's own unit comes first among the unit folders: it names the built host.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config) previousConfig_ = config;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::create_directories(dir_ / "config/systemd/user");
    std::ofstream(dir_ / "config/systemd/user" / kAudioHostUnit)
        << "[Service]\nExecStart=" << VEYRA_AUDIO_HOST_EXE << " --plug-in-folder "
        << folder_.string() << " --state-folder " << (dir_ / "state").string() << "\n";
    server_ = pipeWireServer();
    previous_ = ca::AudioServer::setCurrent(server_);
    started_ = true;
    loop_.start("test-main");
  }
  void TearDown() override {
    if (!started_) return;
    onMain(loop_, [&] {
      if (controller_) controller_->stop();
      controller_.reset();
      driver_.reset();
    });
    loop_.join();
    ca::AudioServer::setCurrent(previous_);
    server_.reset();
    // The host outlives its starter by design: stopped here.
    if (hostPid_ > 0) {
      ::kill(hostPid_, SIGTERM);
      EXPECT_TRUE(waitUntil([&] { return !processRuns(hostPid_); }, 10000ms));
    }
    if (previousConfig_)
      ::setenv("XDG_CONFIG_HOME", previousConfig_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  // The application's NCDriver as veyra-nc makes it, its host starts counted
  // and the last one's process kept; the installer must never run.
  void makeDriver() {
    ApplicationDriverSetup setup;
    setup.resources = fs::path(VEYRA_NC_RESOURCES);
    setup.plugInFolder = folder_;
    setup.installer = VEYRA_DRIVER_INSTALLER;
    setup.audioHostBeside = VEYRA_AUDIO_HOST_EXE;
    setup.blockingExecutor = &installerThread_;
    onMain(loop_, [&] {
      auto collaborators = applicationDriverCollaborators(loop_, setup);
      auto start = collaborators.startHostService;
      ASSERT_TRUE(start);
      collaborators.startHostService = [this, start] {
        const AudioHostStart started = start();
        hostPid_ = started.pid;
        ++hostStarts_;
        return started;
      };
      collaborators.packageInstaller.openPackage = [this](const fs::path&) { ++installerRuns_; };
      driver_ = std::make_unique<NCDriver>(loop_, collaborators);
    });
  }
  State driverState() {
    return onMain(loop_, [&] { return driver_->state(); });
  }
  bool driverReady() {
    return onMain(loop_, [&] {
      return driver_->state().kind() == State::Kind::ready && !driver_->installTask();
    });
  }

  testsupport::TempDir dir_{"veyra-nc-driver-launch"};
  const fs::path folder_ = dir_ / "HAL";
  std::optional<std::string> previousConfig_;
  std::shared_ptr<ca::AudioServer> server_, previous_;
  bool started_ = false;
  cc::RealRunLoop loop_;
  cc::WorkerPool installerThread_{1, "test-installer"};
  std::unique_ptr<NCSettings> settings_;
  std::shared_ptr<FakeLoads> loads_ = std::make_shared<FakeLoads>();
  std::unique_ptr<NCDriver> driver_;
  std::shared_ptr<NCController> controller_;
  std::atomic<pid_t> hostPid_{0};
  std::atomic<int> hostStarts_{0};
  std::atomic<int> installerRuns_{0};
};

TEST_F(DriverLaunchOnPipeWire, TheInstalledHostIsStartedAndTheRowSaysInstalledAndWorking) {
  const auto began = std::chrono::steady_clock::now();
  makeDriver();
  onMain(loop_, [&] {
    EXPECT_EQ(driver_->state(), State::missing(true)) << "installed, its host not running";
    driver_->startInstalledHost();
  });
  const bool ready = waitUntil([&] { return driverReady(); }, 15000ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const State state = onMain(loop_, [&] { return driver_->state(); });
  ASSERT_TRUE(ready) << "state " << static_cast<int>(state.kind()) << ": " << state.message();
  std::printf("the host started and published \u201cVeyra Audio\u201d after %.2f s\n", seconds);
  EXPECT_GT(hostPid_.load(), 0);
  EXPECT_TRUE(processRuns(hostPid_));
  EXPECT_EQ(NCDriverRow::statusText(state), "Installed and working");
  EXPECT_TRUE(NCDriverRow::helpText(state).contains(
      "No user service manager runs, so Veyra NC started veyra-audio-host"))
      << NCDriverRow::helpText(state).toStdString();
  EXPECT_TRUE(onMain(loop_, [&] { return veyra::nc::companionDeviceObject().has_value(); }));
}

// Where no service manager runs, a host that has ended (SIGTERM, or killed by
// SIGKILL) while the application runs comes back from the driver row's Start
// (NCDriver::startInstalledHost), and from a start of noise cancellation,
// which starts the host and waits for "Veyra Audio" until the run state is
// running: each within 5 s, with no installer run (no password). Before, the row
// offered only Install… and a start failed at once.
TEST_F(DriverLaunchOnPipeWire, AnEndedHostComesBackFromTheRowAndFromStart) {
  constexpr auto kLimit = 5000ms;
  makeDriver();
  settings_ = std::make_unique<NCSettings>(
      std::make_shared<platform::foundation::UserDefaults>(dir_ / "defaults.json"));
  onMain(loop_, [&] {
    NCControllerDependencies deps;
    deps.mainLoop = &loop_;
    deps.settings = settings_.get();
    deps.driver = std::make_shared<NCDriverStatusAdapter>(*driver_);
    loads_->loop = &loop_;
    installFakeLoads(deps, loads_);
    controller_ = NCController::create(std::move(deps));
    driver_->startInstalledHost();
  });
  ASSERT_TRUE(waitUntil([&] { return driverReady(); }, 15000ms)) << "the first start";
  const auto runState = [&] { return onMain(loop_, [&] { return controller_->runState(); }); };
  struct Case {
    int signal;
    bool fromStart;  // else the row's Start
  };
  for (const Case c :
       {Case{SIGTERM, false}, Case{SIGKILL, false}, Case{SIGTERM, true}, Case{SIGKILL, true}}) {
    SCOPED_TRACE(std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGKILL") +
                 (c.fromStart ? ", Start" : ", the row's Start"));
    const pid_t host = hostPid_;
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, c.signal), 0);
    ASSERT_TRUE(waitUntil([&] { return !processRuns(host); }, 5000ms));
    // The controller's device-list refresh tells the driver: installed, its host not running.
    ASSERT_TRUE(waitUntil(
        [&] { return onMain(loop_, [&] { return driver_->state() == State::missing(true); }); },
        5000ms))
        << "state " << static_cast<int>(driverState().kind());
    EXPECT_EQ(NCDriverRow::accessory(driverState()), NCDriverRow::Accessory::start);
    const int startsBefore = hostStarts_;
    const auto began = std::chrono::steady_clock::now();
    onMain(loop_, [&] {
      if (c.fromStart)
        controller_->start();
      else
        driver_->startInstalledHost();
    });
    const bool back = waitUntil(
        [&] {
          return c.fromStart ? runState().isRunning()
                             : driverReady() && onMain(loop_, [&] {
                                 return veyra::nc::companionDeviceObject().has_value();
                               });
        },
        kLimit);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(back) << "not back within 5 s: " << runState().text();
    std::printf("after %s, %s: \u201cVeyra Audio\u201d back%s in %.2f s\n",
                c.signal == SIGTERM ? "SIGTERM" : "SIGKILL",
                c.fromStart ? "Start" : "the row's Start", c.fromStart ? " and running" : "",
                seconds);
    EXPECT_EQ(hostStarts_, startsBefore + 1);
    onMain(loop_, [&] { controller_->stop(); });
    ASSERT_TRUE(waitUntil([&] { return driverReady(); }, 15000ms));
  }
  EXPECT_EQ(installerRuns_, 0) << "the installer (and its password dialog) ran";
}

}  // namespace
}  // namespace veyra::nc::testing
