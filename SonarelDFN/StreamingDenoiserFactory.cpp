// The streaming denoiser's factories: model choice, loading on the worker pool, progress.
#include <string>

#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/CoreMLEngine.h"
#include "SonarelDFN/BNNSEngine.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "platform/concurrency/WorkerPool.h"

namespace sonarel::dfn {

using core::ModelLoadingState;
using core::SonarelError;

namespace {

using core::describe;
using core::report;

// The engine comes back as a plain `CoreMLPredicting`, so `createSynchronously` hands it to the
// same denoiser constructor as the Core ML engine.
std::shared_ptr<CoreMLPredicting> makeGraphEngine(ModelVariant variant) {
  // The BNNS Graph engine over the variant's compiled model directory; its
  // errors (model missing, graph unusable) propagate.
  return std::make_shared<BNNSEngine>(variant);
}

}  // namespace

// Both parameters are taken by value so that they live in the coroutine frame; the lambda below
// refers to them from a worker thread while this coroutine is suspended.
platform::concurrency::Task<std::shared_ptr<StreamingDenoiser>> StreamingDenoiser::create(
    Config config, core::ModelLoadingProgress progress) {
  // A named awaiter: GCC 12 destroys the temporaries of an await twice when the
  // awaited work throws, which freed the captured progress callback twice.
  auto load = platform::concurrency::runOn(
      platform::concurrency::WorkerPool::shared(),
      [&config, &progress] { return createSynchronously(config, progress); });
  co_return co_await load;
}

platform::concurrency::Task<void> StreamingDenoiser::prewarm(Config config,
                                                             core::ModelLoadingProgress progress) {
  // The awaiter is named for the reason given in `create`.
  auto load = platform::concurrency::runOn(
      platform::concurrency::WorkerPool::shared(),
      [&config, &progress] { prewarmSynchronously(config, progress); });
  co_await load;
}

std::shared_ptr<StreamingDenoiser> StreamingDenoiser::createSynchronously(
    const Config& config, const core::ModelLoadingProgress& progress) {
  // The pair of variant and backend is checked before any load starts or any progress is reported.
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) {
    return std::make_shared<StreamingDenoiser>(config, makeGraphEngine(config.variant));
  }
  const CoreMLEngine::ComputeUnits units = core::requireMLComputeUnits(config.backend);
  // On success a listener sees specializing, loading and ready in this order; a throw from either
  // try block reports failed in place of the states still to come.
  report(progress, ModelLoadingState::specializing());
  // Declared outside the try block because the next step moves the model into the engine.
  CoreMLEngine::ModelPtr model;
  try {
    model =
        CoreMLEngine::loadModelSynchronously(config.variant, units, config.specializationStrategy);
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    // A bare `throw` passes on the original exception with its type, after the listener has its
    // text.
    throw;
  }
  report(progress, ModelLoadingState::loading());
  std::shared_ptr<CoreMLEngine> engine;
  try {
    engine = std::make_shared<CoreMLEngine>(config.variant, std::move(model), units);
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    throw;
  }
  report(progress, ModelLoadingState::ready());
  return std::make_shared<StreamingDenoiser>(config, std::move(engine));
}

void StreamingDenoiser::prewarmSynchronously(const Config& config,
                                             const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  // For BNNS the call ends after validation: nothing is loaded and no progress is reported.
  if (config.backend == core::ComputeBackend::bnns) return;
  const CoreMLEngine::ComputeUnits units = core::requireMLComputeUnits(config.backend);
  report(progress, ModelLoadingState::specializing());
  try {
    CoreMLEngine::ModelPtr model =
        CoreMLEngine::loadModelSynchronously(config.variant, units, config.specializationStrategy);
    // The load was made for what it leaves in the cache, so the handle is dropped before
    // `specialized` is reported.
    model.reset();
  } catch (...) {
    report(progress, ModelLoadingState::failed(describe(std::current_exception())));
    throw;
  }
  // The sequence ends at `specialized`, not `ready`, since no engine has been built.
  report(progress, ModelLoadingState::specialized());
}

}  // namespace sonarel::dfn
