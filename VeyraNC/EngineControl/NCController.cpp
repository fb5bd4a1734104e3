// The noise-cancellation controller's face: its small types, `create` and
// `current`. The controller itself is NCControllerImpl, one file per section:
// NCControllerImpl.cpp (creation, observation, engine choice), NCControllerRun,
// NCControllerLegs, NCControllerFailures, NCControllerLevels, NCControllerPrewarm,
// NCControllerUserChanges and NCControllerDevices.
#include "VeyraNC/EngineControl/NCController.h"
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

namespace {

// Supplies the defaults from which a controller is built, the texts for its small state types, and
// the process-wide pointer to the current controller. Creation fills each empty dependency with a
// production version, then constructs the implementation and initialises it as a separate step.
// The default engine functions are coroutines that forward to the pipeline and model libraries.
// The global pointer is weak and guarded by a mutex, so looking up the controller never prolongs
// its life beyond what the caller holds.
std::mutex gCurrentMutex;
std::weak_ptr<NCController> gCurrent;

// The production preparation: compile and cache what a later load needs.
cc::Task<void> defaultPrewarm(EngineOption row) {
  using Engine = UnifiedPipelineConfig::Engine;
  // The row must carry an engine, since it is dereferenced unchecked. Engine kinds other than
  // these two finish at once with nothing prepared.
  if (const auto* dfn = std::get_if<Engine::DFN>(&row.engine->value())) {
    sonarel::dfn::StreamingDenoiser::Config config;
    config.variant = dfn->variant;
    config.backend = dfn->backend;
    config.compensateDelay = true;
    config.enableProfiling = false;
    auto prepare = sonarel::dfn::StreamingDenoiser::prewarm(config);
    co_await std::move(prepare);
  } else if (const auto* dp = std::get_if<Engine::DPDFNet>(&row.engine->value())) {
    sonarel::dpdfnet::DPDFNetEnhancer::Config config;
    config.variant = dp->variant;
    config.backend = dp->backend;
    // The enhancer is built on the shared worker pool and dropped immediately; only what its
    // creation leaves behind is wanted. The job gets its own copy of the configuration.
    auto load = cc::runOn(cc::WorkerPool::shared(),
                          [config] { (void)sonarel::dpdfnet::DPDFNetEnhancer::create(config); });
    co_await load;
  }
}

// Takes progress before engine, the reverse of defaultMakeEngine, so the two argument lists must
// not be mixed up.
cc::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>> defaultMakeRuntime(
    sonarel::core::ModelLoadingProgress progress, UnifiedPipelineConfig::Engine engine) {
  auto make = veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make(std::move(progress),
                                                                          std::move(engine));
  co_return co_await std::move(make);
}

cc::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> defaultMakeEngine(
    UnifiedPipelineConfig::Engine engine, sonarel::core::ModelLoadingProgress progress) {
  auto make = UnifiedAudioPipeline::makeEngine(std::move(engine), std::move(progress));
  co_return co_await std::move(make);
}

}  // namespace

// ---------------------------------------------------------------- small types

std::string NCRunState::text() const {
  switch (kind_) {
    // The message goes in as it is, without escaping any quotes inside it.
    case Kind::failed: return "failed(\"" + message_ + "\")";
    case Kind::stopped: return "stopped";
    case Kind::starting: return "starting";
    case Kind::running: return "running";
  }
  return "stopped";
}

std::string reductionCaption(const ReductionState& state) {
  switch (state.kind) {
    case ReductionState::Kind::reduced:
      // The minus sign belongs to the text, so the value must be a positive magnitude: 12.3 shows
      // as "noise −12.3 dB".
      return localized("voice through · noise −") + formatOneDecimal(state.reductionDb) + " dB";
    case ReductionState::Kind::quiet: return localized("quiet — background held back");
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enumeration.
    case ReductionState::Kind::cleaning: break;
  }
  return localized("cleaning…");
}

std::string reductionShortCaption(const ReductionState& state) {
  switch (state.kind) {
    case ReductionState::Kind::reduced:
      return localized("noise −") + formatOneDecimal(state.reductionDb) + " dB";
    case ReductionState::Kind::quiet: return localized("quiet");
    case ReductionState::Kind::cleaning: break;
  }
  return localized("cleaning…");
}

