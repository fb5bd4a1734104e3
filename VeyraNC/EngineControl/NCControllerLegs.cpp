// The controller's leg construction: configurations, model loads shared
// between waiters, building and starting a leg. Main actor, except the legs'
// observers (pipeline worker threads).
#include "VeyraNC/EngineControl/NCControllerImpl.h"
#include "VeyraNC/EngineControl/NCControllerSupport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/ModelAvailability.h"
#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

using namespace controller_detail;

// One model load, shared by whoever waits for it. A load belongs to one waiter at a
// time (a leg's runtime or engine serves that leg alone); a waiter that has been
// abandoned (a stop, a cancel or a newer restart) or that gave up at its deadline hands
// the load to the next request for the same engine and configuration, so that starting
// and cancelling repeatedly joins the load under way instead of piling up new ones.
// Main actor only.
struct EngineLoad {
  // The key requests are matched on: claimLoad joins a load only when its engine compares equal to
  // the one asked for.
  UnifiedPipelineConfig::Engine engine;
  // Set on the main loop once the factories have ended, with a result or an error. From then on
  // claimLoad passes the load over.
  bool done = false;
  // The waiter that receives the result (0: none), and whether it still wants it.
  std::uint64_t claim = 0;
  std::function<bool()> wanted;
  // At most one of the runtime and the enhancer is filled, as runLoad asks for a synchronous
  // engine only when the runtime factory answered null.
  std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime;
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
  std::exception_ptr error;
  cc::TaskHandle<void> task;

  // The number alone does not prove a waiter: one whose generation has moved on keeps its claim
  // until somebody else takes it, so the predicate is asked as well.
  bool isClaimed() const { return claim != 0 && wanted && wanted(); }
  // A result nobody takes: the runtime is stopped, the engine dropped.
  void discard() {
    if (runtime) runtime->stop();
    runtime.reset();
    enhancer.reset();
    error = nullptr;
    claim = 0;
    wanted = nullptr;
  }
};

namespace {

// Makes a task out of the shared handle for withDeadline to race. A factory's failure does not
// come through here: runLoad catches it and leaves it in the load's error.
cc::Task<void> awaitLoad(cc::TaskHandle<void> task) { co_await task; }

}  // namespace

// ---------------------------------------------------------------- leg construction

std::int64_t NCControllerImpl::modelDeadlineSeconds() const {
  // Goes by the engine in effect at the call. makeLeg reads it once, so the time it waits and the
  // time named in its timeout error are the same.
  return effectiveEngine().id == engine_id::dpdfnet8 ? kLargestModelDeadlineSeconds
                                                     : kDefaultModelDeadlineSeconds;
}

// The microphone's leg, from the selected input to the companion device. The row must carry an
// engine, as it is dereferenced unchecked.
UnifiedPipelineConfig NCControllerImpl::outgoingConfiguration(const EngineOption& row,
                                                              DeviceID companion) const {
  UnifiedPipelineConfig config;
  config.engine = *row.engine;
  // The stricter the setting, the smaller the number handed to the detector: 4500, 2400, then
  // 1500.
  switch (vadAggressiveness_) {
    case VADAggressiveness::off: config.vad = UnifiedPipelineConfig::VADMode::disabled(); break;
    case VADAggressiveness::relaxed:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 4500);
      break;
    case VADAggressiveness::balanced:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 2400);
      break;
    case VADAggressiveness::strict:
      config.vad = UnifiedPipelineConfig::VADMode::enabled(effectiveVADVariant(), 1500);
      break;
  }
  config.inputDeviceID = selectedInputID_;
  config.outputDeviceID = companion;
  config.outputGain = kOutgoingGain;
  // With no input selected there is no device to ask about, so the standard profile is taken.
  config.latencyProfile = selectedInputID_ && isBluetoothDevice(*selectedInputID_)
                              ? UnifiedPipelineConfig::InputLatencyProfile::bluetooth()
                              : UnifiedPipelineConfig::InputLatencyProfile::standard();
  config.dynamics = dynamicsEnabled_ ? veyra::pipeline::DynamicsConfig::voice()
                                     : veyra::pipeline::DynamicsConfig::disabled();
  config.vadOnsetEnergyTrigger = UnifiedPipelineConfig::VADOnsetEnergyTrigger::disabled();
  return config;
}

