// Legs on the audio server's real-time clock, with the worker on its own
// thread (run alone: they keep real deadlines), and the priority that thread runs at.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LegTestSupport.h"
#include "platform/concurrency/Realtime.h"
#include "platform/foundation/Log.h"
#include "testsupport/Scheduling.h"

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
  auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), id), LegEngine::none(),
                                          recorder.observer());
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

// The kernel's thread id of this process's one thread named `name`; 0 when none is.
pid_t threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

using testsupport::mayTakeFifo;

// The worker asks the system for real-time priority as it starts, says what it got in
// one log line, and the leg's snapshot reports it as the kernel runs the thread: where
// SCHED_FIFO is permitted (CI's root) the worker runs real-time.
TEST(PipelineLifecycle, TheSnapshotReportsThePriorityTheWorkerRunsAt) {
  ScopedServer server(ca::ClockMode::realtime);
  auto mic = ca::testing::microphone("Mic");
  mic.source = ca::SineSource{440, 0.5f};
  const auto id = server.sim().addDevice(mic);
  Recorder recorder;
  auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), id), LegEngine::none(),
                                          recorder.observer());
  EXPECT_EQ(leg->statusSnapshot().workerPriority, PipelineWorkerPriority::notAsked);
  EXPECT_EQ(leg->statusSnapshot().workerPriorityDescription, "");
  platform::foundation::ScopedLogCapture log;
  leg->start();
  for (int k = 0;
       k < 200 && leg->statusSnapshot().workerPriority == PipelineWorkerPriority::notAsked; ++k)
    std::this_thread::sleep_for(5ms);
  const auto snapshot = leg->statusSnapshot();
  const pid_t worker = threadNamed("veyra-leg");
  ASSERT_NE(worker, 0);
  const int policy = ::sched_getscheduler(worker) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  ::sched_getparam(worker, &param);
  leg->stop();

  const bool realtime = snapshot.workerPriority == PipelineWorkerPriority::fifo ||
                        snapshot.workerPriority == PipelineWorkerPriority::rtkit;
  EXPECT_NE(snapshot.workerPriority, PipelineWorkerPriority::notAsked);
  EXPECT_EQ(realtime, policy == SCHED_FIFO || policy == SCHED_RR)
      << snapshot.workerPriorityDescription;
  if (snapshot.workerPriority == PipelineWorkerPriority::fifo) {
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, platform::concurrency::kAudioWorkerRealtimePriority);
  }
  if (mayTakeFifo()) {
    EXPECT_TRUE(realtime) << snapshot.workerPriorityDescription;
  }
  std::vector<std::string> lines;
  for (const auto& entry : log.entries())
    if (entry.category == "realtime") lines.push_back(entry.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"veyra-leg (thread " + std::to_string(worker) +
                                             "): " + snapshot.workerPriorityDescription}));
}

}  // namespace
}  // namespace veyra::pipeline
