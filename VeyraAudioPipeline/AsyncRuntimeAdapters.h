// Asynchronous runtimes as the leg sees them: health, output availability, worker diagnostics.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/NCContracts.h"
#include "SonarelDFN/AsyncStreamingDenoiser.h"
#include "SonarelDFN/ModelVariant.h"
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WorkerPool.h"

namespace veyra::pipeline {

/// How an asynchronous runtime is doing.
class NCRuntimeHealth {
 public:
  enum class Kind : std::uint8_t { failed, running, recovering };

  static NCRuntimeHealth failed(std::string reason) {
    return NCRuntimeHealth(Kind::failed, std::move(reason));
  }
  static NCRuntimeHealth running() { return NCRuntimeHealth(Kind::running, {}); }
  static NCRuntimeHealth recovering() { return NCRuntimeHealth(Kind::recovering, {}); }

  Kind kind() const noexcept { return kind_; }
  /// The failure reason; empty unless `failed`.
  const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const NCRuntimeHealth& a, const NCRuntimeHealth& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.reason_ == b.reason_);
  }

 private:
  NCRuntimeHealth(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

/// How many host samples (48 kHz) after a source hop enters the runtime its
/// exact processed output is available in 99 % of hops. Sets the leg's render delay.
struct NCOutputAvailabilityContract {
  std::int64_t p99ExactSourceAvailabilitySamples = 0;

  NCOutputAvailabilityContract() = default;
  /// A negative value becomes 0.
  explicit NCOutputAvailabilityContract(std::int64_t samples) noexcept
      : p99ExactSourceAvailabilitySamples(samples < 0 ? 0 : samples) {}

  friend bool operator==(const NCOutputAvailabilityContract&,
                         const NCOutputAvailabilityContract&) = default;
};

/// The worker counters of an asynchronous runtime.
struct NCWorkerDiagnostics {
  std::uint64_t droppedOutputSampleCount = 0;
  std::uint64_t workerWakeSignaledCount = 0;
  std::uint64_t workerWakeTimeoutCount = 0;
  double lastWorkerProcessTimeMs = 0;
  double maxWorkerProcessTimeMs = 0;

  friend bool operator==(const NCWorkerDiagnostics&, const NCWorkerDiagnostics&) = default;
};

/// The pipeline's one view of an engine behind its own worker thread.
/// `enqueue`, `readOutput`, `pendingInputSamples` never block or allocate;
/// `health` and `diagnostics` take a full snapshot (not for audio callbacks).
class AsyncNoiseCancellationRuntime {
 public:
  virtual ~AsyncNoiseCancellationRuntime() = default;

  virtual sonarel::core::NCModelContract ncModelContract() const = 0;
  virtual sonarel::core::NCStreamContract streamContract() const = 0;
  virtual NCOutputAvailabilityContract outputAvailabilityContract() const = 0;
  virtual NCRuntimeHealth health() const = 0;
  virtual std::int64_t pendingInputSamples() const = 0;
  virtual std::int64_t availableOutputSamples() const = 0;
  /// Nothing for a runtime without statistics.
  virtual std::optional<NCWorkerDiagnostics> diagnostics() const { return std::nullopt; }
  /// True once the runtime's worker has taken and run all the input it takes
  /// before more arrives (for tests that run the leg beside a manual clock).
  virtual bool isCaughtUp() const { return pendingInputSamples() == 0; }
  /// How many samples after a source hop the runtime must be given before it
  /// can complete that hop's processed copy (its batch and look-ahead), when
  /// it knows; nothing for a runtime that does not say.
  virtual std::optional<std::int64_t> completingInputSamples() const { return std::nullopt; }
  /// Sleeps until the runtime may have more output (or has gone idle), at most
  /// `limit`; a runtime that cannot say sleeps a quarter of a millisecond.
  virtual void waitForOutput(std::chrono::nanoseconds limit) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(limit, kOutputPollInterval));
  }
  static constexpr std::chrono::microseconds kOutputPollInterval{250};

  /// All samples or none; false when the runtime is not running or lacks room.
  virtual bool enqueue(const float* samples, std::int64_t count) = 0;
  /// Copies up to `maximumCount` processed samples; answers how many.
  virtual std::int64_t readOutput(float* destination, std::int64_t maximumCount) = 0;
  virtual void requestFlush() = 0;
  virtual void requestReset() = 0;
  /// Ends and joins the runtime's worker; idempotent.
  virtual void stop() = 0;
};

namespace detail {

/// Runtime state → health: running → running; flush, flushed, reset and
/// stopping → recovering; stopped and failed → failed with the last error
/// text, or `stoppedText` when there is none.
template <class State>
NCRuntimeHealth healthFor(State state, const std::optional<std::string>& lastError,
                          const char* stoppedText) {
  switch (state) {
    case State::running: return NCRuntimeHealth::running();
    case State::flushRequested:
    case State::flushed:
    case State::resetRequested:
    case State::stopping: return NCRuntimeHealth::recovering();
    case State::stopped:
    case State::failed: break;
  }
  return NCRuntimeHealth::failed(lastError.value_or(stoppedText));
}

/// The operations both adapters forward unchanged.
template <class Runtime>
class ForwardingRuntimeAdapter : public AsyncNoiseCancellationRuntime {
 public:
  ForwardingRuntimeAdapter(std::shared_ptr<Runtime> runtime, sonarel::core::NCModelContract model,
                           sonarel::core::NCStreamContract stream,
                           NCOutputAvailabilityContract availability, const char* stoppedText)
      : runtime_(std::move(runtime)),
        ncModelContract_(model),
        streamContract_(stream),
        outputAvailabilityContract_(availability),
        stoppedText_(stoppedText) {}