// The mirror of the outgoing leg: the companion is the input and the selected speaker the output.
// A null row gives passthrough, so the other side is still heard when noise cancellation is off
// for it.
UnifiedPipelineConfig NCControllerImpl::incomingConfiguration(const EngineOption* row,
                                                              DeviceID companion) const {
  UnifiedPipelineConfig config;
  config.engine = row ? *row->engine : UnifiedPipelineConfig::Engine::passthrough();
  config.vad = UnifiedPipelineConfig::VADMode::disabled();
  config.inputDeviceID = companion;
  config.outputDeviceID = selectedSpeakerID_;
  config.outputGain = 1.0f;
  config.latencyProfile = selectedSpeakerID_ && isBluetoothDevice(*selectedSpeakerID_)
                              ? UnifiedPipelineConfig::InputLatencyProfile::bluetooth()
                              : UnifiedPipelineConfig::InputLatencyProfile::standard();
  config.dynamics = veyra::pipeline::DynamicsConfig::disabled();
  config.vadOnsetEnergyTrigger = UnifiedPipelineConfig::VADOnsetEnergyTrigger::disabled();
  return config;
}

// Ends the leg's previous run and opens the new one at the same instant, so the two neither
// overlap nor leave a gap. Both changes are made on a copy, and setPolicy gets them in one piece.
void NCControllerImpl::recordRun(Leg leg, const std::string& engineID) {
  auto policy = policy_;
  const auto at = now();
  policy.endRun(leg, at);
  policy.runs[leg] = EngineFailurePolicy::Run{engineID, at};
  setPolicy(std::move(policy));
}

// Answers a started pipeline, or null when the leg failed, was abandoned or did not come. Errors
// from building and starting end here: they go to the fail callback, and only while current()
// still holds, so an abandoned start cannot overwrite the state of a newer one.
cc::Task<NCController::Pipeline> NCControllerImpl::buildAndStartLeg(
    UnifiedPipelineConfig config, std::string label, std::shared_ptr<LegMeter> meter,
    std::int64_t generation, std::function<bool()> current,
    std::function<void(const std::string&)> fail, bool noLegIsFailure) {
  Pipeline pipeline;
  std::optional<std::string> failure;  // set by a throw, even one with an empty text
  try {
    // The predicate is copied into makeLeg, not moved, because it is asked again after each step
    // below.
    auto build =
        makeLeg(std::move(config), std::move(label), std::move(meter), generation, current);
    pipeline = co_await std::move(build);
  } catch (...) {
    failure = sonarel::core::describe(std::current_exception());
  }
  // makeLeg also answers null for a request that was abandoned. Only a null for a request that is
  // still current counts as a failure, and only where the caller asks for that.
  if (!failure && !pipeline && noLegIsFailure && current())
    failure = NCControllerError::couldNotCreateEngine().what();
  if (failure) {
    if (current()) fail(*failure);
    co_return nullptr;
  }
  if (!pipeline) co_return nullptr;
  // The generation can move on while the leg is built. Nobody else holds this pipeline yet, so it
  // has to be stopped here.
  if (!current()) {
    pipeline->stop(false);
    co_return nullptr;
  }
  try {
    pipeline->start();
  } catch (...) {
    failure = sonarel::core::describe(std::current_exception());
  }
  // A start that threw may have got part of the way, so the pipeline is stopped before the failure
  // is told.
  if (failure) {
    pipeline->stop(false);
    if (current()) fail(*failure);
    co_return nullptr;
  }
  co_return pipeline;
}

