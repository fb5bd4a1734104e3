// Tests of the stateless DPDFNet frame predictor and the multi-array copies.
#include <gtest/gtest.h>

#include <cmath>

#include "ModelFixtures.h"
#include "EngineTestHelpers.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"
#include "platform/foundation/HalfFloat.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetCoreMLEngine;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using dpdfnet_test::captureError;
using dpdfnet_test::spectrum;
using Recorder = dpdfnet_test::LoadingRecorder;
using platform::coreml::ElementType;
using platform::coreml::MultiArray;
using platform::coreml::MultiArrayDataType;
using sonarel::core::ComputeBackend;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;
using Strategy = sonarel::core::SpecializationStrategy;

namespace {

// Checks the Core ML engine from the bottom up: first the copies between multi-arrays of different
// precision and layout, then engines created over models written into a bundle fixture, and last
// an enhancer streaming through such an engine. The engine tests write the model and state files
// first, then create, predict and compare the state. The test models add 1 to the state per frame,
// so the state read back through this helper tells how many frames really ran.
std::vector<float> stateOf(const DPDFNetCoreMLEngine& engine) {
  return dp::readFloats(engine.stateInputArray(), engine.stateInputArray().count());
}

}  // namespace

TEST(DPDFNetMultiArrayTransfer, DensityAndOffsets) {
  EXPECT_TRUE(dp::isContiguous(dp::makeZeroedFloat32Array({1, 1, 481, 2})));
  // The stride of a dimension of size 1 is never stepped over, so the 7 does not break density.
  EXPECT_TRUE(dp::isContiguous({4, 1}, {1, 7}));
  // Rows of 3 values start 4 apart, which leaves a gap of one element after the first row.
  EXPECT_FALSE(dp::isContiguous({2, 3}, {4, 1}));
  // One stride for two dimensions is answered with false rather than read out of range.
  EXPECT_FALSE(dp::isContiguous({2, 3}, {3}));
  EXPECT_TRUE(dp::isContiguous({}, {}));
  // Element 4 of a 2 by 3 array is row 1, column 1, so its offset is 1 * 4 + 1 * 1 = 5.
  EXPECT_EQ(dp::stridedOffset(4, {2, 3}, {4, 1}), 5);
  const MultiArray zero = dp::makeZeroedFloat32Array({1, 1, 481, 2});
  for (float v : dp::readFloats(zero, zero.count())) EXPECT_EQ(v, 0.0f);
}

