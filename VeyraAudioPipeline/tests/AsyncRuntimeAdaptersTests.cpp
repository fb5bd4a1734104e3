// The asynchronous runtime adapters over real runtimes (with scripted engines)
// and the teardown queue.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"

namespace vp = veyra::pipeline;
namespace dfn = sonarel::dfn;
namespace dp = sonarel::dpdfnet;
using sonarel::core::ComputeBackend;
using sonarel::core::NCStreamContract;
using sonarel::core::SonarelError;

namespace {

// Checks the contract tables, health mapping and call forwarding of the runtime adapters, then the
// queue on which runtimes are stopped. The adapter tests put echo engines behind real asynchronous
// runtimes, so no model is needed and the output can be predicted. Results arrive from another
// thread, so those tests poll with a helper that tries its predicate about every millisecond until
// a limit, and once more at the end. The teardown tests use a runtime that logs its id and notes
// whether its stop ran on the queue.
template <class Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

// Returns its input unchanged, so a test knows which sample values to expect. With the fail flag
// set, every process call throws instead, which drives the surrounding runtime into its failed
// state.
class EchoDenoiser final : public dfn::AsyncDenoising {
 public:
  explicit EchoDenoiser(bool fail = false) : fail_(fail) {}
  std::vector<float> process(std::span<const float> samples) override {
    if (fail_) throw SonarelError::predictionFailed("model call failed");
    return {samples.begin(), samples.end()};
  }
  std::vector<float> flush() override { return {}; }
  void reset() override {}

 private:
  bool fail_;
};

// Echoes at whatever rate and hop size it is given, which lets a test place a 16 kHz engine behind
// a 48 kHz runtime without loading a model.
class EchoDPDFNet final : public dp::DPDFNetAsyncEnhancing {
 public:
  explicit EchoDPDFNet(std::int64_t rate, std::int64_t hop) : rate_(rate), hop_(hop) {}
  std::int64_t engineSampleRate() const override { return rate_; }
  std::int64_t engineHopSize() const override { return hop_; }
  std::vector<float> process(std::span<const float> samples, bool) override {
    return {samples.begin(), samples.end()};
  }
  std::vector<float> flush() override { return {}; }
  void reset() override {}

 private:
  std::int64_t rate_, hop_;
};

// Builds the full chain of echo engine, real runtime and adapter. The backend goes to the adapter
// alone, so it affects the reported contracts and not how the echo engine runs.
std::shared_ptr<vp::DFNAsyncRuntimeAdapter> makeDFN(bool fail = false,
                                                    ComputeBackend backend = ComputeBackend::cpu) {
  auto runtime = std::make_shared<dfn::AsyncStreamingDenoiser>(std::make_shared<EchoDenoiser>(fail),
                                                               16384, 16384);
  return std::make_shared<vp::DFNAsyncRuntimeAdapter>(runtime, dfn::ModelVariant::standard,
                                                      backend);
}

}  // namespace

