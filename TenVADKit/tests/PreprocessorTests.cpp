// Tests of the TEN VAD front end: STFT, mel filterbank, features.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "TenVADKit/TenVADPreprocessor.h"

namespace tenvad {
namespace {

// Checks the front end from its parts up to whole chunks: the mel filterbank and STFT against
// formulas in double precision, then the preprocessor on silence, tones and noise. The two
// generators here supply the signals; both continue smoothly from one chunk to the next, because
// the preprocessor carries filter, window and stacking state between calls. Tests of that state
// compare two instances, or one instance before and after a reset, for exact equality, which works
// because equal input from equal state must give equal bits.
std::vector<std::int16_t> harmonicChunk(double f0, int chunkIndex, double amplitude = 3000.0) {
  std::vector<std::int16_t> out(256);
  for (int i = 0; i < 256; ++i) {
    const double t = (chunkIndex * 256 + i) / 16000.0;
    double v = 0;
    // Six harmonics with amplitudes 1/h add up to at most 2.45 times the amplitude, about 7350 by
    // default, well inside the int16 range.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::lround(amplitude * v));
  }
  return out;
}

// Linear congruential noise, repeatable for a given seed. The seed is updated in place, so
// successive calls continue one sequence and do not repeat a chunk.
std::vector<std::int16_t> noiseChunk(unsigned& seed) {
  std::vector<std::int16_t> out(256);
  for (auto& s : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top 12 bits give 0 ... 4095, shifted to -2048 ... 2047; the low bits of such a generator
    // have short periods.
    s = static_cast<std::int16_t>(static_cast<int>(seed >> 20) - 2048);
  }
  return out;
}

TEST(MelFilterbank, EdgeBinsFollowTheMelRule) {
  // 42 edges at equal mel steps from 0 to 8000 Hz, 41 intervals in all.
  const double mMax = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  for (int k = 0; k <= 41; ++k) {
    const double mel = k * mMax / 41.0;
    const double hz = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    // The factor is 1025, not the DFT length of 1024. The last edge becomes floor(512.5) = 512, so
    // rounding in the powers cannot push it down to 511.
    EXPECT_EQ(static_cast<int>(std::floor(1025.0 * hz / 16000.0)), MelFilterbank::edgeBins[k]) << k;
  }
}

TEST(MelFilterbank, TriangularWeightsWithUnitPeaks) {
  MelFilterbank mel;
  const float* m = mel.matrix().pointer();
  // Band 0 has edges 0, 2 and 5: it climbs by 1/2 to its peak at bin 2, then falls by 1/3 per bin.
  const float band0[6] = {0.0f, 0.5f, 1.0f, 2.0f / 3.0f, 1.0f / 3.0f, 0.0f};
  for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(m[j], band0[j]) << j;
  for (int b = 0; b < 40; ++b) {
    // The matrix is stored by rows, 513 bins for each band.
    const float* row = m + b * 513;
    float peak = 0;
    int first = -1, last = -1;
    for (int j = 0; j < 513; ++j) {
      peak = std::max(peak, row[j]);
      if (row[j] > 0) {
        if (first < 0) first = j;
        last = j;
      }
    }
    EXPECT_EQ(peak, 1.0f) << b;
    // The weight is zero on the outer edges themselves, so the non-zero bins start one above the
    // lower edge and end one below the upper edge, two entries further on.
    EXPECT_EQ(first, MelFilterbank::edgeBins[b] + 1) << b;
    EXPECT_EQ(last, MelFilterbank::edgeBins[b + 2] - 1) << b;
  }
  // The last band has edges 448, 479 and 512, which gives a rise of 1/31 per bin and a fall of
  // 1/33.
  EXPECT_FLOAT_EQ(m[39 * 513 + 479], 1.0f);
  EXPECT_FLOAT_EQ(m[39 * 513 + 449], 1.0f / 31.0f);
  EXPECT_FLOAT_EQ(m[39 * 513 + 511], 1.0f / 33.0f);
  EXPECT_FLOAT_EQ(mel.cmvnInvStds()[0], 0.19357097f);
  EXPECT_FLOAT_EQ(mel.cmvnInvStds()[39], 0.19621542f);
}

TEST(STFT, PeriodicHannWindowAndUnscaledPowerSpectrum) {
  STFT stft;
  EXPECT_EQ(stft.window()[0], 0.0f);
  // Exactly 1 in the middle only for the periodic window, which divides by 768; the symmetric form
  // divides by 767 and misses it by about 4e-6.
  EXPECT_FLOAT_EQ(stft.window()[384], 1.0f);
  EXPECT_FLOAT_EQ(stft.window()[192], 0.5f);

  // Three chunks fill the 768-sample window completely, so no initial zeros remain in the frame.
  std::vector<std::vector<float>> chunks(3, std::vector<float>(256));
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i)
      chunks[c][i] = static_cast<float>(std::sin(0.3 * (c * 256 + i)) * 1000.0 + i % 7);
  for (const auto& c : chunks) stft.process(c.data());
  // Reference: |DFT_1024(window * last 768 samples)|^2 in double precision.
  std::vector<double> frame(1024, 0.0);
  for (int n = 0; n < 768; ++n)
    frame[n] = chunks[n / 256][n % 256] * static_cast<double>(stft.window()[n]);
  // The tone of 0.3 rad per sample falls near bin 49 (0.3 * 1024 / 2pi = 48.9). Bins 0 and 512 are
  // the ends of the spectrum, where a real input has no imaginary part.
  for (int k : {0, 1, 37, 49, 256, 511, 512}) {
    std::complex<double> acc = 0;
    for (int n = 0; n < 1024; ++n)
      acc += frame[n] * std::polar(1.0, -2 * std::numbers::pi * k * n / 1024.0);
    const double expected = std::norm(acc);
    // The relative tolerance would expose a transform scaled by two, which makes the power four
    // times too large; the added 1.0 covers bins with little energy.
    EXPECT_NEAR(stft.powerOut()[k], expected, 1e-3 * expected + 1.0) << k;
  }
}

TEST(TenVADPreprocessor, ZeroChunkAfterResetGivesTheFloorValues) {
  TenVADPreprocessor pre;
  pre.captureIntermediates = true;
  std::vector<std::int16_t> zeros(256, 0);
  const auto out = pre.process(zeros);
  ASSERT_EQ(out.melLogCMVN.size(), 40u);
  // Zero power leaves ln(1e-20) = -46.0517 in every band, and subtracting the mean of -8.198236
  // gives the sum shown.
  EXPECT_NEAR(out.melLogCMVN[0], (-46.0517f + 8.198236f) * 0.19357097f, 1e-4f);
  for (int b = 0; b < 40; ++b) {
    EXPECT_NEAR(out.melLogCMVN[b], (-46.0517f - MelFilterbank::means[b]) / MelFilterbank::stds[b],
                1e-4f)
        << b;
  }
  EXPECT_FALSE(out.voicedFlag);
  EXPECT_EQ(out.pitchFeature, 0.0f);
  ASSERT_TRUE(out.stackedFeature.has_value());
  ASSERT_EQ(out.stackedFeature->size(), 123u);
  // The newest row occupies 82 ... 122, so the two older rows are still zero after one chunk.
  for (int i = 0; i < 82; ++i) EXPECT_EQ((*out.stackedFeature)[i], 0.0f) << i;
  // A pitch of 0 is normalised like any other: (0 - 92.3569) / 115.21369.
  EXPECT_FLOAT_EQ((*out.stackedFeature)[122], -0.8016139f);
  const auto& cap = *pre.intermediates();
  for (float v : cap.melRaw) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(cap.int16Float.size(), 256u);
  EXPECT_EQ(cap.stftPower.size(), 513u);
  EXPECT_EQ(cap.pitchLPOut.size(), 64u);
  EXPECT_EQ(cap.lpcCoefs.size(), 17u);
  EXPECT_EQ(cap.lpcCoefs[0], 1.0f);
  EXPECT_EQ(cap.xcorr.size(), 57u);
  EXPECT_EQ(cap.peakLag, 0);

  pre.captureIntermediates = false;
  pre.process(zeros);
  // Processing with capture off also drops the values kept from the earlier chunk.
  EXPECT_FALSE(pre.intermediates().has_value());
}

TEST(TenVADPreprocessor, WrongLengthThrowsAndChangesNothing) {
  unsigned seed = 7;
  std::vector<std::vector<std::int16_t>> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(i % 2 ? noiseChunk(seed) : harmonicChunk(150, i));

  TenVADPreprocessor clean, faulty;
  // One sample short and loud, so any part of it that reached a filter or the window would change
  // later features.
  std::vector<std::int16_t> shortChunk(255, 1000);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The failures come after two good chunks, when the carried state is no longer zero, and the
    // comparison goes on to the end to catch late effects.
    if (i == 2) {
      try {
        faulty.process(shortChunk);
        FAIL() << "no error";
      } catch (const TenVADPreprocessorError& e) {
        EXPECT_EQ(e.kind(), TenVADPreprocessorError::Kind::invalidChunkLength);
        EXPECT_EQ(e.expected(), 256);
        EXPECT_EQ(e.got(), 255);
        EXPECT_STREQ(e.what(),
                     "TenVADPreprocessor expects exactly 256 int16 samples per chunk; got 255.");
      }
      EXPECT_THROW(faulty.process(std::span<const std::int16_t>()), TenVADPreprocessorError);
    }
    const auto a = clean.process(chunks[i]);
    const auto b = faulty.process(chunks[i]);
    EXPECT_EQ(a.stackedFeature, b.stackedFeature) << i;
  }
}

