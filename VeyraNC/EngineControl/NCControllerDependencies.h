#pragma once

// What the noise-cancellation controller is built from: the main actor, the
// clock, the settings, the application's services, and the audio-side
// factories (engines, runtimes, preparation) with the hooks every leg gets.
// Only the application's entry point and tests build a controller, so only
// they include this header; the windows see the controller's face alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"

namespace veyra::nc {

// What the controller is built from. Every member has a production default
// except the main loop; tests replace the audio-side factories, the clock and
// the services with fakes.
struct NCControllerDependencies {
  using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
  using RuntimeFactory = std::function<
      platform::concurrency::Task<std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime>>(
          sonarel::core::ModelLoadingProgress, Engine)>;
  using EngineFactory =
      std::function<platform::concurrency::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>>(
          Engine, sonarel::core::ModelLoadingProgress)>;
  using PrewarmFunction = std::function<platform::concurrency::Task<void>(const EngineOption&)>;

  // The main actor: every field changes here, timers and sleeps run on its clock.
  platform::concurrency::RunLoop* mainLoop = nullptr;
  // Times of the policy, notices, runningSince and the device stamps; default
  // the system's continuous clock. Tests pass one that reads the main loop's clock.
  std::shared_ptr<NCClock> clock;
  // Default NCSettings::shared().
  NCSettings* settings = nullptr;
  // Default: nothing is refreshed / shown / registered / observed.
  std::shared_ptr<NCDriverStatus> driver;
  std::shared_ptr<NCStatusPanel> statusPanel;
  std::shared_ptr<NCGlobalShortcuts> shortcuts;
  std::shared_ptr<NCWakeSource> wake;
  // Default NCEnvironment::probe.
  std::function<NCEnvironment(std::optional<float>)> probeEnvironment;
  // Default companionDeviceObject().
  std::function<std::optional<std::uint32_t>()> companionDevice;
  // Default AsyncNoiseCancellationRuntimeFactory::make / UnifiedAudioPipeline::makeEngine.
  RuntimeFactory makeRuntime;
  EngineFactory makeEngine;
  // Default UnifiedAudioPipeline::drainDeferredStops (it resumes through a job
  // posted from the teardown queue's thread; virtual-time tests pass one that
  // finishes on the main loop).
  std::function<platform::concurrency::Task<void>()> drainDeferredStops;
  // Default: DeepFilterNet's prewarm, DPDFNet's create (engine dropped); nothing else.
  PrewarmFunction prewarm;
  // Whether a model is installed; default veyra::pipeline::isModelInstalled
  // (tests mark models missing here).
  EngineInstalledCheck engineInstalled;
  std::function<bool(veyra::pipeline::PipelineVADModelVariant)> vadModelInstalled;
  // What every leg is built with (tests: a manual worker on the audio server's clock).
  veyra::pipeline::OutputRateResolver outputRateResolver =
      veyra::pipeline::OutputRateResolver::coreAudio();
  veyra::pipeline::UnifiedAudioPipeline::TestHooks legHooks;
};

}  // namespace veyra::nc
