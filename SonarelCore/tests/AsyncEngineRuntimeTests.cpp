// The shared asynchronous runtime's start: the state its worker finds first, and a worker
// thread that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <ostream>
#include <span>
#include <thread>

#include "SonarelCore/AsyncEngineRuntime.h"

namespace {

// Every allocation of a thread that sets this fails, so a worker thread it
// starts cannot be made.
thread_local bool tFailAllocations = false;

}  // namespace

void* operator new(std::size_t size) {
  if (tFailAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sonarel::core {
void PrintTo(AsyncRuntimeState state, std::ostream* os) { *os << rawValueName(state); }
}  // namespace sonarel::core

namespace {

using sonarel::core::AsyncEngineRuntime;
using State = sonarel::core::AsyncRuntimeState;
using namespace std::chrono_literals;

/// A face whose engine only counts the samples it takes, at a gate the test
/// opens. `holdStart` keeps `startWorker` from returning until the worker's
/// first pass has gone idle, so that pass runs before anything `startWorker`
/// does once the thread exists; `failStart` makes the worker thread fail to
/// start.
class ProbeFace final : public AsyncEngineRuntime {
 public:
  enum class Start { holdStart, failStart };

  explicit ProbeFace(Start start) : AsyncEngineRuntime(4096, 4096, 1024, 1024), start_(start) {
    if (start == Start::failStart) {
      tFailAllocations = true;
      try {
        startWorker("Sonarel.RuntimeProbe");
      } catch (const std::bad_alloc&) {
        startFailed = true;
      }
      tFailAllocations = false;
    } else {
      startWorker("Sonarel.RuntimeProbe");
    }
  }
  ~ProbeFace() override {
    openGate();
    stopWorker();
  }

  /// The state the worker found at the start of its first pass.
  State firstPassState() const { return static_cast<State>(firstPassState_.load()); }

  void openGate() {
    {
      std::lock_guard lock(mutex_);
      gateOpen_ = true;
    }
    changed_.notify_all();
  }
  bool waitUntilConsumed(std::int64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return consumed_ >= count; });
  }

  bool workerWentIdleDuringStart = false;
  bool startFailed = false;

 protected:
  void onWorkerLaunched() override {
    if (start_ != Start::holdStart) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!isCaughtUp() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    workerWentIdleDuringStart = isCaughtUp();
  }
  void onPassBegin() override {
    std::int64_t none = -1;
    firstPassState_.compare_exchange_strong(none, static_cast<std::int64_t>(runtimeState()));
  }
  void consumeInput(std::span<const float> samples) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return gateOpen_; });
    consumed_ += static_cast<std::int64_t>(samples.size());
    changed_.notify_all();
  }
  void processRemainder() override {}
  void flushEngine() override {}
  void resetEngine() override {}
  void clearWorkerBuffers() override {}

 private:
  const Start start_;
  std::atomic<std::int64_t> firstPassState_{-1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gateOpen_ = false;
  std::int64_t consumed_ = 0;
};

// A worker that looked at the state before `running` was stored went to sleep
// as if stopped: it waited only for a command or its time-out, so input that
// came meanwhile stayed in the ring, and the runtime called itself caught up
// over it, for up to `workerWaitLimit`.
TEST(AsyncEngineRuntimeStart, TheWorkersFirstPassFindsTheRuntimeRunning) {
  ProbeFace face(ProbeFace::Start::holdStart);
  ASSERT_TRUE(face.workerWentIdleDuringStart);
  EXPECT_EQ(face.firstPassState(), State::running);
  EXPECT_EQ(face.runtimeState(), State::running);

  // One sample is all the worker waits for: from now until it has taken the
  // sample (held at the gate), it is not caught up.
  const float sample = 0.5f;
  ASSERT_TRUE(face.enqueue(&sample, 1));
  EXPECT_FALSE(face.isCaughtUp());
  face.openGate();
  EXPECT_TRUE(face.waitUntilConsumed(1));
}

TEST(AsyncEngineRuntimeStart, AWorkerThreadThatCannotStartLeavesTheRuntimeStopped) {
  ProbeFace face(ProbeFace::Start::failStart);
  ASSERT_TRUE(face.startFailed);
  EXPECT_EQ(face.runtimeState(), State::stopped);
  const float sample = 0.5f;
  EXPECT_FALSE(face.enqueue(&sample, 1));
  face.requestFlush();
  EXPECT_EQ(face.runtimeState(), State::stopped);
  // The destructor's stop waits for no worker: it returns.
}

}  // namespace