TEST(DPDFNetMultiArrayTransfer, CopiesAcrossPrecisionsAndLayouts) {
  MultiArray state = dp::makeZeroedFloat32Array({56436});
  // The -1 fill marks places the segment copy must not touch, as the copied values are zero or
  // more.
  dp::writeFloats(std::vector<float>(56436, -1.0f), state);
  MultiArray half({512}, MultiArrayDataType::float16);
  std::vector<float> values(512);
  // The values run from 0 to 255.5 in steps of 0.5, which half precision holds exactly, so the
  // copy can be compared without a tolerance.
  for (int i = 0; i < 512; ++i) values[i] = 0.5f * i;
  dp::writeFloats(values, half);
  dp::copySegment(half, state, 14116, 512);
  const auto all = dp::readFloats(state, state.count());
  // The segment covers indices 14116 to 14627, as 14116 + 512 = 14628. These two are its direct
  // neighbours, so a copy that is off by one overwrites one of them.
  EXPECT_EQ(all[14115], -1.0f);
  EXPECT_EQ(all[14628], -1.0f);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(all[14116 + i], values[i]);

  const SonarelError e = captureError(
      [&] { dp::copySegment(MultiArray({511}, MultiArrayDataType::float32), state, 0, 512); });
  EXPECT_EQ(e.kind(), SonarelError::Kind::predictionFailed);
  EXPECT_EQ(e.message(), "DPDFNet segment count 511 does not match expected 512");
  // A whole-state copy needs equal counts on both sides. It does not fill the front of the larger
  // array with the 512 values it has.
  EXPECT_EQ(captureError([&] { dp::copyWholeState(half, state); }).message(),
            "DPDFNet state_out count 512 does not match state_in count 56436");

  // A strided array reads back in row-major order.
  MultiArray strided({2, 3}, MultiArrayDataType::float32, {4, 1});
  // With strides 4 and 1 the six values land at offsets 0, 1, 2, 4, 5 and 6. Offset 3 is the gap,
  // and a plain linear copy would put the 4 there.
  dp::writeFloats(std::vector<float>{1, 2, 3, 4, 5, 6}, strided);
  EXPECT_EQ(dp::readFloats(strided, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Half precision rounds.
  MultiArray h({2}, MultiArrayDataType::float16);
  // Neither value fits: between 512 and 1024 half precision moves in steps of 0.5, so 1000.3
  // cannot be kept. The expected values therefore go through the same conversion both ways.
  dp::writeFloats(std::vector<float>{0.1f, 1000.3f}, h);
  EXPECT_EQ(dp::readFloats(h, 2),
            (std::vector<float>{
                platform::foundation::halfToFloat(platform::foundation::floatToHalf(0.1f)),
                platform::foundation::halfToFloat(platform::foundation::floatToHalf(1000.3f))}));
}

TEST(DPDFNetCoreMLEngine, StateFeedsBackThroughSegmentOutputsOrOneStateOut) {
  struct Case {
    // True for a model with one state_out holding the full state, false for one output per state
    // segment.
    bool wholeState;
    ElementType type;
  };
  // Both ways of returning the state run in both precisions, because the engine has to widen
  // half-precision outputs into its float32 state.
  for (const Case& c : {Case{false, ElementType::float32}, Case{false, ElementType::float16},
                        Case{true, ElementType::float32}, Case{true, ElementType::float16}}) {
    SCOPED_TRACE(std::to_string(c.wholeState) + "/" + std::to_string(static_cast<int>(c.type)));
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
    dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4,
                                      c.wholeState, c.type);
    Recorder recorder;
    auto engine = DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu,
                                              Strategy::defaultStrategy, recorder.callback());
    // The order matters to a progress display: specializing comes before loading, and ready closes
    // a successful creation.
    EXPECT_EQ(recorder.kinds,
              (std::vector<ModelLoadingState::Kind>{ModelLoadingState::Kind::specializing,
                                                    ModelLoadingState::Kind::loading,
                                                    ModelLoadingState::Kind::ready}));
    const auto initial = dpdfnet_test::initialState(DPDFNetVariant::dpdfnet4);
    EXPECT_EQ(stateOf(*engine), initial);
    const auto spec = spectrum(161, 0.25f);
    for (int k = 1; k <= 3; ++k) {
      // The flag is set on the second frame only, and the checks below do not change with it: it
      // affects neither the spectrum nor the state.
      const auto out = engine->predict(spec, k == 2);
      ASSERT_EQ(out.size(), 322u);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f * spec[i]);
      const auto state = stateOf(*engine);
      // On frame k a value must read initial + k. Checking the full state also catches a segment
      // copied to the wrong offset or left out.
      for (std::size_t i = 0; i < state.size(); ++i)
        ASSERT_EQ(state[i], initial[i] + static_cast<float>(k)) << i;
    }
    // Taken before the reset to show that resetState restores the recurrent state only. The last
    // output spectrum stays until another frame overwrites it.
    const auto lastSpecE = engine->specEScratch();
    engine->resetState();
    EXPECT_EQ(stateOf(*engine), initial);
    EXPECT_EQ(engine->specEScratch(), lastSpecE);
  }
}

TEST(DPDFNetCoreMLEngine, RejectsBadSpectraWithoutTouchingTheState) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet2_48khz_hr);
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet2_48khz_hr"),
                                    DPDFNetVariant::dpdfnet2_48khz_hr, false);
  auto engine = DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::ane,
                                            Strategy::fastPrediction);
  // This backend can run a model in two stages, but no stage files were written here, so the
  // single model is used.
  EXPECT_FALSE(engine->isPartitioned());
  // This variant has 481 bins with two floats each, 962 in total, so 961 is one short.
  EXPECT_EQ(captureError([&] { engine->predict(std::vector<float>(961), false); }).message(),
            "Expected DPDFNet input spectrum with 962 values");
  auto bad = spectrum(481, 1.0f);
  // One infinite value is enough to refuse the frame. If it reached the model, it could enter the
  // recurrent state and spoil later frames until a reset.
  bad[7] = INFINITY;
  EXPECT_EQ(captureError([&] { engine->predict(bad, false); }).message(),
            "DPDFNet input spectrum values must be finite");
  // Both refusals have to come before the model runs, since a single accepted frame would already
  // have added 1 to the state.
  EXPECT_EQ(stateOf(*engine), dpdfnet_test::initialState(DPDFNetVariant::dpdfnet2_48khz_hr));
}

