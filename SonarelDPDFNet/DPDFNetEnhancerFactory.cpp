// The DPDFNet enhancer's factories: predictor choice, admission, prewarm, task forms.
#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelCore/LoadSteps.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"

namespace sonarel::dpdfnet {

using core::report;
using core::SonarelError;

// Turns a config into a ready enhancer, or warms its model ahead of use, in blocking and coroutine
// forms that take the same decisions in the same order. The bnns backend goes straight to the BNNS
// engine; for other backends the stateful engine is asked first, and the Core ML engine is used
// when it declines. The public entry points validate the config before loading, because the
// predictor choice itself does no checking. The chosen predictor is then moved into a
// DPDFNetEnhancer, which the async factories wrap once more together with the host rate and
// capacities.
std::shared_ptr<DPDFNetFramePredicting> DPDFNetEnhancer::makePredictor(
    const Config& config, const core::ModelLoadingProgress& progress) {
  if (config.backend == core::ComputeBackend::bnns)
    return DPDFNetBNNSEngine::create(config.variant, progress);
  // A null result means "not admitted" and falls through to the stateless engine. An exception is
  // not caught here, so a failed load of an admitted engine reaches the caller instead of
  // triggering the fallback.
  if (auto stateful = DPDFNetStatefulEngine::makeIfAdmitted(
          config.variant, config.backend, config.specializationStrategy, progress)) {
    return stateful;
  }
  return DPDFNetCoreMLEngine::create(config.variant, config.backend, config.specializationStrategy,
                                     progress);
}

std::unique_ptr<DPDFNetEnhancer> DPDFNetEnhancer::create(
    const Config& config, const core::ModelLoadingProgress& progress) {
  // Must come before makePredictor, which does not validate. No result is read, so a rejected pair
  // can reach the caller only as an exception.
  validateBackend(config.variant, config.backend);
  auto predictor = makePredictor(config, progress);
  return std::make_unique<DPDFNetEnhancer>(config.variant, std::move(predictor));
}

void DPDFNetEnhancer::prewarm(const Config& config, const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  // Mirrors the order in makePredictor, so that the engine warmed here is the one a later create
  // would pick. Keep the two in step.
  if (config.backend == core::ComputeBackend::bnns) {
    try {
      DPDFNetBNNSEngine::loadMappedGraph(config.variant);  // released at once
    } catch (...) {
      // Hands the failure to the progress observer as well as the caller. The code relies on this
      // call not returning, since control would otherwise reach the specialized report below.
      core::reportFailureAndThrow(progress, std::current_exception());
    }
    report(progress, core::ModelLoadingState::specialized());
    return;
  }
  // True means the stateful engine has dealt with the prewarm, so the Core ML one is skipped.
  if (DPDFNetStatefulEngine::prewarmIfAdmitted(config.variant, config.backend,
                                               config.specializationStrategy, progress)) {
    return;
  }
  DPDFNetCoreMLEngine::prewarm(config.variant, config.backend, config.specializationStrategy,
                               progress);
}

std::shared_ptr<AsyncDPDFNetEnhancer> AsyncDPDFNetEnhancer::create(
    const DPDFNetEnhancer::Config& config, std::optional<std::int64_t> hostSampleRate,
    std::int64_t inputCapacity, std::int64_t outputCapacity, bool realtime,
    const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  // Checked before the predictor is made, so an unsuitable host rate costs no model load.
  DPDFNetEnhancer::validateHostSampleRate(hostSampleRate, config.variant);
  auto predictor = DPDFNetEnhancer::makePredictor(config, progress);
  auto enhancer = std::make_shared<DPDFNetEnhancer>(config.variant, std::move(predictor));
  return std::make_shared<AsyncDPDFNetEnhancer>(std::move(enhancer), hostSampleRate, inputCapacity,
                                                outputCapacity, realtime);
}

// ---------------------------------------------------------------------------
// Task forms

platform::concurrency::Task<std::shared_ptr<DPDFNetFramePredicting>>
DPDFNetEnhancer::makePredictorAsync(Config config, core::ModelLoadingProgress progress) {
  // Named tasks: GCC 12 destroys the temporaries of a throwing await twice.
  if (config.backend == core::ComputeBackend::bnns) {
    auto graphEngine = DPDFNetBNNSEngine::createAsync(config.variant, progress);
    co_return co_await std::move(graphEngine);
  }
  auto admission = DPDFNetStatefulEngine::makeIfAdmittedAsync(
      config.variant, config.backend, config.specializationStrategy, progress);
  // Null again means "not admitted" and leads to the stateless engine; an exception from the await
  // leaves the coroutine without trying it.
  std::shared_ptr<DPDFNetFramePredicting> stateful = co_await std::move(admission);
  if (stateful) co_return stateful;
  auto stateless = DPDFNetCoreMLEngine::createAsync(config.variant, config.backend,
                                                    config.specializationStrategy, progress);
  co_return co_await std::move(stateless);
}

// Config and progress are taken by value so that the coroutine frame owns them; references could
// dangle once the coroutine suspends.
platform::concurrency::Task<std::unique_ptr<DPDFNetEnhancer>> DPDFNetEnhancer::createAsync(
    Config config, core::ModelLoadingProgress progress) {
  validateBackend(config.variant, config.backend);
  // Progress is moved because this is its last use, while config is copied because its variant is
  // still needed after the await.
  auto predictorTask = makePredictorAsync(config, std::move(progress));
  std::shared_ptr<DPDFNetFramePredicting> predictor = co_await std::move(predictorTask);
  co_return std::make_unique<DPDFNetEnhancer>(config.variant, std::move(predictor));
}

platform::concurrency::Task<void> DPDFNetEnhancer::prewarmAsync(
    Config config, core::ModelLoadingProgress progress) {
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) {
    // Captures config by reference, which holds because the coroutine frame keeps config alive
    // while it is suspended on the load.
    auto loadStep = [&](const platform::concurrency::CancellationToken&) {
      DPDFNetBNNSEngine::loadMappedGraph(config.variant);  // released at once
    };
    auto load = core::onWorkerPool(loadStep);
    auto loaded = co_await load;
    // The worker's failure arrives as a value, not as an exception from the await, so it has to be
    // tested before specialized is reported.
    if (loaded.error) core::reportFailureAndThrow(progress, loaded.error);
    report(progress, core::ModelLoadingState::specialized());
    co_return;
  }
  auto admission = DPDFNetStatefulEngine::prewarmIfAdmittedAsync(
      config.variant, config.backend, config.specializationStrategy, progress);
  // True ends the prewarm here; false goes on to the stateless engine, as in the blocking form.
  if (co_await std::move(admission)) co_return;
  auto stateless = DPDFNetCoreMLEngine::prewarmAsync(config.variant, config.backend,
                                                     config.specializationStrategy, progress);
  co_await std::move(stateless);
}

platform::concurrency::Task<std::shared_ptr<AsyncDPDFNetEnhancer>>
AsyncDPDFNetEnhancer::createAsync(DPDFNetEnhancer::Config config,
                                  std::optional<std::int64_t> hostSampleRate,
                                  std::int64_t inputCapacity, std::int64_t outputCapacity,
                                  bool realtime, core::ModelLoadingProgress progress) {
  validateBackend(config.variant, config.backend);
  DPDFNetEnhancer::validateHostSampleRate(hostSampleRate, config.variant);
  // Both checks above precede this load. Config stays unmoved because the enhancer below reads its
  // variant.
  auto predictorTask = DPDFNetEnhancer::makePredictorAsync(config, std::move(progress));
  std::shared_ptr<DPDFNetFramePredicting> predictor = co_await std::move(predictorTask);
  auto enhancer = std::make_shared<DPDFNetEnhancer>(config.variant, std::move(predictor));
  co_return std::make_shared<AsyncDPDFNetEnhancer>(std::move(enhancer), hostSampleRate,
                                                   inputCapacity, outputCapacity, realtime);
}

}  // namespace sonarel::dpdfnet
