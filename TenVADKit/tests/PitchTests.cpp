// Tests of the TEN VAD pitch estimation and its filters.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "TenVADKit/Pitch.h"

namespace tenvad {
namespace {

// Checks the pitch estimator piece by piece: the line fit, the Levinson-Durbin solver, the LPC
// residual, the biquad low-pass with its decimation by four, the correlation and the Viterbi
// tracker. Inputs are small enough for the results to be worked out by hand, or are compared with
// a plain reference filter. Lags count samples at 4 kHz, so a pitch is 4000 / lag, and index i of
// a correlation row stands for lag 64 - i. The filters and the tracker carry state between calls,
// so each test builds its own objects and the order of its calls matters.
TEST(PitchLineFit, ClampsTheSlopeAndExtrapolatesHalfASubframe) {
  struct Case {
    std::array<float, 6> lags;
    float pitch;
  };
  // With equal weights the fit is a plain least-squares line over x = 0 ... 5, its slope limited
  // to mean/24 either way and its value read at x = 5.5, three steps past the centre. First case:
  // mean 26.667, slope cut to 1.111, lag 26.667 + 3 * 1.111 = 30, pitch 4000 / 30 = 133.333.
  const Case cases[] = {
      {{20, 20, 20, 20, 20, 60}, 133.333f},           // slope 5.714 limited to 1.111, lag 30
      {{20, 20, 20, 20, 20, 20}, 200.0f},             // slope 0
      {{40, 39, 38, 37, 36, 35}, 4000.0f / 34.5f},    // slope -1 within the limit
      {{40, 38, 36, 34, 32, 30}, 4000.0f / 30.625f},  // slope -2 limited to -35/24
  };
  const std::array<float, 6> ones{1, 1, 1, 1, 1, 1};
  for (const auto& c : cases) {
    EXPECT_NEAR(PitchViterbi::lineFitPitch(ones, c.lags), c.pitch, 0.01f);
  }
  EXPECT_EQ(PitchViterbi::lineFitPitch(ones, {20, 20, 20, 20, 20, 20}), 200.0f);
}

TEST(LevinsonDurbin, ZeroAutocorrelationLeavesTheUnitPolynomial) {
  std::array<float, 17> r{};
  std::array<float, 17> a;
  // The filler of 7 shows that the solver writes all 17 coefficients even when r[0] is 0 and there
  // is nothing to divide by.
  a.fill(7.0f);
  levinsonDurbin(r.data(), 16, a.data());
  EXPECT_EQ(a[0], 1.0f);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(a[i], 0.0f) << i;
}

TEST(LevinsonDurbin, FirstOrderProcessGivesOneCoefficient) {
  // Autocorrelation of an AR(1) process x[n] = 0.5 x[n-1] + e[n].
  std::array<float, 17> r{};
  // Each lag is half the one before, so the first step's -0.5 already cancels the rest (0.25 - 0.5
  // * 0.5 = 0) and the higher orders must stay at zero. The negative sign fixes the convention
  // e[n] = x[n] + a[1] x[n-1] + ...
  for (int i = 0; i <= 16; ++i) r[i] = std::pow(0.5f, static_cast<float>(i));
  std::array<float, 17> a{};
  levinsonDurbin(r.data(), 16, a.data());
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_NEAR(a[1], -0.5f, 1e-6f);
  for (int i = 2; i <= 16; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-6f) << i;
}

TEST(LevinsonDurbin, SecondOrderMatchesTheNormalEquations) {
  // r for a[1] = -0.9, a[2] = 0.4 solved by hand: rho1 = 0.9/1.4, rho2 = 0.9*rho1 - 0.4.
  const float rho1 = 0.9f / 1.4f;
  const float rho2 = 0.9f * rho1 - 0.4f;
  std::array<float, 17> r{};
  r[0] = 1.0f;
  r[1] = rho1;
  r[2] = rho2;
  // Continuing the same recursion past lag 2 keeps the sequence exactly second order; other values
  // here would make a[3] ... a[16] non-zero.
  for (int i = 3; i <= 16; ++i) r[i] = 0.9f * r[i - 1] - 0.4f * r[i - 2];
  std::array<float, 17> a{};
  levinsonDurbin(r.data(), 16, a.data());
  EXPECT_NEAR(a[1], -0.9f, 1e-4f);
  EXPECT_NEAR(a[2], 0.4f, 1e-4f);
  for (int i = 3; i <= 16; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-4f) << i;
}

TEST(LPCResidual, UnitPolynomialPassesInputAndHistoryCarries) {
  LPCResidual unit;
  std::array<float, 17> a{};
  a[0] = 1.0f;
  std::vector<float> x(64), e(64);
  // The ramp starts at -20 so that negative samples and zero pass through as well.
  for (int i = 0; i < 64; ++i) x[i] = static_cast<float>(i) - 20.0f;
  unit.process(x.data(), 64, a.data(), e.data());
  EXPECT_EQ(e, x);

  // A first difference across calls of different sizes uses the carried history.
  LPCResidual diff;
  a[1] = -1.0f;
  std::vector<float> out(3);
  const float first[5] = {1, 2, 4, 8, 16};
  std::vector<float> out5(5);
  diff.process(first, 5, a.data(), out5.data());
  EXPECT_EQ(out5, (std::vector<float>{1, 1, 2, 4, 8}));
  // The first output needs the last sample of the previous call: 15 - 16 = -1. A cleared history
  // would give 15 instead.
  const float second[3] = {15, 15, 0};
  diff.process(second, 3, a.data(), out.data());
  EXPECT_EQ(out, (std::vector<float>{-1, 0, -15}));
  // The history keeps the newest sample last. Eight samples have gone in so far, so they fill
  // indices 8 ... 15 and index 7 still holds its initial zero.
  EXPECT_EQ(diff.history()[15], 0.0f);
  EXPECT_EQ(diff.history()[14], 15.0f);
  EXPECT_EQ(diff.history()[8], 1.0f);
  EXPECT_EQ(diff.history()[7], 0.0f);
}

TEST(Biquad, SectionConventionAndCarriedDelay) {
  // y[n] = x[n] + 0.5 y[n-1]: a1 = -0.5 enters with a minus sign.
  const double coefs[] = {1.0, 0.0, 0.0, -0.5, 0.0};
  Biquad b(coefs, 1);
  // A single section already needs four delay values.
  EXPECT_EQ(b.state().count(), 4);
  float in[2] = {1, 0}, out[2];
  b.process(in, out, 2);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.5f);
  // With zero input, the output is just the decaying delay: 0.5 from the last call becomes 0.25,
  // then 0.125.
  in[0] = 0;
  b.process(in, out, 2);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.125f);
  // Without the reset the next output would be 0.0625.
  b.reset();
  b.process(in, out, 2);
  EXPECT_EQ(out[0], 0.0f);
}

