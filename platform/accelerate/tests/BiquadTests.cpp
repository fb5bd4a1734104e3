// Tests of the biquad cascade against a double-precision reference.
#include "platform/accelerate/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace platform::accelerate {
namespace {

// The five-section low-pass used to decimate 16 kHz audio for pitch tracking.
const std::vector<double> kLowPass = {
    0.2156619, -0.028104088329, 0.2156619, -1.7268,   0.7526543,
    0.2156619, -0.33707998102,  0.2156619, -1.762977, 0.827796,
    0.2156619, -0.37950865624,  0.2156619, -1.802014, 0.907932,
    0.2156619, -0.39070388113,  0.2156619, -1.828423, 0.959424,
    0.2156619, -0.39408589105,  0.2156619, -1.846774, 0.988839,
};

// Straightforward reference in double precision, one section after another.
std::vector<double> referenceCascade(const std::vector<double>& coefs,
                                     const std::vector<float>& in) {
  std::vector<double> signal(in.begin(), in.end());
  // Each section filters the whole signal and overwrites it, so its output is the next section's
  // input. The four history values restart at zero for every section.
  for (std::size_t s = 0; s < coefs.size() / 5; ++s) {
    const double* k = &coefs[5 * s];
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : signal) {
      // Coefficients come five to a section: three feed-forward, then two feedback ones that are
      // subtracted. The leading feedback coefficient is taken as 1 and not stored.
      const double y = k[0] * v + k[1] * x1 + k[2] * x2 - k[3] * y1 - k[4] * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return signal;
}

std::vector<float> sine(double hz, double rate, std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
  }
  return v;
}

TEST(BiquadCascade, MatchesReferenceAndCarriesDelayAcrossBlocks) {
  auto cascade = BiquadCascade::create(kLowPass.data(), kLowPass.size(), 5);
  ASSERT_NE(cascade, nullptr);
  // Two values per section plus two more: 2 * 5 + 2 = 12.
  EXPECT_EQ(cascade->delayCount(), 12u);

  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> in(2048);
  for (auto& v : in) v = dist(rng);
  const auto expected = referenceCascade(kLowPass, in);

  // One call over everything.
  std::vector<float> delay(cascade->delayCount(), 0.0f), whole(in.size());
  cascade->process(delay.data(), in.data(), whole.data(), in.size());
  // The tolerance is absolute: 0.05 against inputs of up to 1000 is 5e-5 of full scale.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(whole[i], expected[i], 0.05) << i;

  // Blocks of uneven sizes, in place, with the same delay array: identical output.
  std::vector<float> blocks = in;
  // The delay array still holds the end of the first run; without zeroing it the second run would
  // start from a different state.
  std::fill(delay.begin(), delay.end(), 0.0f);
  std::size_t pos = 0;
  // The sizes add up to 2048, the whole input, and include a single sample and odd lengths.
  for (std::size_t size : {1u, 255u, 256u, 7u, 1529u}) {
    cascade->process(delay.data(), blocks.data() + pos, blocks.data() + pos, size);
    pos += size;
  }
  ASSERT_EQ(pos, in.size());
  // Equality is exact, so cutting the signal into blocks must not change even the rounding.
  EXPECT_EQ(blocks, whole);
}

TEST(BiquadCascade, LowPassPassbandAndStopband) {
  auto cascade = BiquadCascade::create(kLowPass.data(), kLowPass.size(), 5);
  struct Case {
    double hz;
    double minGain;
    double maxGain;
  };
  // The upper limit at 2000 Hz, 3.2e-4, is an attenuation of about 70 dB.
  for (const Case c : {Case{300, 0.85, 0.95}, Case{800, 0.85, 0.95}, Case{2000, 0.0, 3.2e-4}}) {
    SCOPED_TRACE(c.hz);
    auto x = sine(c.hz, 16000.0, 16000, 1.0f);
    std::vector<float> delay(cascade->delayCount(), 0.0f), y(x.size());
    cascade->process(delay.data(), x.data(), y.data(), x.size());
    float peak = 0.0f;
    // The first 8000 samples, half a second at 16 kHz, are skipped so that the filter's start-up
    // transient does not count towards the peak.
    for (std::size_t i = 8000; i < y.size(); ++i) peak = std::max(peak, std::fabs(y[i]));
    EXPECT_GE(peak, c.minGain);
    EXPECT_LE(peak, c.maxGain);
  }
}

TEST(BiquadCascade, RejectsMismatchedCoefficientCountAndCopiesWithoutSections) {
  // Five sections need 25 coefficients, so 24 is refused; so is 10 for one section, which needs 5.
  EXPECT_EQ(BiquadCascade::create(kLowPass.data(), 24, 5), nullptr);
  EXPECT_EQ(BiquadCascade::create(kLowPass.data(), 10, 1), nullptr);
  // With no sections a null coefficient pointer is accepted and the cascade passes its input
  // through unchanged, though it still has two delay values (2 * 0 + 2).
  auto empty = BiquadCascade::create(nullptr, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->delayCount(), 2u);
  const std::vector<float> in = {1, 2, 3};
  std::vector<float> out(3), delay(2);
  empty->process(delay.data(), in.data(), out.data(), 3);
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace platform::accelerate
