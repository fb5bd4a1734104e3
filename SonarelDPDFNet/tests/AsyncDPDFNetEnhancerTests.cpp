// Tests of the DPDFNet asynchronous runtime over a scripted engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "platform/concurrency/Clock.h"

namespace dp = sonarel::dpdfnet;
using dp::AsyncDPDFNetEnhancer;
using State = AsyncDPDFNetEnhancer::State;
using Ratio = sonarel::core::StreamingPolyphaseResampler::Ratio;

namespace {

/// Identity engine at a chosen rate and hop that records its calls and can
/// block, burn CPU or fail on chosen calls.
class FakeEnhancer final : public dp::DPDFNetAsyncEnhancing {
 public:
  FakeEnhancer(std::int64_t rate, std::int64_t hop) : rate_(rate), hop_(hop) {}

  std::int64_t engineSampleRate() const override { return rate_; }
  std::int64_t engineHopSize() const override { return hop_; }

  // Each call is numbered and recorded under the mutex before it can block or throw, so a failing
  // call still shows up in `calls_`, `sizes_` and `flags_`. Numbering starts at 1, which is why 0
  // in `blockOnCall_` or `failOnCall_` selects no call.
  std::vector<float> process(std::span<const float> samples, bool catchUp) override {
    int call = 0;
    {
      std::unique_lock lock(mutex_);
      call = ++calls_;
      sizes_.push_back(samples.size());
      flags_.push_back(catchUp);
      if (call == blockOnCall_) {
        blocked_ = true;
        changed_.notify_all();
        // Waiting on the condition variable gives up the mutex, so the test thread can still read
        // the recorders and call `release` while the worker is parked here.
        changed_.wait(lock, [this] { return released_; });
      }
    }
    // Spins on the thread's CPU clock rather than sleeping, because a sleeping thread uses no CPU
    // time and would not look busy. It runs after the lock is dropped, so the accessors do not
    // wait for it.
    if (burnMs_ > 0) {
      const auto start = platform::concurrency::threadCPUTimeNanoseconds();
      while (platform::concurrency::threadCPUTimeNanoseconds() - start < burnMs_ * 1'000'000ull) {
      }
    }
    if (call == failOnCall_)
      throw sonarel::core::SonarelError::predictionFailed("fake hop failure");
    return {samples.begin(), samples.end()};
  }
  std::vector<float> flush() override {
    std::lock_guard lock(mutex_);
    flushes_ += 1;
    return std::vector<float>(static_cast<std::size_t>(flushTail_), 0.25f);
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    resets_ += 1;
  }

  // Arm this before the chosen call can happen, in practice before the runtime is built. It works
  // once per fake: the call number matches a single call, and `blocked_` stays set after that.
  void blockOnCall(int call) {
    std::lock_guard lock(mutex_);
    blockOnCall_ = call;
    released_ = false;
  }
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return blocked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, since the worker may append to the vector while the test
  // compares it.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::vector<bool> flags() {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  int flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

  // These two are atomic because the worker reads them outside the mutex.
  std::atomic<int> failOnCall_{0};
  std::atomic<std::uint64_t> burnMs_{0};
  // Not atomic and set without the lock, so it must be given its value before a runtime can call
  // `flush`.
  std::int64_t flushTail_ = 0;

 private:
  std::int64_t rate_;
  std::int64_t hop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int resets_ = 0;
  int flushes_ = 0;
  int blockOnCall_ = 0;
  bool blocked_ = false;
  bool released_ = true;
  std::vector<std::size_t> sizes_;
  std::vector<bool> flags_;
};

// Polls about once a millisecond and looks one last time after the deadline, so a condition that
// turns true during the final sleep still counts. A timeout only returns false; callers wrap it in
// `ASSERT_TRUE` to end the test.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Compares both generations from one snapshot. It is also true when no command was ever requested,
// so it says something only after a request has been made.
bool commandsDone(const AsyncDPDFNetEnhancer& runtime) {
  const auto d = runtime.diagnostics();
  return d.completedCommandGeneration == d.requestedCommandGeneration;
}

// Values climb from 0 to 0.499 and start again every 500 samples, so neighbouring samples differ
// and a shifted block would not compare equal.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = 0.001f * static_cast<float>(i % 500);
  return v;
}

}  // namespace