TEST(AsyncRuntimeAdapters, OutputAvailabilityContractTable) {
  // DeepFilterNet: (batch + look-ahead + 3 − a) × 480.
  EXPECT_EQ(dfn::ncModelContract(dfn::ModelVariant::standard).batchFrames, 10);
  // The latency of 5760 samples is 12 hops of 480: a batch of 10 frames plus a look-ahead of 2.
  EXPECT_EQ(vp::DFNAsyncRuntimeAdapter::makeStreamContract(dfn::ModelVariant::standard),
            (NCStreamContract{48000, 480, 5760, true, true}));
  // In the formula above, a is 1 on the Neural Engine and 0 elsewhere. The standard variant
  // therefore gives (10 + 2 + 3) × 480 = 7200 on the CPU and 14 × 480 = 6720 on the Neural Engine.
  const struct {
    dfn::ModelVariant variant;
    ComputeBackend backend;
    std::int64_t availability;
  } dfnCases[] = {
      {dfn::ModelVariant::standard, ComputeBackend::cpu, 7200},
      {dfn::ModelVariant::standard, ComputeBackend::gpu, 7200},
      {dfn::ModelVariant::standard, ComputeBackend::bnns, 7200},
      {dfn::ModelVariant::standard, ComputeBackend::ane, 6720},
      {dfn::ModelVariant::v2b_n4, ComputeBackend::cpu, (4 + 2 + 3) * 480},
      {dfn::ModelVariant::v2b_n1, ComputeBackend::ane, (1 + 2 + 3 - 1) * 480},
  };
  for (const auto& c : dfnCases) {
    EXPECT_EQ(vp::DFNAsyncRuntimeAdapter::makeOutputAvailabilityContract(c.variant, c.backend),
              vp::NCOutputAvailabilityContract(c.availability))
        << dfn::rawValue(c.variant) << "/" << sonarel::core::rawValue(c.backend);
  }

  // DPDFNet: L (× 3 at 16 kHz) + 1440, or + 2880 on the Neural Engine.
  const struct {
    NCStreamContract variant;
    ComputeBackend backend;
    std::int64_t latency;
    std::int64_t availability;
  } dpCases[] = {
      {{16000, 160, 320, true, true}, ComputeBackend::cpu, 960, 2400},
      {{16000, 160, 320, true, true}, ComputeBackend::ane, 960, 3840},
      {{48000, 480, 960, true, false}, ComputeBackend::bnns, 960, 2400},
      {{48000, 480, 960, true, true}, ComputeBackend::ane, 960, 3840},
  };
  // The adapter presents 48 kHz and 480-sample hops even for a 16 kHz variant, so a latency of 320
  // becomes 960. Adding 1440 gives 2400, and adding 2880 gives 3840. Support for partial flushes
  // is carried over from the variant, which the row with false checks.
  for (const auto& c : dpCases) {
    const auto stream = vp::DPDFNetAsyncRuntimeAdapter::makeStreamContract(c.variant);
    EXPECT_EQ(stream,
              (NCStreamContract{48000, 480, c.latency, true, c.variant.supportsPartialFlush}));
    EXPECT_EQ(vp::DPDFNetAsyncRuntimeAdapter::makeOutputAvailabilityContract(c.variant, c.backend),
              vp::NCOutputAvailabilityContract(c.availability));
  }
  // Ties the hand-written 16 kHz rows to a real variant: 320 is the latency they start from.
  EXPECT_EQ(dp::streamContract(dp::DPDFNetVariant::dpdfnet4).latencyInSamples, 320);
}

// The last error counts only once the runtime has stopped or failed: a running state stays healthy
// even with an error recorded. Without a recorded error, the text passed by the caller becomes the
// reason.
TEST(AsyncRuntimeAdapters, HealthTable) {
  using S = dfn::AsyncStreamingDenoiser::State;
  using H = vp::NCRuntimeHealth;
  const std::optional<std::string> none;
  const std::optional<std::string> error = "Prediction failed: x";
  const struct {
    S state;
    std::optional<std::string> lastError;
    H expected;
  } cases[] = {
      {S::running, error, H::running()},
      {S::flushRequested, none, H::recovering()},
      {S::flushed, none, H::recovering()},
      {S::resetRequested, none, H::recovering()},
      {S::stopping, none, H::recovering()},
      {S::stopped, none, H::failed("DFN runtime stopped")},
      {S::stopped, error, H::failed("Prediction failed: x")},
      {S::failed, error, H::failed("Prediction failed: x")},
      {S::failed, none, H::failed("DFN runtime stopped")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::detail::healthFor(c.state, c.lastError, "DFN runtime stopped"), c.expected)
        << static_cast<int>(c.state);
  }
  using D = dp::AsyncDPDFNetEnhancer::State;
  // The same mapping has to work for the other runtime's state type, with its own fallback text.
  EXPECT_EQ(vp::detail::healthFor(D::stopped, none, "DPDFNet runtime stopped"),
            H::failed("DPDFNet runtime stopped"));
  EXPECT_EQ(vp::detail::healthFor(D::flushed, none, "DPDFNet runtime stopped"), H::recovering());
}

