#pragma once

// A controller on the virtual-time run loop, over a manual-clock audio server
// with the real driver plug-in, simulated microphones and speakers, and fakes
// for the status panel, the driver status, the shortcut service, the wake
// source and the engine loads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/tests/LegTestSupport.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/SimulatedDevices.h"
#include "platform/coreaudio/tests/ServerFixture.h"
#include "platform/foundation/UserDefaults.h"
#include "testsupport/TempDir.h"

namespace veyra::nc::testing {

namespace ca = platform::coreaudio;
namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using Field = NCController::Field;
using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;

// Engine control's clock, reading the virtual run loop.
class LoopClock final : public NCClock {
 public:
  explicit LoopClock(cc::VirtualRunLoop& loop) : loop_(loop) {}
  NCTime now() const override { return NCTime(std::chrono::hours(1)) + loop_.elapsed(); }

 private:
  cc::VirtualRunLoop& loop_;
};

class FakePanel final : public NCStatusPanel {
 public:
  std::optional<std::string> stage;
  std::optional<NCStatusHUDPhase> shown;
  struct Follow {
    NCRunState state;
    std::optional<std::string> stage;
    bool restarting;
  };
  std::vector<Follow> follows;
  std::function<void()> cancel;
  std::vector<NCStatusHUDPhase> shows;

  std::optional<std::string> latestStage() const override { return stage; }
  void setLatestStage(std::optional<std::string> s) override { stage = std::move(s); }
  std::optional<NCStatusHUDPhase> phase() const override { return shown; }
  void followRunState(const NCRunState& state, std::optional<std::string> s, bool restarting,
                      std::function<void()> onCancel) override {
    follows.push_back({state, s, restarting});
    cancel = std::move(onCancel);
    if (state.isStarting()) shown = NCStatusHUDPhase::starting(s, restarting);
    if (state.isStopped()) shown.reset();
  }
  void show(NCStatusHUDPhase p, double, bool) override {
    shown = p;
    shows.push_back(std::move(p));
  }
};

class FakeDriver final : public NCDriverStatus {
 public:
  int refreshes = 0;
  // What hostOutlook answers, `outlookAfter` later on `loop` (at once without one).
  NCHostOutlook outlook = NCHostOutlook::noDriver;
  cc::RunLoop* loop = nullptr;
  cc::Duration outlookAfter{0};
  int outlookAsks = 0;
  int hostStarts = 0;
  std::function<void()> onStartHost;
  std::string failureText = "Installed, but veyra-audio-host did not start: no session";
  // What the driver row offers: Start (an installed driver's host), else an install.
  bool offersStart = false;

  void refresh() override { ++refreshes; }
  cc::Task<NCHostOutlook> hostOutlook() override {
    ++outlookAsks;
    if (loop != nullptr && outlookAfter > cc::Duration{0}) {
      auto pause = cc::sleepFor(*loop, outlookAfter);
      co_await std::move(pause);
    }
    co_return outlook;
  }
  void startHost() override {
    ++hostStarts;
    if (onStartHost) onStartHost();
  }
  std::string hostFailureText() const override { return failureText; }
  bool offersHostStart() const override { return offersStart; }
};

class FakeShortcuts final : public NCGlobalShortcuts {
 public:
  std::map<std::string, std::function<void()>> actions;
  void onKeyUp(std::string_view name, std::function<void()> action) override {
    actions[std::string(name)] = std::move(action);
  }
};

class FakeWake final : public NCWakeSource {
 public:
  std::function<void()> callback;
  void observe(std::function<void()> onWake) override { callback = std::move(onWake); }
  void wake() const {
    if (callback) callback();
  }
};

// How the fake engine loads behave, per engine kind.
struct LoadScript {
  cc::Duration delay = 50ms;  // not interrupted by cancellation, like a real load
  bool fails = false;
  std::string failure = "model exploded";
};

// An asynchronous runtime that hands every enqueued sample back at once and
// remembers whether it was stopped.
class FakeRuntime final : public veyra::pipeline::AsyncNoiseCancellationRuntime {
 public:
  std::atomic<bool> stopped{false};
  std::vector<float> ready;