// Returns the steady-state gain of the low-pass for a unit sine, so the output peak is the gain
// itself. It runs the biquad directly at 16 kHz, before decimation, so that a tone above 2 kHz is
// measured and not its alias.
double lowPassGainDb(double hz) {
  PitchLowPassDecimator lp;
  std::vector<float> in(256), out(256);
  double peak = 0;
  for (int chunk = 0; chunk < 40; ++chunk) {
    for (int i = 0; i < 256; ++i) {
      // The sample index runs on across chunks, which keeps the sine free of phase jumps that
      // would add energy at other frequencies.
      in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * (chunk * 256 + i) / 16000.0));
    }
    lp.biquad().process(in.data(), out.data(), 256);
    // The first 30 chunks (480 ms) let the start-up transient die away; the peak is taken over the
    // last 160 ms.
    if (chunk >= 30) {
      for (float v : out) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    }
  }
  // The floor keeps the logarithm finite for a silent output and limits the result to -240 dB.
  return 20 * std::log10(std::max(peak, 1e-12));
}

TEST(PitchLowPassDecimator, ResponsePassesSpeechPitchAndStopsAbove1150Hz) {
  for (double hz : {100.0, 300.0, 600.0, 900.0}) {
    const double g = lowPassGainDb(hz);
    EXPECT_GT(g, -1.5) << hz;
    EXPECT_LT(g, 0.5) << hz;
  }
  EXPECT_NEAR(lowPassGainDb(200.0), -0.85, 0.4);
  for (double hz : {1200.0, 1600.0, 2500.0, 5000.0, 7900.0})
    EXPECT_LT(lowPassGainDb(hz), -69.0) << hz;
}

TEST(PitchLowPassDecimator, KeepsEveryFourthSampleStartingWithTheFourth) {
  PitchLowPassDecimator lp;
  std::vector<float> in(256);
  for (int i = 0; i < 256; ++i) in[i] = static_cast<float>((i * 37) % 101) - 50.0f;
  const float* out = lp.process(in.data());
  const double* c = PitchLowPassDecimator::coefficients.data();
  // The reference runs the same five sections of five coefficients at the full rate from zero
  // state, so exact equality is expected.
  Biquad ref(std::span<const double>(c, 25), 5);
  std::vector<float> full(256);
  ref.process(in.data(), full.data(), 256);
  // Output k is input position 4k + 3, so 64 values cover the chunk, from sample 3 to sample 255.
  for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], full[4 * k + 3]) << k;
}

