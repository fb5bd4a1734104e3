// The leg's voice-activity gate and its factory; the gate runs on the worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

namespace veyra::pipeline {

/// The voice-activity model variant of the same position.
sonarel::vad::VADModelVariant vadModelVariant(PipelineVADModelVariant variant) noexcept;

/// How a leg holds its voice-activity gate: one call per 480-sample hop.
class PipelineVADGating {
 public:
  virtual ~PipelineVADGating() = default;
  /// May throw; the leg then treats the hop as open.
  virtual sonarel::vad::VADGateDecision process(std::span<const float> hop) = 0;
};

/// The streaming voice-activity gate as a leg's gate.
class StreamingPipelineVADGate final : public PipelineVADGating {
 public:
  explicit StreamingPipelineVADGate(std::unique_ptr<sonarel::vad::StreamingVADGate> gate)
      : gate_(std::move(gate)) {}
  sonarel::vad::VADGateDecision process(std::span<const float> hop) override {
    return gate_->processHopDecision(hop.data(), static_cast<std::int64_t>(hop.size()));
  }
  sonarel::vad::StreamingVADGate& gate() noexcept { return *gate_; }

 private:
  std::unique_ptr<sonarel::vad::StreamingVADGate> gate_;
};

/// A gate built for a leg, with the profile and backend it was built from.
struct ConfiguredPipelineVADGate {
  std::shared_ptr<StreamingPipelineVADGate> gate;
  sonarel::vad::VADThresholdProfile profile;
  sonarel::core::ComputeBackend backend;
};

/// Turns the user's model choice and hangover time into the pipeline's gate.
struct PipelineVADGateFactory {
  PipelineVADGateFactory() = delete;

  /// The gate configuration for a variant and hangover: thresholds 0.65/0.35
  /// (Silero) or 0.55/0.30 (TEN VAD), at least 2 open chunks, close chunks and
  /// hangover chunks from 200 ms and the hangover over the model's hop (at
  /// least 1), energy floor −60 dB with 6 dB hysteresis, silence reset after
  /// 2 s, every hop processed. Throws the profile's validation error.
  static sonarel::vad::StreamingVADGate::Config configuration(PipelineVADModelVariant variant,
                                                              std::int64_t hangoverMs);
  /// Builds the gate with its model; the model's load error is rethrown unchanged.
  static ConfiguredPipelineVADGate make(PipelineVADModelVariant variant, std::int64_t hangoverMs);
  /// The same over a given engine (whose variant must be the gate's).
  static ConfiguredPipelineVADGate make(PipelineVADModelVariant variant, std::int64_t hangoverMs,
                                        std::unique_ptr<sonarel::vad::VADPredicting> engine);
};

}  // namespace veyra::pipeline
