// Legs on the audio server's real-time clock, with the worker on its own
// thread (run alone: they keep real deadlines).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "LegTestSupport.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

// How many threads of this process carry `name` (the kernel's short name).
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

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
  EXPECT_EQ(threadsNamed("veyra-leg"), 0);
  leg->start();
  // The worker names itself, so a profile or a thread list shows whose it is.
  for (int k = 0; k < 200 && threadsNamed("veyra-leg") == 0; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threadsNamed("veyra-leg"), 1);
  for (int k = 0; k < 200 && leg->statusSnapshot().inputLevelDb < -20; ++k)
    std::this_thread::sleep_for(5ms);
  leg->stop();
  EXPECT_EQ(threadsNamed("veyra-leg"), 0);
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
