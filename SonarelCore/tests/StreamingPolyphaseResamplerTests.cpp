// Tests of the streaming resampler: frequency response, block independence, reset, delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelCore/StreamingPolyphaseResampler.h"

namespace sonarel::core {
namespace {

using Resampler = StreamingPolyphaseResampler;
using Ratio = Resampler::Ratio;
// Measures the resampler between 48 kHz and 16 kHz in two ways: from its filter coefficients
// directly, and from tones sent through process and fitted at the output. run feeds one block
// through an instance and returns what it produced; the state stays in the instance, so tests can
// split input over calls or reset it. Other tests compare exact sample counts, the write index and
// the phase counter, since three input samples give one output downwards and one gives three
// upwards.
constexpr double kPi = 3.141592653589793;

double dB(double amplitude) { return 20.0 * std::log10(amplitude); }

// |H(f)| of the prototype at frequency `hz` for the 48 kHz rate.
double prototypeMagnitude(const std::array<float, 255>& taps, double hz) {
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    sum += static_cast<double>(taps[i]) *
           std::polar(1.0, -2.0 * kPi * hz / 48000.0 * static_cast<double>(i));
  }
  return std::abs(sum);
}

// Amplitude of the tone at `hz` in `x` (rate `rate`), by a least-squares fit
// of a sine and a cosine. Every test frequency is a multiple of 250 Hz, so a
// window of whole 250 Hz periods keeps the other tones out of the fit.
double toneAmplitude(const std::vector<float>& x, std::size_t begin, double hz, double rate) {
  const auto period = static_cast<std::size_t>(rate / 250.0);
  // Cuts the window to whole periods of 250 Hz. With 4000 samples at 16 kHz and begin 200, a
  // period is 64 samples, 3800 / 64 gives 59, and end is 200 + 3776 = 3976.
  const std::size_t end = begin + (x.size() - begin) / period * period;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t n = begin; n < end; ++n) {
    const double phase = 2.0 * kPi * hz * static_cast<double>(n) / rate;
    const double s = std::sin(phase), c = std::cos(phase);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[n] * s;
    xc += x[n] * c;
  }
  // Solves the two normal equations of the fit. det becomes zero at 0 Hz, where each sine is zero,
  // so hz must be above 0 and below half the rate. hypot drops the phase, so the filter's delay
  // does not affect the result.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  return std::hypot(a, b);
}

std::vector<float> sine(double hz, double rate, std::size_t count) {
  std::vector<float> x(count);
  for (std::size_t n = 0; n < count; ++n) {
    x[n] = static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(n) / rate));
  }
  return x;
}

std::vector<float> run(Resampler& r, const std::vector<float>& in) {
  // The buffer takes maxOutputCapacity samples because process stops there; a test that needs the
  // whole result must build the resampler with enough capacity for its input.
  std::vector<float> out(static_cast<std::size_t>(r.maxOutputCapacity()));
  const auto n = r.process(in.data(), static_cast<std::int64_t>(in.size()), out.data());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(StreamingPolyphaseResampler, RejectsANonPositiveCapacity) {
  for (std::int64_t capacity : {0, -1}) {
    try {
      Resampler r(Ratio::down48kTo16k, capacity);
      FAIL() << "no error";
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
      EXPECT_STREQ(
          e.what(),
          "Invalid configuration: StreamingPolyphaseResampler.maxOutputCapacity must be > 0");
    }
  }
}

TEST(StreamingPolyphaseResampler, PrototypeShape) {
  Resampler r(Ratio::down48kTo16k, 16);
  const auto& taps = r.flatTaps();
  double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // The 255 taps mirror around index 127, which gives the group delay of 127. Branch k holds every
  // third tap from k on, so branch 1 starts with taps 1, 4 and 7, and 3 * 85 uses up all 255.
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], taps[254 - i]) << i;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& branch = r.phases()[k];
    EXPECT_NEAR(std::accumulate(branch.begin(), branch.end(), 0.0), 1.0 / 3.0, 1e-6);
    for (std::size_t m = 0; m < 85; ++m) EXPECT_EQ(branch[m], taps[k + 3 * m]);
  }
  EXPECT_EQ(r.phaseLength(), 85);
  EXPECT_EQ(r.prototypeGroupDelay(), 127);
}

TEST(StreamingPolyphaseResampler, BesselI0MatchesKnownValues) {
  EXPECT_DOUBLE_EQ(Resampler::besselI0(0.0), 1.0);
  EXPECT_NEAR(Resampler::besselI0(1.0), 1.2660658777520082, 1e-7);
  EXPECT_NEAR(Resampler::besselI0(-1.0), 1.2660658777520082, 1e-7);
  EXPECT_NEAR(Resampler::besselI0(8.5) / 683.1619269901157, 1.0, 1e-6);
}

