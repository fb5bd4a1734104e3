// Tests of the DeepFilterNet asynchronous runtime over a scripted engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "FakePredictor.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/AsyncStreamingDenoiser.h"
#include "testsupport/AllocationCounting.h"

namespace sonarel::dfn {
namespace {

using State = AsyncStreamingDenoiser::State;
using core::SonarelError;

/// An engine that echoes its input, records the block sizes it saw, and can
/// be held at a gate or told to fail.
class FakeEngine final : public AsyncDenoising {
 public:
  // The gate is passed before the block is recorded and before `failProcess` is read. A hop held
  // there is therefore missing from `processSizes`, and a failure switched on meanwhile hits that
  // very hop. A refused block is still recorded, because the push comes before the throw.
  std::vector<float> process(std::span<const float> samples) override {
    waitAtGate();
    std::lock_guard lock(mutex_);
    processSizes.push_back(samples.size());
    if (failProcess) throw SonarelError::predictionFailed("hop refused");
    // The callback runs with `mutex_` held, so it must not call `locked` or the gate methods: the
    // mutex is not recursive.
    if (onProcess) onProcess();
    return {samples.begin(), samples.end()};
  }
  // The tail is `flushTail` samples of 7.0, which a test can tell from the end of a ramp. A flush
  // does not pass the gate, and it is counted even when it is told to fail.
  std::vector<float> flush() override {
    std::lock_guard lock(mutex_);
    flushCount += 1;
    if (failFlush) throw SonarelError::predictionFailed("flush refused");
    return std::vector<float>(flushTail, 7.0f);
  }
  // A failing reset is counted too, since the count goes up before the throw.
  void reset() override {
    std::lock_guard lock(mutex_);
    resetCount += 1;
    if (failReset) throw SonarelError::modelLoadFailed("reset refused");
  }

  // Clearing `waiting_` keeps a later `waitUntilHeld` from returning on the strength of an earlier
  // hold.
  void closeGate() {
    std::lock_guard lock(mutex_);
    gateClosed_ = true;
    waiting_ = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mutex_);
      gateClosed_ = false;
    }
    // The condition variable serves both the held worker and a test in `waitUntilHeld`, so all
    // waiters are woken and each checks its own condition.
    cv_.notify_all();
  }
  /// Blocks until the worker waits at the closed gate.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    // The wait is bounded: if no worker arrives within five seconds the result is false and the
    // test fails instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return waiting_; });
  }
  // Runs `f` under the engine's mutex, for reading or changing the public fields while the worker
  // may be using them. `f` must not lock the engine again.
  template <typename F>
  void locked(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }

  // These fields are shared with the worker under `mutex_`; once a runtime is at work, tests go
  // through `locked` to reach them.
  std::vector<std::size_t> processSizes;
  int flushCount = 0;
  int resetCount = 0;
  bool failProcess = false;
  bool failFlush = false;
  bool failReset = false;
  std::size_t flushTail = 0;
  std::function<void()> onProcess;

 private:
  // `waiting_` is set under the lock before the notify, so `waitUntilHeld` cannot miss it. The
  // wait gives up the mutex, which lets a test use `locked` and `openGate` while the worker is
  // held. The predicate covers spurious wake-ups.
  void waitAtGate() {
    std::unique_lock lock(mutex_);
    if (!gateClosed_) return;
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !gateClosed_; });
    waiting_ = false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool gateClosed_ = false;
  bool waiting_ = false;
};

