// The shared asynchronous runtime's start: the state its worker finds first, the
// priority it asks for, and a worker thread that cannot be made; and the wake-ups
// between its producer, its worker and a consumer waiting for output.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/FloatingPoint.h"
#include "SonarelCore/AsyncEngineRuntime.h"
#include "platform/concurrency/Realtime.h"
#include "platform/foundation/Log.h"
#include "testsupport/Scheduling.h"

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
  /// The worker's scheduling policy and priority when its loop began.
  std::atomic<int> workerPolicy{-1};
  std::atomic<int> workerPriority{-1};
  std::atomic<bool> workerFlushesDenormals{false};

 protected:
  void onWorkerLaunched() override {
    if (start_ != Start::holdStart) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!isCaughtUp() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    workerWentIdleDuringStart = isCaughtUp();
  }
  void onWorkerStart() override {
    sched_param param{};
    ::sched_getparam(0, &param);
    workerPriority = param.sched_priority;
    workerPolicy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    workerFlushesDenormals = platform::concurrency::denormalsFlushedOnThisThread();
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

using testsupport::mayTakeFifo;

// Before its first pass the worker asks the system for real-time priority, below the
// threads that carry the audio, and says in one line what it got; where SCHED_FIFO is
// permitted (CI's root) it runs real-time.
TEST(AsyncEngineRuntimeStart, TheWorkerAsksForRealtimePriorityBeforeItsFirstPass) {
  platform::foundation::ScopedLogCapture log;
  ProbeFace face(ProbeFace::Start::holdStart);
  ASSERT_TRUE(face.workerWentIdleDuringStart);
  std::vector<platform::foundation::LogEntry> lines;
  for (const auto& entry : log.entries())
    if (entry.category == "realtime") lines.push_back(entry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].subsystem, "platform.concurrency");
  EXPECT_EQ(lines[0].message.rfind("Sonarel.RuntimeProbe (thread ", 0), 0u) << lines[0].message;
  const bool realtime = face.workerPolicy == SCHED_FIFO || face.workerPolicy == SCHED_RR;
  const std::string granted =
      "real-time priority " + std::to_string(platform::concurrency::kEngineWorkerRealtimePriority);
  EXPECT_EQ(lines[0].message.find(granted) != std::string::npos, realtime) << lines[0].message;
  if (realtime) {
    EXPECT_EQ(face.workerPriority, platform::concurrency::kEngineWorkerRealtimePriority);
  }
  if (mayTakeFifo()) {
    EXPECT_TRUE(realtime) << lines[0].message;
  }
  EXPECT_TRUE(face.workerFlushesDenormals) << "denormals flushed, as on every audio thread";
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

/// A face whose engine hands back each hop it takes (one a pass), once the test lets it.
class EchoFace final : public AsyncEngineRuntime {
 public:
  EchoFace() : AsyncEngineRuntime(4096, 4096, 480, 480) { startWorker("Sonarel.RuntimeEcho"); }
  ~EchoFace() override {
    {
      std::lock_guard lock(mutex_);
      permits_ = 1 << 20;
    }
    changed_.notify_all();
    stopWorker();
  }
  /// Lets the engine run one more hop.
  void allowHop() {
    {
      std::lock_guard lock(mutex_);
      permits_ += 1;
    }
    changed_.notify_all();
  }

 protected:
  void consumeInput(std::span<const float> samples) override {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return permits_ > 0; });
      permits_ -= 1;
    }
    writeOutput(samples);
  }
  void processRemainder() override {}
  void flushEngine() override {}
  void resetEngine() override {}
  void clearWorkerBuffers() override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
};

// A consumer waiting for output sleeps until the worker has written it, whatever its limit: the
// write wakes it (the wait answers true) while the worker goes on to its next hop, where a
// consumer that looked every quarter of a millisecond woke dozens of times per batch. A
// runtime whose write woke nobody leaves the waiter asleep for its whole 10 s limit (the
// worker, held at its second hop, never goes idle), and the wait answers false.
TEST(AsyncEngineRuntimeOutput, AWaitingConsumerIsWokenByTheWorkersWrite) {
  EchoFace face;
  const std::vector<float> hops(960, 0.25f);
  ASSERT_TRUE(face.enqueue(hops.data(), 960));
  std::thread letter([&face] {
    std::this_thread::sleep_for(20ms);
    face.allowHop();
  });
  int wakes = 0;
  while (face.availableOutputSamples() < 480 && face.waitForOutput(10s)) ++wakes;
  letter.join();
  EXPECT_EQ(face.availableOutputSamples(), 480);
  // The write's wake-up, and at most one kept from the worker's going idle before the input.
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, 2);
}

/// A face whose engine hands back each hop it takes at once.
class PassFace final : public AsyncEngineRuntime {
 public:
  PassFace() : AsyncEngineRuntime(4096, 4096, 480, 480) { startWorker("Sonarel.RuntimePass"); }
  ~PassFace() override { stopWorker(); }

 protected:
  void consumeInput(std::span<const float> samples) override { writeOutput(samples); }
  void processRemainder() override {}
  void flushEngine() override {}
  void resetEngine() override {}
  void clearWorkerBuffers() override {}
};

// The enqueue that wakes the worker: the producer publishes its samples and
// then reads the worker's threshold, the worker stores its threshold and
// then reads the fill before it sleeps. Hops handed in one at a time, each as
// the worker has just gone idle and after a short wait of changing length
// (so that the two sides cross in every order), are each taken at once; a
// lost wake-up would leave one for the worker's 250 ms wait limit. Under
// ThreadSanitizer too.
TEST(AsyncEngineRuntimeWake, EveryEnqueueWakesTheSleepingWorker) {
  PassFace face;
  const std::vector<float> hop(480, 0.25f);
  std::vector<float> out(480);
  int slow = 0;
  for (int k = 0; k < 400; ++k) {
    const auto idle = std::chrono::steady_clock::now() + 5s;
    while (!face.isCaughtUp() && std::chrono::steady_clock::now() < idle) std::this_thread::yield();
    // 0 to about 40 µs: the worker is between its look at the ring and its sleep, or asleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(k % 41);
    while (std::chrono::steady_clock::now() < until) {
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(face.enqueue(hop.data(), 480));
    while (face.availableOutputSamples() < 480 && std::chrono::steady_clock::now() < sent + 5s)
      std::this_thread::yield();
    slow += std::chrono::steady_clock::now() - sent > 150ms;
    ASSERT_EQ(face.dequeue(out.data(), 480), 480) << "hop " << k;
  }
  EXPECT_EQ(slow, 0) << "hops left to the worker's wait limit";
}

}  // namespace