TEST(PitchXCorr, SilenceGivesZeroRowsAndEnergies) {
  PitchXCorr x;
  std::vector<float> exc(129, 0.0f);
  std::array<PitchCorrelationRow, 2> rows;
  // Non-zero fillers prove that rows and energies are overwritten, and that zero energy yields 0
  // and not a NaN.
  for (auto& r : rows) r.fill(3.0f);
  std::array<float, 2> e{5, 5};
  x.process(exc.data(), rows, e);
  for (const auto& r : rows)
    for (float v : r) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(e[1], 0.0f);
}

TEST(PitchXCorr, PeriodicResidualPeaksAtItsLag) {
  // Period of 25 samples at 4 kHz (160 Hz): index 64 - 25 = 39 and its multiple
  // at lag 50 (index 14) correlate fully; the octave check keeps index 39 on top.
  PitchXCorr x;
  std::vector<float> exc(129);
  for (int n = 0; n < 129; ++n) exc[n] = (n % 25 == 0) ? 100.0f : 0.0f;
  std::array<PitchCorrelationRow, 2> rows{};
  std::array<float, 2> e{};
  x.process(exc.data(), rows, e);
  for (const auto& r : rows) {
    // max_element returns the first of equal maxima, so index 39 wins only if it is strictly
    // greater than index 14, the double lag. The search covers indices 0 ... 55, lags 64 down to
    // 9.
    const auto best = std::max_element(r.begin(), r.begin() + 56) - r.begin();
    EXPECT_EQ(best, 39);
    EXPECT_EQ(r[64], 0.0f);
  }
}

TEST(PitchViterbi, SilenceIsUnvoicedAndTiesGoToTheLowestState) {
  PitchViterbi v;
  std::array<PitchCorrelationRow, 2> rows{};
  std::array<float, 2> e{};
  // Several calls check that the state carried between chunks does not drift away from state 0 on
  // silence.
  for (int i = 0; i < 4; ++i) {
    const auto r = v.process(rows, e);
    EXPECT_FALSE(r.voiced);
    EXPECT_EQ(r.bestState, 0);
    EXPECT_EQ(r.pitchHz, 0.0f);
  }
}

TEST(PitchViterbi, StrongSteadyRowsAreVoicedAtTheirLag) {
  PitchViterbi v;
  PitchCorrelationRow row{};
  row[24] = 0.9f;  // lag 40, 100 Hz
  std::array<PitchCorrelationRow, 2> rows{row, row};
  std::array<float, 2> e{1000, 1000};
  PitchViterbi::Result r{};
  // Repeating the same row gives the tracker a steady path at lag 40, where the fitted slope is 0
  // and the pitch is exactly 4000 / 40.
  for (int i = 0; i < 3; ++i) r = v.process(rows, e);
  EXPECT_TRUE(r.voiced);
  EXPECT_EQ(r.bestState, 24);
  EXPECT_FLOAT_EQ(r.pitchHz, 100.0f);
  EXPECT_TRUE(v.lastVoiced());
  EXPECT_FLOAT_EQ(v.lastPitchFreq(), 100.0f);
}

TEST(PitchViterbi, ResetStoresTheNextChunkInRingRowsZeroAndOne) {
  PitchViterbi v;
  PitchCorrelationRow a{}, b{};
  a[3] = 0.5f;
  b[7] = 0.25f;
  // Different peaks in the two rows show which one lands in which ring row.
  std::array<PitchCorrelationRow, 2> rows{a, b};
  std::array<float, 2> e{1, 1};
  v.process(rows, e);
  v.process(rows, e);
  // The index advances by one per chunk, not per row, although each chunk brings two rows.
  EXPECT_EQ(v.xCorrOffsetIdx(), 2);
  v.reset();
  EXPECT_EQ(v.xCorrOffsetIdx(), 0);
  for (const auto& r : v.xCorr())
    for (float x : r) EXPECT_EQ(x, 0.0f);
  v.process(rows, e);
  EXPECT_EQ(v.xCorr()[0][3], 0.5f);
  EXPECT_EQ(v.xCorr()[1][7], 0.25f);
  EXPECT_EQ(v.xCorrOffsetIdx(), 1);
  EXPECT_EQ(v.voicedThreshold(), 0.3f);
}

}  // namespace
}  // namespace tenvad