TEST(DPDFNetCoreMLEngine, InitialStateFilesOfTheWrongSizeOrWithNaNAreRefused) {
  BundleFixture fixture;
  const auto file = fixture.bundle() / "DPDFNet2_48khz_hr_initial_state.f32le";
  // No file has been written yet, so the load reports a missing resource, a different kind from
  // the damaged file below.
  EXPECT_EQ(captureError([] {
              DPDFNetCoreMLEngine::loadInitialState(DPDFNetVariant::dpdfnet2_48khz_hr);
            }).kind(),
            SonarelError::Kind::resourceNotFound);
  auto values = dpdfnet_test::initialState(DPDFNetVariant::dpdfnet2_48khz_hr);
  // Dropping the last of 56436 floats leaves 56435 * 4 = 225740 bytes. The size has to match
  // exactly, so a short file is not padded.
  dpdfnet_test::writeFloatFile(file, std::vector<float>(values.begin(), values.end() - 1));
  SonarelError e = captureError(
      [] { DPDFNetCoreMLEngine::loadInitialState(DPDFNetVariant::dpdfnet2_48khz_hr); });
  EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
  EXPECT_EQ(e.message(), "DPDFNet2_48khz_hr_initial_state.f32le has 225740 bytes, expected 225744");
  // The vector still has its full length, so the size check passes and the scan of the values is
  // reached. The index in the message counts floats, not bytes.
  values[5] = std::nanf("");
  dpdfnet_test::writeFloatFile(file, values);
  e = captureError(
      [] { DPDFNetCoreMLEngine::loadInitialState(DPDFNetVariant::dpdfnet2_48khz_hr); });
  EXPECT_EQ(e.message(),
            "DPDFNet2_48khz_hr_initial_state.f32le contains non-finite value at index 5");
  // The engine's creation reports the failure.
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet2_48khz_hr"),
                                    DPDFNetVariant::dpdfnet2_48khz_hr, true);
  Recorder recorder;
  EXPECT_THROW(DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::cpu,
                                           Strategy::defaultStrategy, recorder.callback()),
               SonarelError);
  // The observer hears of the failure as its last event, and the exception still reaches the
  // caller.
  EXPECT_EQ(recorder.kinds.back(), ModelLoadingState::Kind::failed);
  // Here e still holds the error of the NaN file, so creation must report the same text as loading
  // the state directly.
  EXPECT_EQ(recorder.lastMessage, e.localizedDescription());
}

TEST(DPDFNetCoreMLEngine, MissingModelAndBNNSBackend) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
  Recorder recorder;
  SonarelError e = captureError([&] {
    DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu,
                                Strategy::defaultStrategy, recorder.callback());
  });
  EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
  EXPECT_EQ(e.message(), "DPDFNet4.mlmodelc");
  // The missing model is found before loading is reported, so failed follows specializing
  // directly.
  EXPECT_EQ(recorder.kinds,
            (std::vector<ModelLoadingState::Kind>{ModelLoadingState::Kind::specializing,
                                                  ModelLoadingState::Kind::failed}));
  Recorder silent;
  e = captureError([&] {
    DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet4, ComputeBackend::bnns,
                                Strategy::defaultStrategy, silent.callback());
  });
  EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
  EXPECT_EQ(e.message(), "DPDFNetCoreMLEngine runs Core ML; create .bnns through DPDFNetEnhancer");
  // The model is still missing here, yet the error is about the configuration and no event was
  // sent. The backend is thus checked before files are looked up or progress is reported.
  EXPECT_TRUE(silent.kinds.empty());
}

TEST(DPDFNetCoreMLEngine, PrewarmReportsSpecializedAndKeepsNothing) {
  BundleFixture fixture;
  // Only the model is written. Prewarming must succeed without the initial-state file that create
  // needs.
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, true);
  Recorder recorder;
  DPDFNetCoreMLEngine::prewarm(DPDFNetVariant::dpdfnet4, ComputeBackend::auto_,
                               Strategy::defaultStrategy, recorder.callback());
  EXPECT_EQ(recorder.kinds,
            (std::vector<ModelLoadingState::Kind>{ModelLoadingState::Kind::specializing,
                                                  ModelLoadingState::Kind::specialized}));
}

