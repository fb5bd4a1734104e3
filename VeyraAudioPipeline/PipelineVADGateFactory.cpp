// The leg's voice-activity gate and its factory; the gate runs on the worker thread.
#include "VeyraAudioPipeline/PipelineVADGateFactory.h"

#include <cmath>
#include <limits>

#include "VeyraAudioPipeline/Precondition.h"

namespace veyra::pipeline {

// Builds a leg's voice gate from a model choice and a hangover time. Both make overloads take
// their settings from configuration, which converts times into counts of the model's own hops, and
// return the gate with the profile and backend of that same configuration.
sonarel::vad::VADModelVariant vadModelVariant(PipelineVADModelVariant variant) noexcept {
  switch (variant) {
    case PipelineVADModelVariant::silero32ms: return sonarel::vad::VADModelVariant::silero32ms;
    case PipelineVADModelVariant::silero256ms: return sonarel::vad::VADModelVariant::silero256ms;
    case PipelineVADModelVariant::tenVad: return sonarel::vad::VADModelVariant::tenVad;
  }
  return sonarel::vad::VADModelVariant::silero32ms;
}

namespace {

// Nearest integer of count / hop, halves away from zero, never below 1.
std::int64_t chunksFor(double milliseconds, double hopMs) {
  // At a 32 ms hop, 200 ms is 6.25 and gives 6 chunks; at 16 ms, 12.5 gives 13; at 256 ms, 0.78
  // gives 1.
  const double chunks = std::round(milliseconds / hopMs);
  // Checked before the cast, which is undefined for NaN, infinity or a value beyond the integer's
  // range. The limit rounds up to 2^63 as a double, so the comparison must stay strict.
  detail::require(std::isfinite(chunks) &&
                      chunks < static_cast<double>(std::numeric_limits<std::int64_t>::max()),
                  "gate chunk count within range");
  // A zero or negative hangover also ends up as one chunk.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(chunks));
}

}  // namespace

sonarel::vad::StreamingVADGate::Config PipelineVADGateFactory::configuration(
    PipelineVADModelVariant variant, std::int64_t hangoverMs) {
  // Held as a double so that the divisions in chunksFor keep their fraction.
  const double hop = hopMilliseconds(variant);
  const bool ten = variant == PipelineVADModelVariant::tenVad;
  const auto profile = sonarel::vad::VADThresholdProfile::make(
      ten ? 0.55f : 0.65f, ten ? 0.30f : 0.35f, 2, chunksFor(200.0, hop),
      chunksFor(static_cast<double>(hangoverMs), hop));
  const auto backend =
      ten ? sonarel::core::ComputeBackend::bnns : sonarel::core::ComputeBackend::cpu;
  return sonarel::vad::StreamingVADGate::Config(vadModelVariant(variant), profile, backend, -60.0f,
                                                6.0f, 2000, 1);
}

ConfiguredPipelineVADGate PipelineVADGateFactory::make(PipelineVADModelVariant variant,
                                                       std::int64_t hangoverMs) {
  const auto config = configuration(variant, hangoverMs);
  auto gate = std::make_shared<StreamingPipelineVADGate>(
      std::make_unique<sonarel::vad::StreamingVADGate>(config));
  return {std::move(gate), config.profile, config.backend};
}

ConfiguredPipelineVADGate PipelineVADGateFactory::make(
    PipelineVADModelVariant variant, std::int64_t hangoverMs,
    std::unique_ptr<sonarel::vad::VADPredicting> engine) {
  const auto config = configuration(variant, hangoverMs);
  // Ownership of the engine passes to the streaming gate; the caller's pointer is empty
  // afterwards.
  auto gate = std::make_shared<StreamingPipelineVADGate>(
      std::make_unique<sonarel::vad::StreamingVADGate>(config, std::move(engine)));
  return {std::move(gate), config.profile, config.backend};
}

}  // namespace veyra::pipeline
