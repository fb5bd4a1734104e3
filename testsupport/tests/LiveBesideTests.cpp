// The beside verdict: which losses count as each client's own (input the
// source carried that it never played), what it played twice, and where its
// output stood behind the source. Tables of made-up recordings of one input:
// the source's, the loopback's, the chain's and the leg's.
#include "testsupport/LiveBeside.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/coreaudio/SampleRateConverter.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/WindowMap.h"

namespace testsupport::live {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kSeconds = 30;
constexpr std::size_t kLoopLag = 256;         // the loopback's own delay
constexpr std::size_t kLegLag = 256 + 960;    // 20 ms behind the loopback
constexpr std::size_t kPauseAt = 20 * kRate;  // a pause of 1 s in the speech

// Speech (tones that glide, so no two places look alike) over a -66 dBFS
// floor, with a pause from 20 to 21 s.
std::vector<float> makeInput() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> floor(-0.0009f, 0.0009f);
  std::vector<float> in(kSeconds * kRate);
  double phase = 0;
  for (std::size_t k = 0; k < in.size(); ++k) {
    in[k] = floor(random);
    const double t = static_cast<double>(k) / kRate;
    phase += 2 * M_PI * (220.0 + 60.0 * std::sin(2 * M_PI * 0.37 * t)) / kRate;
    if (k >= kRate && (k < kPauseAt || k >= kPauseAt + kRate))
      in[k] += 0.3f * static_cast<float>(std::sin(phase));
  }
  return in;
}

std::vector<float> delayed(const std::vector<float>& in, std::size_t lag, float gain) {
  std::vector<float> out(lag, 0.0f);
  for (float x : in) out.push_back(x * gain);
  out.resize(in.size() + kRate, 0.0f);
  return out;
}

// Passes over a quantum of input at output sample `at` (the rest moves up).
void passOverQuantum(std::vector<float>& out, std::size_t at) {
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
            out.begin() + static_cast<std::ptrdiff_t>(at + 256));
  out.resize(out.size() + 256, 0.0f);
}

// Plays the quantum before output sample `at` a second time there (the rest moves down).
void playQuantumTwice(std::vector<float>& out, std::size_t at) {
  const std::vector<float> again(out.begin() + static_cast<std::ptrdiff_t>(at - 256),
                                 out.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), again.begin(), again.end());
  out.resize(out.size() - 256);
}

