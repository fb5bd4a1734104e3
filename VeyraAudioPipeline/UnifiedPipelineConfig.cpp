// Everything a leg is built from, with its engine choices and their descriptions.
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"

#include <algorithm>

namespace veyra::pipeline {

namespace {
const char* backendLabel(sonarel::core::ComputeBackend backend) {
  return backend == sonarel::core::ComputeBackend::ane ? "ANE" : "CPU";
}

struct Describe {
  std::string operator()(const UnifiedPipelineConfig::Engine::DFN& e) const {
    return "DFN(" + std::string(sonarel::dfn::rawValue(e.variant)) + ", " +
           backendLabel(e.backend) + ")";
  }
  std::string operator()(const UnifiedPipelineConfig::Engine::DPDFNet& e) const {
    return "DPDFNet(" + std::string(sonarel::dpdfnet::rawValue(e.variant)) + ", " +
           backendLabel(e.backend) + ")";
  }
  std::string operator()(const UnifiedPipelineConfig::Engine::FastEnhancer& e) const {
    return "FE(" + std::string(sonarel::fastenhancer::rawValue(e.variant)) + ")";
  }
  std::string operator()(const UnifiedPipelineConfig::Engine::RNNoise&) const {
    return "RNNoise(CPU)";
  }
  std::string operator()(const UnifiedPipelineConfig::Engine::Passthrough&) const {
    return "passthrough";
  }
};
}  // namespace

std::string UnifiedPipelineConfig::Engine::description() const {
  return std::visit(Describe{}, value_);
}

UnifiedPipelineConfig::InputLatencyProfile::InputLatencyProfile(std::int64_t lookaheadHops,
                                                                std::int64_t fadeInMs,
                                                                std::int64_t fadeOutMs) noexcept
    : lookaheadHops_(std::max<std::int64_t>(lookaheadHops, 0)),
      fadeInMs_(std::max<std::int64_t>(fadeInMs, 1)),
      fadeOutMs_(std::max<std::int64_t>(fadeOutMs, 1)) {}

}  // namespace veyra::pipeline
