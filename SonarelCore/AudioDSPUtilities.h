// Block-level audio helpers: energy metrics, channel averaging, decimation, linear resampling.
#pragma once

#include <cstdint>
#include <vector>

namespace sonarel::core::AudioDSPUtilities {

/// The level of a block of samples.
struct EnergyMetrics {
  float rms = 0.0f;   ///< square root of the mean of the squared samples
  float peak = 0.0f;  ///< largest absolute sample value

  friend bool operator==(const EnergyMetrics&, const EnergyMetrics&) = default;
};

/// Linear-interpolation resampling. Equal rates return the input unchanged;
/// the output holds trunc(target/source * count) samples; positions past the
/// last input hold it, and positions beyond stay 0.
std::vector<float> resampleLinear(const std::vector<float>& samples, std::int64_t sourceRate,
                                  std::int64_t targetRate);

/// The element-wise mean of `channelCount` channels of `frameCount` samples.
/// Empty for a non-positive count; a copy of the only channel for one.
std::vector<float> averageChannels(const float* const* channels, std::int64_t channelCount,
                                   std::int64_t frameCount);

/// RMS and peak of a block; both 0 for an empty block (count below 1).
EnergyMetrics energyMetrics(const std::vector<float>& samples);
EnergyMetrics energyMetrics(const float* samples, std::int64_t count);

/// Three-tap mean at every third sample: out[k] = (in[3k] + in[3k+1] + in[3k+2]) / 3,
/// count / 3 outputs, trailing samples ignored, no history across calls.
std::vector<float> decimateBy3(const std::vector<float>& samples);
std::vector<float> decimateBy3(const float* samples, std::int64_t count);

/// Appends what `decimateBy3(samples, count)` computes to `destination`;
/// allocates only when the destination must grow.
void appendDecimatedBy3(const float* samples, std::int64_t count, std::vector<float>& destination);

}  // namespace sonarel::core::AudioDSPUtilities