/// An engine that returns its input in batches of `batchHops` hops, and
/// says how much input its next batch still needs.
class BatchingEngine final : public AsyncDenoising {
 public:
  // The batch is kept in samples: 4 hops give 4 × 480 = 1920.
  explicit BatchingEngine(std::size_t batchHops) : batch_(batchHops * 480) {}
  // Hands out at most one batch per call and keeps the surplus. With a batch of 1920 and blocks of
  // 480, three calls return nothing and the fourth returns all 1920 samples.
  std::vector<float> process(std::span<const float> samples) override {
    held_.insert(held_.end(), samples.begin(), samples.end());
    processCalls.fetch_add(1);
    if (held_.size() < batch_) return {};
    std::vector<float> out(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(batch_));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(batch_));
    return out;
  }
  // With a batch of 1920 and 960 samples held, the answer is 960. It stays above zero as long as
  // no block is longer than a batch, because `process` then leaves less than a batch in `held_`.
  std::int64_t samplesUntilNextOutput() const override {
    return static_cast<std::int64_t>(batch_ - held_.size());
  }
  // The exchange returns a partial batch and leaves `held_` empty, so a second flush returns
  // nothing.
  std::vector<float> flush() override { return std::exchange(held_, {}); }
  void reset() override { held_.clear(); }

  // Atomic because a test reads and clears it while the worker thread may be counting.
  std::atomic<int> processCalls{0};

 private:
  std::size_t batch_;
  std::vector<float> held_;  // worker thread only
};

// Polls until the condition holds or ten seconds have passed. The condition may run many times, so
// one that also reads samples has to add them up across calls.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // One last check, for a condition that came true during the final sleep.
  return condition();
}

// Compares two counters from a single snapshot. They are also equal before the first command, so
// the result means something only after a request has been made.
bool commandsDone(const AsyncStreamingDenoiser& r) {
  const auto d = r.diagnostics();
  return d.completedCommandGeneration == d.requestedCommandGeneration;
}

// Neighbouring samples differ by one, so a lost, repeated or swapped hop shows up when vectors are
// compared.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Reads until the runtime returns nothing, accepting short reads. It takes what is there now;
// output the worker adds afterwards needs another call.
std::vector<float> drain(AsyncStreamingDenoiser& r) {
  std::vector<float> out;
  float buffer[480];
  for (;;) {
    const auto n = r.dequeue(buffer, 480);
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

TEST(AsyncStreamingDenoiserTest, StartsRunningWithEmptyRings) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.state, State::running);
  EXPECT_TRUE(d.isAcceptingInput);
  EXPECT_EQ(d.pendingInputSamples, 0);
  EXPECT_EQ(d.availableOutputSamples, 0);
  EXPECT_EQ(d.inputCapacity, 16384);
  EXPECT_EQ(d.outputCapacity, 16384);
  EXPECT_EQ(d.lastErrorDescription, std::nullopt);
  EXPECT_EQ(rawValueName(State::resetRequested), "resetRequested");
  // Pins the enumerator's number: a state inserted ahead of `failed` would break this line.
  EXPECT_EQ(static_cast<int>(State::failed), 6);
}

TEST(AsyncStreamingDenoiserTest, EnqueueIsAllOrNothing) {
  auto engine = std::make_shared<FakeEngine>();
  engine->closeGate();
  AsyncStreamingDenoiser runtime(engine, 1024, 4096);
  const auto hop = ramp(480);
  ASSERT_TRUE(runtime.enqueue(hop.data(), 480));
  ASSERT_TRUE(engine->waitUntilHeld());  // the worker holds the hop at the gate
  const auto big = ramp(1023);
  // The held hop has left the ring and no longer counts as pending, so 1023 samples fit. The
  // single sample after them is refused, which puts the usable room at one less than the capacity
  // of 1024.
  EXPECT_TRUE(runtime.enqueue(big.data(), 1023));
  EXPECT_FALSE(runtime.enqueue(big.data(), 1));
  // An empty enqueue succeeds even with a null pointer and a full ring, and adds nothing to the
  // rejected count checked below.
  EXPECT_TRUE(runtime.enqueue(nullptr, 0));
  EXPECT_EQ(runtime.pendingInputSamples(), 1023);
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.rejectedEnqueueCount, 1u);
  EXPECT_EQ(d.inputHighWaterMark, 1023);
  engine->openGate();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().processedHopCount == 3; }));
  // 480 + 1023 = 1503 samples make three hops of 480 and leave 63. The sample count includes those
  // 63, while the hop count does not.
  EXPECT_EQ(runtime.diagnostics().processedInputSampleCount, 1503u);
}

