// Streaming polyphase resampling between 48 kHz and 16 kHz, history carried across blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sonarel::core {

/// Converts a continuous mono stream between 48 kHz and 16 kHz in either
/// direction, block by block, with the filter history carried across calls.
/// Both directions share one 255-tap linear-phase Kaiser low-pass prototype
/// with its cutoff at 7 kHz (of 48 kHz). Not thread-safe; `process` and
/// `reset` allocate nothing and take no lock.
class StreamingPolyphaseResampler final {
 public:
  enum class Ratio : std::uint8_t { down48kTo16k, up16kTo48k };

  static constexpr std::int64_t kPrototypeLength = 255;
  static constexpr std::int64_t kPhaseCount = 3;
  static constexpr std::int64_t kPhaseLength = 85;
  static constexpr double kKaiserBeta = 8.5;
  static constexpr double kCutoff = 0.14583333333333334;  // 7000 / 48000

  /// Throws `SonarelError::invalidConfiguration` when maxOutputCapacity < 1.
  StreamingPolyphaseResampler(Ratio ratio, std::int64_t maxOutputCapacity);

  /// Resamples `inputCount` samples into `output` (room for at least
  /// maxOutputCapacity floats) and returns the number written. A call that
  /// would write more than maxOutputCapacity ends early.
  std::int64_t process(const float* input, std::int64_t inputCount, float* output) noexcept;

  /// Returns to the constructed state.
  void reset() noexcept;

  Ratio ratio() const noexcept { return ratio_; }
  std::int64_t maxOutputCapacity() const noexcept { return maxOutputCapacity_; }
  std::int64_t phaseLength() const noexcept { return kPhaseLength; }
  std::int64_t prototypeGroupDelay() const noexcept { return 127; }
  /// Filter delay in output-rate samples: 127 up, 42 down.
  std::int64_t groupDelayOutputSamples() const noexcept {
    return ratio_ == Ratio::up16kTo48k ? 127 : 42;
  }
  /// Filter delay in input-rate samples: 42 up, 127 down.
  std::int64_t groupDelayInputSamples() const noexcept {
    return ratio_ == Ratio::up16kTo48k ? 42 : 127;
  }

  const std::array<float, kPrototypeLength>& flatTaps() const noexcept { return flatTaps_; }
  const std::array<std::array<float, kPhaseLength>, kPhaseCount>& phases() const noexcept {
    return phases_;
  }
  std::int64_t delayWriteIdx() const noexcept { return delayWriteIdx_; }
  std::int64_t samplesSinceLastDownsampleEmit() const noexcept {
    return samplesSinceLastDownsampleEmit_;
  }

  /// The normalised Kaiser-windowed sinc prototype (N odd, 0 < cutoff < 0.5,
  /// cutoff relative to the sampling rate).
  static std::vector<float> designKaiserLowpass(std::int64_t length, double beta, double cutoff);
  /// Modified Bessel function of the first kind, order 0 (Abramowitz and
  /// Stegun 9.8.1 and 9.8.2).
  static double besselI0(double x) noexcept;

 private:
  std::int64_t decimate(const float* input, std::int64_t inputCount, float* output) noexcept;
  std::int64_t interpolate(const float* input, std::int64_t inputCount, float* output) noexcept;
  void unrollHistory() noexcept;

  Ratio ratio_;
  std::int64_t maxOutputCapacity_;
  std::array<std::array<float, kPhaseLength>, kPhaseCount> phases_{};
  std::array<float, kPrototypeLength> flatTaps_{};
  std::array<float, kPrototypeLength> delayLine_{};
  std::int64_t delayWriteIdx_ = 0;
  std::int64_t samplesSinceLastDownsampleEmit_ = 0;
  std::array<float, kPrototypeLength> chronoScratch_{};
};

}  // namespace sonarel::core