// True means that the outgoing pipeline is set and started. On false the run state already tells
// the failure, or the start was abandoned, so the caller has nothing left to report.
cc::Task<bool> NCControllerImpl::startMicLeg(DeviceID companion, std::int64_t generation) {
  {
    // A preparation of the same engine under way is let finish first, so that the leg does not
    // load the model beside it.
    auto wait = awaitPrewarm(effectiveEngine().id);
    co_await std::move(wait);
  }
  // Nothing opens the microphone for a start that was abandoned meanwhile.
  if (outgoingGeneration_ != generation) co_return false;
  // Read again after the wait, during which the selection may have changed. The same row then
  // serves the configuration and the recorded run.
  const EngineOption row = effectiveEngine();
  const auto config = outgoingConfiguration(row, companion);

  // The callbacks hold a plain this, so whoever runs this task must keep the controller alive, as
  // start() does by handing shared_from_this() to holding.
  auto starting = buildAndStartLeg(
      config, std::string(kMicLabel), micMeter_, generation,
      [this, generation] { return outgoingGeneration_ == generation; },
      [this](const std::string& failure) {
        setRunState(RunState::failed(localized("Mic leg: ") + failure));
      },
      /*noLegIsFailure=*/true);
  Pipeline pipeline = co_await std::move(starting);
  if (!pipeline) co_return false;
  outgoingPipeline_ = std::move(pipeline);
  legCompanion_ = companion;
  notify(Field::outgoingPipeline);
  // Recorded only once the leg has started: a failed load opens no run in the failure policy.
  recordRun(Leg::mic, row.id);
  co_return true;
}

// A failure here becomes a notice and the task ends normally, so a start goes on with the
// microphone leg alone.
cc::Task<void> NCControllerImpl::startSpeakersLeg(DeviceID companion, std::int64_t generation) {
  if (!selectedSpeakerID_) co_return;
  // Marked before the first wait, so that ensureIncomingLeg does not build a second leg beside
  // this one. Without a speaker the mark is not reached, and a speaker chosen later can still get
  // its leg.
  incomingArranged_ = generation;
  std::optional<EngineOption> row;
  if (incomingNCEnabled_) {
    auto wait = awaitPrewarm(effectiveEngine().id);
    co_await std::move(wait);
    // The switch may have been turned off during the wait. The row then stays empty and the leg is
    // built as passthrough.
    if (incomingNCEnabled_) row = effectiveEngine();
  }
  if (incomingGeneration_ != generation || !selectedSpeakerID_) co_return;
  const auto config = incomingConfiguration(row ? &*row : nullptr, companion);

  auto starting = buildAndStartLeg(
      config, std::string(kSpeakersLabel), incomingMeter_, generation,
      [this, generation] { return incomingGeneration_ == generation; },
      [this](const std::string& failure) { setNotice("Speakers leg failed: " + failure); },
      /*noLegIsFailure=*/false);
  Pipeline pipeline = co_await std::move(starting);
  if (!pipeline) co_return;
  incomingPipeline_ = std::move(pipeline);
  notify(Field::incomingPipeline);
  // A passthrough leg has no engine that could fail, so no run is recorded for it.
  if (row) recordRun(Leg::speakers, row->id);
}

// The handler touches the controller only inside the block posted to the main loop, so the loader
// may call it from its own thread. The weak pointer keeps a long load from holding the controller.
sonarel::core::ModelLoadingProgress NCControllerImpl::progressHandler() {
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  return [weak, loop](const sonarel::core::ModelLoadingState& state) {
    loop->post([weak, state] {
      if (auto self = weak.lock()) self->showStage(loadStageText(state));
    });
  };
}

