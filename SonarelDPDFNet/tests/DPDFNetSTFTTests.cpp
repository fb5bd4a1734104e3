// Tests of the DPDFNet frame analysis and synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FakePredictors.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetSTFT.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetVariant;
using sonarel::core::SonarelError;

namespace {

// Checks the DPDFNet frame transform: its window, its reconstruction over a stream of hops, its
// spectrum layouts and its refusal of bad input. The numeric tests feed known signals or bins and
// compare the results with values worked out from the input. The validation test passes each
// faulty call to expectError(), which requires a SonarelError of the given kind with exactly the
// given text and records a failure if nothing is thrown.
template <typename F>
void expectError(F&& f, SonarelError::Kind kind, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const SonarelError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
  }
}

}  // namespace

// Pairs each sample with the one half a window later, for n = 320 w[0] with w[160]. Squares that
// add up to one are what let a window applied at both analysis and synthesis cancel out at a hop
// of n / 2, on which the reconstruction test depends.
TEST(DPDFNetSTFT, WindowIsPowerComplementary) {
  for (std::int64_t n : {960, 320}) {
    const auto w = dp::DPDFNetSTFT::makeWindow(n);
    for (std::int64_t i = 0; i < n / 2; ++i) {
      EXPECT_NEAR(w[i] * w[i] + w[i + n / 2] * w[i + n / 2], 1.0f, 1e-6f);
    }
  }
}

TEST(DPDFNetSTFT, PassingSpectraThroughReconstructsTheInputOneHopLater) {
  for (DPDFNetVariant variant : {DPDFNetVariant::dpdfnet2_48khz_hr, DPDFNetVariant::dpdfnet4}) {
    const auto schema = dp::schema(variant);
    SCOPED_TRACE(schema.modelProfile);
    dp::DPDFNetSTFT stft(schema);
    const std::int64_t n = schema.fftSize, h = schema.hopSize, f = schema.freqBins;
    const std::vector<float> input = dpdfnet_test::noise(static_cast<std::size_t>(h * 12), 7);

    std::vector<float> window(static_cast<std::size_t>(n), 0.0f), re(f), im(f), out;
    std::vector<float> hopOut(static_cast<std::size_t>(h));
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(h)) {
      // Slides the analysis window by one hop: the newest n - h samples move to the front, then
      // the next hop fills the end. With 320 and 160 each input sample is seen by two successive
      // frames.
      std::copy(window.begin() + h, window.end(), window.begin());
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), h, window.end() - h);
      stft.analyze(window, re, im);
      const auto frame = stft.synthesize(re, im);
      stft.overlapAdd(std::vector<float>(frame.begin(), frame.end()), hopOut);
      out.insert(out.end(), hopOut.begin(), hopOut.end());
    }
    // The first frame has only initial zeros in its front half, so the first hop out is silent.
    for (std::int64_t i = 0; i < h; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6f);
    for (std::size_t i = static_cast<std::size_t>(h); i < out.size(); ++i) {
      // The delay is exactly one hop: with h = 160, out[160] must match input[0].
      ASSERT_NEAR(out[i], input[i - static_cast<std::size_t>(h)], 2e-5f) << "at " << i;
    }
  }
}