// Walks one adapter through its life in order: enqueue, read, flush, reset, stop. Each stage
// relies on the state left by the one before, so the blocks cannot be reordered freely.
TEST(AsyncRuntimeAdapters, DFNAdapterForwardsToTheRunningRuntime) {
  auto adapter = makeDFN();
  EXPECT_EQ(adapter->ncModelContract(), dfn::ncModelContract(dfn::ModelVariant::standard));
  EXPECT_EQ(adapter->outputAvailabilityContract(), vp::NCOutputAvailabilityContract(7200));
  EXPECT_EQ(adapter->health(), vp::NCRuntimeHealth::running());
  std::vector<float> hop(480, 0.5f);
  std::int64_t enqueued = 0;
  // Counts only accepted hops, so the total of 4 × 480 = 1920 shows that none was refused.
  for (int i = 0; i < 4; ++i) enqueued += adapter->enqueue(hop.data(), 480) ? 480 : 0;
  EXPECT_EQ(enqueued, 1920);
  EXPECT_FALSE(adapter->enqueue(hop.data(), 20000));  // more than the ring holds: nothing written
  std::vector<float> out(4096);
  std::int64_t read = 0;
  // Output may arrive in several pieces, so each read appends after the last one and is limited to
  // the space left in the buffer.
  ASSERT_TRUE(eventually([&] {
    read += adapter->readOutput(out.data() + read, 4096 - read);
    return read >= 1920;
  }));
  EXPECT_EQ(out[0], 0.5f);
  const auto diagnostics = adapter->diagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  // Timings vary between machines and runs; only the relation between the maximum and the latest
  // value can be checked.
  EXPECT_GE(diagnostics->maxWorkerProcessTimeMs, diagnostics->lastWorkerProcessTimeMs);

  adapter->requestFlush();
  // A flush request returns before the flush is done, so the state has to be awaited. A flushed
  // runtime then reports recovering until the reset brings it back to running.
  ASSERT_TRUE(eventually(
      [&] { return adapter->runtime()->state() == dfn::AsyncStreamingDenoiser::State::flushed; }));
  EXPECT_EQ(adapter->health(), vp::NCRuntimeHealth::recovering());
  adapter->requestReset();
  ASSERT_TRUE(eventually([&] { return adapter->health() == vp::NCRuntimeHealth::running(); }));

  adapter->stop();
  adapter->stop();  // idempotent
  EXPECT_EQ(adapter->health(), vp::NCRuntimeHealth::failed("DFN runtime stopped"));
  // After a stop, reads answer 0 and enqueues are refused; neither call throws.
  EXPECT_EQ(adapter->readOutput(out.data(), 480), 0);
  EXPECT_FALSE(adapter->enqueue(hop.data(), 480));
}

TEST(AsyncRuntimeAdapters, FailedRuntimeReportsItsError) {
  auto adapter = makeDFN(/*fail=*/true);
  std::vector<float> hop(480, 0.5f);
  // One hop is enough to make the engine throw. The error does not come back through this call but
  // shows up later in the health, hence the polling below.
  adapter->enqueue(hop.data(), 480);
  ASSERT_TRUE(
      eventually([&] { return adapter->health().kind() == vp::NCRuntimeHealth::Kind::failed; }));
  // Searches for the engine's message instead of comparing the whole reason, because the error
  // type puts its own prefix in front.
  EXPECT_NE(adapter->health().reason().find("model call failed"), std::string::npos)
      << adapter->health().reason();
  adapter->stop();
}

TEST(AsyncRuntimeAdapters, DPDFNetAdapterOverA16kHzRuntime) {
  // The engine works at 16 kHz in hops of 160 while the runtime is fed at 48 kHz, so one
  // 480-sample hop covers the same 10 ms as one engine hop.
  auto runtime = std::make_shared<dp::AsyncDPDFNetEnhancer>(
      std::make_shared<EchoDPDFNet>(16000, 160), 48000, 16384, 16384, false);
  vp::DPDFNetAsyncRuntimeAdapter adapter(runtime, dp::DPDFNetVariant::dpdfnet4,
                                         ComputeBackend::ane);
  EXPECT_EQ(adapter.streamContract().latencyInSamples, 960);
  EXPECT_EQ(adapter.outputAvailabilityContract(), vp::NCOutputAvailabilityContract(3840));
  EXPECT_EQ(adapter.health(), vp::NCRuntimeHealth::running());
  std::vector<float> hop(480, 0.25f);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(adapter.enqueue(hop.data(), 480));
  // Waits for some output only; neither its amount nor its values are checked here.
  ASSERT_TRUE(eventually([&] { return adapter.availableOutputSamples() > 0; }));
  adapter.stop();
  EXPECT_EQ(adapter.health(), vp::NCRuntimeHealth::failed("DPDFNet runtime stopped"));
}

