// Tests of the DFTs against naive references, and of the packed layout.
#include "platform/accelerate/DFT.h"

#include "platform/accelerate/Biquad.h"
#include "testsupport/AllocationCounting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace platform::accelerate {
namespace {

using cd = std::complex<double>;

// A fixed seed makes each run repeat the same values; callers use different seeds for the real and
// imaginary parts so that the two differ.
std::vector<float> randomVector(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Reference: X[k] = sum x[n] e^(sign * 2 pi i k n / N), in double precision.
std::vector<cd> naiveDFT(const std::vector<cd>& x, int sign) {
  const std::size_t n = x.size();
  std::vector<cd> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    cd acc = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // The factor e^(2 pi i k t / n) repeats every n steps of k * t, so the remainder gives the
      // same value while keeping the angle below one turn, where sine and cosine lose less
      // precision. For n = 8, k = 3, t = 5 the product 15 becomes 7.
      const double angle =
          sign * 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += x[t] * cd(std::cos(angle), std::sin(angle));
    }
    out[k] = acc;
  }
  return out;
}

// Largest error relative to the largest reference magnitude.
double relativeError(const std::vector<cd>& expected, const float* re, const float* im) {
  // The small starting value keeps the division defined when the reference is all zeros.
  double maxRef = 1e-12, maxErr = 0.0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    maxRef = std::max(maxRef, std::abs(expected[k]));
    maxErr = std::max(maxErr, std::abs(expected[k] - cd(re[k], im[k])));
  }
  return maxErr / maxRef;
}

TEST(DFTSetup, SupportedLengthsFollowFactorTimesPowerOfTwo) {
  struct Case {
    std::size_t length;
    bool complexOk;
    bool realOk;
  };
  const Case cases[] = {
      {0, false, false},     {4, false, false},     {7, false, false},  {8, true, false},
      {16, true, true},      {24, true, false},     {48, true, true},   {56, false, false},
      {320, true, true},     {960, true, true},     {1024, true, true}, {9 * 64, false, false},
      {15 * 8, true, false}, {15 * 16, true, true},
  };
  // The accepted lengths in the table are 1, 3, 5 or 15 times a power of two, from 8 up for
  // complex and divisible by 16 for real. 56 = 7 * 8 and 576 = 9 * 64 fail on their odd factor.
  // The create functions must return null exactly where the length checks say no.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(isSupportedComplexDFTLength(c.length), c.complexOk);
    EXPECT_EQ(isSupportedRealDFTLength(c.length), c.realOk);
    EXPECT_EQ(ComplexDFT::create(c.length, DFTDirection::forward) != nullptr, c.complexOk);
    EXPECT_EQ(RealDFT::create(c.length, DFTDirection::inverse) != nullptr, c.realOk);
  }
  // The argument is the base-2 logarithm of the length: 10 gives 1024 points, while 3, which would
  // mean 8 points, is refused.
  EXPECT_EQ(RealFFT::create(3), nullptr);
  ASSERT_NE(RealFFT::create(10), nullptr);
  EXPECT_EQ(RealFFT::create(10)->length(), 1024u);
}

struct ComplexCase {
  std::size_t length;
  DFTDirection direction;
};

class ComplexDFTMatchesNaive : public ::testing::TestWithParam<ComplexCase> {};