  sonarel::core::NCModelContract ncModelContract() const override {
    return veyra::pipeline::PassthroughEnhancer().ncModelContract();
  }
  sonarel::core::NCStreamContract streamContract() const override {
    return {48000, 480, 0, true, true};
  }
  veyra::pipeline::NCOutputAvailabilityContract outputAvailabilityContract() const override {
    return veyra::pipeline::NCOutputAvailabilityContract(0);
  }
  veyra::pipeline::NCRuntimeHealth health() const override {
    return veyra::pipeline::NCRuntimeHealth::running();
  }
  std::int64_t pendingInputSamples() const override { return 0; }
  std::int64_t availableOutputSamples() const override {
    return static_cast<std::int64_t>(ready.size());
  }
  bool enqueue(const float* samples, std::int64_t count) override {
    ready.insert(ready.end(), samples, samples + count);
    return true;
  }
  std::int64_t readOutput(float* destination, std::int64_t maximumCount) override {
    const auto n = std::min<std::int64_t>(maximumCount, static_cast<std::int64_t>(ready.size()));
    std::copy_n(ready.begin(), n, destination);
    ready.erase(ready.begin(), ready.begin() + n);
    return n;
  }
  void requestFlush() override {}
  void requestReset() override { ready.clear(); }
  void stop() override { stopped = true; }
};

// The engine loads the controller sees: scripted per engine kind.
struct FakeLoads {
  cc::RunLoop* loop = nullptr;
  std::map<Engine::Kind, LoadScript> scripts;
  LoadScript prewarm{10ms};
  std::vector<std::string> prewarmStarted;  // engine ids, in order
  std::vector<std::string> prewarmEnded;
  std::vector<std::shared_ptr<FakeRuntime>> runtimes;
  std::vector<std::shared_ptr<veyra::pipeline::testing::ScriptedEngine>> engines;
  std::vector<Engine> loaded;  // every load begun, in order
  int progressReports = 0;
  int active = 0;      // engine loads under way now
  int peakActive = 0;  // the most that were ever under way at once

  LoadScript script(Engine::Kind kind) const {
    const auto it = scripts.find(kind);
    return it == scripts.end() ? LoadScript{} : it->second;
  }
  std::int64_t liveRuntimes() const {
    std::int64_t n = 0;
    for (const auto& r : runtimes) n += !r->stopped;
    return n;
  }
};

// Installs the fakes into the controller's dependencies.
void installFakeLoads(NCControllerDependencies& deps, const std::shared_ptr<FakeLoads>& loads);

// Everything a controller test needs, made in SetUp.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the controller (tests adjust settings and scripts first).
  std::shared_ptr<NCController> make();
  // Moves virtual time: the audio server and the run loop advance together in
  // 10 ms steps; manual-worker legs run after every step.
  void pump(cc::Duration duration);
  // Runs what is runnable now without moving time.
  void settle();
  std::int64_t countNotifications(Field field) const;
  // Stops and drops the controller and forgets what the fakes recorded (the
  // server, its devices and the driver stay), so that a table can make another.
  void discard();

  ca::AudioObjectID addMicrophone(const std::string& name, const std::string& uid,
                                  std::uint32_t transport = ca::kAudioDeviceTransportTypeUSB);
  ca::AudioObjectID addSpeakers(const std::string& name, const std::string& uid,
                                std::uint32_t transport = ca::kAudioDeviceTransportTypeBuiltIn);

  cc::VirtualRunLoop loop_;
  std::unique_ptr<ca::testing::ScopedServer> server_;
  testsupport::TempDir dir_;
  std::unique_ptr<NCSettings> settings_;
  std::shared_ptr<FakePanel> panel_ = std::make_shared<FakePanel>();
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  // The controller's driver service instead of the fake, when set.
  std::shared_ptr<NCDriverStatus> driverService_;
  // The controller's status panel instead of the fake, when set.
  std::shared_ptr<NCStatusPanel> statusPanel_;
  std::shared_ptr<FakeShortcuts> shortcuts_ = std::make_shared<FakeShortcuts>();
  std::shared_ptr<FakeWake> wake_ = std::make_shared<FakeWake>();
  NCEnvironment environment_;  // no Neural Engine, on mains: Auto runs "fe-small"
  std::shared_ptr<FakeLoads> loads_ = std::make_shared<FakeLoads>();
  // The voice gate of every leg built (nothing: the configured one).
  std::shared_ptr<veyra::pipeline::PipelineVADGating> legGate_;
  cc::Duration pumpStep_ = 10ms;  // how far pump() moves the clocks at a time
  // The production engine factories and preparation instead of the fakes.
  bool realEngines_ = false;
  // With real engines: what every synchronous engine is wrapped in (tests that make
  // a real engine fail).
  std::function<std::shared_ptr<sonarel::core::StreamingEnhancer>(
      const Engine&, std::shared_ptr<sonarel::core::StreamingEnhancer>)>
      engineWrapper_;
  // Engines (by identifier) and voice-activity models the controller is told
  // are not installed; every other model counts as installed.
  std::set<std::string, std::less<>> missingModels_;
  std::set<veyra::pipeline::PipelineVADModelVariant> missingVADModels_;
  // What the controller's companion lookup answers, instead of the audio server's, when set.
  std::function<std::optional<std::uint32_t>()> companionDevice_;
  bool driverLoaded_ = true;
  bool driverInstalled_ = false;
  ca::AudioObjectID builtInMic_ = 0;
  ca::AudioObjectID builtInSpeakers_ = 0;
  std::shared_ptr<NCController> controller_;
  std::vector<Field> notifications_;
  std::vector<std::optional<std::string>> notices_;  // every value `notice` took
  Signal<Field>::ScopedConnection connection_;
};

}  // namespace veyra::nc::testing
