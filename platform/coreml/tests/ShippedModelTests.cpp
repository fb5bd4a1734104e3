// Every model the build ships, loaded from its resource bundle, predicts without
// a heap allocation once warmed up: the engines run them on real-time threads.

#include <gtest/gtest.h>

#include <random>

#include "platform/coreml/Model.h"
#include "platform/coreml/Program.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ModelMemory.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/ModelAvailability.h"
#include "testsupport/ModelAvailability.h"

namespace platform::coreml {
namespace {

struct Shipped {
  const char* bundle;
  const char* model;
};

constexpr Shipped kShipped[] = {
    {"Sonarel_SonarelDFN.bundle", "DeepFilterNet3_ANE"},
    {"Sonarel_SonarelFastEnhancer.bundle", "FastEnhancer_T_48kHz"},
    {"Sonarel_SonarelFastEnhancer.bundle", "FastEnhancer_B_48kHz"},
    {"Sonarel_SonarelFastEnhancer.bundle", "FastEnhancer_S_48kHz"},
    {"Sonarel_SonarelVAD.bundle", "silero_vad_v6"},
    {"Sonarel_SonarelVAD.bundle", "silero_vad_v6_256ms"},
};

class ShippedModelTest : public ::testing::TestWithParam<Shipped> {};

// The weights a model keeps and its arena share one region, trimmed to what it holds once loaded,
// with no holes left by the copies a load makes and drops (DeepFilterNet3's float copies of its
// float16 GRU weights left 2.8 MB of them between its packed weights).
TEST_P(ShippedModelTest, KeepsItsWeightsAndArenaInOneTrimmedRegion) {
  const Shipped& s = GetParam();
  auto bundle = platform::foundation::Bundle::named(s.bundle);
  auto url = bundle ? bundle->url(s.model, "mlmodelc") : std::nullopt;
  if (!url) VEYRA_MODEL_MISSING() << s.model << " is not in " << s.bundle;
  auto model = Model::load(*url);
  if (!platform::foundation::ModelMemory::wanted()) GTEST_SKIP() << "VEYRA_MODEL_MEMORY=ordinary";
  ASSERT_NE(model->memory(), nullptr);
  const auto& memory = *model->memory();
  ASSERT_TRUE(memory.mapped());
  const size_t arena = model->program().arenaFloats() * sizeof(float);
  const size_t kept = model->program().heldWeightBytes() + arena;
  std::printf("%s: %zu bytes in use, %zu reserved (weights the program holds %zu, arena %zu)\n",
              s.model, memory.usedBytes(), memory.reservedBytes(),
              model->program().heldWeightBytes(), arena);
  EXPECT_GE(memory.usedBytes(), kept);
  EXPECT_GE(memory.reservedBytes(), memory.usedBytes());
  // What is not in use: the rest of a last page, or of a last huge page kept whole.
  const size_t spare = memory.reservedBytes() - memory.usedBytes();
  const bool wholeHugePages = memory.reservedBytes() % (size_t(2) << 20) == 0;
  EXPECT_LE(spare, wholeHugePages ? size_t(1) << 20 : size_t(64) << 10);
}

TEST_P(ShippedModelTest, PredictsWithoutAllocating) {
  const Shipped& s = GetParam();
  auto bundle = platform::foundation::Bundle::named(s.bundle);
  auto url = bundle ? bundle->url(s.model, "mlmodelc") : std::nullopt;
  if (!url)
    VEYRA_MODEL_MISSING() << s.model << " is not in " << s.bundle
                          << " (its weights were not available to the build)";
  auto model = Model::load(*url);

  // Small random inputs of the declared shapes (audio-like magnitudes).
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  std::map<std::string, FeatureValue, std::less<>> features;
  for (const auto& in : model->modelDescription().inputs) {
    MultiArray a(in.multiArrayConstraint->shape, MultiArrayDataType::float32);
    std::vector<float> values(size_t(a.count()));
    for (auto& v : values) v = dist(rng);
    a.copyFromFloats(values.data());
    features.emplace(in.name, FeatureValue(a));
  }
  DictionaryFeatureProvider inputs(features);
  std::shared_ptr<State> state = model->isStateful() ? model->makeState() : nullptr;
  auto predict = [&] {
    return state ? &model->prediction(inputs, *state) : &model->prediction(inputs);
  };

  predict();  // warm-up
  testsupport::AllocationScope scope;
  for (int i = 0; i < 3; ++i) predict();
  EXPECT_EQ(scope.allocations(), 0u) << scope.bytes() << " bytes over 3 predictions of " << s.model;
}

INSTANTIATE_TEST_SUITE_P(Bundles, ShippedModelTest, ::testing::ValuesIn(kShipped),
                         [](const ::testing::TestParamInfo<Shipped>& info) {
                           return std::string(info.param.model);
                         });

}  // namespace
}  // namespace platform::coreml