TEST_P(ComplexDFTMatchesNaive, UnscaledInBothDirections) {
  const auto [n, direction] = GetParam();
  auto dft = ComplexDFT::create(n, direction);
  ASSERT_NE(dft, nullptr);
  EXPECT_EQ(dft->length(), n);
  const auto re = randomVector(n, 1), im = randomVector(n, 2);
  std::vector<cd> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = cd(re[i], im[i]);
  // Forward uses the negative exponent and inverse the positive one; neither is divided by n.
  const auto expected = naiveDFT(x, direction == DFTDirection::forward ? -1 : +1);

  std::vector<float> outRe(n), outIm(n);
  dft->execute(re.data(), im.data(), outRe.data(), outIm.data());
  EXPECT_LT(relativeError(expected, outRe.data(), outIm.data()), 2e-6);

  // In place gives the same values, and a second run gives them again.
  std::vector<float> ioRe = re, ioIm = im;
  dft->execute(ioRe.data(), ioIm.data(), ioRe.data(), ioIm.data());
  EXPECT_EQ(ioRe, outRe);
  EXPECT_EQ(ioIm, outIm);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ComplexDFTMatchesNaive,
    ::testing::Values(
        ComplexCase{8, DFTDirection::forward}, ComplexCase{24, DFTDirection::inverse},
        ComplexCase{40, DFTDirection::forward}, ComplexCase{320, DFTDirection::forward},
        ComplexCase{320, DFTDirection::inverse}, ComplexCase{960, DFTDirection::forward},
        ComplexCase{960, DFTDirection::inverse}, ComplexCase{1024, DFTDirection::inverse},
        // Columns of sixteen points: fewer columns than
        // lanes, then whole blocks of them.
        ComplexCase{128, DFTDirection::forward}, ComplexCase{128, DFTDirection::inverse},
        ComplexCase{512, DFTDirection::forward}),
    [](const ::testing::TestParamInfo<ComplexCase>& p) {
      // The direction is part of the name because gtest needs unique names and some lengths, such
      // as 320, appear in both directions.
      return std::to_string(p.param.length) +
             (p.param.direction == DFTDirection::forward ? "_forward" : "_inverse");
    });

TEST(ComplexDFT, RoundTripScalesByLengthAndKeepsParseval) {
  for (std::size_t n : {320u, 960u}) {
    SCOPED_TRACE(n);
    auto fwd = ComplexDFT::create(n, DFTDirection::forward);
    auto inv = ComplexDFT::create(n, DFTDirection::inverse);
    const auto re = randomVector(n, 3), im = randomVector(n, 4);
    std::vector<float> fr(n), fi(n), br(n), bi(n);
    fwd->execute(re.data(), im.data(), fr.data(), fi.data());

    double timeEnergy = 0, freqEnergy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      timeEnergy += double(re[i]) * re[i] + double(im[i]) * im[i];
      freqEnergy += double(fr[i]) * fr[i] + double(fi[i]) * fi[i];
    }
    // Parseval for an unscaled transform: the energy of the spectrum is n times that of the
    // signal, so the ratio is 1 after dividing by n.
    EXPECT_NEAR(freqEnergy / (timeEnergy * n), 1.0, 1e-5);

    inv->execute(fr.data(), fi.data(), br.data(), bi.data());
    for (std::size_t i = 0; i < n; ++i) {
      // Forward then inverse multiplies by n, since neither direction scales. The tolerance is
      // absolute, on values that reach about 960 for the longer length.
      ASSERT_NEAR(br[i], re[i] * float(n), 2e-3) << i;
      ASSERT_NEAR(bi[i], im[i] * float(n), 2e-3) << i;
    }
  }
}

// Forward packed real DFT: 2*X[k] for k >= 1, (2*X[0], 2*X[N/2]) in element 0.
class RealDFTMatchesNaive : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RealDFTMatchesNaive, ForwardIsTwiceTheDFTInPackedLayout) {
  const std::size_t n = GetParam(), half = n / 2;
  auto dft = RealDFT::create(n, DFTDirection::forward);
  ASSERT_NE(dft, nullptr);
  const auto x = randomVector(n, 5);
  std::vector<cd> xc(x.begin(), x.end());
  const auto spectrum = naiveDFT(xc, -1);

  std::vector<float> inRe(half), inIm(half), outRe(half), outIm(half);
  // Even samples go to the real part and odd ones to the imaginary part, so n real samples fill
  // only n / 2 complex elements.
  packEvenOdd(x.data(), n, {inRe.data(), inIm.data()});
  dft->execute(inRe.data(), inIm.data(), outRe.data(), outIm.data());