namespace {
/// Records the order and the thread of its stop.
class RecordingRuntime final : public vp::AsyncNoiseCancellationRuntime {
 public:
  // The log and the mutex are borrowed, so they must outlive every stop, including deferred ones.
  // The delay makes a stop slow enough to show whether a caller really waited for it.
  RecordingRuntime(int id, std::vector<int>* log, std::mutex* mutex,
                   std::chrono::milliseconds delay = {})
      : id_(id), log_(log), mutex_(mutex), delay_(delay) {}
  sonarel::core::NCModelContract ncModelContract() const override { return {}; }
  NCStreamContract streamContract() const override { return {}; }
  vp::NCOutputAvailabilityContract outputAvailabilityContract() const override { return {}; }
  vp::NCRuntimeHealth health() const override { return vp::NCRuntimeHealth::running(); }
  std::int64_t pendingInputSamples() const override { return 0; }
  std::int64_t availableOutputSamples() const override { return 0; }
  bool enqueue(const float*, std::int64_t) override { return true; }
  std::int64_t readOutput(float*, std::int64_t) override { return 0; }
  void requestFlush() override {}
  void requestReset() override {}
  void stop() override {
    std::this_thread::sleep_for(delay_);
    // Written outside the lock, so a test may read the flag only after the stop is known to have
    // finished.
    onQueue = vp::asyncRuntimeTeardownQueue().isCurrent();
    std::lock_guard lock(*mutex_);
    log_->push_back(id_);
  }
  bool onQueue = false;

 private:
  int id_;
  std::vector<int>* log_;
  std::mutex* mutex_;
  std::chrono::milliseconds delay_;
};
}  // namespace

TEST(AsyncRuntimeTeardown, StopsRunOnTheQueueInOrderAndDrainWaitsForThem) {
  std::vector<int> log;
  std::mutex mutex;
  // A null runtime must be accepted in both modes.
  vp::stopAsyncRuntime(nullptr, true);
  vp::stopAsyncRuntime(nullptr, false);
  std::vector<std::shared_ptr<RecordingRuntime>> runtimes;
  for (int id = 1; id <= 3; ++id) {
    runtimes.push_back(
        std::make_shared<RecordingRuntime>(id, &log, &mutex, std::chrono::milliseconds(20)));
    vp::stopAsyncRuntime(runtimes.back(), /*deferred=*/true);
  }
  // Three stops of 20 ms each are pending here, so a drain that returned early would leave the log
  // short. It also keeps the local log and mutex alive until the last deferred stop has used them.
  platform::concurrency::syncWait(vp::drainDeferredStops());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  }
  // Reading the flags without the mutex is fine here because the drain has already waited for
  // these stops.
  for (const auto& r : runtimes) EXPECT_TRUE(r->onQueue);

  // A synchronous stop from any thread runs on the queue and is done on return.
  auto direct = std::make_shared<RecordingRuntime>(4, &log, &mutex);
  vp::stopAsyncRuntime(direct, false);
  EXPECT_TRUE(direct->onQueue);
  {
    std::lock_guard lock(mutex);
    // The earlier stops were drained, so id 4 must be the last entry as soon as the call returns.
    EXPECT_EQ(log.back(), 4);
  }

  // Nothing queued: one trip through the queue.
  platform::concurrency::syncWait(vp::drainDeferredStops());
  EXPECT_EQ(vp::asyncRuntimeTeardownQueue().label(), "app.zelk.veyra.audio.async-runtime-teardown");
}

TEST(AsyncRuntimeTeardown, SynchronousStopFromTheQueueItselfDoesNotDeadlock) {
  std::vector<int> log;
  std::mutex mutex;
  auto inner = std::make_shared<RecordingRuntime>(7, &log, &mutex);
  auto adapter = makeDFN();
  // The block occupies the queue while it asks for two synchronous stops. Each has to run in
  // place, since waiting for the queue to become free would mean waiting for this very block to
  // end.
  vp::asyncRuntimeTeardownQueue().sync([&] {
    vp::stopAsyncRuntime(inner, false);
    vp::stopAsyncRuntime(adapter, false);  // a real runtime's join, from the queue
  });
  EXPECT_TRUE(inner->onQueue);
  EXPECT_EQ(adapter->health(), vp::NCRuntimeHealth::failed("DFN runtime stopped"));
  std::lock_guard lock(mutex);
  // A single entry shows that the inner runtime was stopped exactly once; the real adapter does
  // not write to this log.
  EXPECT_EQ(log, std::vector<int>{7});
}