TEST(AsyncDPDFNetEnhancer, RateConversionSetup) {
  struct Case {
    std::int64_t engineRate, hop;
    std::optional<std::int64_t> host;
    std::int64_t expectedHost, chunk;
    std::optional<Ratio> in, out;
    std::int64_t inMax, outMax;
  };
  // The chunk is one engine hop measured in host samples: 160 samples at 16 kHz last 10 ms, which
  // is 480 at 48 kHz. The expected resampler capacities are the nominal output plus 16: 480 / 3 +
  // 16 = 176 going down and 160 * 3 + 16 = 496 going up.
  const Case cases[] = {
      {16000, 160, 48000, 48000, 480, Ratio::down48kTo16k, Ratio::up16kTo48k, 176, 496},
      {48000, 480, std::nullopt, 48000, 480, std::nullopt, std::nullopt, 0, 0},
      {48000, 480, 16000, 16000, 160, Ratio::up16kTo48k, Ratio::down48kTo16k, 496, 176},
      {16000, 160, std::nullopt, 16000, 160, std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // The arguments after the engine are the host rate (empty means the engine's own), the input
    // and output ring capacities in samples, and whether the worker joins the workgroup.
    AsyncDPDFNetEnhancer runtime(std::make_shared<FakeEnhancer>(c.engineRate, c.hop), c.host, 16384,
                                 16384, false);
    EXPECT_EQ(runtime.state(), State::running);
    EXPECT_EQ(runtime.hostSampleRate(), c.expectedHost);
    EXPECT_EQ(runtime.engineSampleRate(), c.engineRate);
    EXPECT_EQ(runtime.resamplerInputChunkSize(), c.chunk);
    // Hop divided by rate gives the same period in every case: 160 / 16000 and 480 / 48000 are
    // both 10 ms.
    EXPECT_EQ(runtime.periodNanoseconds(), 10'000'000u);
    // Resamplers exist only when the two rates differ. This is an assertion because the checks
    // below dereference the pointers.
    ASSERT_EQ(runtime.inputResampler() != nullptr, c.in.has_value());
    if (c.in) {
      EXPECT_EQ(runtime.inputResampler()->ratio(), *c.in);
      EXPECT_EQ(runtime.inputResampler()->maxOutputCapacity(), c.inMax);
      EXPECT_EQ(runtime.outputResampler()->ratio(), *c.out);
      EXPECT_EQ(runtime.outputResampler()->maxOutputCapacity(), c.outMax);
    }
    const auto d = runtime.diagnostics();
    EXPECT_EQ(d.hostSampleRate, c.expectedHost);
    EXPECT_EQ(d.inputCapacity, 16384);
    EXPECT_TRUE(d.isAcceptingInput);
  }
}

// Five host hops of 480 make 2400 samples, which become 5 * 160 = 800 at the engine and 2400 again
// on the way out. The resampler counters follow the input side, while the processed and produced
// counts are in host samples.
TEST(AsyncDPDFNetEnhancer, SixteenKilohertzEngineTurnsEveryHostHopIntoOneEngineHop) {
  auto fake = std::make_shared<FakeEnhancer>(16000, 160);
  AsyncDPDFNetEnhancer runtime(fake, 48000, 16384, 16384, false);
  const auto input = ramp(480);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(waitUntil([&] { return runtime.diagnostics().processedHopCount == 5; }));
  EXPECT_EQ(fake->sizes(), std::vector<std::size_t>(5, 160));
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.resamplerInputSamples, 2400u);
  EXPECT_EQ(d.resamplerOutputSamples, 800u);
  EXPECT_EQ(d.processedInputSampleCount, 2400u);
  EXPECT_EQ(d.producedOutputSampleCount, 2400u);
  std::vector<float> out(480);
  EXPECT_EQ(runtime.dequeue(out.data(), 480), 480);
}

