// Output leveling on the leg: a quiet talker brought to the gain control's
// target, the limiter's ceiling under loud input, and nothing changed when off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "LegTestSupport.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

// Speech (its silent ends cut off) scaled to `dbfs` RMS.
std::vector<float> talker(double dbfs) {
  auto samples = testsupport::trimmed(testsupport::standardSpeech(48000));
  const auto scale = static_cast<float>(std::pow(10.0, dbfs / 20.0) / testsupport::rms(samples));
  for (auto& x : samples) x *= scale;
  return samples;
}

// A passthrough leg on a microphone that plays `input` (looped when `loop`),
// with the outgoing gain and leveling on or off; answers what it wrote out
// and reported.
Recorder throughLegRecorded(std::vector<float> input, bool loop, bool leveling, float outputGain,
                            std::chrono::nanoseconds duration) {
  ScopedServer server;
  auto micConfig = ca::testing::microphone("Mic", 48000, 480);
  micConfig.source = ca::ScriptedSource{std::move(input), loop};
  const auto mic = server.sim().addDevice(micConfig);
  auto config = configFor(Engine::passthrough(), mic);
  config.outputGain = outputGain;
  config.dynamics = leveling ? DynamicsConfig::voice() : DynamicsConfig::disabled();
  Recorder recorder;
  auto leg = UnifiedAudioPipeline::create(config, LegEngine::none(), recorder.observer(),
                                          OutputRateResolver::coreAudio(), manualHooks(*server));
  leg->start();
  for (std::chrono::nanoseconds t{0}; t < duration; t += 10ms) {
    server->advance(10ms);
    leg->runWorkerUntilIdle();
  }
  leg->stop();
  EXPECT_TRUE(recorder.errors.empty());
  return recorder;
}

std::vector<float> throughLeg(std::vector<float> input, bool loop, bool leveling, float outputGain,
                              std::chrono::nanoseconds duration) {
  return throughLegRecorded(std::move(input), loop, leveling, outputGain, duration).finalOutput;
}

double dbfsOf(const std::vector<float>& samples, std::size_t from) {
  return testsupport::dbfs(std::span(samples).subspan(from));
}

// A talker at -40 dBFS RMS, looped for 30 s. With leveling on, the last 10 s
// (the gain control settles within seconds of speech) come out within 3 dB
// of its -20 dBFS target; left at -40 dBFS, or held down by a
// compressor working on every syllable (the default one leaves it near
// -27 dBFS), they would not. With leveling off every sample after the
// fade-in is the microphone's own, bit for bit.
TEST(LegLeveling, AQuietTalkerReachesTheGainTargetAndIsUntouchedWhenOff) {
  const auto quiet = talker(-40.0);
  const float target = DynamicsConfig::voice().agc.targetRMSdBFS;
  const auto settled = std::size_t{48000} * 20;

  const auto on = throughLeg(quiet, true, true, 1.0f, 30s);
  ASSERT_GT(on.size(), settled + 48000 * 9);
  const double onDb = dbfsOf(on, settled);

  const auto off = throughLeg(quiet, true, false, 1.0f, 30s);
  ASSERT_GT(off.size(), settled + 48000 * 9);
  const double offDb = dbfsOf(off, settled);
  std::printf("quiet talker %.2f dBFS: leveling on %.2f dBFS (target %.1f), off %.2f dBFS\n",
              testsupport::dbfs(quiet), onDb, target, offDb);
  EXPECT_NEAR(onDb, target, 3.0);

  // Off: the output is the looped input from where the microphone's first
  // sample came out; after the 5 ms fade-in nothing differs.
  const auto first = static_cast<std::size_t>(
      std::find_if(off.begin(), off.end(), [](float x) { return x != 0.0f; }) - off.begin());
  const auto begin = static_cast<std::size_t>(
      std::find_if(quiet.begin(), quiet.end(), [](float x) { return x != 0.0f; }) - quiet.begin());
  ASSERT_LT(first, 4800u);
  std::size_t differing = 0;
  for (std::size_t k = first + 480; k < off.size(); ++k)
    if (off[k] != quiet[(k - first + begin) % quiet.size()]) ++differing;
  EXPECT_EQ(differing, 0u);
}