TEST(StreamingPolyphaseResampler, PrototypeFrequencyResponse) {
  Resampler r(Ratio::down48kTo16k, 16);
  const auto& taps = r.flatTaps();
  double worstPass = 0.0;
  for (double f = 0.0; f <= 6000.0; f += 25.0) {
    worstPass = std::max(worstPass, std::fabs(dB(prototypeMagnitude(taps, f))));
  }
  EXPECT_LT(worstPass, 0.001);
  EXPECT_NEAR(dB(prototypeMagnitude(taps, 7000.0)), -6.02, 0.01);
  double worstStop75 = -1000.0, worstStop91 = -1000.0;
  for (double f = 7500.0; f <= 24000.0; f += 10.0) {
    const double level = dB(prototypeMagnitude(taps, f));
    worstStop75 = std::max(worstStop75, level);
    if (f >= 8000.0) worstStop91 = std::max(worstStop91, level);
  }
  EXPECT_LE(worstStop75, -75.0);
  EXPECT_LE(worstStop91, -91.0);
}

// Tones through the downward path measured at the 16 kHz output: flat pass
// band, -6.02 dB at 7 kHz, and everything from 7.5 kHz at least 75 dB down
// (tones above 8 kHz fold to 16 kHz - f).
TEST(StreamingPolyphaseResampler, DownwardResponseAtTheSixteenKilohertzOutput) {
  struct Case {
    double inputHz, minDb, maxDb;
  };
  const std::vector<Case> cases{
      {250.0, -0.001, 0.001},  {1000.0, -0.001, 0.001},  {3500.0, -0.001, 0.001},
      {6000.0, -0.001, 0.001}, {7000.0, -6.03, -6.01},   {7500.0, -400.0, -75.0},
      {9000.0, -400.0, -75.0}, {12000.0, -400.0, -75.0},
  };
  for (const auto& c : cases) {
    Resampler r(Ratio::down48kTo16k, 4096);
    const auto out = run(r, sine(c.inputHz, 48000.0, 12000));
    ASSERT_EQ(out.size(), 4000u);
    // The output can hold nothing above 8 kHz, so 9 kHz is looked for at 7 kHz, its alias.
    double outputHz = c.inputHz <= 8000.0 ? c.inputHz : 16000.0 - c.inputHz;
    if (c.inputHz == 12000.0) outputHz = 4000.0;
    // The first 200 outputs are skipped because the filter spans 255 / 3 = 85 of them and settles
    // only after that.
    const double level = dB(toneAmplitude(out, 200, outputHz, 16000.0));
    EXPECT_GE(level, c.minDb) << c.inputHz;
    EXPECT_LE(level, c.maxDb) << c.inputHz;
  }
}

// Tones at 16 kHz through the upward path: the tone keeps its level and the
// images at 16 kHz +- f are at least 91 dB down.
TEST(StreamingPolyphaseResampler, UpwardResponseAndImages) {
  for (double hz : {500.0, 3000.0, 6000.0}) {
    Resampler r(Ratio::up16kTo48k, 12000);
    const auto out = run(r, sine(hz, 16000.0, 4000));
    ASSERT_EQ(out.size(), 12000u);
    // 600 outputs are skipped here, past the 255 taps. For the 500 Hz tone the images are sought
    // at 15500 and 16500 Hz.
    EXPECT_NEAR(dB(toneAmplitude(out, 600, hz, 48000.0)), 0.0, 0.001) << hz;
    EXPECT_LE(dB(toneAmplitude(out, 600, 16000.0 - hz, 48000.0)), -91.0) << hz;
    EXPECT_LE(dB(toneAmplitude(out, 600, 16000.0 + hz, 48000.0)), -91.0) << hz;
  }
}

TEST(StreamingPolyphaseResampler, BlockSizeDoesNotChangeTheOutput) {
  std::vector<float> input(9000);
  std::uint32_t seed = 12345;
  for (float& v : input) {
    // A fixed linear congruential sequence gives the same noise on each run. The top 24 bits
    // divided by 2^24 fit a float exactly and give values from -0.5 up to but not including 0.5.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  for (Ratio ratio : {Ratio::down48kTo16k, Ratio::up16kTo48k}) {
    Resampler whole(ratio, 30000);
    const auto expected = run(whole, input);

    Resampler pieces(ratio, 30000);
    std::vector<float> got;
    std::vector<float> out(30000);
    // Sizes that are not multiples of three make calls end in the middle of a phase, and a zero
    // adds an empty call. turn moves on even after the zero, so the loop cannot stall. The joined
    // pieces must equal the single run exactly, without a tolerance.
    const std::vector<std::int64_t> sizes{1, 2, 3, 7, 0, 480, 160, 5, 1024, 11, 479};
    std::size_t pos = 0, turn = 0;
    while (pos < input.size()) {
      const auto n = std::min<std::int64_t>(sizes[turn++ % sizes.size()],
                                            static_cast<std::int64_t>(input.size() - pos));
      const auto written = pieces.process(input.data() + pos, n, out.data());
      got.insert(got.end(), out.begin(), out.begin() + written);
      pos += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, expected) << (ratio == Ratio::up16kTo48k ? "up" : "down");
  }
}

