#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "TenVADKit/TenVAD.h"
#include "TenVADKit/TenVADKitEngine.h"
#include "TenVADKit/TenVADInference.h"
#include "platform/coreml/ModelBuilder.h"
#include "platform/coreml/ModelError.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/TempDir.h"

namespace tenvad {
namespace {

using platform::coreml::ElementType;
using platform::coreml::ModelBuilder;
using platform::foundation::Bundle;

// Probability = sigmoid(0.1 * (mean(features) + h[0])), and the layer 1 hidden state
// counts the calls: each prediction adds 1 to it.
void writeStatefulModel(const std::filesystem::path& url, int stateCount = 4) {
  ModelBuilder b;
  b.input("features", ElementType::float32, {1, 3, 41});
  const char* names[] = {"lstm1_c", "lstm1_h", "lstm2_c", "lstm2_h"};
  for (int i = 0; i < stateCount; ++i) b.state(names[i], ElementType::float16, {1, 64});
  b.op("flat", "reshape", {"features"}, {"flat"}, {{"shape", {1, 123}}})
      .op("mean", "reduce_mean", {"flat"}, {"m"}, {{"axis", -1}, {"keepdims", 1}})
      .op("h0", "slice", {"lstm1_h"}, {"h0"}, {{"axis", 1}, {"begin", 0}, {"end", 1}})
      .op("sum", "add", {"m", "h0"}, {"s"})
      .op("z", "scale", {"s"}, {"z"}, {{"mul", 0.1}})
      .op("p", "sigmoid", {"z"}, {"prob"})
      .op("next", "scale", {"lstm1_h"}, {"next"}, {{"add", 1.0}})
      .op("store", "write_state", {"next"}, {"lstm1_h"})
      .output("prob", ElementType::float32, {1, 1});
  b.write(url);
}

void writeStatelessModel(const std::filesystem::path& url) {
  ModelBuilder b;
  b.input("input_1", ElementType::float32, {1, 3, 41});
  for (const char* n : {"input_2", "input_3", "input_6", "input_7"})
    b.input(n, ElementType::float32, {1, 64});
  b.op("flat", "reshape", {"input_1"}, {"flat"}, {{"shape", {1, 123}}})
      .op("mean", "reduce_mean", {"flat"}, {"m"}, {{"axis", -1}, {"keepdims", 1}})
      .op("h0", "slice", {"input_2"}, {"h0"}, {{"axis", 1}, {"begin", 0}, {"end", 1}})
      .op("sum", "add", {"m", "h0"}, {"s"})
      .op("z", "scale", {"s"}, {"z"}, {{"mul", 0.1}})
      .op("p", "sigmoid", {"z"}, {"output_1"})
      .op("next", "scale", {"input_2"}, {"output_2"}, {{"add", 1.0}})
      .op("c1", "identity", {"input_3"}, {"output_3"})
      .op("h2", "identity", {"input_6"}, {"output_6"})
      .op("c2", "identity", {"input_7"}, {"output_7"})
      .output("output_1", ElementType::float32, {1, 1});
  for (const char* n : {"output_2", "output_3", "output_6", "output_7"})
    b.output(n, ElementType::float32, {1, 64});
  b.write(url);
}

float expected(float mean, int calls) {
  return 1.0f / (1.0f + std::exp(-0.1f * (mean + static_cast<float>(calls))));
}

std::vector<float> features(float value) { return std::vector<float>(123, value); }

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
  for (std::size_t k = 0; k < backends.size(); ++k) {
    auto& backend = *backends[k];
    std::vector<float> first;
    for (int call = 0; call < 4; ++call) {
      const float p = backend.infer(features(0.5f));
      EXPECT_NEAR(p, expected(0.5f, call), 1e-5f) << k << " call " << call;
      first.push_back(p);
    }
    backend.reset();
    for (int call = 0; call < 4; ++call) EXPECT_EQ(backend.infer(features(0.5f)), first[call]) << k;
  }
}

// The module's own models are looked up only in its bundle beside the
// executable (made, empty, by the build), never in the working directory.
TEST_F(TenVADInferenceTests, ModelsInTheWorkingDirectoryAreNotLoaded) {
  ASSERT_TRUE(Bundle::named("Sonarel_TenVADKit.bundle").has_value());
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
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
  std::filesystem::current_path(previous);
}

TEST_F(TenVADInferenceTests, GraphBackendAllocatesNothingPerChunk) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  TenVADInferenceBNNSGraph graph(bundle);
  const auto f = features(0.25f);
  graph.infer(f);
  testsupport::AllocationScope scope;
  for (int i = 0; i < 8; ++i) graph.infer(f);
  graph.reset();
  EXPECT_EQ(scope.allocations(), 0u);
}