TEST(AsyncStreamingDenoiserTest, HopsRemainderAndFlush) {
  auto engine = std::make_shared<FakeEngine>();
  engine->flushTail = 5;
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(1000);
  ASSERT_TRUE(runtime.enqueue(x.data(), 1000));
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().processedHopCount == 2; }));
  // 1000 = 2 × 480 + 40: the last 40 samples do not fill a hop and stay back until a flush.
  engine->locked([&] { EXPECT_EQ(engine->processSizes, (std::vector<std::size_t>{480, 480})); });

  runtime.requestFlush();
  {
    // The worker may already have finished the flush by the time we look.
    const auto state = runtime.diagnostics().state;
    EXPECT_TRUE(state == State::flushRequested || state == State::flushed);
  }
  const float one = 1.0f;
  // From the flush request on, input is refused, whether the worker has finished the flush or not.
  EXPECT_FALSE(runtime.enqueue(&one, 1));
  runtime.requestFlush();  // queues nothing
  EXPECT_EQ(runtime.diagnostics().requestedCommandGeneration, 1u);
  // The worker enters `flushed` a moment before it counts the command done.
  ASSERT_TRUE(eventually(
      [&] { return runtime.diagnostics().state == State::flushed && commandsDone(runtime); }));
  engine->locked([&] {
    // The flush first passes the 40 leftover samples to the engine as a short block, then calls
    // the engine's own flush once.
    EXPECT_EQ(engine->processSizes, (std::vector<std::size_t>{480, 480, 40}));
    EXPECT_EQ(engine->flushCount, 1);
  });
  const auto d = runtime.diagnostics();
  // The short block of 40 is not counted as a hop.
  EXPECT_EQ(d.processedHopCount, 2u);
  EXPECT_EQ(d.completedCommandGeneration, 1u);
  EXPECT_EQ(d.rejectedEnqueueCount, 1u);
  runtime.requestFlush();
  // A flush asked for in `flushed` is not queued either, so the generation stays at 1.
  EXPECT_EQ(runtime.diagnostics().requestedCommandGeneration, 1u);

  // A flushed runtime still hands out its output: the echo and the tail.
  auto out = drain(runtime);
  // 1000 echoed samples plus the engine's tail of 5.
  ASSERT_EQ(out.size(), 1005u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 1000), x);
  EXPECT_EQ(out.back(), 7.0f);

  // Reset returns it to running; generations keep counting.
  runtime.requestReset();
  ASSERT_TRUE(eventually(
      [&] { return runtime.diagnostics().state == State::running && commandsDone(runtime); }));
  // Generation 1 was the flush and generation 2 is this reset.
  EXPECT_EQ(runtime.diagnostics().completedCommandGeneration, 2u);
  runtime.requestFlush();
  ASSERT_TRUE(eventually([&] { return commandsDone(runtime); }));
  EXPECT_EQ(runtime.diagnostics().completedCommandGeneration, 3u);
}

TEST(AsyncStreamingDenoiserTest, EngineFailureAndRecovery) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(960);
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  // Waiting for the first hop's output makes sure that the failure set next hits the second hop
  // and not the first.
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 480; }));
  engine->locked([&] { engine->failProcess = true; });
  ASSERT_TRUE(runtime.enqueue(x.data() + 480, 480));
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::failed; }));
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.lastErrorDescription, "Prediction failed: hop refused");
  // The refused hop is not counted as processed.
  EXPECT_EQ(d.processedHopCount, 1u);
  EXPECT_FALSE(runtime.enqueue(x.data(), 480));
  EXPECT_EQ(drain(runtime).size(), 480u);  // output stays readable

  // A flush in `failed` does nothing but complete its generation... it is not
  // even queued, because only `running` accepts a flush.
  runtime.requestFlush();
  EXPECT_EQ(runtime.diagnostics().requestedCommandGeneration, 0u);

  engine->locked([&] { engine->failProcess = false; });
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::running; }));
  d = runtime.diagnostics();
  EXPECT_EQ(d.lastErrorDescription, std::nullopt);
  // A reset empties the rings and clears the error but keeps the running counters, so the hop from
  // before the failure still counts.
  EXPECT_EQ(d.processedHopCount, 1u);
  EXPECT_EQ(d.droppedOutputSampleCount, 0u);
  EXPECT_EQ(d.pendingInputSamples, 0);
  EXPECT_EQ(d.availableOutputSamples, 0);
  // A hop that comes through after the reset shows that the worker survived the engine's
  // exception.
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 480; }));
}