TEST(AsyncDPDFNetEnhancer, NativeRateKeepsTheResamplerCountersAtZero) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 16384, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(waitUntil([&] { return runtime.availableOutputSamples() == 480; }));
  std::vector<float> out(480);
  ASSERT_EQ(runtime.dequeue(out.data(), 480), 480);
  // Exact float equality holds because the engine is an identity and no filter touches the samples
  // at the native rate.
  EXPECT_EQ(out, input);
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.resamplerInputSamples, 0u);
  EXPECT_EQ(d.resamplerOutputSamples, 0u);
}

TEST(AsyncDPDFNetEnhancer, HopTakenWhileTheRingHoldsAnotherIsFlaggedCatchUp) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  // The gate is armed before construction because the worker can take a hop as soon as one is
  // enqueued.
  fake->blockOnCall(1);
  AsyncDPDFNetEnhancer runtime(fake, 48000, 16384, 16384, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  fake->waitUntilBlocked();
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  fake->release();
  ASSERT_TRUE(waitUntil([&] { return runtime.diagnostics().processedHopCount == 3; }));
  // Hop 1 was taken with nothing behind it, hop 2 while hop 3 was still waiting, and hop 3 from a
  // ring that was then empty, so only the middle one is flagged.
  EXPECT_EQ(fake->flags(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(runtime.diagnostics().catchUpHopCount, 1u);
}

TEST(AsyncDPDFNetEnhancer, RefusedOutputCountsAsOverrunUntilReset) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  // The output ring holds 512 samples. The first hop leaves 32 free, so the second hop of 480 is
  // refused whole rather than cut to fit.
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 512, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(waitUntil([&] { return runtime.diagnostics().processedHopCount == 1; }));
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(waitUntil([&] { return runtime.diagnostics().processedHopCount == 2; }));
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.outputRingOverrunCount, 1u);
  EXPECT_EQ(d.droppedOutputSampleCount, 480u);
  EXPECT_EQ(d.producedOutputSampleCount, 480u);
  runtime.requestReset();
  ASSERT_TRUE(
      waitUntil([&] { return commandsDone(runtime) && runtime.state() == State::running; }));
  d = runtime.diagnostics();
  EXPECT_EQ(d.outputRingOverrunCount, 0u);
  EXPECT_EQ(d.droppedOutputSampleCount, 0u);
  // The reset clears the overrun and dropped counts but leaves the hop count running.
  EXPECT_EQ(d.processedHopCount, 2u);
}

TEST(AsyncDPDFNetEnhancer, FlushPadsTheDownsampledRemainder) {
  auto fake = std::make_shared<FakeEnhancer>(16000, 160);
  fake->flushTail_ = 160;
  AsyncDPDFNetEnhancer runtime(fake, 48000, 16384, 16384, false);
  // 580 samples are one hop of 480 plus 100. The 100 are padded to 102 so that they divide by
  // three, giving 34 engine samples, which come back as 102. The engine's 160-sample tail becomes
  // another 480.
  const auto input = ramp(580);
  ASSERT_TRUE(runtime.enqueue(input.data(), 580));
  // Waiting for the whole hop first leaves exactly the 100-sample remainder for the flush to deal
  // with.
  ASSERT_TRUE(waitUntil([&] { return runtime.diagnostics().processedHopCount == 1; }));
  runtime.requestFlush();
  ASSERT_TRUE(waitUntil([&] { return runtime.state() == State::flushed; }));
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.resamplerInputSamples, 580u);  // the two padding zeros are not counted
  EXPECT_EQ(d.resamplerOutputSamples, 160u + 34u);
  EXPECT_EQ(fake->sizes(), (std::vector<std::size_t>{160, 34}));
  EXPECT_EQ(fake->flushes(), 1);
  // The short remainder goes through `process` but does not count as a hop.
  EXPECT_EQ(d.processedHopCount, 1u);
  EXPECT_EQ(d.producedOutputSampleCount, 480u + 102u + 480u);
  EXPECT_FALSE(runtime.enqueue(input.data(), 10));
}

