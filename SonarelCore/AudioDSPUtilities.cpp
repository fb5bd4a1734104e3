// Block-level audio helpers: energy metrics, channel averaging, decimation, linear resampling.
#include "SonarelCore/AudioDSPUtilities.h"

#include <cmath>

namespace sonarel::core::AudioDSPUtilities {
namespace {

// Stateless helpers that turn a block of float samples into a new block or into level figures. The
// decimators check their input and size the output, then share one averaging loop. Input too short
// to yield a sample gives an empty result, or leaves the destination as it was, instead of an
// error. Nothing carries over between calls, so samples past the last full group of three are
// dropped.
constexpr float kOneThird = 1.0f / 3.0f;

// Reads exactly 3 * outCount samples and writes outCount; callers guarantee both sizes.
void decimateInto(const float* samples, std::int64_t outCount, float* out) noexcept {
  for (std::int64_t k = 0; k < outCount; ++k) {
    const float* in = samples + 3 * k;
    out[k] = in[0] * kOneThird + in[1] * kOneThird + in[2] * kOneThird;
  }
}

}  // namespace

std::vector<float> resampleLinear(const std::vector<float>& samples, std::int64_t sourceRate,
                                  std::int64_t targetRate) {
  if (sourceRate == targetRate) return samples;
  if (sourceRate <= 0 || targetRate <= 0) return {};
  const double ratio = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
  const auto inCount = static_cast<std::int64_t>(samples.size());
  const double wanted = ratio * static_cast<double>(inCount);
  // Less than one whole output sample, empty input included: 2 samples from 48000 to 16000 want
  // 0.67.
  if (!(wanted >= 1.0)) return {};
  const auto outCount = static_cast<std::int64_t>(wanted);
  std::vector<float> out(static_cast<std::size_t>(outCount), 0.0f);
  for (std::int64_t i = 0; i < outCount; ++i) {
    // Maps the output index back to a source position. From 16000 to 48000, i = 4 gives p = 1.33,
    // so j = 1 and t = 0.33, mixing samples 1 and 2.
    const double p = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::int64_t>(p);
    const auto t = static_cast<float>(p - static_cast<double>(j));
    if (j + 1 < inCount) {
      const float a = samples[static_cast<std::size_t>(j)];
      const float b = samples[static_cast<std::size_t>(j + 1)];
      out[static_cast<std::size_t>(i)] = (1.0f - t) * a + t * b;
    } else if (j < inCount) {
      // No right neighbour remains, so the last input sample is held.
      out[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(j)];
    }
  }
  return out;
}

// Every channel pointer must cover frameCount samples.
std::vector<float> averageChannels(const float* const* channels, std::int64_t channelCount,
                                   std::int64_t frameCount) {
  if (channelCount <= 0 || frameCount <= 0 || channels == nullptr) return {};
  const auto frames = static_cast<std::size_t>(frameCount);
  if (channelCount == 1) return std::vector<float>(channels[0], channels[0] + frames);
  std::vector<float> out(frames, 0.0f);
  for (std::int64_t c = 0; c < channelCount; ++c) {
    const float* channel = channels[c];
    for (std::size_t i = 0; i < frames; ++i) out[i] += channel[i];
  }
  const auto divisor = static_cast<float>(channelCount);
  for (float& v : out) v /= divisor;
  return out;
}

EnergyMetrics energyMetrics(const std::vector<float>& samples) {
  return energyMetrics(samples.data(), static_cast<std::int64_t>(samples.size()));
}

EnergyMetrics energyMetrics(const float* samples, std::int64_t count) {
  if (count < 1 || samples == nullptr) return {};
  float sumSquares = 0.0f;
  float peak = 0.0f;
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = samples[i];
    sumSquares += v * v;
    // fmax skips a NaN sample, so the peak stays numeric while the RMS turns NaN.
    peak = std::fmax(peak, std::fabs(v));
  }
  return {std::sqrt(sumSquares / static_cast<float>(count)), peak};
}

std::vector<float> decimateBy3(const std::vector<float>& samples) {
  return decimateBy3(samples.data(), static_cast<std::int64_t>(samples.size()));
}

std::vector<float> decimateBy3(const float* samples, std::int64_t count) {
  if (count < 3 || samples == nullptr) return {};
  std::vector<float> out(static_cast<std::size_t>(count / 3));
  decimateInto(samples, count / 3, out.data());
  return out;
}

// samples must not point into destination, because the resize may reallocate it.
void appendDecimatedBy3(const float* samples, std::int64_t count, std::vector<float>& destination) {
  if (count < 3 || samples == nullptr) return;
  const auto start = destination.size();
  destination.resize(start + static_cast<std::size_t>(count / 3));
  decimateInto(samples, count / 3, destination.data() + start);
}

}  // namespace sonarel::core::AudioDSPUtilities