  std::vector<cd> expected(half);
  // For real input X[0] and X[N/2] have no imaginary part, so the two share element 0: the first
  // as its real part, the second as its imaginary part.
  expected[0] = cd(2.0 * spectrum[0].real(), 2.0 * spectrum[half].real());
  for (std::size_t k = 1; k < half; ++k) expected[k] = 2.0 * spectrum[k];
  EXPECT_LT(relativeError(expected, outRe.data(), outIm.data()), 2e-6);
}

TEST_P(RealDFTMatchesNaive, InverseFollowsThePackedSynthesisFormula) {
  const std::size_t n = GetParam(), half = n / 2;
  auto dft = RealDFT::create(n, DFTDirection::inverse);
  ASSERT_NE(dft, nullptr);
  // Any values form a valid packed spectrum, because element 0 is read as two separate real
  // numbers; random ones therefore exercise every bin.
  const auto aRe = randomVector(half, 6), aIm = randomVector(half, 7);

  // out[t] = a0 + aN (-1)^t + 2 sum_{k=1}^{N/2-1} Re(A[k] e^(2 pi i k t / N))
  std::vector<cd> expectedTime(n);
  for (std::size_t t = 0; t < n; ++t) {
    // The terms at 0 and N/2 are their own mirror images and count once. The one at N/2 changes
    // sign from sample to sample.
    double v = aRe[0] + aIm[0] * ((t % 2) ? -1.0 : 1.0);
    for (std::size_t k = 1; k < half; ++k) {
      const double angle = 2.0 * std::numbers::pi * double((k * t) % n) / double(n);
      // Bin k and its mirror N - k are conjugates in the spectrum of a real signal, so together
      // they give twice the real part.
      v += 2.0 * (cd(aRe[k], aIm[k]) * cd(std::cos(angle), std::sin(angle))).real();
    }
    expectedTime[t] = v;
  }
  // The output is real, so the zeros stand in for the imaginary part that relativeError expects.
  std::vector<float> outRe(half), outIm(half), time(n), zeros(n, 0.0f);
  dft->execute(aRe.data(), aIm.data(), outRe.data(), outIm.data());
  unpackEvenOdd({outRe.data(), outIm.data()}, time.data(), n);
  EXPECT_LT(relativeError(expectedTime, time.data(), zeros.data()), 2e-6);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealDFTMatchesNaive,
                         ::testing::Values(16u, 48u, 320u, 960u, 1024u));

TEST(RealFFT, InPlaceRoundTripScalesByTwiceTheLength) {
  auto fft = RealFFT::create(10);
  ASSERT_NE(fft, nullptr);
  const auto x = randomVector(1024, 8);
  std::vector<float> re(512), im(512), back(1024);
  packEvenOdd(x.data(), 1024, {re.data(), im.data()});
  fft->forward({re.data(), im.data()});
  fft->inverse({re.data(), im.data()});
  unpackEvenOdd({re.data(), im.data()}, back.data(), 1024);
  // The gain is 2048 = 2 * 1024: the forward transform doubles the spectrum and the unscaled
  // inverse multiplies by the length.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_NEAR(back[i], 2048.0f * x[i], 2e-3f) << i;
}

TEST(RealFFT, ImpulseWithoutNyquistComesBackAt2046) {
  // The round-trip gain measured on an impulse at a quarter of the frame, with
  // the Nyquist value dropped: 2 * 1024 - 2.
  auto fft = RealFFT::create(10);
  std::vector<float> frame(1024, 0.0f), re(512), im(512), back(1024);
  // An impulse at 256 = 1024 / 4 gives X[k] = (-i)^k, so every bin has magnitude 1 and adds
  // equally to the peak on the way back.
  frame[256] = 1.0f;
  packEvenOdd(frame.data(), 1024, {re.data(), im.data()});
  fft->forward({re.data(), im.data()});
  EXPECT_NEAR(re[0], 2.0f, 1e-5f);  // 2 * X[0]
  EXPECT_NEAR(im[0], 2.0f, 1e-5f);  // 2 * X[512] = 2 * (-1)^256
  EXPECT_NEAR(re[1], 0.0f, 1e-5f);  // X[1] = e^(-i pi/2) = -i
  EXPECT_NEAR(im[1], -2.0f, 1e-5f);
  // Clears only the N/2 value; re[0] keeps the value of bin 0. At sample 256 the inverse then sums
  // 2 from bin 0 and 2 * 2 from each of bins 1 to 511: 2 + 2044 = 2046.
  im[0] = 0.0f;
  fft->inverse({re.data(), im.data()});
  unpackEvenOdd({re.data(), im.data()}, back.data(), 1024);
  EXPECT_NEAR(back[256], 2046.0f, 1e-2f);
}

