// Tests of the onset detector and the input level watcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeyraAudioPipeline/VADOnsetDetector.h"

namespace veyra::pipeline {
namespace {

using Phase = VADOnsetPhase;

TEST(VADOnsetDetector, ConfigurationsClampTheirInputs) {
  EXPECT_EQ(VADOnsetDetector::Config::manual(6.0f).manualEnergyThresholdDB, 0.0f);
  EXPECT_EQ(VADOnsetDetector::Config::manual(-200.0f).manualEnergyThresholdDB, -96.0f);
  // NaN ends at the -96 floor. The expectation also shows that no NaN is stored, since NaN never
  // compares equal to anything.
  EXPECT_EQ(VADOnsetDetector::Config::manual(std::nanf("")).manualEnergyThresholdDB, -96.0f);
  // Probabilities are kept strictly between 0 and 1: 1.5 becomes 0.999 and -1 becomes 0.001.
  EXPECT_FLOAT_EQ(VADOnsetDetector::Config::earlyProbability(1.5f).earlyProbabilityThreshold,
                  0.999f);
  EXPECT_FLOAT_EQ(VADOnsetDetector::Config::earlyProbability(-1.0f).earlyProbabilityThreshold,
                  0.001f);
  // The manual threshold is optional, and leaving it unset is what keeps the energy trigger off.
  EXPECT_FALSE(
      VADOnsetDetector::Config::earlyProbability(0.5f).manualEnergyThresholdDB.has_value());
  const auto d = VADOnsetDetector::Config::defaults;
  EXPECT_EQ(d, VADOnsetDetector::Config());
  EXPECT_EQ(d.sustainedEnergyHops, 2);
  EXPECT_EQ(d.confirmationTimeoutHops, 30);
  EXPECT_EQ(d.rejectionFadeHops, 2);
  EXPECT_FLOAT_EQ(d.earlyProbabilityThreshold, 0.2f);
  EXPECT_NE(VADOnsetDetector::Config::manual(-40), VADOnsetDetector::Config::manual(-41));
}

TEST(VADOnsetDetector, ProbableHopMakesACandidateThatTimesOutAtAgeThirty) {
  VADOnsetDetector detector;
  // 0.25 is above the default early threshold of 0.2, so one hop is enough, and that hop already
  // counts as age 1.
  EXPECT_EQ(detector.update(false, -30, 0.25f), Phase::candidate);
  EXPECT_EQ(detector.candidateAgeHops(), 1);
  // Ages 2 to 29. Zero probability does not cancel a candidate; only the timeout or the gate
  // settles it here.
  for (int hop = 0; hop < 28; ++hop)
    ASSERT_EQ(detector.update(false, -30, 0.0f), Phase::candidate) << hop;
  // The 30th update, counting the triggering one, reaches confirmationTimeoutHops.
  EXPECT_EQ(detector.update(false, -30, 0.0f), Phase::rejected);
  EXPECT_TRUE(detector.requiresQuietBeforeRearm());
}

TEST(VADOnsetDetector, SustainedEnergyTriggersOnlyAfterTwoHops) {
  VADOnsetDetector detector(VADOnsetDetector::Config::manual(-40));
  // -35 is above the -40 threshold, so this is the first hop of a run; probability stays 0 so that
  // energy alone can trigger.
  EXPECT_EQ(detector.update(false, -35, 0.0f), Phase::closed);
  EXPECT_EQ(detector.update(false, -50, 0.0f), Phase::closed);  // the run is broken
  EXPECT_EQ(detector.update(false, -35, 0.0f), Phase::closed);
  EXPECT_EQ(detector.update(false, -35, 0.0f), Phase::candidate);
  // Without a threshold energy alone never triggers.
  VADOnsetDetector plain;
  // Five hops at 0 dB are well past the two that sustained energy needs, so only the missing
  // threshold holds the phase closed.
  for (int hop = 0; hop < 5; ++hop) EXPECT_EQ(plain.update(false, 0, 0.0f), Phase::closed);
}

TEST(VADOnsetDetector, ClosingGateRejectsForTwoHopsThenCloses) {
  VADOnsetDetector detector;
  EXPECT_EQ(detector.update(true, -20, 0.9f), Phase::confirmed);
  EXPECT_EQ(detector.update(true, -20, 0.9f), Phase::confirmed);
  // The hop on which the gate closes is the first of the two rejectionFadeHops, so the third
  // closed-gate hop reads closed.
  EXPECT_EQ(detector.update(false, -20, 0.1f), Phase::rejected);
  EXPECT_EQ(detector.update(false, -20, 0.1f), Phase::rejected);
  EXPECT_EQ(detector.update(false, -20, 0.1f), Phase::closed);
}

TEST(VADOnsetDetector, AfterRejectionAQuietHopRearmsButTheGateAlwaysConfirms) {
  VADOnsetDetector detector(VADOnsetDetector::Config::manual(-40));
  detector.update(true, -20, 0.9f);
  detector.update(false, -20, 0.1f);
  detector.update(false, -20, 0.1f);
  ASSERT_EQ(detector.update(false, -20, 0.1f), Phase::closed);
  // Still energetic: no new candidate until one quiet hop.
  EXPECT_EQ(detector.update(false, -20, 0.5f), Phase::closed);
  // By now both triggers are met, with 0.5 over 0.2 and several hops above -40, so only the rearm
  // rule holds the candidate back.
  EXPECT_EQ(detector.update(false, -20, 0.5f), Phase::closed);
  EXPECT_EQ(detector.update(false, -60, 0.0f), Phase::closed);
  EXPECT_FALSE(detector.requiresQuietBeforeRearm());
  EXPECT_EQ(detector.update(false, -20, 0.5f), Phase::candidate);
  // A rejected detector that sees the gate open confirms at once.
  VADOnsetDetector other;
  other.update(true, -20, 0.9f);
  ASSERT_EQ(other.update(false, -20, 0.1f), Phase::rejected);
  EXPECT_EQ(other.update(true, -20, 0.9f), Phase::confirmed);
  // Confirming clears the rearm requirement that the rejection set, without a quiet hop in
  // between.
  EXPECT_FALSE(other.requiresQuietBeforeRearm());
  other.reset();
  EXPECT_EQ(other.phase(), Phase::closed);
  EXPECT_EQ(other.config(), VADOnsetDetector::Config());
}

TEST(VADOnsetDetector, NonFiniteInputsNeverTrigger) {
  VADOnsetDetector detector(VADOnsetDetector::Config::manual(-40));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four hops exceed the two-hop energy run, so a NaN counted as energetic would have made a
  // candidate by the second.
  for (int hop = 0; hop < 4; ++hop) EXPECT_EQ(detector.update(false, nan, nan), Phase::closed);
}

TEST(InputLevelWatcher, ReportsOnTheThreeHundredthQuietOpenHopThenEveryHundredAndOne) {
  InputLevelWatcher watcher;
  // Hops 1 to 299 stay silent; the update after the loop is the 300th.
  for (int hop = 1; hop < 300; ++hop)
    ASSERT_FALSE(watcher.update(PipelineVADGateState::open, 0.005f)) << hop;
  auto report = watcher.update(PipelineVADGateState::open, 0.005f);
  ASSERT_TRUE(report);
  EXPECT_FLOAT_EQ(*report, 0.005f);
  int gap = 0;
  while (!watcher.update(PipelineVADGateState::open, 0.004f)) ++gap;
  // `gap` counts the silent hops, and the added one is the hop that reports: 100 silent, then a
  // report on the 101st.
  EXPECT_EQ(gap + 1, 101);
}

TEST(InputLevelWatcher, AnyHopThatIsNotQuietAndOpenRestartsTheCount) {
  for (const std::optional<PipelineVADGateState> breaker :
       {std::optional(PipelineVADGateState::hangover), std::optional(PipelineVADGateState::closed),
        std::optional<PipelineVADGateState>()}) {
    InputLevelWatcher watcher;
    for (int hop = 0; hop < 200; ++hop) watcher.update(PipelineVADGateState::open, 0.005f);
    // The level is still quiet here, so only the gate state can break the run.
    EXPECT_FALSE(watcher.update(breaker, 0.005f));
    // After 200 earlier hops, a count that was merely paused would report on the 100th pass; 299
    // silent passes show it restarted from zero.
    for (int hop = 1; hop < 300; ++hop)
      ASSERT_FALSE(watcher.update(PipelineVADGateState::open, 0.005f));
    EXPECT_TRUE(watcher.update(PipelineVADGateState::open, 0.005f));
  }
  InputLevelWatcher loud;
  for (int hop = 0; hop < 200; ++hop) loud.update(PipelineVADGateState::open, 0.005f);
  // Here the gate stays open and only the level breaks the run.
  loud.update(PipelineVADGateState::open, 0.5f);
  EXPECT_EQ(loud.consecutiveQuietHops(), 0);
  // Hops without a gate decision never report.
  InputLevelWatcher ungated;
  // Level 0 is as quiet as can be and 1000 hops is over three times the reporting count, so only
  // the absent decision prevents a report.
  for (int hop = 0; hop < 1000; ++hop) ASSERT_FALSE(ungated.update(std::nullopt, 0.0f));
}

}  // namespace
}  // namespace veyra::pipeline
