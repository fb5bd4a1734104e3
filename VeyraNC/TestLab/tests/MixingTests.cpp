// Mixing a noise under a take: the SNR of each level, looping the clip, the
// waveform bins, clip lookup and rate conversion, and missing clips.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "VeyraNC/TestLab/TestLabController.h"
#include "VeyraNC/TestLab/tests/Resources.h"
#include "platform/concurrency/RunLoop.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

using Lab = TestLabController;

using veyra::nc::testlab::testing::resources;

// Repeats the standard speech up to the asked length, then scales it by rms / r so that the result
// has the asked RMS. Speech measuring 0.1 with 0.05 asked for is halved. Nothing is clipped here,
// so a high RMS can push peaks past full scale.
std::vector<float> voiceAt(double rms, std::size_t count) {
  const auto& speech = testsupport::standardSpeech(48000);
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = speech[i % speech.size()];
  const double r = testsupport::rms(v);
  for (auto& x : v) x = static_cast<float>(x * rms / r);
  return v;
}

// Takes the voice back out of a mix to leave the noise alone. b must be at least as long as a,
// because the length comes from a.
std::vector<float> minus(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

class TestLabMixing : public ::testing::Test {
 protected:
  // Each lab is created on this loop; no test here advances it, so what they check must be
  // complete when the call returns.
  platform::concurrency::VirtualRunLoop loop;
};

TEST_F(TestLabMixing, EachLevelSetsTheSignalToNoiseRatioOfEveryNoise) {
  auto lab = Lab::create(loop, resources());
  const auto voice = voiceAt(0.05, 3 * 48000);
  for (auto kind : Lab::kNoiseKindAllCases) {
    // With no noise the difference below would be silence, and the ratio would divide by zero.
    if (kind == Lab::NoiseKind::none) continue;
    lab->setNoise(kind);
    for (auto level : Lab::kNoiseLevelAllCases) {
      SCOPED_TRACE(std::string(rawValue(kind)) + " " + std::string(rawValue(level)));
      lab->setNoiseLevel(level);
      const auto mix = lab->mixedWithNoise(voice);
      ASSERT_EQ(mix.size(), voice.size());
      // The noise is recovered as mix minus voice, so this measures what was really added. Noise
      // at a tenth of the voice's RMS reads as 20 dB. The voice is kept quiet, at 0.05, to leave
      // headroom: a clipped mix would falsify the difference.
      const double measured =
          20.0 * std::log10(testsupport::rms(voice) / testsupport::rms(minus(mix, voice)));
      EXPECT_NEAR(measured, snr(level), 0.1);
    }
  }
  EXPECT_FALSE(lab->problem());
}

TEST_F(TestLabMixing, TheClipRepeatsFromItsStartUnderALongTakeAndIsCutUnderAShortOne) {
  auto lab = Lab::create(loop, resources());
  lab->setNoise(Lab::NoiseKind::metro);
  const auto clip = lab->loadClip("metro", 48000);
  ASSERT_TRUE(clip);
  // A third of the clip covers the cut; twice its length plus 1234 samples wraps round two times
  // and stops partway through the third.
  for (std::size_t length : {clip->size() / 3, clip->size() * 2 + 1234}) {
    SCOPED_TRACE(length);
    const auto voice = voiceAt(0.05, length);
    const auto noise = minus(lab->mixedWithNoise(voice), voice);
    // One gain over the whole track, the clip from its start every time round.
    double num = 0, den = 0;
    // Least-squares fit of the clip to the noise: if the noise is 0.2 times the clip, num is 0.2
    // times den and the gain comes out as 0.2.
    for (std::size_t i = 0; i < length; ++i) {
      num += static_cast<double>(noise[i]) * (*clip)[i % clip->size()];
      den += static_cast<double>((*clip)[i % clip->size()]) * (*clip)[i % clip->size()];
    }
    const double gain = num / den;
    double worst = 0;
    // The largest error left after the fit. A repeat that started at another offset, or a gain
    // that changed along the track, would show up here.
    for (std::size_t i = 0; i < length; ++i)
      worst = std::max(worst, std::abs(noise[i] - gain * (*clip)[i % clip->size()]));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST_F(TestLabMixing, NoNoiseASilentTakeOrAMissingClipLeaveTheVoiceAlone) {
  testsupport::TempDir empty("testlab-empty");
  auto lab = Lab::create(loop, resources());
  const auto voice = voiceAt(0.05, 48000);

  lab->setNoise(Lab::NoiseKind::none);
  // Exact equality: the samples have to come back unchanged, not merely close.
  EXPECT_EQ(lab->mixedWithNoise(voice), voice);

  lab->setNoise(Lab::NoiseKind::cafe);
  // A level of 1e-7 is about -140 dBFS, not true zero, so this checks that a nearly silent take
  // counts as silent too. Scaling noise to such a voice would be meaningless.
  const std::vector<float> silent(4800, 1e-7f);
  EXPECT_EQ(lab->mixedWithNoise(silent), silent);
  EXPECT_TRUE(lab->mixedWithNoise({}).empty());

  // Clipped to ±1 when the noise drives it past full scale.
  lab->setNoiseLevel(Lab::NoiseLevel::heavy);
  const auto loud = voiceAt(0.7, 48000);
  for (float v : lab->mixedWithNoise(loud)) ASSERT_LE(std::abs(v), 1.0f);
  EXPECT_FALSE(lab->problem());

  // The folder exists but holds no clips, so the mix falls back to the plain voice and the problem
  // text names the noise.
  auto bare = Lab::create(loop, empty.path());
  bare->setNoise(Lab::NoiseKind::dog);
  EXPECT_EQ(bare->mixedWithNoise(voice), voice);
  EXPECT_EQ(bare->problem(), "Noise sample “Barking dog” missing from the app bundle");
}

TEST_F(TestLabMixing, PeaksAreFortyBinsOfTheLoudestSample) {
  // Magnitudes grow by 0.01 a sample and signs alternate, so sample 0 is 0.01 and sample 1 is
  // -0.02. Bins that ignored the sign would miss the louder negative samples.
  auto ramp = [](std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 ? -1.0f : 1.0f) * 0.01f * (i + 1);
    return v;
  };
  // The last sample of a bin is its loudest, so bin b holds 1.6 × 0.01 × (b + 1) × width, capped
  // at 1. For 80 samples, bin 0 covers 0.01 and 0.02 and gives 0.032, while bin 39 reaches 1.28
  // and is cut to 1.
  auto expected = [](std::size_t n, std::size_t bins, std::size_t width) {
    std::vector<float> e(40, 0.0f);
    for (std::size_t b = 0; b < bins; ++b)
      e[b] = std::min(1.6f * 0.01f * ((b + 1) * width), 1.0f);  // the later sample is louder
    (void)n;
    return e;
  };
  struct Case {
    std::size_t count, bins, width;
  };
  // 10 samples: ten single-sample bins, then zeros; 79: forty single-sample
  // bins (the last 39 samples unseen); 80: forty bins of two.
  for (auto c : {Case{0, 0, 1}, Case{10, 10, 1}, Case{79, 40, 1}, Case{80, 40, 2}}) {
    SCOPED_TRACE(c.count);
    const auto p = Lab::peaks(ramp(c.count));
    ASSERT_EQ(p.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i)
      EXPECT_FLOAT_EQ(p[i], expected(c.count, c.bins, c.width)[i]) << i;
  }
  // A loud sample after the fortieth bin of 79 is never looked at.
  auto late = std::vector<float>(79, 0.0f);
  late[60] = 0.5f;
  EXPECT_EQ(Lab::peaks(late), std::vector<float>(40, 0.0f));
  // Capped at 1; NaN and infinities never poison a bin beyond the cap.
  std::vector<float> odd(80, 0.1f);
  // Eighty samples make bins of two, so indices 0, 2 and 4 fall in bins 0, 1 and 2, each beside an
  // ordinary 0.1. The NaN is passed over and its neighbour gives 0.16; infinity and -3 both end at
  // the cap.
  odd[0] = std::numeric_limits<float>::quiet_NaN();
  odd[2] = std::numeric_limits<float>::infinity();
  odd[4] = -3.0f;
  const auto p = Lab::peaks(odd);
  EXPECT_FLOAT_EQ(p[0], 0.1f * 1.6f);
  EXPECT_FLOAT_EQ(p[1], 1.0f);
  EXPECT_FLOAT_EQ(p[2], 1.0f);
}

TEST_F(TestLabMixing, ClipsAreFoundInNoisesThenAtTheTopAndConvertedToTheAskedRate) {
  testsupport::TempDir dir("testlab-resources");
  std::filesystem::copy_file(resources() / "Noises" / "cafe.m4a", dir / "cafe.m4a");
  std::filesystem::create_directories(dir / "Noises");
  // A file that is found but cannot be decoded, and below it one with no bytes at all; both must
  // give no clip.
  std::ofstream(dir / "Noises" / "dog.m4a") << "not audio";
  std::ofstream(dir / "empty.m4a");
  auto lab = Lab::create(loop, dir.path());

  const auto at48 = lab->loadClip("cafe", 48000);
  const auto at44 = lab->loadClip("cafe", 44100);
  ASSERT_TRUE(at48 && at44);
  EXPECT_EQ(at48->size(), 4u * 48000);
  // Four seconds at 44100 is 176400 samples; the margin of two allows for rounding at the ends of
  // the conversion.
  EXPECT_NEAR(static_cast<double>(at44->size()), 4.0 * 44100, 2.0);
  // Same loudness after conversion; cached per rate.
  EXPECT_NEAR(testsupport::dbfs(*at44), testsupport::dbfs(*at48), 0.2);
  // With the file gone, an equal result can only come from what the lab kept in memory.
  std::filesystem::remove(dir / "cafe.m4a");
  EXPECT_EQ(lab->loadClip("cafe", 44100), at44);

  for (auto [name, rate] : {std::pair<const char*, double>{"dog", 48000},
                            {"empty", 48000},
                            {"absent", 48000},
                            {"../cafe", 48000},
                            {"", 48000},
                            {"cafe", 0},
                            {"cafe", -1},
                            {"cafe", std::numeric_limits<double>::quiet_NaN()}}) {
    // Each case gets its own lab, so a clip cached for another case cannot answer it.
    auto fresh = Lab::create(loop, dir.path());
    EXPECT_FALSE(fresh->loadClip(name, rate)) << name << " @ " << rate;
  }
}

}  // namespace
}  // namespace veyra::nc
