// Levels: the per-hop meter, the status tick's copies and histories, the noise estimate
// and the noisy-room hint, from scripted microphone levels and a scripted voice gate.
#include <gtest/gtest.h>

#include <cmath>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

using veyra::pipeline::PipelineHopMetrics;
using veyra::pipeline::PipelineVADGateState;

// Peaks are linear amplitudes, not decibels. The defaults describe a hop that can be measured
// (engine active, gate open), so a table row spells out only the condition that it breaks.
PipelineHopMetrics hop(float in, float out, bool nc = true,
                       PipelineVADGateState gate = PipelineVADGateState::open) {
  PipelineHopMetrics m;
  m.inputPeak = in;
  m.outputPeak = out;
  m.ncActive = nc;
  m.vadState = gate;
  return m;
}

TEST(LegMeterTest, DecibelsAndReductionTable) {
  // The inverse of 20·log10, about 0.0056. The row that uses it expects no reduction, which pins
  // the threshold as exclusive: raw must be above -45 dB, not at it.
  const float minus45 = std::pow(10.0f, -45.0f / 20.0f);
  struct Case {
    const char* what;
    std::vector<PipelineHopMetrics> hops;
    LegLevels expected;
  };
  // Expected values are raw dB, cleaned dB, reduction dB and whether a reduction was measured;
  // levels bottom out at -96. In the smoothed row the first hop gives 20 dB and the second 0 dB,
  // so 0.98 · 20 + 0.02 · 0 = 19.6. Output louder than input still counts as a measurement,
  // clamped to 0 rather than negative.
  const Case cases[] = {
      {"silence", {hop(0, 0)}, {-96, -96, 0, false}},
      {"1e-9 is silence", {hop(1e-9f, 1e-9f)}, {-96, -96, 0, false}},
      {"non-finite peaks are silence", {hop(std::nanf(""), INFINITY)}, {-96, -96, 0, false}},
      {"first reduction unsmoothed", {hop(1.0f, 0.1f)}, {0, -20, 20, true}},
      {"then smoothed 2 %", {hop(1.0f, 0.1f), hop(1.0f, 1.0f)}, {0, 0, 19.6f, true}},
      {"cleaned above raw adds 0", {hop(0.1f, 1.0f)}, {-20, 0, 0, true}},
      {"raw exactly -45 measures nothing", {hop(minus45, 0)}, {-45, -96, 0, false}},
      {"gate closed measures nothing",
       {hop(1.0f, 0.1f, true, PipelineVADGateState::closed)},
       {0, -20, 0, false}},
      {"hangover measures",
       {hop(1.0f, 0.1f, true, PipelineVADGateState::hangover)},
       {0, -20, 20, true}},
      {"engine inactive measures nothing", {hop(1.0f, 0.1f, false)}, {0, -20, 0, false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The smoothing carries over from hop to hop, so each row needs its own meter.
    LegMeter meter;
    for (const auto& m : k.hops) meter.update(m);
    const auto got = meter.snapshot();
    EXPECT_NEAR(got.rawDb, k.expected.rawDb, 1e-3);
    EXPECT_NEAR(got.cleanedDb, k.expected.cleanedDb, 1e-3);
    EXPECT_NEAR(got.reductionDb, k.expected.reductionDb, 1e-3);
    EXPECT_EQ(got.hasReduction, k.expected.hasReduction);
    meter.reset();
    EXPECT_EQ(meter.snapshot(), LegLevels::idle());
  }
}

TEST(ReductionCaptionTest, Texts) {
  // The stored reduction is positive; the caption puts a typographic minus (not an ASCII hyphen)
  // before it and keeps one decimal, so 12.34 reads −12.3.
  const ReductionState reduced{ReductionState::Kind::reduced, 12.34f};
  EXPECT_EQ(reductionCaption(reduced), "voice through · noise −12.3 dB");
  EXPECT_EQ(reductionShortCaption(reduced), "noise −12.3 dB");
  EXPECT_EQ(reductionCaption({ReductionState::Kind::quiet}), "quiet — background held back");
  EXPECT_EQ(reductionShortCaption({ReductionState::Kind::quiet}), "quiet");
  EXPECT_EQ(reductionCaption({ReductionState::Kind::cleaning}), "cleaning…");
  EXPECT_EQ(reductionShortCaption({ReductionState::Kind::cleaning}), "cleaning…");
}

// The microphone plays a 1 kHz sine whose amplitude the test sets; the voice gate
// answers what the test scripts.
class LevelsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The flag is read on each call, so a test can open or close the gate in the middle of a run
    // without rebuilding the leg.
    gate_->script = [this](std::int64_t) {
      return gateOpen_ ? veyra::pipeline::testing::openDecision()
                       : veyra::pipeline::testing::closedDecision();
    };
  }
  // A sine peaks at its amplitude, so db(a) is the raw level the meter should show.
  void micAmplitude(float a) {
    (*server_)->simulated().setSource(builtInMic_, ca::SineSource{1000.0, a});
  }
  static float db(float amplitude) { return 20.0f * std::log10(amplitude); }

  std::shared_ptr<veyra::pipeline::testing::ScriptedGate> gate_ =
      std::make_shared<veyra::pipeline::testing::ScriptedGate>();
  bool gateOpen_ = false;
};