// Input still in the ring when the engine fails is not taken; the worker
// sleeps beside it (no spinning) until a reset.
TEST(AsyncStreamingDenoiserTest, InputLeftBehindAFailedEngineDoesNotKeepTheWorkerBusy) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(1440);
  engine->closeGate();
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(engine->waitUntilHeld());  // the worker holds the first hop
  // These two hops enter the ring behind the held one, so they are still there when it fails.
  ASSERT_TRUE(runtime.enqueue(x.data() + 480, 960));
  // The flag has to be set before the gate opens; otherwise the held hop could pass.
  engine->locked([&] { engine->failProcess = true; });
  engine->openGate();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::failed; }));
  // Here `isCaughtUp` holds with 960 samples still in the ring: it says that the worker has
  // nothing it can do, not that the input is used up.
  ASSERT_TRUE(eventually([&] { return runtime.isCaughtUp(); }));
  EXPECT_EQ(runtime.pendingInputSamples(), 960);

  // A spinning worker would use about all of this process's CPU meanwhile.
  const auto cpu = [] {
    // This clock adds up the CPU time of all threads in the process, so it includes the worker's
    // while this thread sleeps.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A spinning worker would use about 0.2 s in the 200 ms, twice the limit.
  EXPECT_LT(cpu() - before, 0.1);

  engine->locked([&] { engine->failProcess = false; });
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::running; }));
  // The reset throws away the two hops that were left behind.
  EXPECT_EQ(runtime.pendingInputSamples(), 0);
}

TEST(AsyncStreamingDenoiserTest, ResetClosesDequeueUntilTheRingsAreEmpty) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(960);
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 480; }));
  engine->closeGate();
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(engine->waitUntilHeld());
  runtime.requestReset();
  float buffer[480];
  // The state can be checked without a race: the worker is held inside `process` and cannot have
  // carried out the reset yet.
  EXPECT_EQ(runtime.diagnostics().state, State::resetRequested);
  // The first hop's 480 samples are in the output ring, yet a pending reset makes the read return
  // nothing.
  EXPECT_EQ(runtime.dequeue(buffer, 480), 0);
  EXPECT_FALSE(runtime.enqueue(x.data(), 480));
  engine->openGate();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::running; }));
  // Neither the first hop's output nor the echo of the held hop outlives the reset.
  EXPECT_EQ(runtime.availableOutputSamples(), 0);
  EXPECT_EQ(engine->resetCount, 1);
}

// A flush queued ahead of a reset may meet an engine error. The runtime must
// not turn `failed` (which reopens `dequeue`) before the reset has emptied the
// rings; the pending reset clears the failure instead.
TEST(AsyncStreamingDenoiserTest, FailureDuringAPendingResetKeepsReadsClosed) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(960);
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 480; }));

  engine->closeGate();
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(engine->waitUntilHeld());
  runtime.requestFlush();  // generation 1, queued behind the held hop
  runtime.requestReset();  // generation 2
  // The later request decides the visible state, even though the flush is still queued ahead of
  // it.
  EXPECT_EQ(runtime.diagnostics().state, State::resetRequested);

  // A consumer keeps reading while the worker fails and resets.
  std::atomic<bool> sawFailed{false};
  std::atomic<bool> readDuringReset{false};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    float buffer[64];
    while (!done.load()) {
      const auto d = runtime.diagnostics();
      if (d.state == State::failed) sawFailed = true;
      // The snapshot is taken before the read. If the reset completes between the two, the ring is
      // empty and nothing more is enqueued, so the read returns 0 and raises no false alarm.
      const bool pending = d.completedCommandGeneration < 2;
      if (runtime.dequeue(buffer, 64) > 0 && pending) readDuringReset = true;
    }
  });
  // Set while the worker is at the gate, so the held hop fails with both commands still queued.
  engine->locked([&] { engine->failProcess = true; });
  engine->openGate();
  // Both generations complete, the flush included, although the engine's `flush` is not called.
  ASSERT_TRUE(eventually([&] { return commandsDone(runtime); }));
  done = true;
  consumer.join();

  EXPECT_FALSE(sawFailed.load());
  EXPECT_FALSE(readDuringReset.load());
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.state, State::running);
  EXPECT_EQ(d.lastErrorDescription, std::nullopt);
  EXPECT_EQ(d.availableOutputSamples, 0);
  engine->locked([&] {
    EXPECT_EQ(engine->flushCount, 0);  // the failed engine is not flushed
    EXPECT_EQ(engine->resetCount, 1);
  });
}

