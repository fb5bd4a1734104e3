// Tests of the DPDFNet enhancer's factories: predictor choice, progress, missing models.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ModelFixtures.h"
#include "EngineTestHelpers.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetStatefulEngine.h"
#include "platform/coreml/ComputeDevice.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetEnhancer;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using Recorder = dpdfnet_test::LoadingRecorder;
using sonarel::core::ComputeBackend;
using sonarel::core::ModelLoadingState;
using sonarel::core::SonarelError;
using Strategy = sonarel::core::SpecializationStrategy;
using Kind = ModelLoadingState::Kind;

// Checks which predictor the blocking DPDFNet factories choose, what they report and how they
// fail, using model files written into a temporary bundle. An empty bundle must give the same
// resource error on every backend. With both model forms present, the simulated device list alone
// decides between the stateless and the stateful engine. The remaining tests cover the
// asynchronous runtime: a bad host rate is refused before loading begins, and a 16 kHz engine
// serves a 48 kHz host with matching sample counts.
TEST(DPDFNetEnhancerFactory, WithoutAModelEveryBackendReportsResourceNotFound) {
  BundleFixture fixture;  // an empty bundle, as shipped
  for (ComputeBackend backend : sonarel::core::kComputeBackendAllCases) {
    SCOPED_TRACE(std::string(sonarel::core::rawValue(backend)));
    try {
      DPDFNetEnhancer::create(
          {DPDFNetVariant::dpdfnet2_48khz_hr, backend, Strategy::defaultStrategy});
      // Reached only if create returns, which would mean a backend got by without its model.
      ADD_FAILURE();
    } catch (const SonarelError& error) {
      EXPECT_EQ(error.kind(), SonarelError::Kind::resourceNotFound);
      EXPECT_EQ(error.message(), "DPDFNet2_48khz_hr.mlmodelc");
    }
  }
}

// Both model forms are written first and the configuration stays the same, so the two
// makePredictor calls differ only in the devices they see.
TEST(DPDFNetEnhancerFactory, ChoosesTheStatefulEngineOnlyWhenAdmitted) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, false);
  dpdfnet_test::writeStatefulModel(fixture.model("DPDFNet4_stateful"), DPDFNetVariant::dpdfnet4,
                                   0.5);
  const DPDFNetEnhancer::Config config{DPDFNetVariant::dpdfnet4, ComputeBackend::ane,
                                       Strategy::defaultStrategy};
  {
    auto predictor = DPDFNetEnhancer::makePredictor(config);
    EXPECT_NE(dynamic_cast<dp::DPDFNetCoreMLEngine*>(predictor.get()),
              nullptr);  // no Neural Engine here
  }
  platform::coreml::testing::setSimulatedComputeDevices(
      std::vector<platform::coreml::ComputeDevice>{
          {platform::coreml::ComputeDeviceType::cpu, "CPU", 0},
          platform::coreml::testing::simulatedNeuralEngine()});
  auto predictor = DPDFNetEnhancer::makePredictor(config);
  EXPECT_NE(dynamic_cast<dp::DPDFNetStatefulEngine*>(predictor.get()), nullptr);
  Recorder prewarm;
  // Prewarming the same configuration ends in `specialized`, without the `loading` and `ready` of
  // a created engine.
  DPDFNetEnhancer::prewarm(config, prewarm.callback());
  EXPECT_EQ(prewarm.kinds, (std::vector<Kind>{Kind::specializing, Kind::specialized}));
  // Restores the real device list before the CPU enhancer is made, and keeps the simulation from
  // reaching later tests.
  platform::coreml::testing::setSimulatedComputeDevices(std::nullopt);

  auto enhancer = DPDFNetEnhancer::create(
      {DPDFNetVariant::dpdfnet4, ComputeBackend::cpu, Strategy::defaultStrategy});
  EXPECT_EQ(enhancer->process(std::vector<float>(480, 0.1f)).size(), 480u);
}

// The bundle is empty on purpose: if loading came before validation, the error would be
// resourceNotFound instead of invalidConfiguration.
TEST(DPDFNetEnhancerFactory, AsyncCreateValidatesTheHostRateFirst) {
  BundleFixture fixture;
  Recorder recorder;
  try {
    dp::AsyncDPDFNetEnhancer::create(
        {DPDFNetVariant::dpdfnet4, ComputeBackend::cpu, Strategy::defaultStrategy}, 44100, 16384,
        16384, false, recorder.callback());
    ADD_FAILURE();
  } catch (const SonarelError& error) {
    EXPECT_EQ(error.kind(), SonarelError::Kind::invalidConfiguration);
  }
  // No progress at all, so the rate was refused before any load was announced.
  EXPECT_TRUE(recorder.kinds.empty());
}

TEST(DPDFNetEnhancerFactory, AsyncRuntimeRunsTheSixteenKilohertzModelAtFortyEightKilohertz) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, false,
                                    platform::coreml::ElementType::float32, 1.0);
  auto runtime = dp::AsyncDPDFNetEnhancer::create(
      {DPDFNetVariant::dpdfnet4, ComputeBackend::cpu, Strategy::defaultStrategy}, 48000, 16384,
      16384, true);
  std::vector<float> hop(480, 0.0f);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(runtime->enqueue(hop.data(), 480));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The worker runs on its own thread, so the test polls. The deadline turns a stalled worker into
  // a failed count below instead of a hang.
  while (runtime->diagnostics().processedHopCount < 10 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto d = runtime->diagnostics();
  EXPECT_EQ(d.processedHopCount, 10u);
  EXPECT_EQ(d.engineSampleRate, 16000);
  // Ten hops of 160 samples at 16 kHz are 1600 samples, which become 4800 at three times the rate,
  // as many as were enqueued.
  EXPECT_EQ(d.producedOutputSampleCount, 4800u);
}
