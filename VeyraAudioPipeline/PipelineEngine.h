// The enhancement engine a leg runs: a plain value naming the engine family,
// its variant and its compute backend.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelDFN/ModelVariant.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "SonarelFastEnhancer/FastEnhancerVariant.h"

namespace veyra::pipeline {

/// Which enhancement engine the leg runs.
class PipelineEngine {
 public:
  /// Asynchronous runtime over the DeepFilterNet streaming denoiser.
  struct DFN {
    sonarel::dfn::ModelVariant variant = sonarel::dfn::ModelVariant::standard;
    sonarel::core::ComputeBackend backend = sonarel::core::ComputeBackend::cpu;
    friend bool operator==(const DFN&, const DFN&) = default;
  };
  /// Asynchronous runtime over the DPDFNet enhancer.
  struct DPDFNet {
    sonarel::dpdfnet::DPDFNetVariant variant = sonarel::dpdfnet::DPDFNetVariant::dpdfnet2_48khz_hr;
    sonarel::core::ComputeBackend backend = sonarel::core::ComputeBackend::cpu;
    friend bool operator==(const DPDFNet&, const DPDFNet&) = default;
  };
  /// Synchronous engine driven by the engine adapter.
  struct FastEnhancer {
    sonarel::fastenhancer::FastEnhancerVariant variant =
        sonarel::fastenhancer::FastEnhancerVariant::small;
    friend bool operator==(const FastEnhancer&, const FastEnhancer&) = default;
  };
  /// Synchronous engine driven by the engine adapter.
  struct RNNoise {
    friend bool operator==(const RNNoise&, const RNNoise&) = default;
  };
  /// No engine: the leg copies input to output.
  struct Passthrough {
    friend bool operator==(const Passthrough&, const Passthrough&) = default;
  };

  using Value = std::variant<DFN, DPDFNet, FastEnhancer, RNNoise, Passthrough>;
  /// The cases in declaration order (the variant's index).
  enum class Kind : std::uint8_t { dfn, dpdfNet, fastEnhancer, rnnoise, passthrough };

  PipelineEngine() : value_(Passthrough{}) {}
  PipelineEngine(Value value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

  static PipelineEngine dfn(sonarel::dfn::ModelVariant variant,
                            sonarel::core::ComputeBackend backend) {
    return PipelineEngine(DFN{variant, backend});
  }
  static PipelineEngine dpdfNet(sonarel::dpdfnet::DPDFNetVariant variant,
                                sonarel::core::ComputeBackend backend) {
    return PipelineEngine(DPDFNet{variant, backend});
  }
  static PipelineEngine fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant variant) {
    return PipelineEngine(FastEnhancer{variant});
  }
  static PipelineEngine rnnoise() { return PipelineEngine(RNNoise{}); }
  static PipelineEngine passthrough() { return PipelineEngine(Passthrough{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  /// Text form used in logs and status: "DFN(standard, CPU)",
  /// "DPDFNet(dpdfnet4, ANE)", "FE(s)", "RNNoise(CPU)", "passthrough".
  /// Every backend but `ane` prints "CPU".
  std::string description() const;

  friend bool operator==(const PipelineEngine&, const PipelineEngine&) = default;

 private:
  Value value_;
};

}  // namespace veyra::pipeline