// The description reads message_, not the parameter, which has already been moved from. This
// relies on message_ being declared before description_ in the class, as members are initialised
// in declaration order. Code 1 yields: Error Domain=VeyraNC Code=1 "Could not create NC engine".
NCControllerError::NCControllerError(int code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_(platform::foundation::stringPrintf(
          "Error Domain=%s Code=%d \"%s\"", std::string(domain).c_str(), code, message_.c_str())) {}

NCControllerError NCControllerError::couldNotCreateEngine() {
  return NCControllerError(1, "Could not create NC engine");
}

NCControllerError NCControllerError::modelPreparationTimedOut(std::int64_t deadlineSeconds) {
  // A deadline of 240 gives "Model preparation timed out after 240s", followed by the advice.
  return NCControllerError(
      2, localized("Model preparation timed out after ") + std::to_string(deadlineSeconds) +
             localized("s — try again (first prewarm compiles the model) or pick a lighter model"));
}

std::string hostWaitStageText() { return localized("waiting for “Veyra Audio”…"); }

std::string loadStageText(const sonarel::core::ModelLoadingState& state) {
  using K = sonarel::core::ModelLoadingState::Kind;
  switch (state.kind()) {
    case K::idle: return localized("getting ready…");
    case K::specializing:
      return localized("compiling the model for this computer — once, and it takes a few minutes");
    case K::specialized: return localized("compiled — loading…");
    case K::loading: return localized("loading the model…");
    case K::ready: return localized("ready");
    // A failure shows the loader's own message, which does not pass through localized().
    case K::failed: return state.message();
  }
  return {};
}

// ---------------------------------------------------------------- creation

std::shared_ptr<NCController> NCController::create(NCControllerDependencies dependencies) {
  // The main loop is the one dependency checked here that has no default, so its absence throws
  // before anything is built.
  if (!dependencies.mainLoop) throw std::invalid_argument("NCController needs a main run loop");
  if (!dependencies.clock) dependencies.clock = NCClock::system();
  // Held as a plain pointer, so a settings object passed in by the caller has to outlive its use
  // by the controller.
  if (!dependencies.settings) dependencies.settings = &NCSettings::shared();
  if (!dependencies.probeEnvironment)
    dependencies.probeEnvironment = [](std::optional<float> snr) {
      return NCEnvironment::probe(snr);
    };
  if (!dependencies.companionDevice)
    dependencies.companionDevice = [] { return companionDeviceObject(); };
  if (!dependencies.makeRuntime) dependencies.makeRuntime = defaultMakeRuntime;
  if (!dependencies.makeEngine) dependencies.makeEngine = defaultMakeEngine;
  if (!dependencies.prewarm) dependencies.prewarm = defaultPrewarm;
  if (!dependencies.engineInstalled)
    dependencies.engineInstalled = [](const veyra::pipeline::PipelineEngine& engine) {
      return veyra::pipeline::isModelInstalled(engine);
    };
  if (!dependencies.vadModelInstalled)
    dependencies.vadModelInstalled = [](PipelineVADModelVariant variant) {
      return veyra::pipeline::isModelInstalled(variant);
    };
  if (!dependencies.drainDeferredStops)
    dependencies.drainDeferredStops = &UnifiedAudioPipeline::drainDeferredStops;
  std::shared_ptr<NCControllerImpl> controller(new NCControllerImpl(std::move(dependencies)));
  // Runs after a shared_ptr owns the object, because an object cannot obtain shared or weak
  // pointers to itself inside its own constructor.
  controller->initialise();
  return controller;
}

std::shared_ptr<NCController> NCController::current() {
  std::lock_guard lock(gCurrentMutex);
  // Yields null when no controller was set or the last owner has let go; otherwise the caller
  // shares ownership while it holds the result.
  return gCurrent.lock();
}

void setCurrentController(std::weak_ptr<NCController> controller) {
  // Assigning a weak_ptr while another thread locks the same one is a data race, so writer and
  // reader take the same mutex.
  std::lock_guard lock(gCurrentMutex);
  gCurrent = std::move(controller);
}

}  // namespace veyra::nc
