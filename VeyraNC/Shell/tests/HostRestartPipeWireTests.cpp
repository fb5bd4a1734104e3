// The controller over a host service that dies under a running leg (inside
// scripts/with-pipewire.sh): veyra-audio-host is killed and started again,
// as a crash and the service manager's restart do, while a tone plays into
// the test microphone. Each time, the tone must be recorded from "Veyra
// Audio" again within 2 s of the service's start, and the controller must be
// running on the new companion; a service that does not come back leaves
// the controller failed with a message and no leg. The round count comes
// from VEYRA_HOST_RESTART_ROUNDS (5 by default; scripts/bench.sh runs 50 and
// reads the figure line this test prints).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VeyraNC/Shell/tests/OnMainLoop.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/tests/HostTestSupport.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "platform/coreaudio/pipewire/tests/PipeWireTestSupport.h"
#include "testsupport/LivePath.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;
namespace live = testsupport::live;
namespace pw = platform::coreaudio::pipewire;
using platform::coreaudio::pipewire::testing::waitUntil;
using Clock = std::chrono::steady_clock;

// How long a restarted service may take until the tone is on "Veyra Audio" again.
constexpr auto kRecoveryLimit = 2000ms;
// A recording holds the tone when the last 10 ms have this RMS (the tone is at 0.3 and
// goes through a fake engine of gain 0.5 and the outgoing gain; a dead leg gives zeros).
constexpr float kToneRms = 0.02f;

int rounds() {
  const char* text = std::getenv("VEYRA_HOST_RESTART_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

std::vector<float> tone(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * live::kRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) /
                                                static_cast<double>(live::kRate)));
  return out;
}

bool holdsTone(const live::NodeRecorder& recorder) {
  const std::size_t n = recorder.count();
  if (n < live::kHop) return false;
  double sum = 0;
  for (std::size_t i = n - live::kHop; i < n; ++i)
    sum += recorder.samples()[i] * recorder.samples()[i];
  return std::sqrt(sum / static_cast<double>(live::kHop)) >= kToneRms;
}

class HostRestartOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PIPEWIRE_SESSION();
    fs::create_directories(folder_);
    fs::copy(VEYRA_AUDIO_DRIVER_BUNDLE, folder_ / "VeyraAudio.driver", fs::copy_options::recursive);
    session_ = pw::Session::connect();
    ASSERT_TRUE(service_.startAndWait(*session_)) << service_.log();
    ca::AudioServerOptions options;
    options.backends = {
        ca::pipeWireDeviceBackend(pw::Session::connect(), veyra::audiohost::driverServiceNames())};
    server_ = ca::AudioServer::create(std::move(options));
    previous_ = ca::AudioServer::setCurrent(server_);
    started_ = true;
    loop_.start("test-main");
    settings_ = std::make_unique<NCSettings>(
        std::make_shared<platform::foundation::UserDefaults>(dir_ / "defaults.json"));
    // No voice gate: the tone is not speech.
    settings_->setVADAggressiveness(VADAggressiveness::off);
    onMain(loop_, [&] {
      NCControllerDependencies deps;
      deps.mainLoop = &loop_;
      deps.settings = settings_.get();
      loads_->loop = &loop_;
      installFakeLoads(deps, loads_);
      controller_ = NCController::create(std::move(deps));
      connection_ = controller_->changed().connect([this](Field f) {
        if (f != Field::runState) return;
        std::lock_guard lock(mutex_);
        states_.push_back({Clock::now(), controller_->runState()});
      });
    });
  }
  void TearDown() override {
    if (!started_) return;
    feeder_.reset();
    onMain(loop_, [&] {
      controller_->stop();
      connection_.disconnect();
      controller_.reset();
    });
    loop_.join();
    ca::AudioServer::setCurrent(previous_);
    server_.reset();
    service_.stop(SIGKILL);
  }

  NCRunState runState() {
    return onMain(loop_, [&] { return controller_->runState(); });
  }
  // The run is where the audio is: running, on the companion the server lists now.
  bool runningOnTheCompanion() {
    return onMain(loop_, [&] {
      const auto companion = companionDeviceObject();
      return controller_->runState().isRunning() && controller_->outgoingPipeline() && companion &&
             controller_->legCompanion() == companion;
    });
  }
  // Whether the run state left `running` after `since`.
  bool leftRunningSince(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    return std::any_of(states_.begin(), states_.end(),
                       [&](const auto& s) { return s.first >= since && !s.second.isRunning(); });
  }
  // A recorder of "Veyra Audio", new for each life of the service (it is never moved elsewhere).
  std::unique_ptr<live::NodeRecorder> record() {
    auto recorder = std::make_unique<live::NodeRecorder>(live::kRate * 30);
    recorder->start(*session_, veyra::audiohost::kSourceNodeName, 1);
    return recorder;
  }

  testsupport::TempDir dir_{"veyra-nc-host-restart"};
  const fs::path folder_ = dir_ / "HAL";
  veyra::audiohost::testing::ServiceProcess service_{folder_, dir_ / "state", dir_ / "service.log"};
  std::shared_ptr<pw::Session> session_;
  std::shared_ptr<ca::AudioServer> server_, previous_;
  bool started_ = false;
  cc::RealRunLoop loop_;
  std::unique_ptr<NCSettings> settings_;
  std::shared_ptr<FakeLoads> loads_ = std::make_shared<FakeLoads>();
  std::shared_ptr<NCController> controller_;
  Signal<Field>::ScopedConnection connection_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, NCRunState>> states_;
  std::vector<float> tone_ = tone(4.0 * rounds() + 20.0);
  std::unique_ptr<live::MicrophoneFeeder> feeder_;
};

