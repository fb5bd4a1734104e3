// Shared asynchronous engine runtime; enqueue/dequeue on the caller thread, hooks on its worker.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SonarelCore/SPSCFloatRing.h"
#include "platform/concurrency/WakeSignal.h"

namespace sonarel::core {

/// The runtime's life, stored as its raw value in one atomic cell; every face's
/// `State`.
enum class AsyncRuntimeState : std::int64_t {
  running = 0,
  flushRequested = 1,
  flushed = 2,
  resetRequested = 3,
  stopping = 4,
  stopped = 5,
  failed = 6,
};

std::string_view rawValueName(AsyncRuntimeState state) noexcept;

/// Runs an engine on a worker thread of its own behind an input and an output
/// ring. The caller pushes samples with `enqueue` and pulls results with
/// `dequeue` (neither blocks, locks or allocates); flush and reset are
/// generation-numbered commands that the worker runs between hops.
///
/// A face derives from this class, supplies the engine hooks below and calls
/// `startWorker` as the last step of its constructor and `stopWorker` as the
/// first step of its destructor, so that the worker never runs a hook of a
/// face that is not fully built.
class AsyncEngineRuntime {
 public:
  using State = AsyncRuntimeState;

  AsyncEngineRuntime(const AsyncEngineRuntime&) = delete;
  AsyncEngineRuntime& operator=(const AsyncEngineRuntime&) = delete;

  /// Producer side: queues all `count` samples (true) or none (false).
  bool enqueue(const float* samples, std::int64_t count) noexcept;
  /// Consumer side: copies up to `capacity` samples out.
  std::int64_t dequeue(float* destination, std::int64_t capacity) noexcept;
  std::int64_t pendingInputSamples() const noexcept { return inputRing_.fill(); }
  std::int64_t availableOutputSamples() const noexcept { return outputRing_.fill(); }

  /// Processes everything queued, the final partial hop included, then
  /// flushes the engine. Only in `running`.
  void requestFlush();
  /// Discards queued input and output and resets the engine. In every state
  /// but `resetRequested`, `stopping` and `stopped`.
  void requestReset();
  /// Ends the worker; may be called more than once, from any thread.
  void stop();

  State runtimeState() const noexcept {
    return static_cast<State>(state_.load(std::memory_order_acquire));
  }

  /// True while the worker waits for more input than the ring holds (or takes
  /// none: failed, flushed), with no command queued: it has taken and run
  /// everything it would take now.
  bool isCaughtUp() const noexcept;

  /// Consumer side: sleeps until the worker has written output or gone idle
  /// since the last call (at once when it has), or until `limit` has passed,
  /// instead of looking again and again. Answers whether it was woken. One
  /// waiter at a time.
  bool waitForOutput(std::chrono::nanoseconds limit) noexcept {
    return outputWakeSignal_.waitFor(limit);
  }

  /// Longest sleep of an idle worker. Every input that makes a pass
  /// worthwhile, every command and `stop` wake it at once (no wake-up is
  /// lost), so this limit is only a safety net; it is longer than an engine's
  /// batch so that an idle worker does not wake for nothing every hop.
  static constexpr std::chrono::milliseconds workerWaitLimit{250};

 protected:
  /// `drainScratchSize` samples of read buffer; one pass reads at most
  /// `drainReadLimit` (<= `drainScratchSize`) samples from the input ring.
  AsyncEngineRuntime(std::int64_t inputCapacity, std::int64_t outputCapacity,
                     std::size_t drainScratchSize, std::int64_t drainReadLimit);
  /// Joins the worker (a face has already stopped it in its own destructor).
  virtual ~AsyncEngineRuntime();

  /// Stores `running`, then starts the worker thread, so the worker never
  /// finds an earlier state. A thread that cannot start leaves the runtime
  /// `stopped` and throws the error. The worker first asks the system for
  /// real-time priority (platform::concurrency::requestRealtimePriority); a
  /// refusal leaves it at the priority it has.
  void startWorker(const char* threadName);
  /// Called by `startWorker` on its own thread once the worker thread exists,
  /// just before `startWorker` returns; the worker may already be running.
  virtual void onWorkerLaunched() {}
  /// `stop`, then the end of the worker thread, for a face's destructor: once
  /// it returns no hook runs any more (a `stop` made earlier on the worker
  /// itself does not wait for the worker to end).
  void stopWorker();

