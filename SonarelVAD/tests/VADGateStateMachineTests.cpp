// Tests of the gate's state machine as tables of probability sequences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "SonarelVAD/VADGateStateMachine.h"

using namespace sonarel::vad;

namespace {
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr auto C = VADGateState::closed;
constexpr auto O = VADGateState::open;
constexpr auto H = VADGateState::hangover;

struct Sequence {
  const char* name;
  VADThresholdProfile profile;
  std::vector<float> probabilities;
  std::vector<VADGateState> expected;
};
}  // namespace

TEST(VADGateStateMachine, TransitionTables) {
  const VADThresholdProfile def{0.65f, 0.35f, 2, 3, 4};
  // With def, the second 0.9 opens the gate and the third 0.1 in a row moves it to hangover. That
  // third chunk already uses one of the 4 hangover chunks, so two more stay in hangover and the
  // next one closes: H, H, H, C. With hangoverChunks 1 nothing is left after the move, so the gate
  // goes straight to closed. A required count of 0 is met by an empty run, which is why 0.0 opens
  // the gate in the last row.
  const Sequence sequences[] = {
      {"opens on second speech chunk, closes through hangover",
       def,
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
       {C, O, O, O, H, H, H, C}},
      {"thresholds equal to a value count",
       def,
       {0.65f, 0.65f, 0.35f, 0.35f, 0.35f},
       {C, O, O, O, H}},
      {"between thresholds resets both runs",
       def,
       {0.9f, 0.5f, 0.9f, 0.9f, 0.1f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f},
       {C, C, C, O, O, O, O, O, O, H}},
      {"hangover: one speech chunk reopens at once",
       def,
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.7f, 0.1f},
       {C, O, O, O, H, O, O}},
      {"hangover: a middle value counts down",
       def,
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.5f, 0.5f, 0.5f},
       {C, O, O, O, H, H, H, C}},
      {"NaN resets the speech run while closed", def, {0.9f, NaN, 0.9f, 0.9f}, {C, C, C, O}},
      {"NaN resets the silence run while open",
       def,
       {0.9f, 0.9f, 0.1f, 0.1f, NaN, 0.1f, 0.1f, 0.1f},
       {C, O, O, O, O, O, O, H}},
      {"NaN counts the hangover down",
       def,
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, NaN, NaN, NaN},
       {C, O, O, O, H, H, H, C}},
      {"hangoverChunks 1 closes directly", {0.65f, 0.35f, 1, 1, 1}, {0.9f, 0.1f, 0.9f}, {O, C, O}},
      {"hangoverChunks 2 gives one hangover chunk",
       {0.65f, 0.35f, 1, 1, 2},
       {0.9f, 0.1f, 0.1f},
       {O, H, C}},
      {"count 0 is reached at once",
       {0.65f, 0.35f, 0, 0, 3},
       {0.0f, 0.99f, 0.5f, 0.5f},
       {O, H, H, C}},
  };
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    // A new machine for each row keeps runs and hangover from leaking into the next sequence.
    VADGateStateMachine m(s.profile);
    // This must stop the test, because the loop below indexes expected by the position in
    // probabilities.
    ASSERT_EQ(s.probabilities.size(), s.expected.size());
    for (size_t i = 0; i < s.probabilities.size(); ++i) {
      auto r = m.update(s.probabilities[i]);
      EXPECT_EQ(r.state, s.expected[i]) << "chunk " << i;
      EXPECT_EQ(r.state, m.state);
      // The denoiser keeps running through hangover and stops only in closed.
      EXPECT_EQ(r.shouldRunDenoiser, r.state != C);
    }
  }
}

TEST(VADGateStateMachine, CountersAndReset) {
  VADGateStateMachine m(VADThresholdProfile{0.65f, 0.35f, 2, 3, 4});
  m.update(0.9f);
  EXPECT_EQ(m.consecutiveSpeechChunks, 1);
  m.update(0.9f);
  EXPECT_EQ(m.state, O);
  // Opening uses up the speech run, so the counter is back at 0 rather than staying at 2.
  EXPECT_EQ(m.consecutiveSpeechChunks, 0);
  m.update(0.1f);
  m.update(0.1f);
  EXPECT_EQ(m.consecutiveSilenceChunks, 2);
  m.update(0.1f);
  EXPECT_EQ(m.state, H);
  // The chunk that enters hangover is counted too: 4 - 1 = 3.
  EXPECT_EQ(m.hangoverRemaining, 3);
  EXPECT_EQ(m.consecutiveSilenceChunks, 0);
  // Reset is called in the middle of a hangover, so state and countdown both have something to
  // clear; the profile must survive it.
  m.reset();
  EXPECT_EQ(m.state, C);
  EXPECT_EQ(m.hangoverRemaining, 0);
  EXPECT_EQ(m.consecutiveSpeechChunks, 0);
  EXPECT_EQ(m.profile, (VADThresholdProfile{0.65f, 0.35f, 2, 3, 4}));
}

TEST(VADGateState, RawValuesAndJSON) {
  for (auto s : VADGateStateAllCases) {
    nlohmann::json j = s;
    EXPECT_EQ(j.get<std::string>(), rawValue(s));
    EXPECT_EQ(j.get<VADGateState>(), s);
  }
  EXPECT_EQ(rawValue(H), "hangover");
  // Decoding is case-sensitive and takes strings only, so neither "Open" nor a number may fall
  // back to some default state.
  EXPECT_THROW(nlohmann::json("Open").get<VADGateState>(), std::exception);
  EXPECT_THROW(nlohmann::json(1).get<VADGateState>(), std::exception);
  EXPECT_EQ((VADGateDecision{0.5f, O, true}), (VADGateDecision{0.5f, O, true}));
  // Only the probability differs here, so equality has to include it and not just the state and
  // the flag.
  EXPECT_NE((VADGateDecision{0.5f, O, true}), (VADGateDecision{0.4f, O, true}));
}