TEST_F(HostRestartOnPipeWire,
       TheLegIsBackOnVeyraAudioAfterEachRestartAndFailsWhenTheServiceStaysAway) {
  feeder_ = std::make_unique<live::MicrophoneFeeder>(tone_);
  feeder_->start(*session_);
  feeder_->arm();
  onMain(loop_, [&] { controller_->start(); });
  ASSERT_TRUE(waitUntil([&] { return runningOnTheCompanion(); }, 10000ms))
      << runState().text() << "\n"
      << service_.log();
  {
    auto recorder = record();
    ASSERT_TRUE(waitUntil([&] { return holdsTone(*recorder); }, 3000ms))
        << "no tone on Veyra Audio before any restart";
  }

  const int n = rounds();
  int backInTime = 0;
  double worstMs = 0;
  for (int round = 1; round <= n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto killed = Clock::now();
    service_.stop(SIGKILL);
    // A service manager's restart delay (systemd's RestartSec defaults to 100 ms).
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(service_.AudioHostProcess::start()) << "veyra-audio-host did not start";
    const auto started = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto s = session_->state();
          return std::any_of(s.nodes.begin(), s.nodes.end(), [](const pw::PipeWireNode& node) {
            return node.name == veyra::audiohost::kSourceNodeName;
          });
        },
        5000ms))
        << service_.log();
    auto recorder = record();
    const bool back = waitUntil([&] { return holdsTone(*recorder); }, 5000ms);
    const double tookMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (back) worstMs = std::max(worstMs, tookMs);
    if (back && tookMs <= static_cast<double>(kRecoveryLimit.count())) ++backInTime;
    EXPECT_TRUE(back) << "the tone never came back; run state " << runState().text();
    EXPECT_LE(tookMs, static_cast<double>(kRecoveryLimit.count()));
    // The window's state matches the audio: the legs were rebuilt (the run left `running`
    // meanwhile) and it runs on the companion of the new service.
    EXPECT_TRUE(waitUntil([&] { return runningOnTheCompanion(); }, 1000ms)) << runState().text();
    EXPECT_TRUE(leftRunningSince(killed));
    EXPECT_TRUE(holdsTone(*recorder));
  }
  std::printf("host restarts: %d of %d back on Veyra Audio within %lld ms; worst %.0f ms\n",
              backInTime, n, static_cast<long long>(kRecoveryLimit.count()), worstMs);
  std::fflush(stdout);

  // A service that stays away: the run fails with a message shortly after the grace, no leg left.
  const auto killed = Clock::now();
  service_.stop(SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return runState().isFailed(); }, kRecoveryLimit + 2000ms))
      << runState().text() << "; the session and the server list:" << [&] {
           std::string out;
           const auto st = session_->state();
           for (const auto& n : st.nodes) out += " node:" + n.name + "/" + std::to_string(n.id);
           for (const auto& n : st.streams) out += " stream:" + n.name + "/" + std::to_string(n.id);
           out += onMain(loop_, [&] {
             const auto c = companionDeviceObject();
             return std::string(" companion ") + (c ? std::to_string(*c) : "none");
           });
           return out;
         }();
  const double failedAfter =
      std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  EXPECT_GE(failedAfter, 1500.0) << "failed before the service had a chance to come back";
  EXPECT_NE(runState().message().find("Veyra Audio"), std::string::npos) << runState().message();
  EXPECT_TRUE(onMain(
      loop_, [&] { return !controller_->outgoingPipeline() && !controller_->incomingPipeline(); }));
}

