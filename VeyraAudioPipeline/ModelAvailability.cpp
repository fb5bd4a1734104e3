// Model availability: asks each engine library's own resource lookup.
#include "VeyraAudioPipeline/ModelAvailability.h"

#include <type_traits>

#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "SonarelVAD/VADModelVariant.h"
#include "TenVADKit/TenVADInference.h"
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"

namespace veyra::pipeline {

// Answers by looking the model up, without building an engine. For an engine, the alternative held
// by the choice selects its library's lookup at compile time; for voice activity, the variant
// selects between two lookups. A lookup that returns an optional is tested for a value, and one
// that throws is turned into false.
bool isModelInstalled(const PipelineEngine& engine) {
  return std::visit(
      [](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PipelineEngine::DFN>) {
          return sonarel::dfn::modelURL(e.variant).has_value();
        } else if constexpr (std::is_same_v<E, PipelineEngine::DPDFNet>) {
          return sonarel::dpdfnet::modelURL(e.variant).has_value();
        } else if constexpr (std::is_same_v<E, PipelineEngine::FastEnhancer>) {
          // This lookup reports failure by throwing, so the returned location is dropped and only
          // the outcome counts.
          try {
            (void)sonarel::fastenhancer::FastEnhancerEngine::resolveModelURL(e.variant);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        } else {
          // Every alternative not named above lands here, so a new engine with a model file needs
          // its own branch or it is reported as installed.
          return true;  // RNNoise carries its weights in code; passthrough has none
        }
      },
      engine.value());
}

bool isModelInstalled(PipelineVADModelVariant variant) {
  if (variant == PipelineVADModelVariant::tenVad)
    return tenvad::stateModelURL(tenvad::tenVADBundle()).has_value();
  return sonarel::vad::modelURL(vadModelVariant(variant)).has_value();
}

}  // namespace veyra::pipeline
