// The engine a leg runs, and its text form.
#include "VeyraAudioPipeline/PipelineEngine.h"

namespace veyra::pipeline {

namespace {
// Turns an engine value into its short text form: description() visits the held alternative, and
// the matching Describe overload joins the family label with the variant's rawValue and, for the
// two families that carry a backend, the label chosen here.
const char* backendLabel(sonarel::core::ComputeBackend backend) {
  return backend == sonarel::core::ComputeBackend::ane ? "ANE" : "CPU";
}

// std::visit needs a call operator for every alternative of Value, so an engine added to the
// variant without one here does not compile.
struct Describe {
  std::string operator()(const PipelineEngine::DFN& e) const {
    return "DFN(" + std::string(sonarel::dfn::rawValue(e.variant)) + ", " +
           backendLabel(e.backend) + ")";
  }
  std::string operator()(const PipelineEngine::DPDFNet& e) const {
    return "DPDFNet(" + std::string(sonarel::dpdfnet::rawValue(e.variant)) + ", " +
           backendLabel(e.backend) + ")";
  }
  std::string operator()(const PipelineEngine::FastEnhancer& e) const {
    return "FE(" + std::string(sonarel::fastenhancer::rawValue(e.variant)) + ")";
  }
  std::string operator()(const PipelineEngine::RNNoise&) const { return "RNNoise(CPU)"; }
  std::string operator()(const PipelineEngine::Passthrough&) const { return "passthrough"; }
};
}  // namespace

std::string PipelineEngine::description() const { return std::visit(Describe{}, value_); }

}  // namespace veyra::pipeline
