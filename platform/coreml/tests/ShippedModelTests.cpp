// Every model the build ships, loaded from its resource bundle, predicts without
// a heap allocation once warmed up: the engines run them on real-time threads.

#include <gtest/gtest.h>

#include <random>

#include "platform/coreml/Model.h"
#include "platform/foundation/Bundle.h"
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
