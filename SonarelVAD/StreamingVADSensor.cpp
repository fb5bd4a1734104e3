// Speech probability of the 48 kHz stream, measured without gating; runs on its owner's thread.
#include "SonarelVAD/StreamingVADSensor.h"

#include <string>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelVAD/VADEngine.h"
#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad {

const StreamingVADSensor::Config StreamingVADSensor::Config::default_{VADModelVariant::silero32ms,
                                                                      ComputeBackend::cpu, 0.5f};

StreamingVADSensor::StreamingVADSensor(const Config& config)
    : StreamingVADSensor(
          config, VADEngine::makeEngine(VADEngine::Config{config.variant, config.backend})) {}

StreamingVADSensor::StreamingVADSensor(const Config& config, std::unique_ptr<VADPredicting> engine)
    : variant_(config.variant),
      vadEngine_(std::move(engine)),
      speechThreshold_(config.speechThreshold),
      chunkSamples_(chunkSamples(config.variant)) {
  // One hop on top of a nearly full chunk must not grow the buffer.
  pending16k_.reserve(static_cast<size_t>(chunkSamples_ + kHopSize / 3));
  // Fixed scratch space for one chunk; process() refills it for each prediction.
  chunk_.resize(static_cast<size_t>(chunkSamples_));
}

core::NCStreamContract StreamingVADSensor::streamContract() const {
  core::NCStreamContract c{};
  c.streamSampleRate = 48000;
  c.streamHopSize = kHopSize;
  c.latencyInSamples = kHopSize;
  c.requiresExactHop = true;
  c.supportsPartialFlush = false;
  return c;
}

// Unlike the gate, every accepted hop feeds the model, however quiet it is. The length is checked
// before anything is buffered, so a refused hop leaves the pending audio untouched.
StreamingVADSensor::Result StreamingVADSensor::process(std::span<const float> hop) {
  if (static_cast<int64_t>(hop.size()) != kHopSize)
    detail::throwError(detail::ErrorKind::invalidAudio,
                       "StreamingVADSensor requires exactly 480 samples per hop, got " +
                           std::to_string(hop.size()));
  core::AudioDSPUtilities::appendDecimatedBy3(hop.data(), static_cast<int64_t>(hop.size()),
                                              pending16k_);
  bool ran = false;
  const auto n = static_cast<size_t>(chunkSamples_);
  // Each hop adds 160 samples, so with a 256-sample chunk the first hop runs nothing, and the
  // second reaches 320, runs once and leaves 64 for the next.
  while (pending16k_.size() >= n) {
    std::copy(pending16k_.begin(), pending16k_.begin() + static_cast<std::ptrdiff_t>(n),
              chunk_.begin());
    // Taken out before predict(), so an engine error loses this chunk but keeps the previous
    // probability.
    pending16k_.erase(pending16k_.begin(), pending16k_.begin() + static_cast<std::ptrdiff_t>(n));
    lastProbability_ = vadEngine_->predict(std::span<const float>(chunk_.data(), n));
    ran = true;
  }
  // Between chunks the last probability is repeated with didUpdate false. The threshold is
  // inclusive: exactly 0.5 counts as speech at the default setting.
  return Result{lastProbability_, lastProbability_ >= speechThreshold_, ran};
}

// Pending samples and engine state are cleared together so that no audio from the old stream
// affects the first prediction of the new one.
void StreamingVADSensor::reset() {
  pending16k_.clear();
  vadEngine_->reset();
  lastProbability_ = 0.0f;
}

}  // namespace sonarel::vad
