// Tests of the Neural Engine DPDFNet predictor: admission, parity check, catch-up.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "ModelFixtures.h"
#include "EngineTestHelpers.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreml/ComputeDevice.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetCoreMLEngine;
using dp::DPDFNetStatefulEngine;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using dpdfnet_test::captureError;
using dpdfnet_test::kVariant;
using Recorder = dpdfnet_test::LoadingRecorder;
using sonarel::core::ComputeBackend;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;
using Strategy = sonarel::core::SpecializationStrategy;
using Kind = ModelLoadingState::Kind;
namespace cc = platform::concurrency;

namespace {

// Clock readings are in nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kBase = 100'000 * kMs;  // an uptime far from zero

/// A bundle with the stateless model (gain 0.5), the initial state and a
/// stateful model of the given gain.
struct StatefulFixture {
  // The gain decides what a test can see: 0.5 equals the stateless model and passes the parity
  // check, while any other gain shows in the output which of the two models answered. The leaves
  // set the ranges of the state buffers.
  explicit StatefulFixture(double statefulGain, std::vector<std::int64_t> leaves = {}) {
    dpdfnet_test::writeInitialState(bundle, kVariant);
    dpdfnet_test::writeStatelessModel(bundle.model("DPDFNet4"), kVariant, false);
    dpdfnet_test::writeStatefulModel(bundle.model("DPDFNet4_stateful"), kVariant, statefulGain,
                                     std::move(leaves));
  }
  // Builds the engine directly from its parts and so skips the admission check. That lets tests
  // use a gain such as 0.25, which admission would refuse.
  std::shared_ptr<DPDFNetStatefulEngine> makeEngine(std::uint64_t hold) {
    auto catchUp =
        DPDFNetCoreMLEngine::create(kVariant, ComputeBackend::cpu, Strategy::defaultStrategy);
    auto model = platform::coreml::Model::load(bundle.model("DPDFNet4_stateful"));
    return std::make_shared<DPDFNetStatefulEngine>(kVariant, model, catchUp, hold);
  }
  BundleFixture bundle;
};

/// A clock that answers scripted readings in order.
struct ScriptedClock {
  // A test must queue at least as many readings as the call under test takes, because front() on
  // an empty deque is undefined behaviour.
  std::deque<std::uint64_t> readings;
  std::uint64_t operator()() {
    const std::uint64_t v = readings.front();
    readings.pop_front();
    return v;
  }
};

// Sets the simulated compute devices for one scope. Such scopes must not be nested, because the
// destructor clears the setting and does not put back an earlier one.
struct NeuralEngineScope {
  explicit NeuralEngineScope(bool present) {
    if (present) {
      platform::coreml::testing::setSimulatedComputeDevices(
          std::vector<platform::coreml::ComputeDevice>{
              {platform::coreml::ComputeDeviceType::cpu, "CPU", 0},
              platform::coreml::testing::simulatedNeuralEngine()});
    } else {
      platform::coreml::testing::setSimulatedComputeDevices(std::nullopt);
    }
  }
  // Clearing in the destructor also covers a test that leaves early through a failed ASSERT, so
  // the simulated device does not reach later tests.
  ~NeuralEngineScope() { platform::coreml::testing::setSimulatedComputeDevices(std::nullopt); }
};

}  // namespace

TEST(DPDFNetStatefulEngine, ParsesStateLeafNames) {
  // The two numbers are the start and end of a range in the flat state: 577 to 14116 is 13539
  // values.
  const auto leaf = DPDFNetStatefulEngine::parseStateLeaf("state_577_14116");
  EXPECT_EQ(leaf.second, (std::pair<std::int64_t, std::int64_t>{577, 14116}));
  // In order: no end, an end before the start, one number too many, and text before the prefix.
  // The message has to quote the whole name.
  for (const char* bad : {"state_577", "state_9_3", "state_1_2_3", "x_state_1_2"}) {
    EXPECT_EQ(captureError([&] { DPDFNetStatefulEngine::parseStateLeaf(bad); }).message(),
              std::string("Unexpected DPDFNet state ") + bad);
  }
}

