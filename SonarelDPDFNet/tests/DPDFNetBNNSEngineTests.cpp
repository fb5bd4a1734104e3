// Tests of the DPDFNet BNNS frame predictor over models made in code.
#include <gtest/gtest.h>

#include "ModelFixtures.h"
#include "EngineTestHelpers.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetBNNSEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetBNNSEngine;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using dpdfnet_test::kVariant;
using platform::coreml::ElementType;
using sonarel::core::ComputeBackend;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;

namespace {

// Writes models and initial-state files into a bundle fixture, creates the BNNS engine over them
// and checks its frames, its carried state and its refusals. The files have to be written before
// create, which looks them up by name. A frame goes in as a spectrum, and the state outputs it
// yields become the state input of the next one. The helper turns a refused creation into its
// message and gives "no error" on success, so an engine that is wrongly accepted fails the
// comparison.
std::string creationError(const BundleFixture&) {
  try {
    DPDFNetBNNSEngine::create(kVariant);
  } catch (const SonarelError& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace

TEST(DPDFNetBNNSEngine, FeedsHalfOrSinglePrecisionStateOutputsBack) {
  for (ElementType type : {ElementType::float32, ElementType::float16}) {
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, kVariant);
    dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), kVariant, false, type, 0.5,
                                      ElementType::float32);
    std::vector<ModelLoadingState::Kind> kinds;
    auto engine = DPDFNetBNNSEngine::create(
        kVariant, [&](const ModelLoadingState& s) { kinds.push_back(s.kind()); });
    EXPECT_EQ(kinds, (std::vector<ModelLoadingState::Kind>{ModelLoadingState::Kind::loading,
                                                           ModelLoadingState::Kind::ready}));
    // The bundle holds only the Core ML model and the state file, with no precompiled graph, so
    // the graph has to be compiled from the model.
    EXPECT_EQ(engine->graphSource(), sonarel::core::BNNSMappedGraph::Source::compiled);
    const auto initial = dpdfnet_test::initialState(kVariant);
    const auto spec = dpdfnet_test::spectrum(161, 0.25f);
    std::vector<std::vector<float>> first;
    for (int k = 1; k <= 3; ++k) {
      // Only the second frame sets the flag. Its state still has to advance by one like the
      // others, and the replay below, which never sets it, must give the same frames.
      const auto out = engine->predict(spec, k == 2);
      first.emplace_back(out.begin(), out.end());
      EXPECT_EQ(out[5], 0.5f * spec[5]);
      const auto state = engine->stateIn();
      // The model adds 1 to the state on each frame, so after frame k a value reads initial + k. A
      // missed or doubled feedback would show as an offset of at least 1. The comparison is exact,
      // also when the state passed through half precision.
      for (std::size_t i = 0; i < state.size(); ++i)
        ASSERT_EQ(state[i], initial[i] + static_cast<float>(k)) << i;
    }
    try {
      // The 161 bins take two floats each, 322 in total, so 321 is one short. ADD_FAILURE records
      // the problem without leaving the test, so the reset below still runs.
      engine->predict(std::vector<float>(321), false);
      ADD_FAILURE();
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.message(), "DPDFNet spectrum has 321 values, expected 322");
    }
    engine->resetState();
    for (int k = 0; k < 3; ++k) {
      const auto out = engine->predict(spec, false);
      EXPECT_EQ(std::vector<float>(out.begin(), out.end()), first[static_cast<std::size_t>(k)]);
    }
  }
}

TEST(DPDFNetBNNSEngine, RejectsGraphsThatMissTheContract) {
  const auto s = dp::schema(kVariant);
  {
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, kVariant);
    platform::coreml::ModelBuilder b;
    b.input("spec", ElementType::float32, s.specShape())
        .input("state_in", ElementType::float16, s.stateShape());
    b.op("gain", "scale", {"spec"}, {"spec_e"}, {{"mul", 0.5}});
    b.output("spec_e", ElementType::float32, s.specShape());
    dpdfnet_test::addSegmentOutputs(b, s, 0, 7, ElementType::float32);
    b.write(fixture.model("DPDFNet4"));
    EXPECT_EQ(creationError(fixture), "BNNS graph has no fp32 state_in with 52592 values");
  }
  {
    BundleFixture fixture;
    dpdfnet_test::writeInitialState(fixture, kVariant);
    platform::coreml::ModelBuilder b;
    b.input("spec", ElementType::float32, s.specShape())
        .input("state_in", ElementType::float32, s.stateShape());
    b.op("gain", "scale", {"spec"}, {"spec_e"}, {{"mul", 0.5}});
    b.output("spec_e", ElementType::float32, s.specShape());
    // The segment range excludes its end: 0 to 5 writes segments 0 through 4, and 6 to 7 below
    // writes the last one. Segment 5 is left to be built by hand.
    dpdfnet_test::addSegmentOutputs(b, s, 0, 5, ElementType::float32);
    const auto& mask = s.stateSegmentOutputs[5];
    // Taking one value past the segment's end makes the output 967 long where 966 are expected.
    // The message names the expected length, not the one found.
    b.op("slice_mask", "slice", {"state_in"}, {"mask_slice"},
         {{"axis", 0}, {"begin", mask.start}, {"end", mask.end + 1}});
    b.op("next_mask", "identity", {"mask_slice"}, {"mask_state_out"});
    b.output("mask_state_out", ElementType::float32, {mask.size + 1});
    dpdfnet_test::addSegmentOutputs(b, s, 6, 7, ElementType::float32);
    b.write(fixture.model("DPDFNet4"));
    EXPECT_EQ(creationError(fixture), "BNNS graph has no mask_state_out with 966 values");
  }
}

TEST(DPDFNetBNNSEngine, NeedsTheCoreMLModelEvenBesideAPrecompiledGraph) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, kVariant);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before create runs. No DPDFNet4 model is written beside it.
  std::ofstream(fixture.bundle() / "DPDFNet4.bnnsgraph") << "graph";
  try {
    DPDFNetBNNSEngine::create(kVariant);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    EXPECT_EQ(e.message(), "DPDFNet4.mlmodelc");
  }
}

TEST(DPDFNetBNNSEngine, EnhancerWithTheBNNSBackendUsesIt) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, kVariant);
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), kVariant, false,
                                    ElementType::float32, 1.0);
  auto predictor = dp::DPDFNetEnhancer::makePredictor({kVariant, ComputeBackend::bnns});
  // The cast gives null for another predictor type, which would mean that the backend choice was
  // ignored.
  EXPECT_NE(dynamic_cast<DPDFNetBNNSEngine*>(predictor.get()), nullptr);
  std::vector<ModelLoadingState::Kind> kinds;
  dp::DPDFNetEnhancer::prewarm({kVariant, ComputeBackend::bnns},
                               [&](const ModelLoadingState& s) { kinds.push_back(s.kind()); });
  // Prewarming with this backend reports a single event, without the specializing step that the
  // Core ML engine reports first.
  EXPECT_EQ(kinds, (std::vector<ModelLoadingState::Kind>{ModelLoadingState::Kind::specialized}));
}