  sonarel::core::NCModelContract ncModelContract() const override { return ncModelContract_; }
  sonarel::core::NCStreamContract streamContract() const override { return streamContract_; }
  NCOutputAvailabilityContract outputAvailabilityContract() const override {
    return outputAvailabilityContract_;
  }
  NCRuntimeHealth health() const override {
    // The worker asks every hop: only a stopped or failed runtime, whose
    // error text is needed, takes the full snapshot (and its lock).
    const auto state = runtime_->state();
    using State = decltype(state);
    if (state != State::stopped && state != State::failed)
      return healthFor(state, std::nullopt, stoppedText_);
    const auto snapshot = runtime_->diagnostics();
    return healthFor(snapshot.state, snapshot.lastErrorDescription, stoppedText_);
  }
  std::int64_t pendingInputSamples() const override { return runtime_->pendingInputSamples(); }
  std::int64_t availableOutputSamples() const override {
    return runtime_->availableOutputSamples();
  }
  bool isCaughtUp() const override { return runtime_->isCaughtUp(); }
  void waitForOutput(std::chrono::nanoseconds limit) override { runtime_->waitForOutput(limit); }
  std::optional<NCWorkerDiagnostics> diagnostics() const override {
    const auto s = runtime_->diagnostics();
    return NCWorkerDiagnostics{s.droppedOutputSampleCount, s.workerWakeSignaledCount,
                               s.workerWakeTimeoutCount, s.lastWorkerProcessTimeMs,
                               s.maxWorkerProcessTimeMs};
  }
  bool enqueue(const float* samples, std::int64_t count) override {
    return runtime_->enqueue(samples, count);
  }
  std::int64_t readOutput(float* destination, std::int64_t maximumCount) override {
    return runtime_->dequeue(destination, maximumCount);
  }
  void requestFlush() override { runtime_->requestFlush(); }
  void requestReset() override { runtime_->requestReset(); }
  void stop() override { runtime_->stop(); }

  const std::shared_ptr<Runtime>& runtime() const noexcept { return runtime_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  sonarel::core::NCModelContract ncModelContract_;
  sonarel::core::NCStreamContract streamContract_;
  NCOutputAvailabilityContract outputAvailabilityContract_;
  const char* stoppedText_;
};

}  // namespace detail

/// The DeepFilterNet runtime as the pipeline sees it.
class DFNAsyncRuntimeAdapter final
    : public detail::ForwardingRuntimeAdapter<sonarel::dfn::AsyncStreamingDenoiser> {
 public:
  DFNAsyncRuntimeAdapter(std::shared_ptr<sonarel::dfn::AsyncStreamingDenoiser> runtime,
                         sonarel::dfn::ModelVariant variant, sonarel::core::ComputeBackend backend);

  /// 48000 Hz, hop 480, latency (batch frames + scheduler look-ahead) × 480,
  /// exact hop required, partial flush supported.
  static sonarel::core::NCStreamContract makeStreamContract(sonarel::dfn::ModelVariant variant);
  /// (batch frames + scheduler look-ahead + 3 − a) × 480, a = 1 on `ane`, else 0.
  static NCOutputAvailabilityContract makeOutputAvailabilityContract(
      sonarel::dfn::ModelVariant variant, sonarel::core::ComputeBackend backend);
  /// A hop's copy comes with the batch that the input of its stream latency
  /// completes: (batch frames + scheduler look-ahead) × 480 after it.
  std::optional<std::int64_t> completingInputSamples() const override {
    return streamContract().latencyInSamples;
  }
};

/// The DPDFNet runtime as the pipeline sees it.
class DPDFNetAsyncRuntimeAdapter final
    : public detail::ForwardingRuntimeAdapter<sonarel::dpdfnet::AsyncDPDFNetEnhancer> {
 public:
  DPDFNetAsyncRuntimeAdapter(std::shared_ptr<sonarel::dpdfnet::AsyncDPDFNetEnhancer> runtime,
                             sonarel::dpdfnet::DPDFNetVariant variant,
                             sonarel::core::ComputeBackend backend);

  /// The variant's stream latency in 48 kHz samples (× 3 for a 16 kHz variant).
  static std::int64_t hostLatencySamples(const sonarel::core::NCStreamContract& variantContract);
  static sonarel::core::NCStreamContract makeStreamContract(
      const sonarel::core::NCStreamContract& variantContract);
  /// L + 2880 on `ane`, L + 1440 otherwise.
  static NCOutputAvailabilityContract makeOutputAvailabilityContract(
      const sonarel::core::NCStreamContract& variantContract,
      sonarel::core::ComputeBackend backend);
};

/// The one serial queue, of utility priority, on which asynchronous runtimes
/// are stopped ("app.zelk.veyra.audio.async-runtime-teardown"); created on
/// first use and kept for the life of the process.
platform::concurrency::SerialQueue& asyncRuntimeTeardownQueue();

/// Stops `runtime` on the teardown queue: queued and returning at once when
/// `deferred`; otherwise run and waited for (directly when the caller already
/// runs on the queue). Nothing for no runtime.
void stopAsyncRuntime(std::shared_ptr<AsyncNoiseCancellationRuntime> runtime, bool deferred);

/// Resumes its caller once every block queued on the teardown queue before the
/// call has run.
platform::concurrency::Task<void> drainDeferredStops();

}  // namespace veyra::pipeline