  // --- Engine hooks, all called on the worker thread ------------------------
  /// Samples just taken out of the input ring: cut them into hops and run them.
  virtual void consumeInput(std::span<const float> samples) = 0;
  /// Runs what is left of a partial hop through the engine (flush and reset).
  virtual void processRemainder() = 0;
  /// Calls the engine's flush and writes its output; throws the engine's error.
  virtual void flushEngine() = 0;
  /// Calls the engine's reset; throws the engine's error.
  virtual void resetEngine() = 0;
  /// Reset command, before the rings are emptied (in-flight calls have drained).
  virtual void beforeRingReset() {}
  /// Reset command, after the rings are emptied: empties the face's own stores.
  virtual void clearWorkerBuffers() = 0;

  /// Input samples the ring must hold before a pass can produce output: the
  /// sleeping worker is woken only then. Asked on the worker, before it
  /// sleeps; values below 1 count as 1 (any input wakes it, the default).
  virtual std::int64_t inputWakeThreshold() const { return 1; }

  // --- Worker-loop hooks (worker thread) ------------------------------------
  virtual void onWorkerStart() {}
  /// Start of a pass, after the stop check and before draining.
  virtual void onPassBegin() {}
  /// A command is about to run.
  virtual void onCommandStart() {}
  /// End of a pass, before the worker decides whether to wait.
  virtual void onPassEnd() {}
  /// A pass that took no input and ran no command, just before the wait.
  /// `commandWaiting`: a command was queued and not yet completed at the end
  /// of the pass.
  virtual void onIdle(bool commandWaiting) { (void)commandWaiting; }
  /// After the loop, before the worker ends.
  virtual void onWorkerExit() {}

  // --- Helpers for the hooks (worker thread) --------------------------------
  /// Reads the input ring into the read buffer and hands it to `consumeInput`.
  bool drainInputRing();
  /// True once the engine threw and no reset has cleared it yet.
  bool engineFailed() const noexcept {
    return workerEngineFailed_ || state_.load(std::memory_order_acquire) == raw(State::failed);
  }
  /// Runs one engine call timed into the timing fields; an exception it
  /// throws becomes the runtime's failure. True when it returned normally.
  template <typename EngineCall>
  bool runTimed(EngineCall&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      call();
    } catch (...) {
      recordFailure(std::current_exception());
      ok = false;
    }
    recordDuration(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  }
  /// Writes all samples into the output ring or, when they do not fit, none
  /// (counted as dropped samples and one overrun). A count of 0 or less writes nothing.
  void writeOutput(const float* samples, std::int64_t count);
  void writeOutput(std::span<const float> samples) {
    writeOutput(samples.data(), static_cast<std::int64_t>(samples.size()));
  }
  void recordFailure(std::exception_ptr error);
  std::span<float> drainScratch() noexcept { return drainScratch_; }
  std::mutex& diagnosticLock() const noexcept { return diagnosticLock_; }

  /// Fills the fields every snapshot shares (`state` through
  /// `lastErrorDescription`, and the two wake counts). `errorLocked`: the
  /// caller already holds `diagnosticLock()`.
  template <typename Snapshot>
  void fillDiagnostics(Snapshot& d, bool errorLocked) const {
    const State s = runtimeState();
    d.state = s;
    d.isAcceptingInput = s == State::running;
    d.pendingInputSamples = inputRing_.fill();
    d.availableOutputSamples = outputRing_.fill();
    d.inputCapacity = inputRing_.capacity();
    d.outputCapacity = outputRing_.capacity();
    d.inputHighWaterMark = inputHighWaterMark_.load(std::memory_order_relaxed);
    d.outputHighWaterMark = outputHighWaterMark_.load(std::memory_order_relaxed);
    d.inputRingFillHistogram = inputRingFillHistogram_.snapshot();
    d.outputRingFillHistogram = outputRingFillHistogram_.snapshot();
    d.rejectedEnqueueCount = rejectedEnqueueCount_.load(std::memory_order_relaxed);
    d.droppedOutputSampleCount = droppedOutputSampleCount_.load(std::memory_order_relaxed);
    d.processedInputSampleCount = processedInputSampleCount_.load(std::memory_order_relaxed);
    d.producedOutputSampleCount = producedOutputSampleCount_.load(std::memory_order_relaxed);
    d.processedHopCount = processedHopCount_.load(std::memory_order_relaxed);
    d.requestedCommandGeneration = requestedCommandGeneration_.load(std::memory_order_acquire);
    d.completedCommandGeneration = completedCommandGeneration_.load(std::memory_order_acquire);
    d.lastWorkerProcessTimeMs =
        std::bit_cast<double>(lastWorkerProcessTimeMsBits_.load(std::memory_order_relaxed));
    d.maxWorkerProcessTimeMs =
        std::bit_cast<double>(maxWorkerProcessTimeMsBits_.load(std::memory_order_relaxed));
    if (errorLocked) {
      d.lastErrorDescription = lastErrorDescriptionStorage_;
    } else {
      std::lock_guard lock(diagnosticLock_);
      d.lastErrorDescription = lastErrorDescriptionStorage_;
    }
    d.workerWakeSignaledCount = workerWakeSignaledCountAtomic_.load(std::memory_order_relaxed);
    d.workerWakeTimeoutCount = workerWakeTimeoutCountAtomic_.load(std::memory_order_relaxed);
  }