TEST(AsyncStreamingDenoiserTest, FailingEngineResetEntersFailedAfterTheRingsAreReset) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(480);
  ASSERT_TRUE(runtime.enqueue(x.data(), 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 480; }));
  engine->locked([&] { engine->failReset = true; });
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::failed; }));
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.lastErrorDescription, "Model load failed: reset refused");
  // The output is gone although the engine refused its reset, so a reader in `failed` finds no
  // samples from before it.
  EXPECT_EQ(d.availableOutputSamples, 0);
  engine->locked([&] { engine->failReset = false; });
  // A reset is accepted in `failed` too, and is the way back once the engine works again.
  runtime.requestReset();
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().state == State::running; }));
  EXPECT_EQ(runtime.diagnostics().lastErrorDescription, std::nullopt);
}

TEST(AsyncStreamingDenoiserTest, OutputOverflowIsDroppedWhole) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 4096, 1024);
  const auto x = ramp(1440);
  ASSERT_TRUE(runtime.enqueue(x.data(), 1440));
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().processedHopCount == 3; }));
  const auto d = runtime.diagnostics();
  // Two hops fill 960 of the 1024 places. The third does not fit in what is left, and none of it
  // is written: all 480 samples count as dropped, while the hop still counts as processed.
  EXPECT_EQ(d.producedOutputSampleCount, 960u);
  EXPECT_EQ(d.droppedOutputSampleCount, 480u);
  EXPECT_EQ(d.outputHighWaterMark, 960);
  // The oldest output is kept and the newest dropped, so the reader gets the first 960 samples
  // without a gap.
  EXPECT_EQ(drain(runtime), ramp(960));
}

TEST(AsyncStreamingDenoiserTest, StopIsIdempotentAndSafeFromTheWorker) {
  auto engine = std::make_shared<FakeEngine>();
  auto runtime = std::make_shared<AsyncStreamingDenoiser>(engine, 4096, 4096);
  std::atomic<bool> stoppedInside{false};
  engine->onProcess = [&] {
    runtime->stop();  // on the worker thread: must not wait for itself
    stoppedInside = true;
  };
  const auto x = ramp(480);
  ASSERT_TRUE(runtime->enqueue(x.data(), 480));
  // Waits for the stop made on the worker to return before stopping again from this thread.
  ASSERT_TRUE(eventually([&] { return stoppedInside.load(); }));
  runtime->stop();
  runtime->stop();
  EXPECT_EQ(runtime->diagnostics().state, State::stopped);
  EXPECT_FALSE(runtime->enqueue(x.data(), 480));
  float buffer[16];
  EXPECT_EQ(runtime->dequeue(buffer, 16), 0);
  runtime->requestReset();
  runtime->requestFlush();
  EXPECT_EQ(runtime->diagnostics().state, State::stopped);
  // Requests made after the stop are ignored: they neither change the state nor raise the
  // generation.
  EXPECT_EQ(runtime->diagnostics().requestedCommandGeneration, 0u);
  // The callback refers to locals of this test, so it is cleared while they still exist.
  engine->onProcess = nullptr;
}