TEST(DPDFNetStatefulEngine, StateBuffersMustTileTheLayout) {
  {
    // One buffer from 128 to 52592, the state size of this variant. The range starts at 128
    // because the first two segments, 32 and 96 values, come before it.
    StatefulFixture fixture(0.5, {128, 52592});
    EXPECT_NO_THROW(fixture.makeEngine(0));
  }
  {
    // Starting at 15392 leaves 128 to 15392 uncovered, and the message names 128, the first
    // position without a buffer.
    StatefulFixture fixture(0.5, {15392, 52592});
    EXPECT_EQ(captureError([&] { fixture.makeEngine(0); }).message(),
              "DPDFNet states do not tile the state layout at 128");
  }
  {
    // This range starts in the right place but stops early, so it is the final end check that
    // fails and not the gap check.
    StatefulFixture fixture(0.5, {128, 15392});
    EXPECT_EQ(captureError([&] { fixture.makeEngine(0); }).message(),
              "DPDFNet states end at 15392, expected 52592");
  }
}

TEST(DPDFNetStatefulEngine, CatchUpEngineMustMatchTheVariant) {
  StatefulFixture fixture(0.5);
  // A complete second variant goes into the same bundle, so the other engine can be created
  // without error and the mismatch itself is what gets refused.
  dpdfnet_test::writeInitialState(fixture.bundle, DPDFNetVariant::dpdfnet2_48khz_hr);
  dpdfnet_test::writeStatelessModel(fixture.bundle.model("DPDFNet2_48khz_hr"),
                                    DPDFNetVariant::dpdfnet2_48khz_hr, true);
  auto other = DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::cpu,
                                           Strategy::defaultStrategy);
  auto model = platform::coreml::Model::load(fixture.bundle.model("DPDFNet4_stateful"));
  // The constructor is called directly, since makeEngine pairs the model with a catch-up engine of
  // its own variant.
  const SonarelError e = captureError([&] { DPDFNetStatefulEngine(kVariant, model, other, 0); });
  EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
  EXPECT_EQ(e.message(), "DPDFNet catch-up engine must be the FP32-state dpdfnet4");
}

TEST(DPDFNetStatefulEngine, StateTravelsBetweenModelAndCatchUpEngine) {
  // With gain 0.25 on the model and 0.5 on the catch-up engine, a single output value tells which
  // one ran. Both add 1 to each state value per call, so the state counts the calls made by
  // either.
  StatefulFixture fixture(0.25);
  auto engine = fixture.makeEngine(0);
  const auto initial = dpdfnet_test::initialState(kVariant);
  const auto spec = dpdfnet_test::spectrum(161, 0.25f);
  EXPECT_EQ(engine->flatModelState(), initial);
  // dpdfnet4 has 161 bins with two values each, hence 322. The refused call must not advance the
  // state, or the counts below would be one too high.
  EXPECT_EQ(captureError([&] { engine->predict(std::vector<float>(321), false); }).message(),
            "DPDFNet spectrum has 321 values, expected 322");

  auto out = engine->predict(spec, false);  // model: gain 0.25
  EXPECT_EQ(out[3], 0.25f * spec[3]);
  out = engine->predict(spec, true);  // catch-up engine: gain 0.5, state handed over
  EXPECT_EQ(out[3], 0.5f * spec[3]);
  EXPECT_TRUE(engine->stateIsOnCPU());
  // Two calls have succeeded, one on each side, so the CPU copy must be the initial state plus 2.
  // A handover that lost the model's state would show plus 1.
  auto cpuState = dp::readFloats(engine->catchUpEngine()->stateInputArray(), 52592);
  for (std::size_t i = 0; i < cpuState.size(); ++i) ASSERT_EQ(cpuState[i], initial[i] + 2.0f) << i;
  out = engine->predict(spec, false);  // back on the model, from the state the CPU left
  EXPECT_EQ(out[3], 0.25f * spec[3]);
  EXPECT_FALSE(engine->stateIsOnCPU());
  // Plus 3 proves the way back: the model continued from the CPU's state and not from its own
  // older copy, which would give plus 2.
  const auto modelState = engine->flatModelState();
  for (std::size_t i = 0; i < modelState.size(); ++i)
    ASSERT_EQ(modelState[i], initial[i] + 3.0f) << i;

  // A reset must restore both copies of the state. If one kept old values, the next switch between
  // the engines could bring them back.
  engine->resetState();
  EXPECT_EQ(engine->flatModelState(), initial);
  EXPECT_EQ(dp::readFloats(engine->catchUpEngine()->stateInputArray(), 52592), initial);
}