TEST(RealDFT, PowerSpectrumWithQuarterFactorEqualsSquaredMagnitudes) {
  // A cosine at bin 10 of amplitude 1: |X[10]|^2 = (N/2)^2.
  const std::size_t n = 1024;
  auto dft = RealDFT::create(n, DFTDirection::forward);
  std::vector<float> x(n), re(n / 2), im(n / 2), oRe(n / 2), oIm(n / 2);
  for (std::size_t t = 0; t < n; ++t) {
    // Ten whole cycles fit the frame, so the energy stays in bin 10 and does not leak into its
    // neighbours.
    x[t] = float(std::cos(2.0 * std::numbers::pi * 10.0 * double(t) / double(n)));
  }
  packEvenOdd(x.data(), n, {re.data(), im.data()});
  dft->execute(re.data(), im.data(), oRe.data(), oIm.data());
  // The packed output is twice X, so its squared magnitude is four times too large; the quarter
  // takes that back.
  const float power10 = (oRe[10] * oRe[10] + oIm[10] * oIm[10]) * 0.25f;
  EXPECT_NEAR(power10 / (512.0f * 512.0f), 1.0f, 1e-5f);
  EXPECT_NEAR(oRe[0], 0.0f, 1e-3f);
}

TEST(Packing, EvenOddRoundTrip) {
  const auto x = randomVector(20, 9);
  std::vector<float> re(10), im(10), back(20);
  packEvenOdd(x.data(), 20, {re.data(), im.data()});
  // Element 3 holds the pair of samples 2 * 3 and 2 * 3 + 1.
  EXPECT_EQ(re[3], x[6]);
  EXPECT_EQ(im[3], x[7]);
  unpackEvenOdd({re.data(), im.data()}, back.data(), 20);
  EXPECT_EQ(back, x);
}

TEST(Setups, ExecutingAllocatesNothing) {
  auto complexForward = ComplexDFT::create(960, DFTDirection::forward);
  auto complexInverse = ComplexDFT::create(320, DFTDirection::inverse);
  auto realForward = RealDFT::create(1024, DFTDirection::forward);
  auto fft = RealFFT::create(10);
  const double coefficients[] = {0.5, 0.2, 0.1, -0.3, 0.05};
  auto biquad = BiquadCascade::create(coefficients, 5, 1);
  std::vector<float> re = randomVector(960, 10), im = randomVector(960, 11);
  // One section needs 2 * 1 + 2 = 4 delay values. The 960-element buffers also cover the real
  // transforms of 1024 points, which use 512 elements per part.
  std::vector<float> outRe(960), outIm(960), delay(4, 0.0f);

  // Counting starts only after the setups and buffers exist, since creating those may allocate.
  testsupport::AllocationScope scope;
  for (int i = 0; i < 3; ++i) {
    complexForward->execute(re.data(), im.data(), outRe.data(), outIm.data());
    complexInverse->execute(re.data(), im.data(), outRe.data(), outIm.data());
    realForward->execute(re.data(), im.data(), outRe.data(), outIm.data());
    fft->forward({re.data(), im.data()});
    fft->inverse({re.data(), im.data()});
    // The transforms and the filter overwrite re on each pass, which does no harm here: only
    // allocations are checked, not values.
    biquad->process(delay.data(), re.data(), re.data(), 256);
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace platform::accelerate