  // Rings and the counters a face adds to or reports (relaxed unless noted).
  SPSCFloatRing inputRing_;
  SPSCFloatRing outputRing_;
  std::atomic<std::uint64_t> processedHopCount_{0};
  std::atomic<std::uint64_t> outputRingOverrunCount_{0};

 private:
  enum class CommandKind : std::uint8_t { flush, reset };
  struct Command {
    std::uint64_t generation;
    CommandKind kind;
  };

  static constexpr std::int64_t raw(State s) noexcept { return static_cast<std::int64_t>(s); }

  void workerLoop();
  void handleFlushCommand();
  void handleResetCommand();
  std::uint64_t enqueueCommand(CommandKind kind);
  void storeError(std::exception_ptr error);
  void recordDuration(double milliseconds);

  std::atomic<std::int64_t> state_{raw(State::stopped)};
  std::thread workerThread_;
  std::atomic<std::thread::id> workerThreadId_{};
  std::mutex groupMutex_;
  std::condition_variable groupDone_;
  bool workerActive_ = false;
  // Wakes the sleeping worker (a futex call only when it sleeps); a signal
  // given while it works is kept for its next wait, so none is lost.
  platform::concurrency::WakeSignal workerWakeSignal_;
  // Wakes a consumer waiting for output (`waitForOutput`): given by the worker
  // after each write and before it sleeps; a system call only when one sleeps.
  platform::concurrency::WakeSignal outputWakeSignal_;
  // The input fill at which `enqueue` wakes the worker; stored by the worker
  // before it sleeps (see `inputWakeThreshold`).
  std::atomic<std::int64_t> inputWakeThreshold_{1};
  // True while the worker sleeps (or is about to) with less input than it waits for.
  std::atomic<bool> workerIdle_{false};
  std::mutex commandLock_;
  mutable std::mutex diagnosticLock_;
  std::deque<Command> commands_;
  std::uint64_t nextCommandGeneration_ = 0;
  std::optional<std::string> lastErrorDescriptionStorage_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<std::uint64_t> activeEnqueueCount_{0};
  std::atomic<std::uint64_t> activeDequeueCount_{0};
  std::atomic<std::uint64_t> processedInputSampleCount_{0};
  std::atomic<std::uint64_t> producedOutputSampleCount_{0};
  std::atomic<std::uint64_t> droppedOutputSampleCount_{0};
  std::atomic<std::uint64_t> rejectedEnqueueCount_{0};
  std::atomic<std::uint64_t> requestedCommandGeneration_{0};
  std::atomic<std::uint64_t> completedCommandGeneration_{0};
  std::atomic<std::int64_t> inputHighWaterMark_{0};
  std::atomic<std::int64_t> outputHighWaterMark_{0};
  RingFillHistogramCounters inputRingFillHistogram_;
  RingFillHistogramCounters outputRingFillHistogram_;
  std::atomic<std::uint64_t> lastWorkerProcessTimeMsBits_{0};
  std::atomic<std::uint64_t> maxWorkerProcessTimeMsBits_{0};
  std::atomic<std::uint64_t> workerWakeSignaledCountAtomic_{0};
  std::atomic<std::uint64_t> workerWakeTimeoutCountAtomic_{0};
  // Worker thread only.
  std::vector<float> drainScratch_;
  std::int64_t drainReadLimit_;
  // Generation of the newest command the worker has taken: while it equals
  // requestedCommandGeneration_ nothing is queued and the worker does not
  // take commandLock_.
  std::uint64_t takenCommandGeneration_ = 0;
  // Set by the worker when the engine threw and no reset has cleared it yet;
  // stops the worker from feeding a failed engine while a queued reset keeps
  // the state at `resetRequested`.
  bool workerEngineFailed_ = false;
};

}  // namespace sonarel::core