TEST(AsyncStreamingDenoiserTest, MatchesTheSynchronousDenoiser) {
  // 37 whole hops and 200 samples over, 17960 in all, so the comparison also covers the partial
  // hop at the flush.
  const std::vector<float> x = testing::testSignal(480 * 37 + 200, 4);
  // Each call builds its own predictor, so the two denoisers have the same settings but share no
  // state.
  auto makeDenoiser = [] {
    auto predictor = std::make_shared<testing::FakePredictor>(4);
    predictor->maskValue = 0.7f;
    return std::make_shared<StreamingDenoiser>(StreamingDenoiser::Config::defaults, predictor,
                                               testing::bandRepeatFilterbank());
  };
  auto sync = makeDenoiser();
  // The synchronous side gets the whole signal in one call, the runtime gets it in blocks, and the
  // output must not depend on that.
  std::vector<float> expected = sync->process(x);
  const auto tail = sync->flush();
  expected.insert(expected.end(), tail.begin(), tail.end());

  // Room for the whole output: this test is about equality, not back-pressure.
  AsyncStreamingDenoiser runtime(makeDenoiser(), 16384, 65536);
  std::vector<float> got;
  std::size_t at = 0;
  while (at < x.size()) {
    const std::size_t n = std::min<std::size_t>(480, x.size() - at);
    // The position moves on only when the block was accepted. A refused block is offered again on
    // the next pass, after the output has been drained.
    if (runtime.enqueue(x.data() + at, static_cast<std::int64_t>(n))) at += n;
    const auto out = drain(runtime);
    got.insert(got.end(), out.begin(), out.end());
  }
  runtime.requestFlush();
  ASSERT_TRUE(eventually([&] {
    // The state is read before the drain, so output written before the runtime turned `flushed` is
    // collected in the same pass.
    const bool flushed = runtime.diagnostics().state == State::flushed;
    const auto out = drain(runtime);
    got.insert(got.end(), out.begin(), out.end());
    return flushed;
  }));
  const auto out = drain(runtime);
  got.insert(got.end(), out.begin(), out.end());
  const auto d = runtime.diagnostics();
  ASSERT_EQ(got.size(), expected.size())
      << d.processedHopCount << " " << d.processedInputSampleCount << " "
      << d.producedOutputSampleCount << " " << d.droppedOutputSampleCount;
  // The samples are compared exactly, without a tolerance, since both sides run the same
  // arithmetic on the same hops.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
}

TEST(AsyncStreamingDenoiserTest, EnqueueAndDequeueDoNotAllocate) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto hop = ramp(480);
  float buffer[480];
  std::int64_t read = 0;
  {
    // The fake engine allocates on the worker in the meantime, so the zero expected below concerns
    // this thread's calls.
    testsupport::AllocationScope scope;
    for (int i = 0; i < 20; ++i) {
      // 20 × 480 = 9600 samples fit in the ring even if the worker takes none, so no enqueue may
      // be refused.
      ASSERT_TRUE(runtime.enqueue(hop.data(), 480));
      read += runtime.dequeue(buffer, 480);
      (void)runtime.pendingInputSamples();
      (void)runtime.availableOutputSamples();
    }
    EXPECT_EQ(scope.allocations(), 0u);
  }
  // The loop may have read only part of the output; the rest is added here as the worker delivers
  // it.
  ASSERT_TRUE(eventually([&] {
    read += runtime.dequeue(buffer, 480);
    return read == 20 * 480;
  }));
}

