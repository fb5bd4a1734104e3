// Streaming polyphase resampling between 48 kHz and 16 kHz with history carried across blocks.
#include "SonarelCore/StreamingPolyphaseResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "SonarelCore/SonarelError.h"

namespace sonarel::core {

// Converts between 48 kHz and 16 kHz with one windowed-sinc low-pass filter, designed in the
// constructor and split into three branches. Each input sample enters a circular delay line, which
// is unrolled newest first so that filtering is a plain dot product. Going down, the whole filter
// runs once per three inputs; going up, each branch yields one output per input. The delay line
// and the decimation count persist between calls, so blocks of one stream must arrive in order,
// with reset() before an unrelated stream.
double StreamingPolyphaseResampler::besselI0(double x) noexcept {
  const double t = std::fabs(x);
  // The second form divides by t, so small arguments, zero included, need this polynomial.
  if (t < 3.75) {
    const double y = (t / 3.75) * (t / 3.75);
    return 1.0 + y * (3.5156229 +
                      y * (3.0899424 +
                           y * (1.2067492 + y * (0.2659732 + y * (0.0360768 + y * 0.0045813)))));
  }
  const double a = 3.75 / t;
  return (std::exp(t) / std::sqrt(t)) *
         (0.39894228 +
          a * (0.01328592 +
               a * (0.00225319 +
                    a * (-0.00157565 +
                         a * (0.00916281 +
                              a * (-0.02057706 +
                                   a * (0.02635537 + a * (-0.01647633 + a * 0.00392377))))))));
}

std::vector<float> StreamingPolyphaseResampler::designKaiserLowpass(std::int64_t length,
                                                                    double beta, double cutoff) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kTwoPi = 6.283185307179586;
  if (length < 1) return {};
  const double i0Beta = besselI0(beta);
  const double centre = static_cast<double>(length - 1) / 2.0;
  std::vector<float> taps(static_cast<std::size_t>(length));
  double sum = 0.0;
  for (std::int64_t i = 0; i < length; ++i) {
    const double e = static_cast<double>(i) - centre;
    // At the centre the quotient would be 0 / 0; its limit there is 2 * cutoff.
    const double sinc = e == 0.0 ? 2.0 * cutoff : std::sin(kTwoPi * cutoff * e) / (kPi * e);
    const double ratio = centre > 0.0 ? e / centre : 0.0;
    // Rounding could push 1 - ratio² slightly below zero at the ends, and the square root would
    // then give NaN.
    const double window =
        besselI0(std::fabs(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio)))) / i0Beta;
    const auto tap = static_cast<float>(sinc * window);
    taps[static_cast<std::size_t>(i)] = tap;
    sum += static_cast<double>(tap);
  }
  // Scales the taps to sum to about 1, so a constant signal keeps its level.
  const auto scale = static_cast<float>(1.0 / sum);
  for (float& tap : taps) tap *= scale;
  return taps;
}

StreamingPolyphaseResampler::StreamingPolyphaseResampler(Ratio ratio,
                                                         std::int64_t maxOutputCapacity)
    : ratio_(ratio), maxOutputCapacity_(maxOutputCapacity) {
  if (maxOutputCapacity < 1) {
    throw SonarelError::invalidConfiguration(
        "StreamingPolyphaseResampler.maxOutputCapacity must be > 0");
  }
  const auto prototype = designKaiserLowpass(kPrototypeLength, kKaiserBeta, kCutoff);
  for (std::int64_t k = 0; k < kPhaseCount; ++k) {
    for (std::int64_t m = 0; m < kPhaseLength; ++m) {
      // Branch k takes taps k, k + 3, k + 6 and so on. Branch 2 ends at 2 + 3 * 84 = 254, so the
      // three branches use each of the 255 taps exactly once.
      phases_[static_cast<std::size_t>(k)][static_cast<std::size_t>(m)] =
          prototype[static_cast<std::size_t>(k + kPhaseCount * m)];
    }
  }
  // The natural order, laid out again from the branches.
  for (std::int64_t i = 0; i < kPrototypeLength; ++i) {
    flatTaps_[static_cast<std::size_t>(i)] = phases_[static_cast<std::size_t>(i % kPhaseCount)]
                                                    [static_cast<std::size_t>(i / kPhaseCount)];
  }
}