TEST(TenVADPreprocessor, StackFillsOldestFirstAndResetReproducesBitForBit) {
  unsigned seed = 99;
  std::vector<std::vector<std::int16_t>> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(i < 4 ? harmonicChunk(180, i) : noiseChunk(seed));

  // `rows` collects the newest row of each chunk, to be found again one and two chunks later;
  // `first` keeps whole stacks for the replay after the reset.
  TenVADPreprocessor pre;
  std::vector<std::vector<float>> rows;
  std::vector<std::vector<float>> first;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto out = pre.process(chunks[i]);
    const auto& stack = *out.stackedFeature;
    first.push_back(stack);
    std::vector<float> row(stack.begin() + 82, stack.end());
    EXPECT_EQ(std::vector<float>(row.begin(), row.begin() + 40), out.melLogCMVN);
    EXPECT_FLOAT_EQ(row[40], (out.pitchFeature - 92.3569f) / 115.21369f);
    rows.push_back(row);
    for (int r = 0; r < 2; ++r) {
      const int age = 2 - r;  // row r holds the chunk pushed `age` chunks ago
      std::vector<float> got(stack.begin() + 41 * r, stack.begin() + 41 * (r + 1));
      // For chunk 0 both older rows are still empty; for chunk 1 only the oldest is.
      if (static_cast<int>(i) - age < 0) {
        EXPECT_EQ(got, std::vector<float>(41, 0.0f)) << i << " " << r;
      } else {
        EXPECT_EQ(got, rows[i - static_cast<std::size_t>(age)]) << i << " " << r;
      }
    }
  }
  pre.reset();
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(*pre.process(chunks[i]).stackedFeature, first[i]) << i;
}

TEST(TenVADPreprocessor, HarmonicTonesAreVoicedAtTheirPitch) {
  for (double f0 : {100.0, 160.0, 220.0}) {
    // A fresh instance per tone keeps the previous tone's pitch path out of this one.
    TenVADPreprocessor pre;
    int voiced = 0;
    TenVADPreprocessorOutput out;
    for (int c = 0; c < 20; ++c) {
      out = pre.process(harmonicChunk(f0, c));
      // The first six chunks (96 ms) are left out while windows and tracker fill. Of the 14 that
      // remain, at least 12 must be voiced, and each voiced one must lie within 5 %.
      if (c >= 6 && out.voicedFlag) {
        ++voiced;
        EXPECT_NEAR(out.pitchFeature, f0, 0.05 * f0) << f0 << " chunk " << c;
      }
    }
    EXPECT_GE(voiced, 12) << f0;
  }
}

}  // namespace
}  // namespace tenvad
