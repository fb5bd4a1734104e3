// Legs on the audio server's real-time clock, with the worker on its own
// thread (run alone: they keep real deadlines).
#include <gtest/gtest.h>

#include <thread>

#include "LegTestSupport.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

TEST(PipelineLifecycle, ALegWithoutOutputDeviceRunsInputAndWorkerOnly) {
  ScopedServer server(ca::ClockMode::realtime);
  auto mic = ca::testing::microphone("Mic");
  mic.source = ca::SineSource{440, 0.5f};
  const auto id = server.sim().addDevice(mic);
  Recorder recorder;
  auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), id), nullptr, nullptr,
                                          nullptr, recorder.observer());
  EXPECT_TRUE(leg->hasInputUnit());
  EXPECT_FALSE(leg->hasOutputUnit());
  leg->start();
  for (int k = 0; k < 200 && leg->statusSnapshot().inputLevelDb < -20; ++k)
    std::this_thread::sleep_for(5ms);
  leg->stop();
  EXPECT_GT(leg->statusSnapshot().inputLevelDb, -20.0f);
  // Once stop returns no callback and no worker pass runs any more.
  const auto hops = recorder.hops.size();
  const auto callbackTime = leg->statusSnapshot().callbackLatencyMs;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(recorder.hops.size(), hops);
  EXPECT_EQ(leg->statusSnapshot().callbackLatencyMs, callbackTime);
  leg->stop();
}

}  // namespace
}  // namespace veyra::pipeline