// Three slow calls close together send the following calls to the CPU for the hold time. A call is
// slow above 20 ms, and the span is measured from the end of the first to the end of the third and
// must be under one second.
TEST(DPDFNetStatefulEngine, SlowCallRuleAtItsBoundaries) {
  StatefulFixture fixture(0.25);
  auto engine = fixture.makeEngine(DPDFNetStatefulEngine::kProductionContendedHold);
  ScriptedClock clock;
  engine->setClockForTesting([&clock] { return clock(); });
  const auto spec = dpdfnet_test::spectrum(161, 0.25f);
  // A call on the model takes two readings, before and after, to measure how long it ran. The
  // output gain of 0.25 confirms the route.
  auto onModel = [&](std::uint64_t start, std::uint64_t end) {
    clock.readings = {start, end};
    return engine->predict(spec, false)[3] == 0.25f * spec[3];
  };
  // A diverted call takes a single reading, which is compared with cpuUntil. Only one is queued,
  // so the CPU path must not read the clock again.
  auto onCPUAt = [&](std::uint64_t start) {
    clock.readings = {start};
    return engine->predict(spec, false)[3] == 0.5f * spec[3];
  };
  EXPECT_TRUE(onModel(kBase, kBase + 21 * kMs));               // slow 1
  EXPECT_TRUE(onModel(kBase + 100 * kMs, kBase + 121 * kMs));  // slow 2
  EXPECT_TRUE(onModel(kBase + 200 * kMs, kBase + 220 * kMs));  // exactly 20 ms: not slow
  EXPECT_TRUE(
      onModel(kBase + 1000 * kMs, kBase + 1021 * kMs));  // slow 3, exactly 1 s after slow 1: stays
  // Slow 1 ended at 21 ms and slow 3 at 1021 ms, exactly 1000 ms apart, which is not under one
  // second. No diversion is set.
  EXPECT_EQ(engine->cpuUntil(), 0u);
  EXPECT_TRUE(
      onModel(kBase + 1099 * kMs, kBase + 1120 * kMs));  // slow 4, 999 ms after slow 2 ended
  // Slow 2 ended at 121 ms and slow 4 at 1120 ms, 999 ms apart, so the rule applies. The hold
  // counts from the end of the last slow call: 1120 + 1000 = 2120.
  EXPECT_EQ(engine->cpuUntil(), kBase + 2120 * kMs);     // diverted for one second
  EXPECT_TRUE(onCPUAt(kBase + 1200 * kMs));
  EXPECT_TRUE(onCPUAt(kBase + 2119 * kMs));
  // The limit itself is excluded: 2119 still goes to the CPU, 2120 to the model.
  EXPECT_TRUE(onModel(kBase + 2120 * kMs, kBase + 2121 * kMs));  // back at cpuUntil
}

TEST(DPDFNetStatefulEngine, ZeroHoldNeverDivertsByItselfButCatchUpStillDoes) {
  StatefulFixture fixture(0.25);
  auto engine = fixture.makeEngine(0);
  ScriptedClock clock;
  engine->setClockForTesting([&clock] { return clock(); });
  const auto spec = dpdfnet_test::spectrum(161, 0.25f);
  for (int i = 0; i < 4; ++i) {
    // Calls of 30 ms, 50 ms apart, end at 30, 80, 130 and 180 ms. With the production hold the
    // third would start a diversion and the fourth would run on the CPU.
    clock.readings = {kBase + i * 50 * kMs, kBase + i * 50 * kMs + 30 * kMs};
    EXPECT_EQ(engine->predict(spec, false)[3], 0.25f * spec[3]);
  }
  EXPECT_EQ(engine->cpuUntil(), 0u);
  // An explicit catch-up call goes to the CPU whatever the hold is, and one reading is enough for
  // it.
  clock.readings = {kBase + 500 * kMs};
  EXPECT_EQ(engine->predict(spec, true)[3], 0.5f * spec[3]);
}

