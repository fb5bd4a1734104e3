// The model engine's diagnostics: the printed Neural Engine verification and the log lines of
// loading and of the first predictions, over a small model with the DeepFilterNet3 tensors.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "SonarelDFN/CoreMLEngine.h"
#include "platform/coreml/ModelBuilder.h"
#include "platform/coreml/ModelError.h"
#include "platform/coreml/tests/TestOps.h"
#include "platform/foundation/Log.h"
#include "testsupport/TempDir.h"

namespace sonarel::dfn {
namespace {

using platform::coreml::ComputeUnits;
using platform::coreml::ElementType;
using platform::foundation::LogLevel;
using platform::foundation::ScopedLogCapture;

// ---------------------------------------------------------------------------
// Printed verification result

TEST(ANEVerificationResultTest, PrintedForm) {
  struct Case {
    ModelVariant variant;
    std::array<std::int64_t, 4> totalAneCpuGpuOps;
    double aneCostRatio;
    std::map<std::string, std::int64_t> cpuFallbackOpTypes;
    std::string printed;
  };
  const std::vector<Case> cases = {
      // Mostly on the Neural Engine, no CPU operation: no fallback part.
      {ModelVariant::standard,
       {120, 100, 0, 20},
       0.87654,
       {},
       "\u2705 ANE verification for Standard (ANE, N=10): 100/120 ops on ANE (87.7% "
       "cost-weighted)"},
      // A ratio of exactly one half is not "mostly".
      {ModelVariant::v2b_n4,
       {10, 5, 5, 0},
       0.5,
       {{"conv", 5}},
       "\u26A0\uFE0F ANE verification for V2b (ANE, N=4): 5/10 ops on ANE (50.0% cost-weighted) "
       "\u2014 CPU fallback ops: conv:5"},
      // Cost on the Neural Engine without a single operation preferring it.
      {ModelVariant::v2b_n1,
       {3, 0, 3, 0},
       0.9,
       {{"linear", 2}, {"add", 1}},
       "\u26A0\uFE0F ANE verification for V2b (CPU, N=1): 0/3 ops on ANE (90.0% cost-weighted) "
       "\u2014 CPU fallback ops: linear:2, add:1"},
      // Six operator names: the five most frequent, most frequent first.
      {ModelVariant::v3_bt,
       {40, 13, 27, 0},
       0.501,
       {{"add", 1}, {"conv", 7}, {"gather", 5}, {"mul", 3}, {"softmax", 9}, {"pad", 2}},
       "\u2705 ANE verification for V3-BT (ANE, N=10): 13/40 ops on ANE (50.1% cost-weighted) "
       "\u2014 CPU fallback ops: softmax:9, conv:7, gather:5, mul:3, pad:2"},
      // Nothing visited (a model structure that is not a program).
      {ModelVariant::enhanced,
       {0, 0, 0, 0},
       0.0,
       {},
       "\u26A0\uFE0F ANE verification for Enhanced (ANE, N=10): 0/0 ops on ANE (0.0% "
       "cost-weighted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    ANEVerificationResult result;
    result.variant = c.variant;
    result.totalOps = c.totalAneCpuGpuOps[0];
    result.aneOps = c.totalAneCpuGpuOps[1];
    result.cpuOps = c.totalAneCpuGpuOps[2];
    result.gpuOps = c.totalAneCpuGpuOps[3];
    result.aneCostRatio = c.aneCostRatio;
    result.cpuFallbackOpTypes = c.cpuFallbackOpTypes;
    EXPECT_EQ(result.description(), c.printed);
  }
}

// ---------------------------------------------------------------------------
// Log lines of the engine

/// A model with the engine's tensors for `frames` frames per call: the masks
/// are the ERB features (declared as `masksType`), the coefficients zero and
/// every state passes through. A prediction whose first ERB feature is
/// positive fails inside the model.
std::filesystem::path writeModel(const std::filesystem::path& dir, std::int64_t frames,
                                 ElementType masksType) {
  platform::coreml::testops::registerTestOps();
  platform::coreml::ModelBuilder b;
  const std::vector<std::pair<const char*, platform::coreml::Shape>> states = {
      {"enc", {1, 256, 1}},        {"erb", {1, 512, 1}},       {"df", {1, 512, 1}},
      {"erb_conv", {1, 1, 2, 32}}, {"df_conv", {1, 2, 2, 96}}, {"df_convp", {1, 64, 4, 96}},
  };
  b.input("feat_erbs", ElementType::float32, {1, frames, 1, 32})
      .input("feat_specs", ElementType::float32, {1, frames, 1, 96, 2});
  for (const auto& [stem, shape] : states)
    b.input(std::string("state_") + stem, ElementType::float32, shape);
  b.weight("zero_coefs", {1, frames, 96, 10},
           std::vector<float>(static_cast<std::size_t>(frames * 960), 0.0f))
      .op("gate", "test_fail", {"feat_erbs"}, {"erbs"}, {{"when", "positive"}})
      .op("masks", "reshape", {"erbs"}, {"masks"}, {{"shape", {1, 1, frames, 32}}})
      .op("coefs", "identity", {"zero_coefs"}, {"df_coefs"});
  for (const auto& [stem, shape] : states) {
    b.op(std::string("pass_") + stem, "identity", {std::string("state_") + stem},
         {std::string("state_") + stem + "_next"});
  }
  b.output("masks", masksType, {1, 1, frames, 32})
      .output("df_coefs", ElementType::float32, {1, frames, 96, 10});
  for (const auto& [stem, shape] : states)
    b.output(std::string("state_") + stem + "_next", ElementType::float32, shape);
  const std::filesystem::path url = dir / ("Probe_N" + std::to_string(frames) + ".mlmodelc");
  b.write(url);
  return url;
}

struct Frames {
  explicit Frames(std::int64_t n)
      : spec(static_cast<std::size_t>(n), std::vector<float>(481, 0.0f)),
        erb(static_cast<std::size_t>(n), std::vector<float>(32, -0.25f)),
        feat(static_cast<std::size_t>(n), std::vector<float>(96, 0.0f)) {}
  DFBatchPrediction predict(CoreMLEngine& engine) const {
    std::vector<std::span<const float>> s(spec.begin(), spec.end()), e(erb.begin(), erb.end()),
        f(feat.begin(), feat.end());
    return engine.predictBatch(s, s, e, f, f);
  }
  std::vector<std::vector<float>> spec, erb, feat;
};

TEST(CoreMLEngineLogTest, LoadingAndTheFirstThreeSuccessfulPredictionsAreLogged) {
  struct Case {
    ModelVariant variant;
    ComputeUnits units;
    ElementType masksType;
    std::string loaded;
    std::string shapes;
    // Mask line of the first successful prediction, whose first ERB value is
    // -1 (then -2 and -3 in the next two); halves are read as halves.
    std::string firstMasks;
  };
  const Case cases[] = {
      {ModelVariant::v2b_n1, ComputeUnits::cpuOnly, ElementType::float32,
       "CoreMLEngine loaded: variant=V2b (CPU, N=1) resource=DeepFilterNet3_v2b_N1_ANE "
       "computeUnits=cpuOnly",
       "ANE output shapes: masks=[1, 1, 1, 32](strides=[32, 32, 32, 1]) df=[1, 1, 96, "
       "10](strides=[960, 960, 10, 1]) states=[1, 256, 1](strides=[256, 1, 1])",
       "ANE mask[0..7] raw: -1.0000,3.3000,7.7700,-0.3333,0.1000,1000.5000,2.0000,-3.0000"},
      {ModelVariant::v2b_n4, ComputeUnits::cpuAndNeuralEngine, ElementType::float16,
       "CoreMLEngine loaded: variant=V2b (ANE, N=4) resource=DeepFilterNet3_v2b_N4_ANE "
       "computeUnits=cpuAndNeuralEngine",
       "ANE output shapes: masks=[1, 1, 4, 32](strides=[128, 128, 32, 1]) df=[1, 4, 96, "
       "10](strides=[3840, 960, 10, 1]) states=[1, 256, 1](strides=[256, 1, 1])",
       "ANE mask[0..7] raw: -1.0000,3.3008,7.7695,-0.3333,0.1000,1000.5000,2.0000,-3.0000"},
  };
  testsupport::TempDir dir("coreml-engine-log");
  for (const Case& c : cases) {
    SCOPED_TRACE(displayName(c.variant));
    const std::int64_t n = coreMLContract(c.variant).batchFrames;
    auto model = platform::coreml::Model::load(writeModel(dir.path(), n, c.masksType));

    ScopedLogCapture capture;
    CoreMLEngine engine(c.variant, model, c.units);
    EXPECT_EQ(capture.entries(), (std::vector<platform::foundation::LogEntry>{
                                     {"com.sonarel", "ANE", LogLevel::info, c.loaded}}));
    capture.clear();

    // A prediction that fails in the model is not one of the three.
    Frames frames(n);
    frames.erb[0][0] = 1.0f;
    EXPECT_THROW(frames.predict(engine), platform::coreml::ModelError);
    EXPECT_EQ(engine.executionCount(), 0);
    EXPECT_TRUE(capture.entries().empty());

    frames.erb[0] = {-1.0f, 3.3f, 7.77f, -1.0f / 3.0f, 0.1f, 1000.5f, 2.0f, -3.0f, 9.0f};
    frames.erb[0].resize(32, 0.0f);
    std::vector<std::string> expected;
    for (int call = 1; call <= 5; ++call) {
      frames.erb[0][0] = -static_cast<float>(call);
      const DFBatchPrediction out = frames.predict(engine);
      ASSERT_EQ(out.masks.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(out.masks[0][0], -static_cast<float>(call));
      if (call <= 3) {
        std::string masks = c.firstMasks;
        masks.replace(masks.find("-1.0000"), 7, std::to_string(-call) + ".0000");
        expected.push_back(c.shapes);
        expected.push_back(masks);
      }
    }
    EXPECT_EQ(engine.executionCount(), 5);
    std::vector<std::string> logged;
    for (const auto& entry : capture.entries()) {
      EXPECT_EQ(entry.subsystem, "com.sonarel");
      EXPECT_EQ(entry.category, "ANE");
      EXPECT_EQ(entry.level, LogLevel::info);
      logged.push_back(entry.message);
    }
    EXPECT_EQ(logged, expected);
  }
}

}  // namespace
}  // namespace sonarel::dfn
