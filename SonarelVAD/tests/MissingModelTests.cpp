// The Silero factories in an executable with no SonarelVAD resource bundle beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/VADEngine.h"
#include "platform/concurrency/Task.h"

namespace sonarel::vad {
namespace {

using State = core::ModelLoadingState;

// Both factories throw resourceNotFound naming the model; the task form reports
// specializing, then failed with the error's text, and makes nothing.
TEST(SileroWithoutItsBundle, FactoriesReportTheMissingModel) {
  for (const VADModelVariant variant :
       {VADModelVariant::silero32ms, VADModelVariant::silero256ms}) {
    SCOPED_TRACE(std::string(rawValue(variant)));
    ASSERT_FALSE(modelURL(variant).has_value());
    const std::string message =
        "Model not found: " + std::string(resourceName(variant)) + ".mlmodelc";
    const VADEngine::Config config{variant, ComputeBackend::cpu};
    try {
      VADEngine::makeEngine(config);
      ADD_FAILURE();
    } catch (const core::SonarelError& e) {
      EXPECT_EQ(e.kind(), core::SonarelError::Kind::resourceNotFound);
      EXPECT_EQ(e.message(), message);
    }
    std::vector<State> seen;
    try {
      platform::concurrency::syncWait(
          VADEngine::makeEngineAsync(config, [&](const State& s) { seen.push_back(s); }));
      ADD_FAILURE();
    } catch (const core::SonarelError& e) {
      EXPECT_EQ(e.kind(), core::SonarelError::Kind::resourceNotFound);
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(seen, (std::vector<State>{State::specializing(), State::failed(e.what())}));
    }
  }
}

}  // namespace
}  // namespace sonarel::vad