TEST_F(TenVADInferenceTests, StatelessBackendAlternatesItsStateSets) {
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  TenVADInference inference(bundle);
  EXPECT_TRUE(inference.inputIsA());
  inference.infer(features(0.0f));
  EXPECT_FALSE(inference.inputIsA());
  inference.infer(features(0.0f));
  EXPECT_TRUE(inference.inputIsA());
  inference.reset();
  EXPECT_TRUE(inference.inputIsA());
  EXPECT_NEAR(inference.infer(features(0.0f)), 0.5f, 1e-6f);
}

TEST_F(TenVADInferenceTests, MissingModelsAndGraphsOfAnotherShape) {
  EXPECT_THROW(
      {
        try {
          TenVADInferenceBNNSGraph g(bundle);
        } catch (const TenVADGraphInferenceError& e) {
          EXPECT_EQ(e.kind(), TenVADGraphInferenceError::Kind::modelResourceMissing);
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
  EXPECT_THROW(TenVADInferenceBNNSGraph{bundle}, platform::coreml::ModelError);
}

TEST_F(TenVADInferenceTests, FacadeKeepsTheRecurrentStateOnABadChunk) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  TenVAD clean(std::make_unique<TenVADInferenceBNNSGraph>(bundle), 0.5f);
  TenVAD faulty(std::make_unique<TenVADInferenceBNNSGraph>(bundle), 0.5f);
  std::vector<std::int16_t> chunk(256);
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 256; ++i)
      chunk[i] = static_cast<std::int16_t>((i * 53 + c * 1000) % 4000 - 2000);
    if (c == 2) {
      EXPECT_THROW(faulty.process(std::vector<std::int16_t>(128, 0)), TenVADPreprocessorError);
    }
    const auto a = clean.process(chunk);
    const auto b = faulty.process(chunk);
    EXPECT_EQ(a.probability, b.probability) << c;
    EXPECT_EQ(a.voiced, a.probability > 0.5f);
  }
}

// The engine over every backend: after warm-up a chunk allocates nothing (the
// preprocessor's output and the result are reused).
TEST_F(TenVADInferenceTests, EngineOverEveryBackendAllocatesNothingPerChunk) {
  writeStatefulModel(dir / "TenVAD_state.mlmodelc");
  writeStatelessModel(dir / "TenVAD.mlmodelc");
  std::vector<std::pair<const char*, std::unique_ptr<TenVADInferring>>> backends;
  backends.emplace_back("neural network", std::make_unique<TenVADInference>(bundle));
  backends.emplace_back("ML state", std::make_unique<TenVADInferenceMLState>(bundle));
  backends.emplace_back("BNNS Graph", std::make_unique<TenVADInferenceBNNSGraph>(bundle));
  std::vector<float> chunk(256);
  for (auto& [name, backend] : backends) {
    SCOPED_TRACE(name);
    TenVADKitEngine engine(std::make_unique<TenVAD>(std::move(backend), 0.5f));
    auto next = [&, t = 0]() mutable {
      for (float& v : chunk) v = 0.3f * std::sin(0.05f * static_cast<float>(t++));
      return engine.predict(chunk);
    };
    for (int i = 0; i < 5; ++i) next();
    testsupport::AllocationScope scope;
    for (int i = 0; i < 40; ++i) next();
    EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes";
  }
}

}  // namespace
}  // namespace tenvad