struct Case {
  std::string name;
  int legLost = 0, loopbackLost = 0;       // quanta each passes over in speech
  bool legZerosInSpeech = false;           // a quantum of zeros in place of speech at 5 s
  std::optional<std::size_t> pauseBefore;  // a probe pause ending this long before them
  bool stepInThePause = false;             // the leg's delay steps up 5 ms in the pause
  bool keeps = true;
  double delayAtEnd = 20.0;
  bool loopbackZerosThere = false;  // the loopback too plays that input as zeros
  int legRepeats = 0;               // quanta of speech the leg plays twice
  int loopbackRepeats = 0;
  std::optional<int> chainLost;  // a chain of two recorded beside them, losing this many
  bool recorderMisses = false;   // the recorder misses a cycle in speech, on every channel
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BesideVerdictTable : public ::testing::TestWithParam<Case> {};

TEST_P(BesideVerdictTable, CountsOnlyWhatEachClientLostOfWhatTheSourceCarried) {
  const Case& c = GetParam();
  BesideRun run;
  run.rate = kRate;
  run.played = makeInput();
  run.microphone = delayed(run.played, 0, 1.0f);
  run.loopback = delayed(run.played, kLoopLag, 1.0f);
  run.leg = delayed(run.played, kLegLag, 1.25f);
  if (c.chainLost) {
    run.chain = delayed(run.played, 2 * kLoopLag, 1.0f);
    for (int k = 0; k < *c.chainLost; ++k)
      std::fill_n(run.chain.begin() + (4 + 2 * k) * kRate + 2 * kLoopLag, 256, 0.0f);
  }
  // Losses 2 s apart in speech, the leg's after 10 s. The loopback
  // plays silence for a cycle its capture missed, in its place; the leg here
  // passes over the input, which moves it 5.3 ms nearer the source.
  for (int k = 0; k < c.loopbackLost; ++k)
    std::fill_n(run.loopback.begin() + (3 + 2 * k) * kRate + kRate / 2 + kLoopLag, 256, 0.0f);
  for (int k = 0; k < c.legLost; ++k) passOverQuantum(run.leg, (11 + 2 * k) * kRate + kLegLag);
  // Repeats 1 s apart from 2 s on (the leg 2.7 s later), each moving its output 5.3 ms later.
  for (int k = 0; k < c.legRepeats; ++k)
    playQuantumTwice(run.leg, (2 + k) * kRate + kRate * 7 / 10 + kLegLag);
  for (int k = 0; k < c.loopbackRepeats; ++k)
    playQuantumTwice(run.loopback, (2 + k) * kRate + kLoopLag);
  const std::size_t zerosAt = 5 * kRate + kRate / 3 + kLegLag;
  if (c.legZerosInSpeech) std::fill_n(run.leg.begin() + zerosAt, 256, 0.0f);
  if (c.loopbackZerosThere)
    std::fill_n(run.loopback.begin() + (zerosAt - kLegLag + kLoopLag), 256, 0.0f);
  if (c.pauseBefore) run.pauses.push_back({zerosAt - *c.pauseBefore - 240, 240});
  if (c.stepInThePause)
    run.leg.insert(run.leg.begin() + static_cast<std::ptrdiff_t>(kPauseAt + kRate / 2 + kLegLag),
                   240, 0.0f);
  if (c.recorderMisses) {
    // A cycle the recorder missed: every channel holds nothing there, and it is left out.
    const std::size_t at = 8 * kRate + 1000;
    run.unobserved.assign(run.leg.size(), 0);
    std::fill_n(run.unobserved.begin() + static_cast<std::ptrdiff_t>(at), 256, 1);
    for (auto* channel : {&run.microphone, &run.leg, &run.loopback, &run.chain})
      if (channel->size() > at + 256) std::fill_n(channel->begin() + at, 256, 0.0f);
  }

  const auto v = judgeBeside(run, BesideJudging{});
  SCOPED_TRACE(v.report());
  const bool legsOwnZeros = c.legZerosInSpeech && !c.loopbackZerosThere;
  // Zeros in place of speech the source carried are lost input, whoever else lost it.
  EXPECT_EQ(v.leg.lost, static_cast<std::size_t>(c.legLost + (c.legZerosInSpeech ? 1 : 0)));
  EXPECT_EQ(v.zeros.size(), legsOwnZeros ? 1u : 0u);
  EXPECT_EQ(v.loopback.lost,
            static_cast<std::size_t>(c.loopbackLost + (c.loopbackZerosThere ? 1 : 0)));
  EXPECT_EQ(v.leg.repeats, static_cast<std::size_t>(c.legRepeats));
  EXPECT_EQ(v.loopback.repeats, static_cast<std::size_t>(c.loopbackRepeats));
  EXPECT_EQ(v.chain.recorded, c.chainLost.has_value());
  if (c.chainLost) {
    EXPECT_EQ(v.chain.lost, static_cast<std::size_t>(*c.chainLost));
  }
  EXPECT_EQ(v.leg.foreign + v.loopback.foreign + v.chain.foreign, 0u);
  // The loopback's silent cycles, which the leg carried, are its own zero
  // stretches away from any pause: reported, and no concern of the leg's.
  EXPECT_EQ(v.loopbackZeros.size(), static_cast<std::size_t>(c.loopbackLost));
  EXPECT_EQ(v.unexplainedLoopbackZeros(), static_cast<std::size_t>(c.loopbackLost));
  EXPECT_EQ(v.keepsWhatTheLoopbackKeeps(), c.keeps);
  // Behind the source: the loopback's own 5.3 ms and the leg's 20 ms beside it;
  // each repeat moves the leg a quantum later.
  ASSERT_TRUE(v.leg.delayAt10s && v.leg.delayAtEnd);
  EXPECT_NEAR(*v.leg.delayAt10s, 25.333 + 5.333 * c.legRepeats, 0.05);
  EXPECT_NEAR(*v.leg.delayAtEnd, c.delayAtEnd + 5.333 + 5.333 * c.legRepeats, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BesideVerdictTable,
    ::testing::Values(
        Case{"Faithful"},
        Case{"TwoOverTheLoopbacks", 3, 1, false, std::nullopt, false, true, 20.0 - 3 * 5.333},
        Case{"ThreeOverTheLoopbacks", 4, 1, false, std::nullopt, false, false, 20.0 - 4 * 5.333},
        Case{"TheLoopbackLosesMore", 0, 4},
        Case{"ZerosAwayFromAnyPause", 0, 0, true, std::nullopt, false, false},
        Case{"ZerosRightAfterAPause", 0, 0, true, 480},
        Case{"ZerosLongAfterAPause", 0, 0, true, kRate, false, false},
        Case{"ADelayStepInAPause", 0, 0, false, std::nullopt, true, true, 25.0},
        Case{"ZerosTheLoopbackPlaysToo", 0, 0, true, std::nullopt, false, true, 20.0, true},
        Case{"AQuantumPlayedTwice", 0, 0, false, std::nullopt, false, false, 20.0, false, 1},
        Case{"AsManyRepeatsAsTheLoopback", 0, 0, false, std::nullopt, false, true, 20.0, false, 1,
             1},
        Case{"TheChainIsTheReference", 4, 0, false, std::nullopt, false, true, 20.0 - 4 * 5.333,
             false, 0, 0, 2},
        Case{"ThreeOverTheChains", 5, 4, false, std::nullopt, false, false, 20.0 - 5 * 5.333, false,
             0, 0, 2},
        Case{"TheRecorderMissesACycle", 0, 0, false, std::nullopt, false, true, 20.0, false, 0, 0,
             0, true}),
    [](const auto& param) { return param.param.name; });

// A quantum of speech played twice and, 20 ms on, one passed over: the delay
// is back where it was, and both are the leg's own all the same.
TEST(BesideVerdict, AQuantumPlayedTwiceThenOnePassedOverAreBothTheLegs) {
  BesideRun run;
  run.rate = kRate;
  run.played = makeInput();
  run.microphone = delayed(run.played, 0, 1.0f);
  run.loopback = delayed(run.played, kLoopLag, 1.0f);
  run.leg = delayed(run.played, kLegLag, 1.25f);
  const std::size_t at = 4 * kRate + kLegLag;
  playQuantumTwice(run.leg, at);
  passOverQuantum(run.leg, at + 256 + 960);
  const auto v = judgeBeside(run, BesideJudging{});
  SCOPED_TRACE(v.report());
  EXPECT_EQ(v.leg.repeats, 1u);
  EXPECT_EQ(v.leg.lost, 1u);
  EXPECT_FALSE(v.keepsWhatTheLoopbackKeeps());
  ASSERT_TRUE(v.leg.delayAtEnd);
  EXPECT_NEAR(*v.leg.delayAtEnd, 25.333, 0.05);
}

// Judged by windows (a path through a converter): input that came late and
// then input that never came. The loopback plays silence in the lost
// cycle's place; the leg ran dry while it waited for the late input, so its
// gap comes a cycle earlier, and after the late input it passes over the
// lost one. The source carried it: the leg lost one quantum of its own, as
// the loopback did.
TEST(BesideVerdict, AGapPlayedBeforeLateInputLosesOnlyTheLostInput) {
  constexpr std::size_t quantum = 256, lostAt = 7 * kRate + kRate / 2;
  BesideRun run;
  run.rate = kRate;
  run.played = makeInput();
  run.microphone = delayed(run.played, 0, 1.0f);
  run.loopback = delayed(run.played, kLoopLag, 1.0f);
  std::fill_n(run.loopback.begin() + lostAt + kLoopLag, quantum, 0.0f);
  run.leg = delayed(run.played, kLegLag, 1.25f);
  const auto gapAt = lostAt - quantum + kLegLag;
  run.leg.insert(run.leg.begin() + static_cast<std::ptrdiff_t>(gapAt), quantum, 0.0f);
  passOverQuantum(run.leg, lostAt + kLegLag + quantum);
  // The hold that lost it, a pause just before the gap.
  run.pauses.push_back({gapAt - 480, 240});
  const auto v = judgeBeside(run, BesideJudging{1.25f, true, quantum});
  SCOPED_TRACE(v.report());
  EXPECT_EQ(v.leg.lost, 1u);
  EXPECT_EQ(v.loopback.lost, 1u);
  EXPECT_EQ(v.leg.foreign, 0u);
  EXPECT_TRUE(v.keepsWhatTheLoopbackKeeps());
  ASSERT_TRUE(v.leg.delayAtEnd);
  EXPECT_NEAR(*v.leg.delayAtEnd, 25.3, 0.2);
}

// The recorder missing two quanta 0.4 s before 10 s moves every channel at
// once. The second before 10 s holds half a second of pause: the source's
// sample map places most of that second before the miss, the leg's windows
// (speech only) most of it after. At the same output samples, the leg
// stands where it always did behind the source.
TEST(BesideVerdict, TheDelayBehindTheSourceHoldsAcrossARecordersMiss) {
  constexpr std::size_t quantum = 256, miss = 9 * kRate + kRate * 6 / 10;
  BesideRun run;
  run.rate = kRate;
  // Noise where the speech is (a tone fits itself again a few periods on).
  run.played = makeInput();
  const auto rough = testsupport::whiteNoise(run.played.size(), 7, 0.2f);
  for (std::size_t k = 0; k < run.played.size(); ++k)
    if (std::abs(run.played[k]) > 0.002f) run.played[k] = rough[k];
  for (std::size_t k = 9 * kRate; k < 9 * kRate + kRate / 2; ++k) run.played[k] *= 0.003f;
  run.microphone = delayed(run.played, 0, 1.0f);
  run.loopback = delayed(run.played, kLoopLag, 1.0f);
  run.leg = delayed(run.played, kLegLag, 1.25f);
  for (auto* channel : {&run.microphone, &run.loopback, &run.leg}) {
    channel->insert(channel->begin() + static_cast<std::ptrdiff_t>(miss), 2 * quantum, 0.0f);
    channel->resize(channel->size() - 2 * quantum);
  }
  run.unobserved.assign(run.leg.size(), 0);
  std::fill_n(run.unobserved.begin() + static_cast<std::ptrdiff_t>(miss), 2 * quantum, 1);
  const auto v = judgeBeside(run, BesideJudging{1.25f, true, quantum});
  SCOPED_TRACE(v.report());
  ASSERT_TRUE(v.leg.delayAt10s && v.leg.delayAtEnd && v.loopback.delayAt10s);
  EXPECT_NEAR(*v.leg.delayAt10s, 25.333, 0.2);
  EXPECT_NEAR(*v.leg.delayAtEnd, 25.333, 0.2);
  EXPECT_NEAR(*v.loopback.delayAt10s, 5.333, 0.2);
}

// By windows, with what a denoiser makes of the input: where it rebuilds the
// speech, the leg's windows fit its output, not the input. A quantum of that
// output played again 13 ms late fits the denoiser too, 13 ms off, and is
// the leg's garbling all the same, alone or mixed into what was due.
struct EngineCase {
  std::string name;
  bool replay = false;  // a quantum of the output played again 13 ms after it was due
  bool mixed = false;   // on top of what was due there, not in its place
  std::size_t garbled = 0;
};

void PrintTo(const EngineCase& c, std::ostream* out) { *out << c.name; }

class BesideEngineTable : public ::testing::TestWithParam<EngineCase> {};

TEST_P(BesideEngineTable, OnlyTheEnginesOwnOutputAtTheLegsDelayIsExcused) {
  const EngineCase& c = GetParam();
  constexpr std::size_t quantum = 1024, late = 624;  // 13 ms
  // Noise where the speech is (a tone fits itself again a few periods on).
  auto played = makeInput();
  const auto rough = testsupport::whiteNoise(played.size(), 7, 0.2f);
  for (std::size_t k = 0; k < played.size(); ++k)
    if (std::abs(played[k]) > 0.002f) played[k] = rough[k];
  // The denoiser rebuilds half a second of speech from 10 s on.
  auto engine = played;
  for (std::size_t k = 10 * kRate; k < 10 * kRate + kRate / 2; ++k)
    if (k % 3 == 0) engine[k] = -engine[k];
  BesideRun run;
  run.rate = kRate;
  run.played = played;
  run.microphone = delayed(played, 0, 1.0f);
  run.loopback = delayed(played, kLoopLag, 1.0f);
  run.leg = delayed(engine, kLegLag, 1.25f);
  if (c.replay) {
    // Whole windows of it (as the window map cuts the output), so that each
    // of them fits the denoiser's output throughout, 13 ms off.
    constexpr std::size_t window = kRate / 200, replayed = 4 * window;
    const std::size_t at = (10 * kRate + kRate / 5 + kLegLag) / window * window;
    const auto due = run.leg;
    for (std::size_t k = 0; k < replayed; ++k) {
      const float again = due[at + k - late];
      run.leg[at + k] = c.mixed ? 0.5f * (run.leg[at + k] + again) : again;
    }
  }
  BesideJudging judging{1.25f, true, quantum, false, {}};
  std::vector<float> reference(played.size());
  for (std::size_t k = 0; k < played.size(); ++k) reference[k] = 1.25f * engine[k];
  judging.engineReferences = {reference};
  const auto v = judgeBeside(run, judging);
  SCOPED_TRACE(v.report());
  EXPECT_EQ(v.leg.foreign, c.garbled);
  EXPECT_GE(v.legForeignTheEngines, c.replay ? 0u : 1u) << "the rebuilt speech is the engine's";
  EXPECT_EQ(v.keepsWhatTheLoopbackKeeps(), true) << "one garbled stretch is within the allowance";
}

INSTANTIATE_TEST_SUITE_P(Cases, BesideEngineTable,
                         ::testing::Values(EngineCase{"TheEnginesOutput", false, false, 0},
                                           EngineCase{"AQuantumReplayedLate", true, false, 1},
                                           EngineCase{"AQuantumReplayedLateAndMixed", true, true,
                                                      1}),
                         [](const auto& param) { return param.param.name; });

// The reference itself: a run whose microphone did not hand on what was played, or whose
// loopback did not carry it unaltered, holds nothing to judge the leg against.
struct ReferenceCase {
  std::string name;
  float loopbackGain = 1.0f;
  float echoIntoMicrophone = 0.0f;  // another stream's copy of the speech, 30 ms late
  std::string fault;                // what the fault begins with; empty: none
};

void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }

class BesideReferenceTable : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(BesideReferenceTable, AReferenceThatDoesNotCarryThePlayedSpeechIsNamed) {
  const ReferenceCase& c = GetParam();
  BesideRun run;
  run.rate = kRate;
  run.played = makeInput();
  run.microphone = delayed(run.played, 0, 1.0f);
  if (c.echoIntoMicrophone > 0.0f) {
    const auto echo = delayed(run.played, 1440, c.echoIntoMicrophone);
    for (std::size_t k = 0; k < run.microphone.size(); ++k) run.microphone[k] += echo[k];
  }
  run.loopback = delayed(run.microphone, kLoopLag, c.loopbackGain);
  run.leg = delayed(run.microphone, kLegLag, 1.25f);
  run.feeding = "test-mic-feed from veyra-test-speaker-voice";

