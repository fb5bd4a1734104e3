// Tests of the TEN VAD inference backends over models made in code.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "TenVADKit/TenVAD.h"
#include "TenVADKit/TenVADInference.h"
#include "TenVADKit/tests/TenVADModelFixtures.h"
#include "platform/coreml/ModelError.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/TempDir.h"

namespace tenvad {
namespace {

using platform::foundation::Bundle;
using tenvad_test::writeStatefulModel;
using tenvad_test::writeStatelessModel;

// Checks the inference backends on tiny models whose output reveals how often they have been
// called. This function gives the probability to expect after a number of earlier calls: the
// models read their counter before adding 1, so the first call sees 0. A backend that loses,
// repeats or fails to clear its recurrent state therefore shows up as a wrong probability. The
// models are written into a temporary directory before a backend is constructed, since missing or
// unsuitable models are reported by the constructor.
float expected(float mean, int calls) {
  return 1.0f / (1.0f + std::exp(-0.1f * (mean + static_cast<float>(calls))));
}

// Equal values make the mean of the 123 features the value itself.
std::vector<float> features(float value) { return std::vector<float>(123, value); }

// The directory is declared before the bundle because members are initialised in that order and
// the bundle needs its path.
struct Fixture : ::testing::Test {
  testsupport::TempDir dir{"tenvad-models"};
  Bundle bundle{dir.path()};
};

using TenVADInferenceTests = Fixture;

TEST_F(TenVADInferenceTests, EveryBackendAdvancesItsStateAndResetRepeats) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  std::vector<std::unique_ptr<TenVADInferring>> backends;
  backends.push_back(std::make_unique<TenVADInference>(bundle));
  backends.push_back(std::make_unique<TenVADInferenceMLState>(bundle));
  backends.push_back(std::make_unique<TenVADInferenceBNNSGraph>(bundle));
  // Both models compute the same sums, so one expected sequence serves all three backends: for 0.5
  // and two earlier calls, sigmoid(0.25) = 0.562.
  for (std::size_t k = 0; k < backends.size(); ++k) {
    auto& backend = *backends[k];
    std::vector<float> first;
    for (int call = 0; call < 4; ++call) {
      const float p = backend.infer(features(0.5f));
      EXPECT_NEAR(p, expected(0.5f, call), 1e-5f) << k << " call " << call;
      first.push_back(p);
    }
    backend.reset();
    // The replay is compared exactly with the backend's own first run, so even a small remainder
    // in the state would fail.
    for (int call = 0; call < 4; ++call) EXPECT_EQ(backend.infer(features(0.5f)), first[call]) << k;
  }
}

// The module's own models are looked up only in its bundle beside the
// executable (made, empty, by the build), never in the working directory.
TEST_F(TenVADInferenceTests, ModelsInTheWorkingDirectoryAreNotLoaded) {
  // The bundle has to exist, otherwise the constructors could fail for lack of a bundle and the
  // test would say nothing about the lookup of models.
  ASSERT_TRUE(Bundle::named("Sonarel_TenVADKit.bundle").has_value());
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // True only when construction fails with modelResourceMissing; a successful construction gives
  // false. Two handlers are needed because the graph backend and the model backends have separate
  // error types.
  auto missing = [](auto construct) {
    try {
      construct();
      return false;
    } catch (const TenVADGraphInferenceError& e) {
      return e.kind() == TenVADGraphInferenceError::Kind::modelResourceMissing;
    } catch (const TenVADModelInferenceError& e) {
      return e.kind() == TenVADModelInferenceError::Kind::modelResourceMissing;
    }
  };
  EXPECT_TRUE(missing([] { TenVADInferenceBNNSGraph g; }));
  EXPECT_TRUE(missing([] { TenVADInferenceMLState m; }));
  EXPECT_TRUE(missing([] { TenVADInference m; }));
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // checks above are EXPECTs, which do not return early and skip this line.
  std::filesystem::current_path(previous);
}

TEST_F(TenVADInferenceTests, GraphBackendAllocatesNothingPerChunk) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  TenVADInferenceBNNSGraph graph(bundle);
  const auto f = features(0.25f);
  // One call before counting starts, so that memory set up on first use is not counted; the
  // features are also built beforehand.
  graph.infer(f);
  testsupport::AllocationScope scope;
  for (int i = 0; i < 8; ++i) graph.infer(f);
  graph.reset();
  EXPECT_EQ(scope.allocations(), 0u);
}

