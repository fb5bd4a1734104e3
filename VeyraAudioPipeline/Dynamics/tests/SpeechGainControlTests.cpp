// The speech-level gain control: a talker brought to the target within
// seconds of speech, the gain held through pauses and noise, and not moved by
// the loud and soft phrases of one talker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "VeyraAudioPipeline/Dynamics/SpeechGainControl.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"

namespace vp = veyra::pipeline;

namespace {

constexpr std::size_t kBlock = 480;
constexpr std::size_t kRate = 48000;

// The minute of phrases, each phrase k scaled by `phraseDb(k)` and then the
// whole so that the speech (the phrases alone) is at `dbfs` RMS.
testsupport::Phrases talker(double dbfs, double (*phraseDb)(std::size_t) = nullptr) {
  auto p = testsupport::sixtySecondsOfPhrases(static_cast<int>(kRate));
  double power = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < p.spans.size(); ++k) {
    const auto [begin, end] = p.spans[k];
    const auto g = static_cast<float>(phraseDb ? std::pow(10.0, phraseDb(k) / 20.0) : 1.0);
    for (auto i = begin; i < end; ++i) {
      p.clean[i] *= g;
      power += static_cast<double>(p.clean[i]) * p.clean[i];
    }
    count += static_cast<std::size_t>(end - begin);
  }
  const auto scale = static_cast<float>(std::pow(10.0, dbfs / 20.0) / std::sqrt(power / count));
  for (auto& x : p.clean) x *= scale;
  return p;
}

// Runs `samples` through `gain` in blocks; answers the gain (dB) after each block.
std::vector<float> run(vp::SpeechGainControl& gain, std::vector<float>& samples) {
  std::vector<float> gains;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    gain.process(samples.data() + at, kBlock);
    gains.push_back(gain.gainDb());
  }
  return gains;
}

// RMS level (dBFS) of the phrases of `samples` that begin at or after `from`.
double speechDbfs(const std::vector<float>& samples, const testsupport::Phrases& p,
                  std::size_t from) {
  double power = 0;
  std::size_t count = 0;
  for (const auto& [begin, end] : p.spans) {
    if (static_cast<std::size_t>(begin) < from) continue;
    for (auto i = begin; i < end && static_cast<std::size_t>(i) < samples.size(); ++i, ++count)
      power += static_cast<double>(samples[i]) * samples[i];
  }
  return 10.0 * std::log10(power / static_cast<double>(count));
}

}  // namespace

// A talker far below or above the target reaches it within 3 dB after 5 s of
// their first phrase (the phrases start at 1 s, a third of the time is
// pause) and stays there; one already within the tolerance (3 dB) is left
// untouched, sample for sample, also one 2.5 dB above the target whose first
// words are louder still (the phrases at the application's outgoing gain:
// with the tolerance at 3 dB from their first word on, the gain moved by
// 2.9 dB). Allocation-free while doing so.
TEST(SpeechGainControl, BringsATalkerToTheTargetWithinSecondsAndLeavesOneThereAlone) {
  const vp::SpeechGainControl::Config config;
  struct Case {
    double dbfs;
    bool untouched;
  };
  for (const Case c :
       {Case{-40, false}, Case{-30, false}, Case{-8, false}, Case{-21, true}, Case{-17.5, true}}) {
    SCOPED_TRACE(c.dbfs);
    const auto p = talker(c.dbfs);
    auto samples = p.clean;
    vp::SpeechGainControl gain(config, kBlock);
    std::vector<float> gains;
    std::uint64_t allocations = 0;
    {
      gains.reserve(samples.size() / kBlock);
      testsupport::AllocationScope scope;
      for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        gain.process(samples.data() + at, kBlock);
        gains.push_back(gain.gainDb());
      }
      allocations = scope.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    const double out = speechDbfs(samples, p, 6 * kRate);
    std::printf(
        "talker %.0f dBFS: gain %.2f dB at 6 s, %.2f dB at the end; speech after 6 s %.2f "
        "dBFS\n",
        c.dbfs, gains[600], gains.back(), out);
    if (c.untouched) {
      EXPECT_EQ(samples, p.clean);
      continue;
    }
    EXPECT_NEAR(out, config.targetRMSdBFS, 3.0);
    EXPECT_NEAR(gains[600], gains.back(), 3.0);  // 6 s in
  }
}