  const auto v = judgeBeside(run, BesideJudging{});
  const auto fault = v.referenceFault();
  SCOPED_TRACE(v.report());
  EXPECT_EQ(fault.substr(0, c.fault.size()), c.fault) << fault;
  EXPECT_EQ(fault.empty(), c.fault.empty()) << fault;
  if (!fault.empty()) {
    EXPECT_NE(fault.find("veyra-test-speaker-voice"), std::string::npos) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BesideReferenceTable,
    ::testing::Values(ReferenceCase{"Faithful"},
                      ReferenceCase{"TheLoopbackAtAnotherGain", 0.98f, 0.0f,
                                    "the loopback did not carry the microphone"},
                      ReferenceCase{"SomethingElsePlaysIntoTheMicrophone", 1.0f, 0.1f,
                                    "the microphone did not hand on what was played"}),
    [](const auto& param) { return param.param.name; });

// What an engine makes of the played input, from each hop phase, stands
// where the input stood (at the input's own rate, whatever the engine's).
TEST(EngineReferences, StandWhereThePlayedInputStood) {
  using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
  struct Case {
    const char* what;
    Engine engine;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"passthrough at 48 kHz", Engine::passthrough(), 48000},
      {"passthrough at 96 kHz", Engine::passthrough(), 96000},
      {"FastEnhancer-S at 48 kHz",
       Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small), 48000},
      {"FastEnhancer-S at 44.1 kHz",
       Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small), 44100},
  };
  // Spoken words: a denoiser takes a steady tone for noise.
  auto speech = testsupport::standardSpeech(kRate);
  speech.resize(std::min<std::size_t>(speech.size(), 6 * kRate));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto played =
        c.rate == kRate ? speech : platform::coreaudio::resampleMono(speech, kRate, c.rate);
    const auto references = engineReferences(c.engine, played, c.rate, 1.25f);
    ASSERT_EQ(references.size(), 4u);
    for (const auto& r : references) {
      ASSERT_EQ(r.size(), played.size());
      WindowMapOptions options;
      options.windowFrames = c.rate / 200;
      options.searchFrames = c.rate;
      const auto map = mapWindows(r, played, options);
      ASSERT_FALSE(map.judged.empty());
      std::size_t fit = 0;
      for (const auto& w : map.judged) {
        EXPECT_LE(std::abs(w.lag), 2) << "at " << w.at;
        fit += w.correlation >= 0.95f;
      }
      EXPECT_GE(fit * 10, map.judged.size() * 9);
    }
  }
  EXPECT_TRUE(engineReferences(Engine::passthrough(), {}, 48000, 1.25f).empty());
  EXPECT_TRUE(engineReferences(Engine::passthrough(), speech, 0, 1.25f).empty());
}

}  // namespace
}  // namespace testsupport::live