TEST_F(LevelsTest, MetersHistoriesAndTheNoiseEstimateFollowScriptedLevels) {
  legGate_ = gate_;
  auto c = make();
  micAmplitude(0.1f);
  c->start();
  pump(1s);
  ASSERT_TRUE(c->runState().isRunning());
  EXPECT_NEAR(c->micLevels().rawDb, db(0.1f), 0.1);
  ASSERT_TRUE(c->status());
  EXPECT_EQ(c->status()->vadState, PipelineVADGateState::closed);
  ASSERT_TRUE(c->noiseFloorDb());
  EXPECT_NEAR(*c->noiseFloorDb(), db(0.1f), 0.2);
  // The gate has not opened yet, so there is no speech level, and without one there is no ratio to
  // the noise either.
  EXPECT_FALSE(c->speechLevelDb());
  EXPECT_FALSE(c->estimatedSNR());
  EXPECT_EQ(c->reductionState(), (ReductionState{ReductionState::Kind::quiet, 0}));
  EXPECT_NEAR(c->micRawHistory().back(), db(0.1f), 0.1);
  EXPECT_EQ(c->micRawHistory().size(), 20u);
  EXPECT_EQ(c->incomingRawHistory(), std::vector<float>(20, -96.0f)) << "silent call audio";

  gateOpen_ = true;
  micAmplitude(0.5f);
  // At ten ticks a second, 2 s rewrites all 20 history entries, which lets the loop below check
  // every one and not just the newest.
  pump(2s);
  ASSERT_TRUE(c->speechLevelDb());
  EXPECT_NEAR(*c->speechLevelDb(), db(0.5f), 0.5);
  EXPECT_NEAR(*c->noiseFloorDb(), db(0.1f), 0.2) << "the floor moves only while closed";
  ASSERT_TRUE(c->estimatedSNR());
  // About -6 dB of speech over -20 dB of noise gives roughly 14 dB.
  EXPECT_NEAR(*c->estimatedSNR(), db(0.5f) - db(0.1f), 0.6);
  EXPECT_EQ(c->environment().estimatedSNR, c->estimatedSNR());
  // The engine halves the signal and the leg's gain is 1.25: about 4 dB less out than in.
  EXPECT_TRUE(c->micLevels().hasReduction);
  EXPECT_NEAR(c->micLevels().reductionDb, -20.0f * std::log10(0.5f * 1.25f), 0.5);
  ASSERT_TRUE(c->reductionState());
  EXPECT_EQ(c->reductionState()->kind, ReductionState::Kind::reduced);
  for (const float v : c->micRawHistory()) EXPECT_NEAR(v, db(0.5f), 0.1);

  // The loop is not pumped after this, so the estimates must be cleared within stop itself.
  c->stop();
  EXPECT_FALSE(c->noiseFloorDb());
  EXPECT_FALSE(c->speechLevelDb());
  EXPECT_FALSE(c->estimatedSNR());
  EXPECT_FALSE(c->reductionState());
}

// The noisy-room hint: Auto, on mains, not stressed, SNR below -3 dB, no notice showing.
TEST_F(LevelsTest, NoisyRoomHintTable) {
  struct Case {
    const char* what;
    float noise, speech;
    bool onBattery;
    NCMode mode;
    bool hint;
  };
  // The first three rows share an SNR of 20·log10(0.2 / 0.5), about -8 dB, and the second and
  // third each break one other condition. The last has +20 dB, so only its SNR rules the hint out.
  const Case cases[] = {
      {"very noisy, plugged in", 0.5f, 0.2f, false, NCMode::auto_, true},
      {"very noisy, on battery", 0.5f, 0.2f, true, NCMode::auto_, false},
      {"very noisy, manual mode", 0.5f, 0.2f, false, NCMode::manual, false},
      {"quiet room", 0.05f, 0.5f, false, NCMode::auto_, false},
  };
  const std::string hint = "It is very noisy around you — “Quietest” would suppress more.";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    environment_.onBattery = k.onBattery;
    settings_->setMode(k.mode);
    settings_->setEngineID("fe-small");
    legGate_ = gate_;
    auto c = make();
    // The previous row left the gate open. It must be closed while the noise plays, since the
    // floor is learned only then; opening it afterwards lets the speech level form.
    gateOpen_ = false;
    micAmplitude(k.noise);
    c->start();
    pump(500ms);
    gateOpen_ = true;
    micAmplitude(k.speech);
    pump(500ms);
    ASSERT_TRUE(c->estimatedSNR());
    // An empty notice compares unequal to the string, so rows without a hint pass with no notice
    // or with a different one.
    EXPECT_EQ(c->notice() == hint, k.hint) << c->notice().value_or("(none)");
    discard();
  }
}

}  // namespace
}  // namespace veyra::nc::testing