// A driver reinstalled under a running leg (a newer bundle in the service's folder): the
// tone is on "Veyra Audio" again within 2 s of the new bundle's arrival, with the controller
// running on the companion. A driver removed and put back within 2 s likewise; one removed
// for good fails the run with a message.
TEST_F(HostRestartOnPipeWire, TheLegFollowsADriverReinstallOrRemoval) {
  feeder_ = std::make_unique<live::MicrophoneFeeder>(tone_);
  feeder_->start(*session_);
  feeder_->arm();
  onMain(loop_, [&] { controller_->start(); });
  ASSERT_TRUE(waitUntil([&] { return runningOnTheCompanion(); }, 10000ms)) << runState().text();
  auto recorder = record();
  ASSERT_TRUE(waitUntil([&] { return holdsTone(*recorder); }, 3000ms));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("reinstall " + std::to_string(round));
    const auto staged = dir_ / ("staged-" + std::to_string(round));
    live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, staged, "9." + std::to_string(round));
    fs::remove_all(folder_ / "VeyraAudio.driver");
    fs::rename(staged, folder_ / "VeyraAudio.driver");
    const auto installed = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
          return service_.log().find("driver attached (" + std::to_string(round + 1) + ")") !=
                 std::string::npos;
        },
        5000ms))
        << service_.log();
    EXPECT_TRUE(waitUntil([&] { return holdsTone(*recorder); }, 2000ms))
        << "no tone " << std::chrono::duration<double, std::milli>(Clock::now() - installed).count()
        << " ms after the reinstall; run state " << runState().text();
    EXPECT_TRUE(runningOnTheCompanion()) << runState().text();
  }

  // Removed and put back within the grace: the run leaves `running` (the service withdrew
  // "Veyra Audio"), then the tone is back within 2 s of the driver's return.
  fs::remove_all(folder_ / "VeyraAudio.driver");
  EXPECT_TRUE(waitUntil([&] { return !runState().isRunning(); }, 1000ms)) << runState().text();
  live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, dir_ / "staged-back", "9.9");
  fs::rename(dir_ / "staged-back", folder_ / "VeyraAudio.driver");
  const auto back = Clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = session_->state();
        return std::any_of(s.nodes.begin(), s.nodes.end(), [](const pw::PipeWireNode& node) {
          return node.name == veyra::audiohost::kSourceNodeName;
        });
      },
      5000ms))
      << service_.log();
  recorder = record();
  EXPECT_TRUE(waitUntil([&] { return holdsTone(*recorder); }, 2000ms))
      << "no tone " << std::chrono::duration<double, std::milli>(Clock::now() - back).count()
      << " ms after the driver's return; run state " << runState().text();
  EXPECT_TRUE(waitUntil([&] { return runningOnTheCompanion(); }, 1000ms)) << runState().text();

  // Removed for good: the run fails with a message after the grace, no leg left.
  const auto removed = Clock::now();
  fs::remove_all(folder_ / "VeyraAudio.driver");
  EXPECT_TRUE(waitUntil([&] { return runState().isFailed(); }, kRecoveryLimit + 2000ms))
      << runState().text();
  const double failedAfter =
      std::chrono::duration<double, std::milli>(Clock::now() - removed).count();
  EXPECT_GE(failedAfter, 1500.0) << "failed before the driver had a chance to come back";
  EXPECT_NE(runState().message().find("Veyra Audio"), std::string::npos) << runState().message();
  EXPECT_TRUE(onMain(
      loop_, [&] { return !controller_->outgoingPipeline() && !controller_->incomingPipeline(); }));
}

}  // namespace
}  // namespace veyra::nc::testing