// The meters set a hop's output peak against its input peak to show what the
// engine took away, so the peak a hop reports is the one before leveling: a
// quiet talker whom the gain control raises some 18 dB reports its own
// peaks (through passthrough, the input's), while what goes out peaks far
// higher.
TEST(LegLeveling, AHopReportsItsPeakBeforeLeveling) {
  const auto recorded = throughLegRecorded(talker(-40.0), true, true, 1.0f, 20s);
  ASSERT_GT(recorded.hops.size(), 1900u);
  std::size_t raised = 0, compared = 0;
  for (std::size_t k = 1000; k < recorded.hops.size(); ++k) {
    const auto& hop = recorded.hops[k];
    if (hop.inputPeak < 1e-4f) continue;
    ++compared;
    EXPECT_LE(hop.outputPeak, hop.inputPeak * (1.0f + 1e-5f)) << "hop " << k;
    // What left for the output device: the same hop after leveling.
    float sent = 0;
    for (std::size_t n = k * 480; n < (k + 1) * 480 && n < recorded.finalOutput.size(); ++n)
      sent = std::max(sent, std::abs(recorded.finalOutput[n]));
    raised += sent > 2.0f * hop.inputPeak;
  }
  ASSERT_GT(compared, 500u);
  EXPECT_GT(raised, compared / 2) << "leveling raised the talker";
}

// Whatever comes in, and with the outgoing gain of 1.25 in front, no sample
// leaves above the limiter's ceiling (-1 dBFS, 0.891251; 1e-6 of float
// rounding allowed). The loud cases break the ceiling with leveling off, so
// each one would catch a limiter that is missing or not last.
TEST(LegLeveling, NoSampleLeavesAboveTheLimiterCeiling) {
  const float ceiling = std::pow(10.0f, DynamicsConfig::voice().limiter.thresholdDbFS / 20.0f);
  std::vector<float> noise(48000);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto& x : noise) x = uniform(random);

  // A quiet talker for 10 s (the gain control some +18 dB up), then a second
  // of full-scale noise straight into that gain, then the talker again.
  auto burst = talker(-40.0);
  while (burst.size() < 48000 * 10) burst.insert(burst.end(), burst.begin(), burst.begin() + 48000);
  burst.insert(burst.end(), noise.begin(), noise.end());
  const auto tail = talker(-40.0);
  burst.insert(burst.end(), tail.begin(), tail.end());
  // A loud talker peaking at full scale.
  auto loud = talker(-10.0);
  const float loudPeak = *std::max_element(
      loud.begin(), loud.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
  for (auto& x : loud) x /= std::abs(loudPeak);
  // A full-scale square wave from the first sample (the limiter's fresh state).
  std::vector<float> square(48000 * 2);
  for (std::size_t k = 0; k < square.size(); ++k) square[k] = (k / 24) % 2 ? 0.999f : -0.999f;

  struct Case {
    const char* what;
    const std::vector<float>& input;
    std::chrono::nanoseconds duration;
  };
  const auto burstDuration = std::chrono::milliseconds(burst.size() / 48 + 500);
  for (const Case& c : {Case{"burst after a quiet talker", burst, burstDuration},
                        Case{"loud talker", loud, 6s}, Case{"full-scale square", square, 3s}}) {
    SCOPED_TRACE(c.what);
    const auto on = throughLeg(c.input, false, true, 1.25f, c.duration);
    const auto off = throughLeg(c.input, false, false, 1.25f, c.duration);
    ASSERT_GT(on.size(), 48000u);
    float peakOn = 0, peakOff = 0;
    for (const float x : on) peakOn = std::max(peakOn, std::abs(x));
    for (const float x : off) peakOff = std::max(peakOff, std::abs(x));
    std::printf("%s: peak with leveling %.6f (ceiling %.6f), without %.6f\n", c.what, peakOn,
                ceiling, peakOff);
    EXPECT_LE(peakOn, ceiling * (1.0f + 1e-6f));
    EXPECT_GT(peakOff, ceiling);  // the case does test the ceiling
  }
}

}  // namespace
}  // namespace veyra::pipeline