// An output is emitted at each third sample, not at the first: 7 samples give 2 outputs and leave
// 1 waiting, and 2 more complete the third.
TEST(StreamingPolyphaseResampler, DownwardPhaseCounterCarriesAcrossCalls) {
  Resampler r(Ratio::down48kTo16k, 16);
  std::vector<float> out(16);
  const std::vector<float> x(9, 1.0f);
  EXPECT_EQ(r.process(x.data(), 6, out.data()), 2);
  r.reset();
  EXPECT_EQ(r.process(x.data(), 7, out.data()), 2);
  EXPECT_EQ(r.samplesSinceLastDownsampleEmit(), 1);
  EXPECT_EQ(r.process(x.data(), 2, out.data()), 1);
  EXPECT_EQ(r.samplesSinceLastDownsampleEmit(), 0);
}

TEST(StreamingPolyphaseResampler, ConstantInputSettlesToUnity) {
  {
    Resampler r(Ratio::down48kTo16k, 1000);
    const auto out = run(r, std::vector<float>(900, 1.0f));
    ASSERT_EQ(out.size(), 300u);
    for (std::size_t k = 85; k < out.size(); ++k) EXPECT_NEAR(out[k], 1.0f, 1e-5f) << k;
  }
  {
    Resampler r(Ratio::up16kTo48k, 1000);
    const auto out = run(r, std::vector<float>(300, 1.0f));
    ASSERT_EQ(out.size(), 900u);
    // Output 3 * 84 is the first made when 85 inputs fill the history. Each branch sums to 1/3 and
    // upward outputs are scaled by 3, so the level is 1.
    for (std::size_t k = 3 * 84; k < out.size(); ++k) EXPECT_NEAR(out[k], 1.0f, 1e-5f) << k;
  }
}

TEST(StreamingPolyphaseResampler, UpwardFirstOutputsAreScaledTaps) {
  Resampler r(Ratio::up16kTo48k, 16);
  const float x = 0.75f;
  std::vector<float> out(16);
  ASSERT_EQ(r.process(&x, 1, out.data()), 3);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out[k], 3.0f * r.flatTaps()[k] * x);
}

TEST(StreamingPolyphaseResampler, CapacityLimitEndsTheCallEarly) {
  {
    Resampler r(Ratio::up16kTo48k, 4);
    const std::vector<float> x{1.0f, 2.0f};
    std::vector<float> out(4);
    EXPECT_EQ(r.process(x.data(), 2, out.data()), 4);
    EXPECT_EQ(r.delayWriteIdx(), 2);  // both samples are in the history
  }
  {
    Resampler r(Ratio::down48kTo16k, 1);
    const std::vector<float> x(9, 1.0f);
    std::vector<float> out(1);
    // The first output falls at the third sample. The second falls due at the sixth, where there
    // is no room: that sample is in the history and the counter is back at 0, but no output is
    // written for it.
    EXPECT_EQ(r.process(x.data(), 9, out.data()), 1);
    EXPECT_EQ(r.delayWriteIdx(), 6);  // stopped at the sixth sample
    EXPECT_EQ(r.samplesSinceLastDownsampleEmit(), 0);
  }
}

TEST(StreamingPolyphaseResampler, EmptyInputChangesNothing) {
  for (Ratio ratio : {Ratio::down48kTo16k, Ratio::up16kTo48k}) {
    Resampler r(ratio, 8);
    const float x[2] = {1.0f, 1.0f};
    std::vector<float> out(8);
    r.process(x, 2, out.data());
    const auto idx = r.delayWriteIdx();
    const auto counter = r.samplesSinceLastDownsampleEmit();
    EXPECT_EQ(r.process(x, 0, out.data()), 0);
    EXPECT_EQ(r.delayWriteIdx(), idx);
    EXPECT_EQ(r.samplesSinceLastDownsampleEmit(), counter);
  }
}

TEST(StreamingPolyphaseResampler, ResetMatchesANewInstanceAndGroupDelays) {
  for (Ratio ratio : {Ratio::down48kTo16k, Ratio::up16kTo48k}) {
    const auto input = sine(440.0, 48000.0, 1000);
    Resampler used(ratio, 4000);
    // 517 samples leave history behind and, downwards, a phase of 1, so reset has real state to
    // clear.
    run(used, sine(1234.0, 48000.0, 517));
    used.reset();
    Resampler fresh(ratio, 4000);
    EXPECT_EQ(run(used, input), run(fresh, input));
    const bool up = ratio == Ratio::up16kTo48k;
    // The delay of 127 is counted at 48 kHz; at 16 kHz it is 127 / 3, given as the whole number
    // 42.
    EXPECT_EQ(fresh.groupDelayOutputSamples(), up ? 127 : 42);
    EXPECT_EQ(fresh.groupDelayInputSamples(), up ? 42 : 127);
  }
}

}  // namespace
}  // namespace sonarel::core
