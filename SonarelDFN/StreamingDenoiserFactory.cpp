#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/StreamingDenoiser.h"

namespace sonarel::dfn {

using core::ModelLoadingState;
using core::SonarelError;

namespace {

void report(const core::ModelLoadingProgress& progress, const ModelLoadingState& state) {
  if (progress) progress(state);
}

// Model engines are not available in this build: a variant's model is then
// missing, exactly as when the bundle lacks it.
[[noreturn]] void modelMissing(ModelVariant variant) {
  throw SonarelError::resourceNotFound(std::string(resourceName(variant)) + ".mlmodelc");
}

}  // namespace

std::shared_ptr<StreamingDenoiser> StreamingDenoiser::create(const Config& config,
                                                             const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) modelMissing(config.variant);
  report(progress, ModelLoadingState::specializing());
  try {
    modelMissing(config.variant);
  } catch (const SonarelError& e) {
    report(progress, ModelLoadingState::failed(e.localizedDescription()));
    throw;
  }
}

void StreamingDenoiser::prewarm(const Config& config, const core::ModelLoadingProgress& progress) {
  validateBackend(config.variant, config.backend);
  if (config.backend == core::ComputeBackend::bnns) return;
  report(progress, ModelLoadingState::specializing());
  try {
    modelMissing(config.variant);
  } catch (const SonarelError& e) {
    report(progress, ModelLoadingState::failed(e.localizedDescription()));
    throw;
  }
}

}  // namespace sonarel::dfn