TEST(DPDFNetStatefulEngine, CatchUpRestoresTheThreadsClassEvenWhenItThrows) {
  StatefulFixture fixture(0.25);
  auto engine = fixture.makeEngine(0);
  // A relative priority of -2 is unlike the usual 0, so the checks below can tell a restored
  // setting from one merely reset to default values.
  ASSERT_TRUE(cc::setCurrentQualityOfService(cc::QualityOfService::default_, -2));
  engine->predict(dpdfnet_test::spectrum(161, 0.25f), true);
  auto qos = cc::currentQualityOfService();
  ASSERT_TRUE(qos.has_value());
  EXPECT_EQ(qos->qualityOfService, cc::QualityOfService::default_);
  EXPECT_EQ(qos->relativePriority, -2);
  auto bad = dpdfnet_test::spectrum(161, 0.25f);
  // A NaN in the spectrum makes the catch-up call throw, which tests that the thread's class is
  // also put back when the call is left by an exception.
  bad[0] = std::nanf("");
  EXPECT_THROW(engine->predict(bad, true), SonarelError);
  qos = cc::currentQualityOfService();
  EXPECT_EQ(qos->qualityOfService, cc::QualityOfService::default_);
  EXPECT_EQ(qos->relativePriority, -2);
  // The first catch-up call left the state on the CPU, and the failed one must not change where
  // the current state is held.
  EXPECT_TRUE(engine->stateIsOnCPU());
}

TEST(DPDFNetStatefulAdmission, ParitySignalValues) {
  const auto blocks =
      DPDFNetStatefulEngine::makeParitySignal(20, dp::schema(DPDFNetVariant::dpdfnet2_48khz_hr));
  ASSERT_EQ(blocks.size(), 20u);
  ASSERT_EQ(blocks[0].size(), 480u);
  // The first samples are pinned because the parity verdict depends on this signal; changing how
  // it is made changes what the check measures. Each block is one hop of the schema, 480 samples
  // here and 160 for dpdfnet4.
  EXPECT_NEAR(blocks[0][0], -0.0221374f, 1e-6f);
  EXPECT_NEAR(blocks[0][1], 0.0072143f, 1e-6f);
  EXPECT_NEAR(blocks[0][2], 0.0263017f, 1e-6f);
  EXPECT_EQ(
      DPDFNetStatefulEngine::makeParitySignal(20, dp::schema(DPDFNetVariant::dpdfnet4))[19].size(),
      160u);
  EXPECT_TRUE(DPDFNetStatefulEngine::parityPasses(0.29999f));
  // The limit is exclusive, so an error of exactly 0.3 fails. NaN has to fail too, which holds for
  // a "less than" test but would not for a negated "greater or equal".
  EXPECT_FALSE(DPDFNetStatefulEngine::parityPasses(0.3f));
  EXPECT_FALSE(DPDFNetStatefulEngine::parityPasses(std::nanf("")));
}

TEST(DPDFNetStatefulAdmission, OnlyTheNeuralEngineBackendOnAMachineWithOneIsConsidered) {
  StatefulFixture fixture(0.5);
  {
    NeuralEngineScope scope(false);
    Recorder recorder;
    EXPECT_EQ(DPDFNetStatefulEngine::makeIfAdmitted(kVariant, ComputeBackend::ane,
                                                    Strategy::defaultStrategy, recorder.callback()),
              nullptr);
    // A request that is not considered reports no loading state, so the caller's progress display
    // does not start for a model that will not be used.
    EXPECT_TRUE(recorder.kinds.empty());
  }
  // A Neural Engine is present from here on, so the backend is the sole reason for refusal. Even
  // auto_ does not select the stateful model.
  NeuralEngineScope scope(true);
  for (ComputeBackend backend : {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::auto_}) {
    Recorder recorder;
    EXPECT_EQ(DPDFNetStatefulEngine::makeIfAdmitted(kVariant, backend, Strategy::defaultStrategy,
                                                    recorder.callback()),
              nullptr);
    EXPECT_TRUE(recorder.kinds.empty());
  }
}

