// Tests of the test-audio fixtures.
#include "testsupport/AudioFixtures.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace testsupport;

// Pins down the audio helpers: WAV files, cached speech, seeded noise, mixing at a set ratio, and
// the level and distortion measures. Exact equality is asked where samples must repeat bit for
// bit, a tolerance where a result rests on a rate conversion, rounding or random samples. The
// noise generators also supply the signals for the mixing and SI-SDR tests.
TEST(AudioFixtures, WavRoundTripIsExactForFloat) {
  TempDir dir;
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = std::sin(0.01f * static_cast<float>(i)) * 0.7f;
  samples[3] = 1.5f;  // float WAV keeps values beyond full scale
  writeWav(dir / "x.wav", samples, 16000);
  const auto read = readWav(dir / "x.wav");
  EXPECT_EQ(read.sampleRate, 16000);
  EXPECT_EQ(read.samples, samples);
  EXPECT_THROW(readWav(dir / "missing.wav"), std::runtime_error);
}

TEST(AudioFixtures, SpeechIsGeneratedOnceAtTheRequestedRate) {
  const auto& speech48 = speech("Hello there, testing one two three.", 48000);
  const auto& again = speech("Hello there, testing one two three.", 48000);
  EXPECT_EQ(&speech48, &again) << "cached per process";
  EXPECT_GT(speech48.size(), 48000u);  // more than a second
  EXPECT_LT(speech48.size(), 48000u * 10);
  EXPECT_GT(dbfs(speech48), -40.0);
  const auto& speech16 = speech("Hello there, testing one two three.", 16000);
  // A third of the rate gives a third of the samples; 48 allows 16 samples, 1 ms, of slack at 16
  // kHz.
  EXPECT_NEAR(static_cast<double>(speech16.size()) * 3.0, static_cast<double>(speech48.size()),
              48.0);
  EXPECT_GT(standardSpeech(16000).size(), 16000u * 3);
}

TEST(AudioFixtures, NoiseIsSeededWithRequestedLevelAndSpectrum) {
  const auto a = whiteNoise(48000, 7, 0.1f);
  EXPECT_EQ(a, whiteNoise(48000, 7, 0.1f));
  EXPECT_NE(a, whiteNoise(48000, 8, 0.1f));
  EXPECT_NEAR(rms(a), 0.1, 1e-4);
  // An RMS of 0.1 is 20·log10(0.1) = -20 dB, so 0 dBFS here is an RMS of 1.
  EXPECT_NEAR(dbfs(a), -20.0, 0.01);

  const auto pink = pinkNoise(1 << 16, 3, 0.05f);
  EXPECT_NEAR(rms(pink), 0.05, 1e-4);
  // Pink noise carries more energy at low frequencies: neighbouring samples
  // correlate strongly, unlike white noise.
  auto lag1 = [](const std::vector<float>& x) {
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
      num += static_cast<double>(x[i]) * x[i - 1];
      den += static_cast<double>(x[i]) * x[i];
    }
    // Near 1 when neighbours move together, near 0 when they are independent.
    return num / den;
  };
  EXPECT_GT(lag1(pink), 0.5);
  EXPECT_LT(std::abs(lag1(a)), 0.05);
}

TEST(AudioFixtures, MixAtSnrHitsTheRequestedRatio) {
  const auto clean = whiteNoise(20000, 1, 0.2f);
  const auto noise = pinkNoise(5000, 2, 0.3f);  // shorter: repeated
  for (const double snr : {-5.0, 0.0, 10.0, 30.0}) {
    const auto mix = mixAtSnr(clean, noise, snr);
    ASSERT_EQ(mix.size(), clean.size());
    std::vector<float> added(mix.size());
    // Subtracting recovers the scaled noise only because the mix leaves the clean signal at its
    // own gain.
    for (std::size_t i = 0; i < mix.size(); ++i) added[i] = mix[i] - clean[i];
    // For 10 dB the added noise must have an RMS of 0.2 / 3.162, about 0.063.
    EXPECT_NEAR(20.0 * std::log10(rms(clean) / rms(added)), snr, 0.01);
  }
}

TEST(AudioFixtures, SiSdrMatchesTheDefinition) {
  const auto reference = whiteNoise(10000, 11, 0.3f);
  const auto noise = whiteNoise(10000, 12, 0.3f);
  struct Case {
    float scale;
    double noiseGain;
    double expected;
  };
  // Noise independent of the reference: SI-SDR ≈ 20·log10(scale / noiseGain).
  const Case cases[] = {{1.0f, 0.1, 20.0}, {0.25f, 0.1, 7.96}, {3.0f, 1.0, 9.54}, {1.0f, 1.0, 0.0}};
  for (const auto& c : cases) {
    std::vector<float> estimate(reference.size());
    for (std::size_t i = 0; i < estimate.size(); ++i)
      estimate[i] = c.scale * reference[i] + static_cast<float>(c.noiseGain) * noise[i];
    // For 0.25 and 0.1 that is 20·log10(2.5) = 7.96; the tolerance covers the small chance
    // correlation of two finite noises.
    EXPECT_NEAR(siSdr(estimate, reference), c.expected, 0.15) << c.scale << " " << c.noiseGain;
  }
  // Scale invariance and exactness.
  std::vector<float> scaled(reference.size());
  // Halving these floats is exact, so nothing is left over as distortion and the ratio is
  // infinite.
  for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i] = 0.5f * reference[i];
  EXPECT_TRUE(std::isinf(siSdr(scaled, reference)));
  EXPECT_EQ(siSdr(reference, std::vector<float>(100, 0.0f)), -INFINITY);
  EXPECT_EQ(dbfs(std::vector<float>(10, 0.0f)), -INFINITY);
}
