// DeepFilterNet input features: ERB band energies and normalised complex bins, with running means.
#pragma once

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace sonarel::dfn {

/// `count` evenly spaced values from `a` to `b` inclusive (single precision,
/// multiplication before division); a count below 2 gives just `a`.
std::vector<float> linearRamp(int count, float a, float b);

/// Turns each 481-bin spectrum into 32 normalised ERB band energies and the
/// normalised complex spectrum of the 96 lowest bins. Both normalisations are
/// running means that carry over from frame to frame.
class FeatureExtractor final {
 public:
  FeatureExtractor();

  static constexpr int erbBins = 32;
  static constexpr int nbDF = 96;
  static constexpr float alpha = 0.99f;

  const std::array<int, 32>& erbWidths() const noexcept;
  const std::array<int, 32>& bandStarts() const noexcept { return bandStarts_; }

  /// Band energies in dB of a spectrum of at least 481 bins into out[0 … 31].
  void computeERB(std::span<const float> real, std::span<const float> imag,
                  std::span<float> out) const;
  /// Normalises 32 band energies in place and advances the ERB running mean.
  void normalizeERB(std::span<float> values);
  std::vector<float> erbFeatures(std::span<const float> real, std::span<const float> imag);
  void erbFeatures(std::span<const float> real, std::span<const float> imag, std::span<float> out);
  /// Normalised bins 0 … 95; advances the magnitude running mean.
  std::pair<std::vector<float>, std::vector<float>> complexFeatures(std::span<const float> real,
                                                                    std::span<const float> imag);
  void complexFeatures(std::span<const float> real, std::span<const float> imag,
                       std::span<float> outReal, std::span<float> outImag);
  void resetNormalization();

  std::vector<float>& erbNormState() noexcept { return erbNormState_; }
  std::vector<float>& unitNormState() noexcept { return unitNormState_; }

 private:
  std::vector<float> erbNormState_;
  std::vector<float> unitNormState_;
  std::array<int, 32> bandStarts_{};
};

}  // namespace sonarel::dfn