TEST(DPDFNetCoreMLEngine, TwoStagePartitionIsChosenExactlyWhenBothFilesExist) {
  struct Case {
    bool stage1, stage2;
    ComputeBackend backend;
    // Whether the ordinary one-file model is also in the bundle.
    bool single;
    bool expectPartition;
    // Set where exactly one stage file exists and the backend would use the stages. Creation then
    // has to fail even though the single model is there.
    bool expectMissingBoth;
  };
  // The ane and auto_ backends use the stages when both files exist, fall back to the single model
  // when neither does, and refuse a lone stage. The cpu and gpu backends ignore stage files. In
  // the second row there is no single model, so only the stages can make it succeed.
  const Case cases[] = {
      {true, true, ComputeBackend::ane, true, true, false},
      {true, true, ComputeBackend::auto_, false, true, false},
      {false, false, ComputeBackend::ane, true, false, false},
      {false, true, ComputeBackend::ane, true, false, true},
      {true, false, ComputeBackend::auto_, true, false, true},
      {true, false, ComputeBackend::cpu, true, false, false},
      {true, true, ComputeBackend::gpu, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage1) + std::to_string(c.stage2) +
                 std::string(sonarel::core::rawValue(c.backend)));
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet8_48khz_hr);
    dpdfnet_test::writeStageModels(fixture, c.stage1, c.stage2);
    if (c.single) {
      dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet8_48khz_hr"),
                                        DPDFNetVariant::dpdfnet8_48khz_hr, false);
    }
    Recorder recorder;
    if (c.expectMissingBoth) {
      const SonarelError e = captureError([&] {
        DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet8_48khz_hr, c.backend,
                                    Strategy::defaultStrategy, recorder.callback());
      });
      EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
      // The message names both files, whichever one is absent.
      EXPECT_EQ(e.message(),
                "Both DPDFNet8_48khz_hr_ane_stage1.mlmodelc and "
                "DPDFNet8_48khz_hr_ane_stage2.mlmodelc are required");
      EXPECT_EQ(recorder.kinds.back(), ModelLoadingState::Kind::failed);
      // No engine exists in this case, so the frame checks are skipped and the next row gets a new
      // bundle.
      continue;
    }
    auto engine = DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet8_48khz_hr, c.backend,
                                              Strategy::defaultStrategy);
    EXPECT_EQ(engine->isPartitioned(), c.expectPartition);
    const auto initial = dpdfnet_test::initialState(DPDFNetVariant::dpdfnet8_48khz_hr);
    const auto spec = spectrum(481, 0.5f);
    for (int k = 1; k <= 2; ++k) {
      const auto out = engine->predict(spec, false);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f * spec[i]);
      const auto state = stateOf(*engine);
      // With two stages each one returns only part of the state, so a full advance by k shows that
      // both parts were written back.
      for (std::size_t i = 0; i < state.size(); ++i)
        ASSERT_EQ(state[i], initial[i] + static_cast<float>(k)) << i;
    }
    engine->resetState();
    EXPECT_EQ(stateOf(*engine), initial);
  }
}

TEST(DPDFNetCoreMLEngine, StageTwoMustShareTheStateTensor) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet8_48khz_hr);
  // Stage 1 is a proper model. Stage 2 must exist as well, or creation would stop at the
  // missing-file error before comparing the inputs.
  dpdfnet_test::writeStageModels(fixture, true, false);
  // A stage 2 whose "state_in" is half precision.
  const auto s = dp::schema(DPDFNetVariant::dpdfnet8_48khz_hr);
  platform::coreml::ModelBuilder b;
  b.input("stage_spec", ElementType::float32, s.specShape());
  // These inputs are only declared and feed no operation, as creation is expected to fail before a
  // frame runs.
  for (const char* m : {"e0", "e1", "e2", "e3", "emb", "c0"})
    b.input(m, ElementType::float16, s.specShape());
  // The shape is right but the type is not: the two stages read one float32 state array, which
  // cannot be bound to a half-precision input.
  b.input("state_in", ElementType::float16, s.stateShape());
  b.op("out", "identity", {"stage_spec"}, {"spec_e"});
  b.output("spec_e", ElementType::float32, s.specShape());
  dpdfnet_test::addSegmentOutputs(b, s, 3, 7, ElementType::float32);
  b.write(fixture.model("DPDFNet8_48khz_hr_ane_stage2"));
  const SonarelError e = captureError([] {
    DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet8_48khz_hr, ComputeBackend::ane,
                                Strategy::defaultStrategy);
  });
  EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
  EXPECT_EQ(e.message(), "DPDFNet decoder state_in does not match the shared engine state tensor");
}

TEST(DPDFNetCoreMLEngine, EnhancerOverTheEngineStreams) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, false,
                                    ElementType::float32, 1.0);
  auto engine = DPDFNetCoreMLEngine::create(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu,
                                            Strategy::defaultStrategy);
  dp::DPDFNetEnhancer enhancer(engine);
  EXPECT_EQ(enhancer.variant(), DPDFNetVariant::dpdfnet4);
  std::vector<float> input(800);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto out = enhancer.process(input);
  ASSERT_EQ(out.size(), 800u);
  // With a gain of 1 the model passes the spectrum through, so the output is the input one hop of
  // 160 samples later. The first hop has no matching input and is skipped. The tolerance covers
  // rounding in the forward and inverse transforms.
  for (std::size_t i = 160; i < out.size(); ++i) ASSERT_NEAR(out[i], input[i - 160], 1e-4f);
}
