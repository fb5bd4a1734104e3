#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"

namespace sonarel::dpdfnet {

using core::SonarelError;

namespace {

void report(const core::ModelLoadingProgress& progress, const core::ModelLoadingState& state) {
  if (progress) progress(state);
}

// The BNNS Graph engine takes its graph from the compiled-graph store, which
// this build does not have yet: the variant's model is still looked up first,
// so a missing model reports `resourceNotFound` as it would there.
[[noreturn]] void bnnsUnavailable(DPDFNetVariant variant, const core::ModelLoadingProgress& progress) {
  report(progress, core::ModelLoadingState::loading());
  const SonarelError error = modelURL(variant)
                                 ? SonarelError::modelLoadFailed("BNNS Graph DPDFNet engine is not available in this build")
                                 : SonarelError::resourceNotFound(resourceName(variant) + ".mlmodelc");
  report(progress, core::ModelLoadingState::failed(error.localizedDescription()));
  throw error;
}

}  // namespace

std::shared_ptr<DPDFNetFramePredicting> DPDFNetEnhancer::makePredictor(const Config& config,
                                                                       const core::ModelLoadingProgress& progress) {
  if (config.backend == core::ComputeBackend::bnns) bnnsUnavailable(config.variant, progress);
  if (auto stateful = DPDFNetStatefulEngine::makeIfAdmitted(config.variant, config.backend,
                                                            config.specializationStrategy, progress)) {
    return stateful;
  }
  return DPDFNetCoreMLEngine::create(config.variant, config.backend, config.specializationStrategy, progress);
}

std::unique_ptr<DPDFNetEnhancer> DPDFNetEnhancer::create(const Config& config,
                                                         const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  auto predictor = makePredictor(config, progress);
  return std::make_unique<DPDFNetEnhancer>(config.variant, std::move(predictor));
}

void DPDFNetEnhancer::prewarm(const Config& config, const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) bnnsUnavailable(config.variant, progress);
  if (DPDFNetStatefulEngine::prewarmIfAdmitted(config.variant, config.backend, config.specializationStrategy,
                                               progress)) {
    return;
  }
  DPDFNetCoreMLEngine::prewarm(config.variant, config.backend, config.specializationStrategy, progress);
}

std::shared_ptr<AsyncDPDFNetEnhancer> AsyncDPDFNetEnhancer::create(const DPDFNetEnhancer::Config& config,
                                                                   std::optional<std::int64_t> hostSampleRate,
                                                                   std::int64_t inputCapacity,
                                                                   std::int64_t outputCapacity, bool realtime,
                                                                   const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  DPDFNetEnhancer::validateHostSampleRate(hostSampleRate, config.variant);
  auto predictor = DPDFNetEnhancer::makePredictor(config, progress);
  auto enhancer = std::make_shared<DPDFNetEnhancer>(config.variant, std::move(predictor));
  return std::make_shared<AsyncDPDFNetEnhancer>(std::move(enhancer), hostSampleRate, inputCapacity, outputCapacity,
                                                realtime);
}

}  // namespace sonarel::dpdfnet