// The callbacks hold the controller weakly but share the meter, so a worker that is still
// measuring has a valid meter even when the controller is gone.
veyra::pipeline::PipelineObserver NCControllerImpl::observerFor(const std::string& label,
                                                                std::shared_ptr<LegMeter> meter,
                                                                std::int64_t generation) {
  veyra::pipeline::PipelineObserver observer;
  std::weak_ptr<NCControllerImpl> weak = weak_from_this();
  cc::RunLoop* loop = deps_.mainLoop;
  // The meter is updated directly on the calling thread, with no post for each hop. statusTick
  // fetches the values through snapshot() at its own pace.
  observer.onHop = [meter](const veyra::pipeline::PipelineHopMetrics& metrics) {
    meter->update(metrics);
  };
  // The generation travels with the notice, because the leg may have been replaced by the time the
  // posted block runs.
  observer.onNotice = [weak, loop, label, generation](const PipelineNotice& notice) {
    loop->post([weak, label, notice, generation] {
      if (auto self = weak.lock()) self->handleLegNotice(notice, label, generation);
    });
  };
  // The text is copied out first: the block runs later, when the referenced error may no longer
  // exist.
  observer.onError = [weak, loop, label](const veyra::pipeline::PipelineError& error) {
    std::string text = error.what();
    pipelineLog().errorf("%s error: %s", label.c_str(), text.c_str());
    loop->post([weak, label, text] {
      if (auto self = weak.lock()) self->setNotice(label + " error: " + text);
    });
  };
  return observer;
}

// Joins an unfinished load of the same engine that nobody wants any more, or begins a new one. Say
// a start holds claim 1 and is cancelled: the next start takes the load over with claim 2, and the
// first waiter, on waking, finds 2 instead of 1 and leaves. A load still wanted is not shared, so
// two legs on one engine load twice.
std::shared_ptr<EngineLoad> NCControllerImpl::claimLoad(const UnifiedPipelineConfig::Engine& engine,
                                                        std::function<bool()> wanted) {
  for (const auto& load : loadsInFlight_) {
    if (load->done || !(load->engine == engine) || load->isClaimed()) continue;
    pipelineLog().notice("joining a model load already under way");
    load->claim = ++lastLoadClaim_;
    load->wanted = std::move(wanted);
    return load;
  }
  auto load = std::make_shared<EngineLoad>();
  load->engine = engine;
  load->claim = ++lastLoadClaim_;
  load->wanted = std::move(wanted);
  // Listed before the task is spawned, so that the erase at the end of runLoad finds the load
  // however early it ends.
  loadsInFlight_.push_back(load);
  // Factories, loop and progress handler are passed along because the load may outlive the
  // controller, which it knows only weakly.
  load->task =
      cc::spawn(*deps_.mainLoop, runLoad(load, deps_.makeRuntime, deps_.makeEngine,
                                         progressHandler(), deps_.mainLoop, weak_from_this()));
  return load;
}

cc::Task<void> NCControllerImpl::runLoad(std::shared_ptr<EngineLoad> load,
                                         NCControllerDependencies::RuntimeFactory makeRuntime,
                                         NCControllerDependencies::EngineFactory makeEngine,
                                         sonarel::core::ModelLoadingProgress progress,
                                         cc::RunLoop* loop, std::weak_ptr<NCControllerImpl> weak) {
  // The factories may resume on another thread, while the load belongs to the main actor. Results
  // therefore stay in locals until the switch to the main loop.
  std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime;
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
  std::exception_ptr error;
  try {
    // DeepFilterNet and DPDFNet answer a runtime; the other engines are made synchronously.
    auto make = makeRuntime(progress, load->engine);
    runtime = co_await std::move(make);
    // For passthrough a null runtime is the whole answer, so no engine is made.
    if (!runtime && load->engine.kind() != UnifiedPipelineConfig::Engine::Kind::passthrough) {
      auto sync = makeEngine(load->engine, progress);
      enhancer = co_await std::move(sync);
    }
  } catch (...) {
    // Kept as a value: co_await is not allowed inside a handler, and the error must first reach
    // the main loop, where makeLeg rethrows it.
    error = std::current_exception();
  }
  co_await cc::switchTo(*loop);
  // No wait lies between this and the removal from the list, so no request can join a load that
  // has ended.
  load->done = true;
  load->runtime = std::move(runtime);
  load->enhancer = std::move(enhancer);
  load->error = error;
  auto self = weak.lock();
  if (self) {
    auto& loads = self->loadsInFlight_;
    loads.erase(std::remove(loads.begin(), loads.end(), load), loads.end());
  }
  // Abandoned, timed out, or the controller is gone: nobody takes what arrived.
  if (!self || !load->isClaimed()) {
    if (load->runtime || load->enhancer)
      pipelineLog().notice("a model load nobody waits for any more ended; its result is dropped");
    load->discard();
  }
}

