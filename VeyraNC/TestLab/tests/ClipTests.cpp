// The Test Lab's clips as the build ships them (decodable, the right form,
// looping without a click), decoding of damaged files, and rate conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "VeyraNC/TestLab/ClipDecoder.h"
#include "VeyraNC/TestLab/NoiseSynthesis.h"
#include "VeyraNC/TestLab/tests/Resources.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"

namespace veyra::nc::testlab {
namespace {

using veyra::nc::testlab::testing::resources;

std::filesystem::path noiseClip(std::string_view name) {
  return resources() / "Noises" / (std::string(name) + ".m4a");
}

// How much sharper the signal turns at a point than it usually is: the RMS
// of the second difference over 16 samples around `at` (wrapping), against
// the median of the same measure over the whole clip. A click is a step or a
// spike and scores far above 1; ordinary content scores around it.
double clickScore(const std::vector<float>& x, std::size_t at) {
  const std::size_t n = x.size();
  auto sharpness = [&](std::size_t centre) {
    double sum = 0;
    for (std::size_t k = 0; k < 16; ++k) {
      const std::size_t i = (centre + n - 8 + k) % n;
      const double d = x[(i + 1) % n] - 2.0 * x[i] + x[(i + n - 1) % n];
      sum += d * d;
    }
    return std::sqrt(sum / 16);
  };
  std::vector<double> all;
  for (std::size_t c = 0; c < n; c += 16) all.push_back(sharpness(c));
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  return sharpness(at) / std::max(all[all.size() / 2], 1e-9);
}

TEST(TestLabClips, EveryNoiseDecodesToItsSourceAndLoopsWithoutAClick) {
  for (auto name : kNoiseClipNames) {
    SCOPED_TRACE(std::string(name));
    const auto source = synthesizeNoise(name);
    ASSERT_TRUE(source);
    const auto clip = decodeAudioFile(noiseClip(name));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->channels, 1);
    EXPECT_EQ(clip->sampleRate, 48000);
    // The encoder's priming and padding are gone: exactly the source's length.
    ASSERT_EQ(clip->samples.size(), source->size());
    EXPECT_NEAR(testsupport::dbfs(clip->samples), testsupport::dbfs(*source), 1.0);
    EXPECT_GE(clip->samples.size(), 3u * 48000);

    // The generator's seam is as smooth as any other point, and stays so
    // after encoding (a click scores in the hundreds).
    EXPECT_LT(clickScore(*source, 0), 4.0);
    EXPECT_LT(clickScore(clip->samples, 0), 4.0);
  }
  // The scorer itself sees a step.
  auto stepped = *synthesizeNoise("metro");
  for (std::size_t i = 0; i < stepped.size() / 2; ++i) stepped[i] += 0.1f;
  EXPECT_GT(clickScore(stepped, 0), 10.0);
}

TEST(TestLabClips, DemoVoicesAreSpeechAt48kHz) {
  for (const char* name : {"voice_male", "voice_female"}) {
    SCOPED_TRACE(name);
    const auto clip = decodeAudioFile(resources() / (std::string(name) + ".m4a"));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->channels, 1);
    EXPECT_EQ(clip->sampleRate, 48000);
    const double seconds = clip->frameCount() / clip->sampleRate;
    EXPECT_GT(seconds, 10.0);  // three sentences
    EXPECT_LT(seconds, 30.0);
    EXPECT_GT(testsupport::dbfs(clip->samples), -40.0);
  }
  // Two different speakers.
  const auto male = decodeAudioFile(resources() / "voice_male.m4a");
  const auto female = decodeAudioFile(resources() / "voice_female.m4a");
  ASSERT_TRUE(male && female);
  EXPECT_NE(male->samples.size(), female->samples.size());
}

TEST(TestLabClips, DamagedFilesDecodeToNothing) {
  testsupport::TempDir dir("testlab-clips");
  std::ifstream in(noiseClip("cafe"), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 10000u);

  std::string garbage(20000, '\0');
  std::uint32_t state = 12345;
  for (auto& c : garbage) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  std::string scrambled = good;  // a valid header over damaged audio data
  for (std::size_t i = scrambled.size() / 3; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"first half", good.substr(0, good.size() / 2)},
      {"last kilobyte cut", good.substr(0, good.size() - 1024)},
      {"first 64 bytes", good.substr(0, 64)},
      {"random bytes", garbage},
      {"text", "This is not an audio file.\n"},
      {"damaged audio data", scrambled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.name) + ".m4a");
    std::ofstream(file, std::ios::binary) << c.bytes;
    std::string why;
    const auto decoded = decodeAudioFile(file, &why);
    // Either nothing, or (a cut that still ends on whole frames) only finite samples.
    if (decoded) {
      EXPECT_TRUE(std::all_of(decoded->samples.begin(), decoded->samples.end(),
                              [](float v) { return std::isfinite(v) && std::abs(v) <= 8.0f; }));
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_FALSE(decodeAudioFile(dir / "absent.m4a"));
  EXPECT_FALSE(decodeAudioFile(dir.path()));  // a directory
  for (const char* must : {"empty", "first 64 bytes", "random bytes", "text"})
    EXPECT_FALSE(decodeAudioFile(dir / (std::string(must) + ".m4a"))) << must;
}

TEST(TestLabClips, ResamplingKeepsLengthAndPitchAndRefusesBadRates) {
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
  const auto up = resampleMono(tone, 44100, 48000);
  ASSERT_TRUE(up);
  EXPECT_NEAR(static_cast<double>(up->size()), 48000.0, 2.0);
  // Still 1 kHz: 2000 zero crossings per second at the new rate.
  int crossings = 0;
  for (std::size_t i = 1000; i + 1 < up->size() - 1000; ++i)
    if (((*up)[i] < 0) != ((*up)[i + 1] < 0)) ++crossings;
  EXPECT_NEAR(crossings, 2000.0 * (up->size() - 2001) / 48000.0, 4.0);
  EXPECT_TRUE(resampleMono({}, 44100, 48000).has_value());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [from, to] :
       {std::pair{0.0, 48000.0}, {48000.0, -1.0}, {nan, 48000.0}, {48000.0, inf}}) {
    EXPECT_FALSE(resampleMono(tone, from, to)) << from << " -> " << to;
  }
}

}  // namespace
}  // namespace veyra::nc::testlab
