// DeepFilterNet input features: ERB energies and normalised complex bins.
#include "SonarelDFN/FeatureExtractor.h"

#include <cmath>

#include "SonarelDFN/DFConstants.h"

namespace sonarel::dfn {

namespace {
// Derives two model inputs from a spectrum: band levels in dB with their running mean subtracted,
// and the 96 lowest complex bins divided by the square root of their running mean magnitude. The
// two means are separate states, each advanced once per frame by its own method, so frames must
// come in time order and no frame may be passed twice. Both start from fixed ramps, which
// resetNormalization restores for a new signal.
constexpr float kOneMinusAlpha = 1.0f - FeatureExtractor::alpha;
}

namespace {
void fillLinearRamp(std::span<float> out, float a, float b) {
  const size_t count = out.size();
  if (count < 2) {
    if (count == 1) out[0] = a;
    return;
  }
  const float span = b - a;
  const auto denom = static_cast<float>(count - 1);
  // For the 32 ERB values from -60 to -90, the last is -60 + (-30 × 31) / 31 = -90.
  for (size_t i = 0; i < count; ++i) out[i] = a + (span * static_cast<float>(i)) / denom;
}
}  // namespace

std::vector<float> linearRamp(int count, float a, float b) {
  if (count < 2) return {a};
  std::vector<float> out(static_cast<size_t>(count));
  fillLinearRamp(out, a, b);
  return out;
}

FeatureExtractor::FeatureExtractor()
    : erbNormState_(
          linearRamp(erbBins, DFConstants::erbNormInitStart, DFConstants::erbNormInitEnd)),
      unitNormState_(
          linearRamp(nbDF, DFConstants::unitNormInitStart, DFConstants::unitNormInitEnd)) {
  // Running sum of the widths: thirteen bands of 2 bins put band 13 at bin 26.
  int start = 0;
  for (int i = 0; i < erbBins; ++i) {
    bandStarts_[static_cast<size_t>(i)] = start;
    start += DFConstants::erbWidths[static_cast<size_t>(i)];
  }
}

const std::array<int, 32>& FeatureExtractor::erbWidths() const noexcept {
  return DFConstants::erbWidths;
}

void FeatureExtractor::computeERB(std::span<const float> real, std::span<const float> imag,
                                  std::span<float> out) const {
  for (size_t i = 0; i < static_cast<size_t>(erbBins); ++i) {
    const auto s = static_cast<size_t>(bandStarts_[i]);
    const int w = DFConstants::erbWidths[i];
    float sumRe = 0.0f;
    float sumIm = 0.0f;
    for (size_t k = s; k < s + static_cast<size_t>(w); ++k) {
      sumRe += real[k] * real[k];
      sumIm += imag[k] * imag[k];
    }
    const float power = sumRe + sumIm;
    // Mean power per bin, in dB. The small offset keeps the logarithm finite: a silent band gives
    // -100 dB.
    out[i] = 10.0f * std::log10((1.0f / static_cast<float>(w)) * power + 1e-10f);
  }
}

void FeatureExtractor::normalizeERB(std::span<float> values) {
  for (size_t i = 0; i < static_cast<size_t>(erbBins); ++i) {
    float& state = erbNormState_[i];
    // The mean takes in the current value before it is subtracted. With state -60 and input -40,
    // the state becomes -59.8 and the output is 19.8 × 0.025 = 0.495.
    state = values[i] * kOneMinusAlpha + state * alpha;
    values[i] = (values[i] - state) * 0.025f;
  }
}

std::vector<float> FeatureExtractor::erbFeatures(std::span<const float> real,
                                                 std::span<const float> imag) {
  std::vector<float> out(erbBins, 0.0f);
  erbFeatures(real, imag, out);
  return out;
}

void FeatureExtractor::erbFeatures(std::span<const float> real, std::span<const float> imag,
                                   std::span<float> out) {
  computeERB(real, imag, out);
  // Only the first 32 values are normalised, so out may be longer.
  normalizeERB(out.first(erbBins));
}

std::pair<std::vector<float>, std::vector<float>> FeatureExtractor::complexFeatures(
    std::span<const float> real, std::span<const float> imag) {
  std::vector<float> outReal(nbDF, 0.0f);
  std::vector<float> outImag(nbDF, 0.0f);
  complexFeatures(real, imag, outReal, outImag);
  return {std::move(outReal), std::move(outImag)};
}

void FeatureExtractor::complexFeatures(std::span<const float> real, std::span<const float> imag,
                                       std::span<float> outReal, std::span<float> outImag) {
  for (size_t k = 0; k < static_cast<size_t>(nbDF); ++k) {
    const float re = real[k];
    const float im = imag[k];
    const float magnitude = std::sqrt(re * re + im * im);
    float& state = unitNormState_[k];
    // The mean is updated before use here too, and the positive starting ramp keeps the divisor
    // above zero when a signal opens with silence. With state 0.001 and bin 0.03 + 0.04i, the
    // magnitude is 0.05, the state becomes 0.00149 and the scale is about 25.9. Both parts share
    // that scale, so the phase is kept.
    state = magnitude * kOneMinusAlpha + state * alpha;
    const float scale = 1.0f / std::sqrt(state);
    outReal[k] = re * scale;
    outImag[k] = im * scale;
  }
}

// Refills the vectors in place with the constructor's ramps.
void FeatureExtractor::resetNormalization() {
  fillLinearRamp(erbNormState_, DFConstants::erbNormInitStart, DFConstants::erbNormInitEnd);
  fillLinearRamp(unitNormState_, DFConstants::unitNormInitStart, DFConstants::unitNormInitEnd);
}

}  // namespace sonarel::dfn