// Answers a pipeline that is built but not started, or null when the request was abandoned, and
// throws when the engine fails or comes too late. Each wait is followed by a check that the
// request still stands.
cc::Task<NCController::Pipeline> NCControllerImpl::makeLeg(UnifiedPipelineConfig config,
                                                           std::string label,
                                                           std::shared_ptr<LegMeter> meter,
                                                           std::int64_t generation,
                                                           std::function<bool()> stillWanted) {
  {
    // Stops put off earlier are finished before a new engine is loaded. The drain may resume
    // elsewhere, hence the explicit return to the main loop before any member is touched.
    auto drain = deps_.drainDeferredStops();
    co_await std::move(drain);
    co_await cc::switchTo(*deps_.mainLoop);
  }
  // Asked before claiming, so an abandoned request neither begins a load nor takes one over.
  if (!stillWanted()) co_return nullptr;
  const std::int64_t deadline = modelDeadlineSeconds();

  // The deadline bounds the wait for the engine, whichever factory makes it. A load that
  // ends later is not interrupted; what it brings is dropped unless a newer request for
  // the same engine has joined it meanwhile.
  const auto load = claimLoad(config.engine, stillWanted);
  // Remembered because the load's own number changes when a newer request takes it over during the
  // wait.
  const std::uint64_t claim = load->claim;
  bool timedOut = false;
  try {
    auto raced = cc::withDeadline<void>(*deps_.mainLoop, std::chrono::seconds(deadline),
                                        awaitLoad(load->task));
    co_await std::move(raced);
  } catch (const cc::TimeoutError&) {
    timedOut = true;
  } catch (...) {
    // Only the owner may discard: after a takeover the result belongs to the newer waiter.
    if (load->claim == claim) load->discard();
    throw;
  }
  // Taken over by a newer request: this one was abandoned while it waited.
  if (load->claim != claim) co_return nullptr;
  if (timedOut) {
    // Given up: a result that arrived while this resumed is dropped here, a later one
    // when its load ends.
    if (load->done) {
      load->discard();
    } else {
      // The load stays in the list without an owner, so a retry with the same engine joins it and
      // waits only for what is left of it.
      load->claim = 0;
      load->wanted = nullptr;
    }
    // Asked before the stage is cleared, as the stage may by now belong to a newer start.
    if (!stillWanted()) co_return nullptr;
    showStage(std::nullopt);
    clearPanelStage();
    throw NCControllerError::modelPreparationTimedOut(deadline);
  }
  // Taken out before discard(), which stops a runtime it still finds in the load.
  auto runtime = std::move(load->runtime);
  auto engine = std::move(load->enhancer);
  const auto error = load->error;
  load->discard();
  if (error) std::rethrow_exception(error);
  assign(loadingStage_, std::optional<std::string>{}, Field::loadingStage);
  clearPanelStage();

  // The runtime has left the load and belongs to this function, so it must be stopped on the way
  // out.
  if (!stillWanted()) {
    if (runtime) runtime->stop();
    co_return nullptr;
  }
  const bool passthrough = config.engine.kind() == UnifiedPipelineConfig::Engine::Kind::passthrough;
  if (!runtime && !passthrough && !engine) throw NCControllerError::couldNotCreateEngine();
  // For passthrough both are null, and create() receives a synchronous engine that is null. The
  // check above lets that through for passthrough alone.
  try {
    // A load answers a runtime or a synchronous engine, never both.
    co_return UnifiedAudioPipeline::create(config,
                                           runtime ? veyra::pipeline::LegEngine::runtime(runtime)
                                                   : veyra::pipeline::LegEngine::sync(engine),
                                           observerFor(label, std::move(meter), generation),
                                           deps_.outputRateResolver, deps_.legHooks);
  } catch (...) {
    // Without a pipeline nobody else would stop the runtime.
    if (runtime) runtime->stop();
    throw;
  }
}

}  // namespace veyra::nc
