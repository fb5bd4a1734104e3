// Speech stretches of a whole recording, found by running the streaming gate over it.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelVAD/StreamingVADGate.h"

namespace sonarel::vad {

struct VADSegment {
  double startSeconds = 0;
  double endSeconds = 0;
  float peakProbability = 0;

  double duration() const { return endSeconds - startSeconds; }
  bool operator==(const VADSegment&) const = default;
};

struct VADSegmentationConfig {
  double minSpeechDuration = 0.3;
  double minSilenceDuration = 0.5;
  double speechPadding = 0.0;

  static const VADSegmentationConfig defaults;
};

// Runs the streaming gate over a whole recording and returns its speech stretches in
// time order. All work happens in one pass on the calling thread; errors are thrown.
std::vector<VADSegment> segmentSpeech(
    std::span<const float> samples, double sampleRate, const StreamingVADGate::Config& gateConfig,
    const VADSegmentationConfig& config = VADSegmentationConfig::defaults);
// Same, with the gate running over the given engine.
std::vector<VADSegment> segmentSpeech(std::span<const float> samples, double sampleRate,
                                      const StreamingVADGate::Config& gateConfig,
                                      const VADSegmentationConfig& config,
                                      std::unique_ptr<VADPredicting> engine);

// Named forwards to the shared DSP helpers.
namespace VADDSPUtilities {
using EnergyMetrics = core::AudioDSPUtilities::EnergyMetrics;
EnergyMetrics energyMetrics(std::span<const float> samples);
EnergyMetrics energyMetrics(const float* samples, int64_t count);
std::vector<float> decimateBy3(std::span<const float> samples);
std::vector<float> decimateBy3(const float* samples, int64_t count);
void appendDecimatedBy3(const float* samples, int64_t count, std::vector<float>& target);
}  // namespace VADDSPUtilities

}  // namespace sonarel::vad