void StreamingPolyphaseResampler::reset() noexcept {
  delayLine_.fill(0.0f);
  chronoScratch_.fill(0.0f);
  delayWriteIdx_ = 0;
  // Clearing the count matters as much as the history: the next output then comes after three
  // fresh samples.
  samplesSinceLastDownsampleEmit_ = 0;
}

std::int64_t StreamingPolyphaseResampler::process(const float* input, std::int64_t inputCount,
                                                  float* output) noexcept {
  if (input == nullptr || inputCount <= 0) return 0;
  return ratio_ == Ratio::down48kTo16k ? decimate(input, inputCount, output)
                                       : interpolate(input, inputCount, output);
}

void StreamingPolyphaseResampler::unrollHistory() noexcept {
  // Entry m = the sample m steps before the newest (which sits just before
  // delayWriteIdx): newest-first copy of two contiguous runs.
  const auto newest =
      static_cast<std::size_t>((delayWriteIdx_ + kPrototypeLength - 1) % kPrototypeLength);
  // With delayWriteIdx_ at 10, the newest sample is at 9: the first loop copies 9 down to 0, the
  // second 254 down to 10. With it at 0, the first loop copies everything.
  std::size_t m = 0;
  for (std::size_t i = newest + 1; i-- > 0;) chronoScratch_[m++] = delayLine_[i];
  for (std::size_t i = static_cast<std::size_t>(kPrototypeLength); i-- > newest + 1;) {
    chronoScratch_[m++] = delayLine_[i];
  }
}

std::int64_t StreamingPolyphaseResampler::decimate(const float* input, std::int64_t inputCount,
                                                   float* output) noexcept {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < inputCount; ++i) {
    delayLine_[static_cast<std::size_t>(delayWriteIdx_)] = input[i];
    delayWriteIdx_ = (delayWriteIdx_ + 1) % kPrototypeLength;
    // The count outlives the call, so block sizes needn't be multiples of three: a block of 4 and
    // then one of 2 give one output each.
    if (++samplesSinceLastDownsampleEmit_ < 3) continue;
    samplesSinceLastDownsampleEmit_ = 0;
    // Ends the call with the rest of the input unread. A capacity of inputCount / 3, rounded up,
    // is enough for a whole block whatever the count was at entry.
    if (n >= maxOutputCapacity_) return n;
    unrollHistory();
    float acc = 0.0f;
    for (std::size_t m = 0; m < static_cast<std::size_t>(kPrototypeLength); ++m) {
      acc += flatTaps_[m] * chronoScratch_[m];
    }
    output[n++] = acc;
  }
  return n;
}

std::int64_t StreamingPolyphaseResampler::interpolate(const float* input, std::int64_t inputCount,
                                                      float* output) noexcept {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < inputCount; ++i) {
    delayLine_[static_cast<std::size_t>(delayWriteIdx_)] = input[i];
    delayWriteIdx_ = (delayWriteIdx_ + 1) % kPrototypeLength;
    unrollHistory();
    if (n >= maxOutputCapacity_) return n;
    // Upsampling by three acts as if two zeros followed each input, so only every third tap meets
    // a real sample. Each branch holds the taps for one of the three output positions and needs
    // just the newest 85 inputs.
    for (const auto& branch : phases_) {
      float acc = 0.0f;
      for (std::size_t m = 0; m < static_cast<std::size_t>(kPhaseLength); ++m) {
        acc += branch[m] * chronoScratch_[m];
      }
      // Each branch carries about a third of the filter's unit gain, so the factor 3 restores the
      // level.
      output[n++] = 3.0f * acc;
      // A whole block needs a capacity of 3 * inputCount, such as 480 for 160 inputs; with less,
      // the remaining branches and inputs are skipped.
      if (n >= maxOutputCapacity_) return n;
    }
  }
  return n;
}

}  // namespace sonarel::core