TEST(AsyncDPDFNetEnhancer, FlushRunsWholeHopsThenTheRemainder) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 16384, false);
  // 1000 splits into 480 + 480 + 40, and at the native rate the last 40 reach the engine without
  // padding.
  const auto input = ramp(1000);
  ASSERT_TRUE(runtime.enqueue(input.data(), 1000));
  runtime.requestFlush();
  runtime.requestFlush();  // queues nothing more
  // The worker enters `flushed` a moment before it counts the command done.
  ASSERT_TRUE(
      waitUntil([&] { return commandsDone(runtime) && runtime.state() == State::flushed; }));
  EXPECT_EQ(fake->sizes(), (std::vector<std::size_t>{480, 480, 40}));
  const auto d = runtime.diagnostics();
  EXPECT_EQ(d.processedHopCount, 2u);
  EXPECT_EQ(d.requestedCommandGeneration, 1u);
  EXPECT_EQ(d.completedCommandGeneration, 1u);
}

TEST(AsyncDPDFNetEnhancer, ResetRunsQueuedInputThenEmptiesBothRings) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  fake->blockOnCall(1);
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 16384, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  fake->waitUntilBlocked();
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  // Requested while hop 1 is held inside the engine, so the other two hops are certain to be in
  // the input ring still.
  runtime.requestReset();
  std::vector<float> out(480);
  EXPECT_EQ(runtime.dequeue(out.data(), 480), 0);  // closed while the reset is queued
  EXPECT_FALSE(runtime.enqueue(input.data(), 480));
  fake->release();
  ASSERT_TRUE(
      waitUntil([&] { return commandsDone(runtime) && runtime.state() == State::running; }));
  // Queued input is run through the engine before the reset, not thrown away: 3 hops of 480 give
  // the 1440 below, a count that survives the reset.
  EXPECT_EQ(fake->calls(), 3);
  EXPECT_EQ(fake->resets(), 1);
  EXPECT_EQ(runtime.pendingInputSamples(), 0);
  EXPECT_EQ(runtime.availableOutputSamples(), 0);
  EXPECT_EQ(runtime.diagnostics().processedInputSampleCount, 1440u);
}

TEST(AsyncDPDFNetEnhancer, EngineFailureDuringResetNeverReopensTheRings) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  fake->blockOnCall(1);
  // Call 2 is the first hop the pending reset drains, so the failure lands in the middle of the
  // reset.
  fake->failOnCall_ = 2;
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 16384, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  fake->waitUntilBlocked();
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  runtime.requestReset();
  std::atomic<bool> sawFailed{false};
  std::atomic<bool> watching{true};
  // Entering `failed` here would matter because that state allows `dequeue`, which would expose
  // the rings before the reset has emptied them. The watcher samples the state throughout to catch
  // even a passing change.
  std::thread watcher([&] {
    while (watching.load()) {
      if (runtime.state() == State::failed) sawFailed = true;
    }
  });
  fake->release();
  ASSERT_TRUE(waitUntil([&] { return commandsDone(runtime); }));
  watching = false;
  watcher.join();
  EXPECT_FALSE(sawFailed.load());
  EXPECT_EQ(runtime.state(), State::running);
  const auto d = runtime.diagnostics();
  EXPECT_FALSE(d.lastErrorDescription.has_value());
  EXPECT_EQ(d.availableOutputSamples, 0);
  EXPECT_EQ(fake->calls(), 2);  // the failing hop ended the drain
}

