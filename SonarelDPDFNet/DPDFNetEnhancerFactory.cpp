#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"

namespace sonarel::dpdfnet {

using core::SonarelError;

namespace {

void report(const core::ModelLoadingProgress& progress, const core::ModelLoadingState& state) {
  if (progress) progress(state);
}

}  // namespace

std::shared_ptr<DPDFNetFramePredicting> DPDFNetEnhancer::makePredictor(
    const Config& config, const core::ModelLoadingProgress& progress) {
  if (config.backend == core::ComputeBackend::bnns)
    return DPDFNetBNNSEngine::create(config.variant, progress);
  if (auto stateful = DPDFNetStatefulEngine::makeIfAdmitted(
          config.variant, config.backend, config.specializationStrategy, progress)) {
    return stateful;
  }
  return DPDFNetCoreMLEngine::create(config.variant, config.backend, config.specializationStrategy,
                                     progress);
}

std::unique_ptr<DPDFNetEnhancer> DPDFNetEnhancer::create(
    const Config& config, const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  auto predictor = makePredictor(config, progress);
  return std::make_unique<DPDFNetEnhancer>(config.variant, std::move(predictor));
}

void DPDFNetEnhancer::prewarm(const Config& config, const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) {
    try {
      DPDFNetBNNSEngine::loadMappedGraph(config.variant);  // released at once
    } catch (...) {
      std::string description = "Unknown error";
      try {
        throw;
      } catch (const std::exception& e) {
        description = e.what();
      } catch (...) {
      }
      report(progress, core::ModelLoadingState::failed(description));
      throw;
    }
    report(progress, core::ModelLoadingState::specialized());
    return;
  }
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
  DPDFNetEnhancer::validateHostSampleRate(hostSampleRate, config.variant);
  auto predictor = DPDFNetEnhancer::makePredictor(config, progress);
  auto enhancer = std::make_shared<DPDFNetEnhancer>(config.variant, std::move(predictor));
  return std::make_shared<AsyncDPDFNetEnhancer>(std::move(enhancer), hostSampleRate, inputCapacity,
                                                outputCapacity, realtime);
}

}  // namespace sonarel::dpdfnet