TEST(DPDFNetStatefulAdmission, MatchingModelIsAdmittedAndItsVerdictCached) {
  StatefulFixture fixture(0.5);
  NeuralEngineScope scope(true);
  // The counter is shared by the whole process, so tests compare it with its value at the start
  // and do not expect absolute numbers.
  const auto runsBefore = DPDFNetStatefulEngine::parityTestRunCount();
  Recorder first;
  auto engine = DPDFNetStatefulEngine::makeIfAdmitted(kVariant, ComputeBackend::ane,
                                                      Strategy::defaultStrategy, first.callback());
  ASSERT_NE(engine, nullptr);
  // An admitted engine gets the production hold of one second, in nanoseconds.
  EXPECT_EQ(engine->contendedHold(), 1'000'000'000u);
  EXPECT_EQ(first.kinds, (std::vector<Kind>{Kind::specializing, Kind::loading, Kind::ready}));
  EXPECT_EQ(DPDFNetStatefulEngine::parityTestRunCount(), runsBefore + 1);
  Recorder second;
  EXPECT_NE(DPDFNetStatefulEngine::makeIfAdmitted(kVariant, ComputeBackend::ane,
                                                  Strategy::defaultStrategy, second.callback()),
            nullptr);
  // The cached verdict saves the parity run but not the reports: the caller sees the same sequence
  // of states, while the run count stays where it was.
  EXPECT_EQ(second.kinds, first.kinds);
  EXPECT_EQ(DPDFNetStatefulEngine::parityTestRunCount(), runsBefore + 1);
  // Another strategy is another key.
  Recorder prewarm;
  EXPECT_TRUE(DPDFNetStatefulEngine::prewarmIfAdmitted(
      kVariant, ComputeBackend::ane, Strategy::fastPrediction, prewarm.callback()));
  // Prewarming stops at specialized and does not go on to loading and ready, because no engine is
  // handed out. It still runs the parity check when its key has no verdict yet.
  EXPECT_EQ(prewarm.kinds, (std::vector<Kind>{Kind::specializing, Kind::specialized}));
  EXPECT_EQ(DPDFNetStatefulEngine::parityTestRunCount(), runsBefore + 2);
}

TEST(DPDFNetStatefulAdmission, MismatchingModelIsRefusedAndNotTestedAgain) {
  // The parity check compares with the stateless output: |0.25 - 0.5| / 0.5 = 0.5, which is above
  // the limit of 0.3.
  StatefulFixture fixture(0.25);  // half the stateless output: relative error 0.5
  NeuralEngineScope scope(true);
  const auto runsBefore = DPDFNetStatefulEngine::parityTestRunCount();
  Recorder first;
  EXPECT_EQ(DPDFNetStatefulEngine::makeIfAdmitted(kVariant, ComputeBackend::ane,
                                                  Strategy::defaultStrategy, first.callback()),
            nullptr);
  // Specializing is reported before the verdict is known. A mismatch then returns nullptr without
  // reporting failed, since it is a refusal and not an error.
  EXPECT_EQ(first.kinds, (std::vector<Kind>{Kind::specializing}));
  Recorder prewarm;
  EXPECT_FALSE(DPDFNetStatefulEngine::prewarmIfAdmitted(
      kVariant, ComputeBackend::ane, Strategy::defaultStrategy, prewarm.callback()));
  // The refusal is already cached, and prewarming shares it with makeIfAdmitted. It returns false
  // before anything is reported, with no second parity run.
  EXPECT_TRUE(prewarm.kinds.empty());
  EXPECT_EQ(DPDFNetStatefulEngine::parityTestRunCount(), runsBefore + 1);
}

TEST(DPDFNetStatefulAdmission, LoadFailuresAreReportedAndNotCached) {
  StatefulFixture fixture(0.5);
  // Without its initial state the model cannot be set up, so this is a load failure and not a
  // parity mismatch.
  std::filesystem::remove(fixture.bundle.bundle() / "DPDFNet4_initial_state.f32le");
  NeuralEngineScope scope(true);
  Recorder recorder;
  EXPECT_THROW(DPDFNetStatefulEngine::makeIfAdmitted(
                   kVariant, ComputeBackend::ane, Strategy::defaultStrategy, recorder.callback()),
               SonarelError);
  // Unlike a mismatch, a load failure is thrown to the caller and ends the reports with failed.
  EXPECT_EQ(recorder.kinds, (std::vector<Kind>{Kind::specializing, Kind::failed}));
  // With the file back in place the same request succeeds, which it could not do if the failure
  // had been stored as a verdict. This call also shows that the callback is optional.
  dpdfnet_test::writeInitialState(fixture.bundle, kVariant);
  EXPECT_NE(DPDFNetStatefulEngine::makeIfAdmitted(kVariant, ComputeBackend::ane,
                                                  Strategy::defaultStrategy),
            nullptr);
}
