// The controller test fixture: virtual-time loop, manual-clock audio server, real driver, fakes.
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

#include <algorithm>
#include <stdexcept>

namespace veyra::nc::testing {

namespace {

// Drives a controller through repeatable scenarios by moving simulated audio hardware and a run
// loop forward by hand. make builds the dependencies from the fixture's current members, creates
// the controller and starts recording its change notifications. Engine loads are coroutines that
// sleep in virtual time and then succeed or fail by script, unless a test asks for the real
// engines. After that a test alternates between pump, which moves time, and settle, which only
// runs work already due. Members that make copies must be set before it is called.
const std::filesystem::path kDriverBundle = VEYRA_AUDIO_DRIVER_BUNDLE;

cc::Task<void> napTask(cc::RunLoop& loop, cc::Duration d) {
  auto nap = cc::sleepFor(loop, d);
  co_await nap;
}

// Sleeps on a task of its own, so that cancelling the awaiting task does not cut it short.
cc::Task<void> uninterruptible(cc::RunLoop& loop, cc::Duration d) {
  // Without a delay no task is spawned, so such a load does not depend on virtual time moving.
  if (d <= cc::Duration::zero()) co_return;
  const auto handle = cc::spawn(loop, napTask(loop, d));
  co_await handle;
}

// Stands in for the loads of the two asynchronous engine kinds; other kinds get null and leave no
// record. The coroutine holds its own reference to the shared record, so a load that outlives
// discard still writes to the old one.
cc::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>> fakeRuntime(
    std::shared_ptr<FakeLoads> loads, sonarel::core::ModelLoadingProgress progress, Engine engine) {
  const auto kind = engine.kind();
  if (kind != Engine::Kind::dfn && kind != Engine::Kind::dpdfNet) co_return nullptr;
  loads->loaded.push_back(engine);
  // The script is copied before the wait, so changing it during a load affects only later loads.
  const auto script = loads->script(kind);
  if (progress) progress(sonarel::core::ModelLoadingState::loading());
  // The count rises before the comparison. Two overlapping loads take active to 1 and then 2, and
  // peakActive stays at 2 after both have ended. fakeEngine uses the same counters, so the peak
  // covers both sorts of load.
  loads->peakActive = std::max(loads->peakActive, ++loads->active);
  {
    auto wait = uninterruptible(*loads->loop, script.delay);
    co_await std::move(wait);
  }
  // Counted down before the scripted failure is thrown, so a failed load does not remain counted
  // as active.
  --loads->active;
  if (script.fails) throw std::runtime_error(script.failure);
  auto runtime = std::make_shared<FakeRuntime>();
  loads->runtimes.push_back(runtime);
  co_return runtime;
}

// The counterpart of fakeRuntime for the two synchronous kinds. It reports progress once, as ready
// and only on success, where fakeRuntime reports loading before its delay.
cc::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> fakeEngine(
    std::shared_ptr<FakeLoads> loads, Engine engine, sonarel::core::ModelLoadingProgress progress) {
  const auto kind = engine.kind();
  if (kind != Engine::Kind::fastEnhancer && kind != Engine::Kind::rnnoise) co_return nullptr;
  loads->loaded.push_back(engine);
  const auto script = loads->script(kind);
  loads->peakActive = std::max(loads->peakActive, ++loads->active);
  {
    auto wait = uninterruptible(*loads->loop, script.delay);
    co_await std::move(wait);
  }
  --loads->active;
  if (script.fails) throw std::runtime_error(script.failure);
  if (progress) progress(sonarel::core::ModelLoadingState::ready());
  auto made = std::make_shared<veyra::pipeline::testing::ScriptedEngine>();
  made->gain = 0.5f;
  loads->engines.push_back(made);
  co_return made;
}

// The row is taken by value because the coroutine outlives the call that passed it. Preparation is
// left out of the active and peak counts.
cc::Task<void> fakePrewarm(std::shared_ptr<FakeLoads> loads, EngineOption row) {
  loads->prewarmStarted.push_back(row.id);
  const auto script = loads->prewarm;
  {
    auto wait = uninterruptible(*loads->loop, script.delay);
    co_await std::move(wait);
  }
  // Recorded before the failure is thrown, so prewarmEnded lists failed preparations as well as
  // successful ones.
  loads->prewarmEnded.push_back(row.id);
  if (script.fails) throw std::runtime_error(script.failure);
}

// Nothing of the fakes goes to the teardown queue: drained at once, on the main loop.
cc::Task<void> drainedAtOnce() { co_return; }

// Real runtimes: wait for the teardown queue right here, so that virtual time stands still.
cc::Task<void> drainedSynchronously() {
  cc::syncWait(veyra::pipeline::UnifiedAudioPipeline::drainDeferredStops());
  co_return;
}

using EngineWrapper = std::function<std::shared_ptr<sonarel::core::StreamingEnhancer>(
    const Engine&, std::shared_ptr<sonarel::core::StreamingEnhancer>)>;

cc::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> wrappedRealEngine(
    EngineWrapper wrapper, Engine engine, sonarel::core::ModelLoadingProgress progress) {
  auto make = veyra::pipeline::UnifiedAudioPipeline::makeEngine(engine, std::move(progress));
  auto made = co_await std::move(make);
  // A null engine is passed on unwrapped, so the wrapper can rely on having an engine.
  co_return made ? wrapper(engine, std::move(made)) : made;
}

}  // namespace

void installFakeLoads(NCControllerDependencies& deps, const std::shared_ptr<FakeLoads>& loads) {
  deps.makeRuntime = [loads](sonarel::core::ModelLoadingProgress progress, Engine engine) {
    return fakeRuntime(loads, std::move(progress), std::move(engine));
  };
  deps.makeEngine = [loads](Engine engine, sonarel::core::ModelLoadingProgress progress) {
    return fakeEngine(loads, std::move(engine), std::move(progress));
  };
  deps.prewarm = [loads](const EngineOption& row) { return fakePrewarm(loads, row); };
  deps.drainDeferredStops = drainedAtOnce;
}

void ControllerTest::SetUp() {
  ASSERT_TRUE(std::filesystem::exists(kDriverBundle / "Contents/Info.plist")) << kDriverBundle;
  // The server has to exist before the devices below, which are added to its simulated hardware.
  server_ = std::make_unique<ca::testing::ScopedServer>(ca::ClockMode::manual);
  loads_->loop = &loop_;
  builtInMic_ =
      addMicrophone("Built-in Microphone", "builtin-mic", ca::kAudioDeviceTransportTypeBuiltIn);
  builtInSpeakers_ = addSpeakers("Built-in Speakers", "builtin-speakers");
  settings_ = std::make_unique<NCSettings>(
      std::make_shared<platform::foundation::UserDefaults>(dir_ / "defaults.json"));
}

void ControllerTest::TearDown() {
  if (controller_) {
    // stop may leave work queued, so the loop runs while the controller still exists. The
    // connection is cut before the reset because its handler reads controller_, and the last
    // settle runs what the destruction left behind.
    controller_->stop();
    settle();
    connection_.disconnect();
    controller_.reset();
  }
  settle();
}

ca::AudioObjectID ControllerTest::addMicrophone(const std::string& name, const std::string& uid,
                                                std::uint32_t transport) {
  auto config = ca::testing::microphone(name);
  config.uid = uid;
  config.transportType = transport;
  config.ioFrames = 480;
  // A quiet room's hiss (about -65 dBFS): a real microphone never gives exact zeros, and a
  // leg does not run its engine on digital silence.
  config.source = ca::NoiseSource{0.001f};
  return (*server_)->simulated().addDevice(config);
}

ca::AudioObjectID ControllerTest::addSpeakers(const std::string& name, const std::string& uid,
                                              std::uint32_t transport) {
  auto config = ca::testing::speakers(name);
  config.uid = uid;
  config.transportType = transport;
  config.ioFrames = 480;
  return (*server_)->simulated().addDevice(config);
}

std::shared_ptr<NCController> ControllerTest::make() {
  // The plug-in is loaded once per server. discard keeps both the server and this flag, so a
  // second make finds the driver already there.
  if (driverLoaded_ && !driverInstalled_) {
    driverInstalled_ = true;
    ca::AudioObjectID plugIn = 0;
    EXPECT_EQ((*server_)->plugIns().loadBundle(kDriverBundle.string(), &plugIn), 0)
        << (*server_)->plugIns().lastError();
  }
  NCControllerDependencies deps;
  deps.mainLoop = &loop_;
  deps.clock = std::make_shared<LoopClock>(loop_);
  deps.settings = settings_.get();
  deps.driver = driverService_ ? driverService_ : driver_;
  deps.statusPanel = statusPanel_ ? statusPanel_ : panel_;
  deps.shortcuts = shortcuts_;
  deps.wake = wake_;
  // Reads environment_ at each probe, so a test can change it after make; only the signal-to-noise
  // ratio comes from the caller.
  deps.probeEnvironment = [this](std::optional<float> snr) {
    auto e = environment_;
    e.estimatedSNR = snr;
    return e;
  };
  if (realEngines_) {
    deps.drainDeferredStops = drainedSynchronously;
    if (engineWrapper_) {
      deps.makeEngine = [wrapper = engineWrapper_](Engine engine,
                                                   sonarel::core::ModelLoadingProgress progress) {
        return wrappedRealEngine(wrapper, std::move(engine), std::move(progress));
      };
    }
  } else {
    installFakeLoads(deps, loads_);
  }
  // The set of missing models is copied here, so later changes to missingModels_ do not reach this
  // controller. An engine that matches no catalogue row counts as installed.
  deps.engineInstalled = [missing = missingModels_, rows = engineCatalogue([](const Engine&) {
                                                      return true;
                                                    })](const Engine& engine) {
    for (const auto& row : rows)
      if (*row.engine == engine) return !missing.contains(row.id);
    return true;
  };
  deps.vadModelInstalled =
      [missing = missingVADModels_](veyra::pipeline::PipelineVADModelVariant variant) {
        return !missing.contains(variant);
      };
  if (companionDevice_) deps.companionDevice = companionDevice_;
  deps.legHooks = veyra::pipeline::testing::manualHooks(**server_);
  // Must follow the assignment of the whole hooks object, which would otherwise overwrite the
  // gate.
  deps.legHooks.vadGate = legGate_;
  controller_ = NCController::create(std::move(deps));
  // Connected after creation, so changes signalled inside create are not recorded, while those
  // raised by the settle below are. The notice text is read as each notification arrives, which
  // keeps values that are replaced later.
  connection_ = controller_->changed().connect([this](Field f) {
    notifications_.push_back(f);
    if (f == Field::notice) notices_.push_back(controller_->notice());
  });
  settle();
  return controller_;
}

void ControllerTest::settle() {
  (*server_)->drainNotifications();
  // Loop work can cause server notifications and these can queue more loop work, so the two
  // alternate until a round runs nothing. The limit of 8 rounds ends the call even if work keeps
  // renewing itself.
  for (int i = 0; i < 8 && loop_.runUntilIdle() > 0; ++i) (*server_)->drainNotifications();
}

void ControllerTest::pump(cc::Duration duration) {
  const cc::Duration step = pumpStep_;
  // Time moves in whole steps and is rounded up: pump(25ms) with a 10 ms step makes three steps,
  // 30 ms. pumpStep_ must be above zero, or the loop would not end.
  for (cc::Duration done{0}; done < duration; done += step) {
    if (realEngines_ && controller_ && controller_->runState().isStarting()) {
      // A real load runs on the worker pool: wait for it in real time, not in virtual time.
      loop_.runUntil([this] { return !controller_->runState().isStarting(); }, 120s);
    }
    (*server_)->advance(step);
    if (controller_) {
      // The legs' workers are run by hand between the server's step and the loop's, so the loop's
      // timers see the state after this step's audio. During a changeover there may be two legs.
      if (auto leg = controller_->outgoingPipeline()) leg->runWorkerUntilIdle();
      if (auto leg = controller_->incomingPipeline()) leg->runWorkerUntilIdle();
    }
    (*server_)->drainNotifications();
    loop_.advance(step);
    if (loop_.runUntilIdle() > 0) settle();
  }
}

void ControllerTest::discard() {
  if (controller_) controller_->stop();
  settle();
  connection_.disconnect();
  controller_.reset();
  settle();
  // A new record is made instead of clearing the old one, because unfinished loads may still hold
  // that. Scripts return to their defaults, so a test must set them again before the next make.
  loads_ = std::make_shared<FakeLoads>();
  loads_->loop = &loop_;
  panel_->follows.clear();
  notifications_.clear();
  notices_.clear();
}

std::int64_t ControllerTest::countNotifications(Field field) const {
  std::int64_t n = 0;
  for (const auto f : notifications_) n += f == field;
  return n;
}

}  // namespace veyra::nc::testing