// Pauses and noise hold the gain: after 20 s of a talker at -35 dBFS, 10 s
// of digital silence leave it exactly where it was, and 10 s of steady noise
// at -50 dBFS (what a cleaned pause may hold) within 0.5 dB; the speech
// detector stops taking the noise for speech once it became the floor (1.6 s).
// The block-level gain control of the earlier leveling (2 s falling, 4 s
// rising) rose by 4.9 dB in that noise.
TEST(SpeechGainControl, HoldsItsGainThroughPausesAndNoise) {
  const auto p = talker(-35);
  std::vector<float> samples(p.clean.begin(), p.clean.begin() + 20 * kRate);
  vp::SpeechGainControl gain({}, kBlock);
  run(gain, samples);
  const float settled = gain.gainDb();
  EXPECT_NEAR(settled, 15.0f, 3.0f);

  std::vector<float> silence(10 * kRate, 0.0f);
  for (const float g : run(gain, silence)) EXPECT_EQ(g, settled);
  EXPECT_FALSE(gain.stats().speech);

  auto noise = testsupport::whiteNoise(10 * kRate, 5, std::pow(10.0f, -50.0f / 20.0f));
  const auto gains = run(gain, noise);
  for (const float g : gains) EXPECT_NEAR(g, settled, 0.5f);
  EXPECT_FALSE(gain.stats().speech);
  EXPECT_NEAR(gain.stats().noiseFloorDbFS, -50.0f, 3.0f);
  std::printf("gain %.2f dB after speech, %.2f dB after 10 s of noise\n", settled, gains.back());
}

// One talker speaking some phrases louder and some softer (alternately 3 dB
// up and down, at -30 dBFS overall) is not evened out: once settled (after
// 10 s), the gain moves less than 0.5 dB within any phrase and its per-phrase
// means spread less than 1 dB. The block-level gain control of the earlier
// leveling (2 s falling, 4 s rising) moved by up to 3.3 dB within a phrase.
TEST(SpeechGainControl, DoesNotRideThePhrasesOfOneTalker) {
  const auto p = talker(-30, [](std::size_t k) { return k % 2 ? -3.0 : 3.0; });
  auto samples = p.clean;
  vp::SpeechGainControl gain({}, kBlock);
  const auto gains = run(gain, samples);
  float lowestMean = 1e9f, highestMean = -1e9f, widest = 0;
  for (const auto& [begin, end] : p.spans) {
    const auto first = static_cast<std::size_t>(begin) / kBlock;
    const auto last = std::min(static_cast<std::size_t>(end) / kBlock, gains.size());
    if (first * kBlock < 10 * kRate || first >= last) continue;
    const auto [lo, hi] = std::minmax_element(gains.begin() + first, gains.begin() + last);
    widest = std::max(widest, *hi - *lo);
    double sum = 0;
    for (auto k = first; k < last; ++k) sum += gains[k];
    const auto mean = static_cast<float>(sum / static_cast<double>(last - first));
    lowestMean = std::min(lowestMean, mean);
    highestMean = std::max(highestMean, mean);
  }
  std::printf("within a phrase at most %.2f dB, phrase means %.2f ... %.2f dB\n", widest,
              lowestMean, highestMean);
  EXPECT_LT(widest, 0.5f);
  EXPECT_LT(highestMean - lowestMean, 1.0f);
  EXPECT_NEAR(speechDbfs(samples, p, 10 * kRate), -20.0, 3.0);
}

// Blocks that are empty, non-finite or of one sample never leave the state
// non-finite; reset returns to the fresh state.
TEST(SpeechGainControl, BadBlocksAndResetLeaveAUsableState) {
  vp::SpeechGainControl gain({}, kBlock);
  auto p = talker(-40);
  std::vector<float> head(p.clean.begin(), p.clean.begin() + 10 * kRate);
  run(gain, head);
  const float before = gain.gainDb();
  EXPECT_GT(before, 10.0f);
  std::vector<float> bad(kBlock, 0.1f);
  bad[7] = std::nanf("");
  gain.process(bad.data(), kBlock);
  gain.process(bad.data(), 0);
  EXPECT_EQ(gain.gainDb(), before);
  std::vector<float> one{0.01f};
  gain.process(one.data(), 1);
  EXPECT_TRUE(std::isfinite(gain.gainDb()));
  gain.reset();
  EXPECT_EQ(gain.gainDb(), 0.0f);
  EXPECT_EQ(gain.stats(), vp::SpeechGainControl::Stats::initial());
}