TEST_F(TenVADInferenceTests, StatelessBackendAlternatesItsStateSets) {
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  TenVADInference inference(bundle);
  // The flag tells which of two state sets is read next. Each call reads one and writes the other,
  // so two calls lead back to A.
  EXPECT_TRUE(inference.inputIsA());
  inference.infer(features(0.0f));
  EXPECT_FALSE(inference.inputIsA());
  inference.infer(features(0.0f));
  EXPECT_TRUE(inference.inputIsA());
  inference.reset();
  EXPECT_TRUE(inference.inputIsA());
  // The flag was already at A before the reset, so this value shows that the contents were
  // cleared: sigmoid(0) = 0.5, whereas a leftover count of 2 would give 0.55.
  EXPECT_NEAR(inference.infer(features(0.0f)), 0.5f, 1e-6f);
}

TEST_F(TenVADInferenceTests, MissingModelsAndGraphsOfAnotherShape) {
  EXPECT_THROW(
      {
        try {
          TenVADInferenceBNNSGraph g(bundle);
        } catch (const TenVADGraphInferenceError& e) {
          EXPECT_EQ(e.kind(), TenVADGraphInferenceError::Kind::modelResourceMissing);
          // Rethrown so that the surrounding EXPECT_THROW can check the type after the kind has
          // been checked here.
          throw;
        }
      },
      TenVADGraphInferenceError);
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        TenVADInference{bundle};
      else
        TenVADInferenceMLState{bundle};
      FAIL();
    } catch (const TenVADModelInferenceError& e) {
      EXPECT_EQ(e.kind(), TenVADModelInferenceError::Kind::modelResourceMissing);
    }
  }
  // The facade built from the module's own bundle: no trained model ships.
  EXPECT_ANY_THROW(TenVAD(TenVADBackend::bnnsGraph, 0.5f));

  // With three states the graph has five arguments: one input, one output and the states. The
  // backend expects four states, six in all, and refuses at construction.
  writeStatefulModel(dir / "TenVAD_state.mlmodelc", 3);
  try {
    TenVADInferenceBNNSGraph g(bundle);
    FAIL();
  } catch (const TenVADGraphInferenceError& e) {
    EXPECT_EQ(e.kind(), TenVADGraphInferenceError::Kind::argumentLayoutMismatch);
    EXPECT_EQ(e.expected(), 6);
    EXPECT_EQ(e.got(), 5);
    EXPECT_STREQ(e.what(), "argumentLayoutMismatch(expected: 6, got: 5)");
  }
}

TEST_F(TenVADInferenceTests, SourcePackageWithoutCompiledModelReportsTheCompilerError) {
  writeStatefulModel(dir / "TenVAD_state.mlpackage");
  // The package counts as present, so the error is the platform's own ModelError and not
  // modelResourceMissing.
  EXPECT_THROW(TenVADInferenceBNNSGraph{bundle}, platform::coreml::ModelError);
}

TEST_F(TenVADInferenceTests, FacadeKeepsTheRecurrentStateOnABadChunk) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  // Each facade owns its own backend, so the two recurrent states are independent.
  TenVAD clean(std::make_unique<TenVADInferenceBNNSGraph>(bundle), 0.5f);
  TenVAD faulty(std::make_unique<TenVADInferenceBNNSGraph>(bundle), 0.5f);
  std::vector<std::int16_t> chunk(256);
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 256; ++i)
      chunk[i] = static_cast<std::int16_t>((i * 53 + c * 1000) % 4000 - 2000);
    if (c == 2) {
      // Half a chunk must be rejected before inference runs. An extra call would raise the model's
      // counter and shift the probabilities compared below.
      EXPECT_THROW(faulty.process(std::vector<std::int16_t>(128, 0)), TenVADPreprocessorError);
    }
    const auto a = clean.process(chunk);
    const auto b = faulty.process(chunk);
    EXPECT_EQ(a.probability, b.probability) << c;
    // The threshold is strict: a probability of exactly 0.5 is unvoiced.
    EXPECT_EQ(a.voiced, a.probability > 0.5f);
  }
}

}  // namespace
}  // namespace tenvad