TEST(AsyncDPDFNetEnhancer, EngineFailureEntersFailedUntilReset) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  fake->failOnCall_ = 2;
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 16384, 16384, false);
  const auto input = ramp(480);
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  // The first hop's output must be in the ring before the second fails, so that there is something
  // left to read in the failed state.
  ASSERT_TRUE(waitUntil([&] { return runtime.availableOutputSamples() == 480; }));
  ASSERT_TRUE(runtime.enqueue(input.data(), 480));
  ASSERT_TRUE(waitUntil([&] { return runtime.state() == State::failed; }));
  auto d = runtime.diagnostics();
  EXPECT_EQ(d.lastErrorDescription, "Prediction failed: fake hop failure");
  EXPECT_FALSE(runtime.enqueue(input.data(), 480));
  std::vector<float> out(480);
  EXPECT_EQ(runtime.dequeue(out.data(), 480), 480);  // failed keeps its output readable
  runtime.requestReset();
  ASSERT_TRUE(
      waitUntil([&] { return commandsDone(runtime) && runtime.state() == State::running; }));
  EXPECT_FALSE(runtime.diagnostics().lastErrorDescription.has_value());
  // Only call 2 is set to fail, so the hop accepted here runs as call 3 and succeeds.
  EXPECT_TRUE(runtime.enqueue(input.data(), 480));
}

TEST(AsyncDPDFNetEnhancer, StopIsIdempotent) {
  AsyncDPDFNetEnhancer runtime(std::make_shared<FakeEnhancer>(48000, 480), std::nullopt, 1024, 1024,
                               true);
  runtime.stop();
  EXPECT_EQ(runtime.state(), State::stopped);
  runtime.stop();
  EXPECT_EQ(runtime.state(), State::stopped);
  EXPECT_FALSE(runtime.isWorkgroupMember());
  std::vector<float> out(10);
  EXPECT_EQ(runtime.dequeue(out.data(), 10), 0);
}

TEST(AsyncDPDFNetEnhancer, RealtimeWorkerJoinsAndStaysWhileIdle) {
  AsyncDPDFNetEnhancer runtime(std::make_shared<FakeEnhancer>(48000, 480), std::nullopt, 16384,
                               16384, true);
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupJoinCount() == 1; }));
  // 150 ms is fifteen 10 ms periods without input, enough to show that idling alone does not make
  // the worker leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(runtime.isWorkgroupMember());
  EXPECT_EQ(runtime.workgroupLeaveCount(), 0u);
}

TEST(AsyncDPDFNetEnhancer, OverloadedWorkerLeavesAndRejoinsNoSoonerThanOneSecondLater) {
  auto fake = std::make_shared<FakeEnhancer>(48000, 480);
  // Each hop burns 6 ms of CPU out of a 10 ms period, which is enough to count as overload. The 40
  // hops queued below are 19200 samples and fit in the 32768-sample rings.
  fake->burnMs_ = 6;
  AsyncDPDFNetEnhancer runtime(fake, std::nullopt, 32768, 32768, true);
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupJoinCount() == 1; }));
  const auto input = ramp(480 * 40);
  ASSERT_TRUE(runtime.enqueue(input.data(), static_cast<std::int64_t>(input.size())));
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupLeaveCount() >= 1; }));
  // Waiting for the second join puts the last join after the leave, so the unsigned subtraction
  // below does not wrap. The times are in nanoseconds, and the ten-second limit of `waitUntil`
  // leaves room for the one-second pause.
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupJoinCount() >= 2; }));
  EXPECT_GE(runtime.lastWorkgroupJoinUptime() - runtime.lastWorkgroupLeaveUptime(), 1'000'000'000u);
}

TEST(AsyncDPDFNetEnhancer, CommandsRunOutsideTheWorkgroup) {
  AsyncDPDFNetEnhancer runtime(std::make_shared<FakeEnhancer>(48000, 480), std::nullopt, 16384,
                               16384, true);
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupJoinCount() == 1; }));
  runtime.requestReset();
  ASSERT_TRUE(waitUntil([&] { return commandsDone(runtime); }));
  // No hop was enqueued, so this single leave comes from the command and not from load. The same
  // one-second pause applies before the worker joins again.
  EXPECT_EQ(runtime.workgroupLeaveCount(), 1u);
  ASSERT_TRUE(waitUntil([&] { return runtime.workgroupJoinCount() == 2; }));
  EXPECT_GE(runtime.lastWorkgroupJoinUptime() - runtime.lastWorkgroupLeaveUptime(), 1'000'000'000u);
}