TEST(DPDFNetSTFT, ValidationMessages) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet2_48khz_hr);
  dp::DPDFNetSTFT stft(schema);
  // 960 samples give 960 / 2 + 1 = 481 bins, and a hop is 480 samples. The wrong sizes below are
  // mostly off by one, so they catch a loose comparison.
  std::vector<float> re(481), im(481), out(480);
  using K = SonarelError::Kind;
  expectError([&] { stft.analyze(std::vector<float>(959), re, im); }, K::invalidAudio,
              "Expected DPDFNet STFT frame with 960 samples, got 959");
  expectError([&] { stft.analyze(std::vector<float>(961), re, im); }, K::invalidAudio,
              "Expected DPDFNet STFT frame with 960 samples, got 961");
  std::vector<float> bad(960, 0.0f);
  // The length is right and only one value is bad, so the call gets past the size check and
  // reaches the finiteness check.
  bad[3] = std::numeric_limits<float>::infinity();
  expectError([&] { stft.analyze(bad, re, im); }, K::invalidAudio,
              "DPDFNet STFT frame values must be finite");
  bad[3] = std::nanf("");
  expectError([&] { stft.analyze(bad, re, im); }, K::invalidAudio,
              "DPDFNet STFT frame values must be finite");
  std::vector<float> small(480);
  expectError([&] { stft.analyze(std::vector<float>(960), small, im); }, K::invalidAudio,
              "Output spectrum buffers must hold 481 bins");
  expectError([&] { stft.synthesize(std::vector<float>(480), im); }, K::invalidAudio,
              "Expected 481 DPDFNet spectrum bins");
  std::vector<float> nanBins(481, 0.0f);
  nanBins[0] = std::nanf("");
  expectError([&] { stft.synthesize(re, nanBins); }, K::invalidAudio,
              "DPDFNet spectrum values must be finite");
  expectError([&] { stft.overlapAdd(std::vector<float>(100), out); }, K::invalidAudio,
              "Expected DPDFNet synthesis frame with 960 samples, got 100");
  // `bad` still holds the NaN set above.
  expectError([&] { stft.overlapAdd(bad, out); }, K::invalidAudio,
              "DPDFNet synthesis frame values must be finite");
  // No overlap-add has succeeded in this test, so anything but zeros in the accumulator afterwards
  // would come from a rejected call.
  std::vector<float> shortOut(479);
  expectError([&] { stft.overlapAdd(std::vector<float>(960), shortOut); }, K::invalidAudio,
              "Output buffer must hold 480 samples");
  // A failed overlap-add left the accumulator alone.
  for (float v : stft.overlapBuffer()) EXPECT_EQ(v, 0.0f);
  // One short of 2 * 481 = 962, the real and imaginary value of each bin.
  std::vector<float> dest(961);
  expectError([&] { dp::DPDFNetSTFT::interleave(re, im, dest, schema); }, K::invalidAudio,
              "Destination must hold 962 values");
  std::vector<float> dest962(962);
  expectError([&] { dp::DPDFNetSTFT::interleave(re, std::vector<float>(480), dest962, schema); },
              K::invalidAudio, "Expected 481 real/imag bins");
  expectError([&] { dp::DPDFNetSTFT::deinterleave(std::vector<float>(961), re, im, schema); },
              K::invalidAudio, "Expected interleaved DPDFNet spectrum with 962 values");
  expectError([&] { dp::DPDFNetSTFT::deinterleave(std::vector<float>(962), small, im, schema); },
              K::invalidAudio, "Output buffers must hold 481 bins");
}

TEST(DPDFNetSTFT, ZeroSpectrumSynthesisesSilenceAndHermitianCompletionMirrorsBins) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet4);
  dp::DPDFNetSTFT stft(schema);
  const auto silent = stft.synthesize(std::vector<float>(161, 0.0f), std::vector<float>(161, 0.0f));
  ASSERT_EQ(silent.size(), 320u);
  for (float v : silent) EXPECT_EQ(v, 0.0f);

  std::vector<float> re(161), im(161);
  for (int k = 0; k < 161; ++k) {
    // Each bin gets its own value, real parts from 1 to 161 and imaginary ones from 1000 to 1160,
    // so a shifted or swapped bin cannot go unnoticed.
    re[k] = static_cast<float>(k + 1);
    im[k] = static_cast<float>(1000 + k);
  }
  // The returned frame is ignored; the call is made for the full spectrum it leaves in the object.
  stft.synthesize(re, im);
  const auto& fr = stft.fullReal();
  const auto& fi = stft.fullImag();
  for (int k = 0; k < 161; ++k) {
    EXPECT_EQ(fr[k], re[k]);
    EXPECT_EQ(fi[k], im[k]);
  }
  // Bin k is mirrored to 320 - k with its imaginary part negated: bin 1 puts 2 and -1001 at index
  // 319. The range leaves out 0, which has no partner, and 160, which would map onto itself and
  // flip its own sign.
  for (int k = 1; k <= 159; ++k) {
    EXPECT_EQ(fr[320 - k], re[k]);
    EXPECT_EQ(fi[320 - k], -im[k]);
  }
  EXPECT_EQ(fi[160], im[160]);  // Nyquist is not mirrored
}

TEST(DPDFNetSTFT, InterleaveRoundTrip) {
  const auto schema = dp::schema(DPDFNetVariant::dpdfnet4);
  std::vector<float> re(161), im(161), packed(322), re2(161), im2(161);
  for (int k = 0; k < 161; ++k) {
    re[k] = 0.5f * k;
    im[k] = -0.25f * k;
  }
  dp::DPDFNetSTFT::interleave(re, im, packed, schema);
  // Fixes the layout, real part at 2k and imaginary at 2k + 1, here 3.5 at 14 and -1.75 at 15. The
  // round trip alone would also pass with another order used on both sides.
  EXPECT_EQ(packed[2 * 7], re[7]);
  EXPECT_EQ(packed[2 * 7 + 1], im[7]);
  dp::DPDFNetSTFT::deinterleave(packed, re2, im2, schema);
  // Exact equality is right here because the values are only rearranged, not computed.
  EXPECT_EQ(re, re2);
  EXPECT_EQ(im, im2);
}
