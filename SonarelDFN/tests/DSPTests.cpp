// Tests of the DeepFilterNet signal path: STFT, features, deep filter.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include "FakePredictor.h"
#include "SonarelDFN/DeepFilterOp.h"
#include "SonarelDFN/FeatureExtractor.h"
#include "SonarelDFN/STFT.h"

namespace sonarel::dfn {
namespace {

using testing::bandRepeatFilterbank;
using testing::testSignal;

// ---------------------------------------------------------------------------
// STFT

TEST(STFTTest, WindowIsPowerComplementary) {
  STFT stft;
  const auto& w = stft.window();
  ASSERT_EQ(w.size(), 960u);
  // The window is applied at analysis and again at synthesis, so each sample is weighted by its
  // square. Squares half a window apart must sum to 1 for overlap-add at a hop of 480 to restore
  // the input.
  for (std::size_t n = 0; n < 480; ++n)
    EXPECT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(stft.wnorm(), 1.0f / 960.0f);
}

TEST(STFTTest, AnalysisMatchesScaledDirectDFT) {
  // The reference is a plain DFT summed in double precision, windowed and divided by 960 as wnorm
  // does. A real frame of 960 samples has 960 / 2 + 1 = 481 distinct bins.
  STFT stft;
  const std::vector<float> frame = testSignal(960, 7);
  const auto [re, im] = stft.analyze(frame);
  ASSERT_EQ(re.size(), 481u);
  // Includes both edges, DC (0) and Nyquist (480), with their neighbours, where errors in
  // unpacking a real transform tend to show.
  for (int k : {0, 1, 5, 100, 240, 479, 480}) {
    std::complex<double> sum = 0;
    for (int n = 0; n < 960; ++n) {
      const double x = static_cast<double>(frame[static_cast<std::size_t>(n)]) *
                       stft.window()[static_cast<std::size_t>(n)];
      sum += x * std::polar(1.0, -2.0 * M_PI * k * n / 960.0);
    }
    sum /= 960.0;
    EXPECT_NEAR(re[static_cast<std::size_t>(k)], sum.real(), 2e-6) << "bin " << k;
    EXPECT_NEAR(im[static_cast<std::size_t>(k)], sum.imag(), 2e-6) << "bin " << k;
  }
}

TEST(STFTTest, ZeroFrameAnalysesToZeroBins) {
  STFT stft;
  const auto [re, im] = stft.analyze(std::vector<float>(960, 0.0f));
  for (std::size_t k = 0; k < 481; ++k) {
    EXPECT_EQ(re[k], 0.0f);
    EXPECT_EQ(im[k], 0.0f);
  }
}

TEST(STFTTest, TwoOverlappingWindowsReconstructTheSharedHop) {
  STFT stft;
  const std::vector<float> x = testSignal(1440, 3);
  const std::span<const float> all(x);
  // The two frames start 480 samples apart, so samples 480 to 959 lie in both: in the second half
  // of the first and the first half of the second.
  auto [r0, i0] = stft.analyze(all.subspan(0, 960));
  auto [r1, i1] = stft.analyze(all.subspan(480, 960));
  const auto half0 = stft.overlapAdd(stft.synthesize(r0, i0));
  // The first call after construction returns only the windowed first half.
  for (std::size_t n = 0; n < 480; ++n) {
    // There is no earlier frame to add, so the squared window remains as a fade-in instead of
    // being completed to 1.
    EXPECT_NEAR(half0[n], x[n] * stft.window()[n] * stft.window()[n], 1e-6f);
  }
  // Drops the tail left by the call for half0, so that the sequence below starts as on a new
  // object.
  stft.resetOverlap();
  // The returned hop is ignored. The call matters for the second half of the frame, which it keeps
  // for the next call to add.
  stft.overlapAdd(stft.synthesize(r0, i0));
  const auto shared = stft.overlapAdd(stft.synthesize(r1, i1));
  for (std::size_t n = 0; n < 480; ++n) EXPECT_NEAR(shared[n], x[480 + n], 2e-6f) << n;
}

TEST(STFTTest, ImaginaryPartsOfDCAndNyquistDoNotChangeTheFrame) {
  STFT stft;
  auto [re, im] = stft.analyze(testSignal(960, 5));
  const auto first = stft.synthesize(re, im);
  // Copied before the second synthesis, so the comparison holds even if synthesize reuses its
  // output storage.
  const std::vector<float> plain(first.begin(), first.end());
  im[0] = 3.0f;
  im[480] = -2.0f;
  const auto changed = stft.synthesize(re, im);
  // They reach only the discarded imaginary output (up to rounding).
  for (std::size_t n = 0; n < 960; ++n) EXPECT_NEAR(changed[n], plain[n], 1e-6f);
}

// ---------------------------------------------------------------------------
// Feature extractor

TEST(FeatureExtractorTest, LinearRamp) {
  // A count of 1 would divide by count - 1 = 0, so the ramp is just its start value. A count of 0
  // also yields that one element, not an empty vector.
  EXPECT_EQ(linearRamp(1, 5.0f, 9.0f), std::vector<float>{5.0f});
  EXPECT_EQ(linearRamp(0, 5.0f, 9.0f), std::vector<float>{5.0f});
  const auto ramp = linearRamp(32, -60.0f, -90.0f);
  ASSERT_EQ(ramp.size(), 32u);
  EXPECT_FLOAT_EQ(ramp.front(), -60.0f);
  EXPECT_FLOAT_EQ(ramp.back(), -90.0f);
  // Both ends are included, so 32 points span 31 steps: the second is -60 - 30/31, about -60.968.
  EXPECT_FLOAT_EQ(ramp[1], -60.0f + (-30.0f * 1.0f) / 31.0f);
}

TEST(FeatureExtractorTest, BandStartsFollowTheWidths) {
  FeatureExtractor fx;
  const std::array<int, 32> expected{0,   2,   4,   6,   8,   10,  12,  14,  16,  18, 20,
                                     22,  24,  26,  31,  36,  43,  50,  58,  68,  80, 93,
                                     108, 126, 146, 170, 198, 229, 266, 308, 358, 414};
  EXPECT_EQ(fx.bandStarts(), expected);
  // The starts are running sums of the widths. The last band starts at 414 and holds the remaining
  // 67 bins, so the bands cover all 481 without a gap.
  EXPECT_EQ(std::accumulate(fx.erbWidths().begin(), fx.erbWidths().end(), 0), 481);
}

TEST(FeatureExtractorTest, SilentFirstFrame) {
  FeatureExtractor fx;
  const std::vector<float> zero(481, 0.0f);
  std::vector<float> erb(32, 0.0f);
  fx.computeERB(zero, zero, erb);
  // Silence lands on a finite floor of -100 instead of the minus infinity that the logarithm of
  // zero would give.
  for (float e : erb) EXPECT_FLOAT_EQ(e, -100.0f);
  fx.normalizeERB(erb);
  // The state is updated before it is used: from -60, 0.99 · -60 + 0.01 · -100 = -60.4. The output
  // is then (-100 + 60.4) / 40 = -0.99.
  EXPECT_NEAR(fx.erbNormState()[0], -60.4f, 1e-4f);
  EXPECT_NEAR(erb[0], -0.99f, 1e-5f);
}

TEST(FeatureExtractorTest, StateMovesAndResetRestoresIt) {
  const std::vector<float> x = testSignal(960, 11);
  STFT stft;
  const auto [re, im] = stft.analyze(x);

  FeatureExtractor fx;
  const auto erb1 = fx.erbFeatures(re, im);
  const auto [c1r, c1i] = fx.complexFeatures(re, im);
  const auto erb2 = fx.erbFeatures(re, im);
  const auto [c2r, c2i] = fx.complexFeatures(re, im);
  // The same spectrum gives different features the second time because each call moves the running
  // normalization. Callers must therefore pass frames once each and in order.
  EXPECT_NE(erb1, erb2);
  EXPECT_NE(c1r, c2r);

  fx.resetNormalization();
  EXPECT_EQ(fx.erbFeatures(re, im), erb1);
  EXPECT_EQ(fx.complexFeatures(re, im).first, c1r);
}

TEST(FeatureExtractorTest, ZeroLowBandGivesZeroFeaturesAndDecaysState) {
  FeatureExtractor fx;
  const std::vector<float> zero(481, 0.0f);
  const float before = fx.unitNormState()[10];
  const auto [r, i] = fx.complexFeatures(zero, zero);
  for (std::size_t k = 0; k < 96; ++k) {
    EXPECT_EQ(r[k], 0.0f);
    EXPECT_EQ(i[k], 0.0f);
  }
  // A zero magnitude adds nothing to the running mean, so only the 0.99 decay is left.
  EXPECT_NEAR(fx.unitNormState()[10], before * 0.99f, 1e-9f);
}

TEST(FeatureExtractorTest, UnitMagnitudeSpectrumApproachesItself) {
  FeatureExtractor fx;
  std::vector<float> re(481, 0.6f);
  std::vector<float> im(481, 0.8f);
  std::pair<std::vector<float>, std::vector<float>> c;
  // The magnitude of 0.6 + 0.8i is 1, so the state tends to 1 and normalizing by it changes
  // nothing. After 2000 frames the start value weighs 0.99^2000, about 2e-9.
  for (int n = 0; n < 2000; ++n) c = fx.complexFeatures(re, im);
  EXPECT_NEAR(fx.unitNormState()[50], 1.0f, 1e-4f);
  EXPECT_NEAR(c.first[50], 0.6f, 1e-4f);
  EXPECT_NEAR(c.second[50], 0.8f, 1e-4f);
}

// ---------------------------------------------------------------------------
// Deep filter

std::vector<float> identityCoefs() {
  // The layout is 96 bins of 5 taps, each a real and imaginary pair. Offset 4 is the real part of
  // tap 2, the middle one, so the filter copies that frame unchanged.
  std::vector<float> c(960, 0.0f);
  for (std::size_t k = 0; k < 96; ++k) c[k * 10 + 4] = 1.0f;
  return c;
}

std::vector<float> constantFrame(float v) { return std::vector<float>(481, v); }

TEST(DeepFilterOpTest, IdentityReturnsThirdNewestFrame) {
  DeepFilterOp op(bandRepeatFilterbank());
  for (int f = 1; f <= 5; ++f)
    op.pushFrame(constantFrame(static_cast<float>(f)), constantFrame(-static_cast<float>(f)));
  // The 9s mark what the filter writes: bins 0 to 95 are replaced, not added to, and those from 96
  // up keep the 9.
  std::vector<float> re(481, 9.0f);
  std::vector<float> im(481, 9.0f);
  op.applyDeepFilter(identityCoefs(), re, im);
  EXPECT_FLOAT_EQ(re[0], 3.0f);
  EXPECT_FLOAT_EQ(im[95], -3.0f);
  EXPECT_FLOAT_EQ(re[96], 9.0f);  // above the filter range: untouched
}

TEST(DeepFilterOpTest, TapsSelectFramesOldestFirst) {
  struct Case {
    int tap;
    float expected;  // frames pushed 1 … 5; tap 0 is the oldest
  };
  // Tap 2 is missing here because the identity test above covers it.
  for (const Case c : {Case{0, 1.0f}, Case{1, 2.0f}, Case{3, 4.0f}, Case{4, 5.0f}}) {
    DeepFilterOp op(bandRepeatFilterbank());
    for (int f = 1; f <= 5; ++f)
      op.pushFrame(constantFrame(static_cast<float>(f)), constantFrame(0.0f));
    std::vector<float> coefs(960, 0.0f);
    for (std::size_t k = 0; k < 96; ++k)
      coefs[k * 10 + 2 * static_cast<std::size_t>(c.tap) + 1] = 1.0f;  // imag 1
    std::vector<float> re(481, 0.0f);
    std::vector<float> im(481, 0.0f);
    op.applyDeepFilter(coefs, re, im);
    // (s + 0i) · (0 + 1i) = 0 + s·i
    EXPECT_FLOAT_EQ(re[7], 0.0f) << c.tap;
    EXPECT_FLOAT_EQ(im[7], c.expected) << c.tap;
  }
}

TEST(DeepFilterOpTest, MissingHistorySeesZeros) {
  DeepFilterOp op(bandRepeatFilterbank());
  op.pushFrame(constantFrame(2.0f), constantFrame(0.0f));
  std::vector<float> coefs(960, 0.0f);
  for (std::size_t k = 0; k < 96; ++k) {
    // Weight 1 on the real part of all five taps sums the history, so any stale value in the four
    // unfilled frames would show in the result.
    for (std::size_t t = 0; t < 5; ++t) coefs[k * 10 + 2 * t] = 1.0f;
  }
  std::vector<float> re(481, 0.0f);
  std::vector<float> im(481, 0.0f);
  op.applyDeepFilter(coefs, re, im);
  EXPECT_FLOAT_EQ(re[0], 2.0f);  // only the one pushed frame contributes
}

TEST(DeepFilterOpTest, GainsExpandPerBand) {
  DeepFilterOp op(bandRepeatFilterbank());
  std::vector<float> re = testSignal(481, 2);
  std::vector<float> im = testSignal(481, 4);
  const std::vector<float> re0 = re;
  // Unit gains must leave the spectrum bit for bit the same, hence the exact comparison.
  op.applyERBGains(std::vector<float>(32, 1.0f), re, im);
  EXPECT_EQ(re, re0);

  std::vector<float> mask(32, 0.0f);
  op.applyERBGains(mask, re, im);
  for (std::size_t f = 0; f < 481; ++f) EXPECT_EQ(re[f], 0.0f);

  std::vector<float> ramp(32);
  // Band b gets gain b + 1, so each output bin of the all-ones spectrum names the band it was
  // scaled by. Bin 480 is in band 31 and gives 32.
  std::iota(ramp.begin(), ramp.end(), 1.0f);
  std::vector<float> ones(481, 1.0f);
  std::vector<float> zeros(481, 0.0f);
  op.applyERBGains(ramp, ones, zeros);
  EXPECT_FLOAT_EQ(ones[0], 1.0f);
  EXPECT_FLOAT_EQ(ones[26], 14.0f);  // band 13 starts at bin 26
  EXPECT_FLOAT_EQ(ones[480], 32.0f);
}

TEST(DeepFilterOpTest, OfflineSingleFrameWithIdentity) {
  DeepFilterOp op(bandRepeatFilterbank());
  const std::vector<float> re = testSignal(481, 8);
  const std::vector<float> im = testSignal(481, 9);
  const auto [outRe, outIm] =
      op.applyOffline({re}, {im}, {std::vector<float>(32, 1.0f)}, {identityCoefs()});
  ASSERT_EQ(outRe.size(), 1u);
  // Offline filtering centres the middle tap on the frame itself, so the identity returns the
  // frame even though it has neither past nor future.
  EXPECT_EQ(outRe[0], re);
  EXPECT_EQ(outIm[0], im);
  EXPECT_EQ(op.bufferIndex(), 0);
}

TEST(DeepFilterOpTest, OfflineMatchesStreamingWithTwoFramesLookahead) {
  // Streaming: push frame p + 2 before filtering frame p. Offline: the same.
  const std::size_t frames = 9;
  std::vector<std::vector<float>> re, im, masks, coefs;
  for (std::size_t f = 0; f < frames; ++f) {
    re.push_back(testSignal(481, static_cast<unsigned>(10 + f)));
    im.push_back(testSignal(481, static_cast<unsigned>(40 + f)));
    masks.push_back(std::vector<float>(32, 0.5f + 0.05f * static_cast<float>(f)));
    // Each frame has its own seeds and mask level, so pairing a frame with a neighbour's masks or
    // coefficients would break the match.
    coefs.push_back(testSignal(960, static_cast<unsigned>(70 + f)));
  }
  DeepFilterOp offline(bandRepeatFilterbank());
  const auto [oRe, oIm] = offline.applyOffline(re, im, masks, coefs);

  DeepFilterOp streaming(bandRepeatFilterbank());
  std::size_t pushed = 0;
  for (std::size_t p = 0; p < frames; ++p) {
    // For p = 0 this pushes frames 0, 1 and 2, and later one frame per step, so frame p sits at
    // the middle tap when it is filtered.
    while (pushed <= p + 2 && pushed < frames) {
      streaming.pushFrame(re[pushed], im[pushed]);
      ++pushed;
    }
    // With 9 frames this skips p = 7 and 8, so frames 0 to 6 are compared.
    if (p + 2 >= frames) continue;  // the stream's tail history differs by design
    // Both operations work in place, so they get copies and the input stays intact for the pushes
    // that follow.
    std::vector<float> r = re[p];
    std::vector<float> i = im[p];
    // The gains come first: the deep filter then overwrites the low 96 bins from the pushed,
    // unmasked frames. In the other order those bins would be scaled by the mask as well.
    streaming.applyERBGains(masks[p], r, i);
    streaming.applyDeepFilter(coefs[p], r, i);
    for (std::size_t k = 0; k < 481; ++k) {
      ASSERT_NEAR(r[k], oRe[p][k], 1e-6f);
      ASSERT_NEAR(i[k], oIm[p][k], 1e-6f);
    }
  }
}

}  // namespace
}  // namespace sonarel::dfn