// A batching engine wakes the worker once per batch, not once per hop (each
// wake-up costs a context switch); a partial batch still runs once the
// worker's wait limit has passed.
TEST(AsyncStreamingDenoiserTest, ABatchingEngineWakesTheWorkerOncePerBatch) {
  auto engine = std::make_shared<BatchingEngine>(4);
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  const auto x = ramp(480 * 5);
  // A whole batch first, so the worker's next sleep starts fresh.
  ASSERT_TRUE(runtime.enqueue(x.data(), 4 * 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 4 * 480; }));
  drain(runtime);
  ASSERT_TRUE(eventually([&] { return runtime.isCaughtUp(); }));
  // Cleared only once the worker is caught up, so calls made for the first batch do not leak into
  // the count.
  engine->processCalls = 0;
  const auto before = runtime.diagnostics();
  for (int h = 0; h < 3; ++h) {
    ASSERT_TRUE(runtime.enqueue(x.data() + h * 480, 480));
    // The pauses give a worker woken too early time to show itself, yet add up to about 15 ms, far
    // below the wait limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(runtime.isCaughtUp()) << "three hops of a four-hop batch wait in the ring";
  EXPECT_EQ(engine->processCalls.load(), 0);

  ASSERT_TRUE(runtime.enqueue(x.data() + 3 * 480, 480));
  ASSERT_TRUE(eventually([&] { return runtime.availableOutputSamples() == 4 * 480; }));
  ASSERT_TRUE(eventually([&] { return runtime.isCaughtUp(); }));
  auto d = runtime.diagnostics();
  // Four hops from the first batch and four from this one.
  EXPECT_EQ(d.processedHopCount, 8u);
  // One wake-up for the batch (a kept signal may add one more pass), not four.
  EXPECT_LE(d.workerWakeSignaledCount + d.workerWakeTimeoutCount,
            before.workerWakeSignaledCount + before.workerWakeTimeoutCount + 2);
  EXPECT_EQ(drain(runtime), std::vector<float>(x.begin(), x.begin() + 4 * 480));

  // One hop alone: taken when the wait limit ends the worker's sleep.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.enqueue(x.data() + 4 * 480, 480));
  ASSERT_TRUE(eventually([&] { return runtime.diagnostics().processedHopCount == 9; }));
  // Half the limit is asked for, not all of it, because the worker's sleep may have begun before
  // this hop was enqueued.
  EXPECT_GE(std::chrono::steady_clock::now() - start, AsyncStreamingDenoiser::workerWaitLimit / 2);
  EXPECT_GE(runtime.diagnostics().workerWakeTimeoutCount, before.workerWakeTimeoutCount + 1);
}

// Producer and worker race on the wake threshold: no wake-up may be lost. A
// lost one would leave a whole batch in the ring until the wait limit (250
// ms each); all 400 batches must come through with hardly any timeouts.
TEST(AsyncStreamingDenoiserTest, NoWakeUpIsLostBetweenBatches) {
  auto engine = std::make_shared<BatchingEngine>(3);
  // Room for all the output: this test is about wake-ups, not back-pressure.
  AsyncStreamingDenoiser runtime(engine, 16384, 1 << 20);
  // 1200 hops make 400 batches of three, or 576000 samples, which fit in the output ring of
  // 1048576.
  constexpr int kHops = 1200;
  std::thread producer([&] {
    const auto hop = ramp(480);
    for (int h = 0; h < kHops;) {
      // The hop counter goes up only on success, so a full input ring delays a hop but does not
      // lose it.
      if (runtime.enqueue(hop.data(), 480)) {
        ++h;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::int64_t read = 0;
  float buffer[480];
  ASSERT_TRUE(eventually([&] {
    while (const auto n = runtime.dequeue(buffer, 480)) read += n;
    return read == kHops * 480;
  }));
  producer.join();
  EXPECT_LE(runtime.diagnostics().workerWakeTimeoutCount, 4u);
}

TEST(AsyncStreamingDenoiserTest, ConcurrentProducerConsumerAndControl) {
  auto engine = std::make_shared<FakeEngine>();
  AsyncStreamingDenoiser runtime(engine, 16384, 16384);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    const auto hop = ramp(480);
    while (!done.load()) {
      if (!runtime.enqueue(hop.data(), 480)) std::this_thread::yield();
    }
  });
  std::thread consumer([&] {
    float buffer[480];
    while (!done.load()) {
      if (runtime.dequeue(buffer, 480) == 0) std::this_thread::yield();
    }
  });
  // Twenty resets, with a flush put directly ahead of the reset in rounds 4, 9, 14 and 19, so that
  // two commands can be queued together while both ring users keep running.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i % 5 == 4) runtime.requestFlush();
    runtime.requestReset();
    (void)runtime.diagnostics();
  }
  // The commands have to complete under load: producer and consumer are stopped only after this.
  ASSERT_TRUE(eventually([&] { return commandsDone(runtime); }));
  done = true;
  producer.join();
  consumer.join();
  runtime.stop();
  EXPECT_EQ(runtime.diagnostics().state, State::stopped);
}

}  // namespace
}  // namespace sonarel::dfn
