// Shared asynchronous engine runtime; enqueue/dequeue on the caller thread, hooks on its worker.
#include "SonarelCore/AsyncEngineRuntime.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "SonarelCore/SonarelError.h"
#include "platform/concurrency/FloatingPoint.h"
#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"

namespace sonarel::core {

namespace {

using State = AsyncRuntimeState;

void raiseTo(std::atomic<std::int64_t>& mark, std::int64_t value) noexcept {
  std::int64_t current = mark.load(std::memory_order_relaxed);
  while (value > current &&
         !mark.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::string_view rawValueName(AsyncRuntimeState state) noexcept {
  switch (state) {
    case State::running: return "running";
    case State::flushRequested: return "flushRequested";
    case State::flushed: return "flushed";
    case State::resetRequested: return "resetRequested";
    case State::stopping: return "stopping";
    case State::stopped: return "stopped";
    case State::failed: return "failed";
  }
  return "";
}

AsyncEngineRuntime::AsyncEngineRuntime(std::int64_t inputCapacity, std::int64_t outputCapacity,
                                       std::size_t drainScratchSize, std::int64_t drainReadLimit)
    : inputRing_(inputCapacity),
      outputRing_(outputCapacity),
      drainScratch_(drainScratchSize, 0.0f),
      drainReadLimit_(std::min(drainReadLimit, static_cast<std::int64_t>(drainScratchSize))) {}

AsyncEngineRuntime::~AsyncEngineRuntime() { stopWorker(); }

void AsyncEngineRuntime::stopWorker() {
  stop();
  if (workerThread_.joinable()) {
    if (workerThread_.get_id() == std::this_thread::get_id()) {
      workerThread_.detach();
    } else {
      workerThread_.join();
    }
  }
}

void AsyncEngineRuntime::startWorker(const char* threadName) {
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = true;
  }
  // The worker's first pass reads the state: found before `running`, it
  // would sleep as if stopped, deaf to input, until its wait ran out.
  state_.store(raw(State::running), std::memory_order_release);
  try {
    workerThread_ = platform::concurrency::startThread(
        threadName, platform::concurrency::QualityOfService::userInitiated, [this] {
          // The engine's hops are due every few milliseconds: real-time where the
          // system grants it (logged), below the threads that carry the audio.
          // Denormals flushed, as on every audio thread.
          platform::concurrency::flushDenormalsOnThisThread();
          platform::concurrency::requestRealtimePriority(
              {.realtimePriority = platform::concurrency::kEngineWorkerRealtimePriority});
          workerLoop();
        });
  } catch (...) {
    // No worker: the runtime stays stopped, and a stop waits for nothing.
    state_.store(raw(State::stopped), std::memory_order_release);
    {
      std::lock_guard lock(groupMutex_);
      workerActive_ = false;
    }
    throw;
  }
  onWorkerLaunched();
}

// ---------------------------------------------------------------------------
// Caller side

bool AsyncEngineRuntime::enqueue(const float* samples, std::int64_t count) noexcept {
  // Register first, then look at the state: a reset closes the state before
  // it waits for the registrations to drain.
  activeEnqueueCount_.fetch_add(1, std::memory_order_seq_cst);
  bool accepted = false;
  if (state_.load(std::memory_order_seq_cst) != raw(State::running)) {
    rejectedEnqueueCount_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // The worker stores its threshold, then reads the fill; this side
    // publishes the samples and then reads the threshold. All four are
    // sequentially consistent, so one of the two sides sees the other: the
    // worker never sleeps on input it waits for. `notify` makes a system call
    // only when the worker sleeps.
    if (!inputRing_.write(samples, count, std::memory_order_seq_cst)) {
      rejectedEnqueueCount_.fetch_add(1, std::memory_order_relaxed);
      inputRingFillHistogram_.record(inputRing_.fill(), inputRing_.capacity());
    } else {
      const std::int64_t threshold = inputWakeThreshold_.load(std::memory_order_seq_cst);
      const std::int64_t fill = inputRing_.fill();
      raiseTo(inputHighWaterMark_, fill);
      inputRingFillHistogram_.record(fill, inputRing_.capacity());
      if (fill >= threshold) workerWakeSignal_.notify();
      accepted = true;
    }
  }
  activeEnqueueCount_.fetch_sub(1, std::memory_order_seq_cst);
  return accepted;
}

std::int64_t AsyncEngineRuntime::dequeue(float* destination, std::int64_t capacity) noexcept {
  activeDequeueCount_.fetch_add(1, std::memory_order_seq_cst);
  std::int64_t count = 0;
  const std::int64_t s = state_.load(std::memory_order_seq_cst);
  if (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped)) {
    count = outputRing_.read(destination, capacity);
    if (count > 0) outputRingFillHistogram_.record(outputRing_.fill(), outputRing_.capacity());
  }
  activeDequeueCount_.fetch_sub(1, std::memory_order_seq_cst);
  return count;
}

std::uint64_t AsyncEngineRuntime::enqueueCommand(CommandKind kind) {
  const bool wasEmpty = commands_.empty();
  const std::uint64_t generation = ++nextCommandGeneration_;
  commands_.push_back(Command{generation, kind});
  requestedCommandGeneration_.store(generation, std::memory_order_release);
  if (wasEmpty) workerWakeSignal_.notify();
  return generation;
}

void AsyncEngineRuntime::requestFlush() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s == raw(State::running)) {
    if (state_.compare_exchange_weak(s, raw(State::flushRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::flush);
      return;
    }
  }
}

void AsyncEngineRuntime::requestReset() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped)) {
    if (state_.compare_exchange_weak(s, raw(State::resetRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::reset);
      return;
    }
  }
}

void AsyncEngineRuntime::stop() {
  const std::int64_t previous = state_.exchange(raw(State::stopping), std::memory_order_acq_rel);
  if (previous != raw(State::stopped)) {
    stopRequested_.store(true, std::memory_order_release);
    workerWakeSignal_.notify();
    // Called on the worker itself (its pass released the last reference), it
    // cannot wait for the worker to end.
    if (workerThreadId_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
      std::unique_lock lock(groupMutex_);
      groupDone_.wait(lock, [this] { return !workerActive_; });
    }
  }
  state_.store(raw(State::stopped), std::memory_order_release);
  outputWakeSignal_.notify();
}

bool AsyncEngineRuntime::isCaughtUp() const noexcept {
  if (!workerIdle_.load(std::memory_order_acquire)) return false;
  if (requestedCommandGeneration_.load(std::memory_order_acquire) !=
      completedCommandGeneration_.load(std::memory_order_acquire))
    return false;
  return inputRing_.fill() < inputWakeThreshold_.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Worker side

void AsyncEngineRuntime::workerLoop() {
  workerThreadId_.store(std::this_thread::get_id(), std::memory_order_release);
  onWorkerStart();
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire)) {
      state_.store(raw(State::stopped), std::memory_order_release);
      break;
    }
    onPassBegin();
    bool tookInput = false;
    const std::int64_t s = state_.load(std::memory_order_acquire);
    if (s == raw(State::running) || s == raw(State::flushRequested)) tookInput = drainInputRing();

    // The command lock is taken only when a command is waiting, so a streaming
    // pass touches no lock.
    std::optional<Command> command;
    if (requestedCommandGeneration_.load(std::memory_order_acquire) != takenCommandGeneration_) {
      std::lock_guard lock(commandLock_);
      if (!commands_.empty()) {
        command = commands_.front();
        commands_.pop_front();
        takenCommandGeneration_ = command->generation;
      }
    }
    if (command) {
      onCommandStart();
      if (command->kind == CommandKind::reset) {
        handleResetCommand();
      } else {
        handleFlushCommand();
      }
      completedCommandGeneration_.store(command->generation, std::memory_order_release);
    }
    const bool commandWaiting = requestedCommandGeneration_.load(std::memory_order_acquire) !=
                                completedCommandGeneration_.load(std::memory_order_acquire);
    onPassEnd();
    // A pass that did work starts the next one at once.
    if (tookInput || command) continue;
    onIdle(commandWaiting);
    // Sleep until the ring holds what the engine needs for its next output
    // (see `enqueue` for the fence pairing), a command or `stop` comes. A
    // worker that takes no input now (a failed engine, a state other than
    // running or flushing) waits for a command or `stop` whatever the ring
    // holds: input left in it must not keep the worker spinning.
    const std::int64_t st = state_.load(std::memory_order_acquire);
    const bool takesInput =
        (st == raw(State::running) || st == raw(State::flushRequested)) && !engineFailed();
    const std::int64_t threshold =
        takesInput ? std::clamp<std::int64_t>(inputWakeThreshold(), 1, inputRing_.capacity() - 1)
                   : std::numeric_limits<std::int64_t>::max();
    inputWakeThreshold_.store(threshold, std::memory_order_seq_cst);
    workerIdle_.store(true, std::memory_order_release);
    // A consumer waiting for output learns that no more comes now.
    outputWakeSignal_.notify();
    if (inputRing_.fill(std::memory_order_seq_cst) < threshold) {
      if (workerWakeSignal_.waitFor(workerWaitLimit)) {
        workerWakeSignaledCountAtomic_.fetch_add(1, std::memory_order_relaxed);
      } else {
        workerWakeTimeoutCountAtomic_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    workerIdle_.store(false, std::memory_order_release);
  }
  onWorkerExit();
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = false;
  }
  groupDone_.notify_all();
}

bool AsyncEngineRuntime::drainInputRing() {
  const std::int64_t s = state_.load(std::memory_order_acquire);
  if (s == raw(State::stopping) || s == raw(State::stopped) || engineFailed()) return false;
  const std::int64_t read = inputRing_.read(drainScratch_.data(), drainReadLimit_);
  if (read <= 0) return false;
  inputRingFillHistogram_.record(inputRing_.fill(), inputRing_.capacity());
  processedInputSampleCount_.fetch_add(static_cast<std::uint64_t>(read), std::memory_order_relaxed);
  consumeInput(std::span<const float>(drainScratch_.data(), static_cast<std::size_t>(read)));
  return true;
}

void AsyncEngineRuntime::recordDuration(double milliseconds) {
  lastWorkerProcessTimeMsBits_.store(std::bit_cast<std::uint64_t>(milliseconds),
                                     std::memory_order_relaxed);
  std::uint64_t current = maxWorkerProcessTimeMsBits_.load(std::memory_order_relaxed);
  while (milliseconds > std::bit_cast<double>(current) &&
         !maxWorkerProcessTimeMsBits_.compare_exchange_weak(
             current, std::bit_cast<std::uint64_t>(milliseconds), std::memory_order_relaxed)) {
  }
}

void AsyncEngineRuntime::writeOutput(const float* samples, std::int64_t count) {
  if (count <= 0) return;
  if (outputRing_.write(samples, count)) {
    producedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                         std::memory_order_relaxed);
    raiseTo(outputHighWaterMark_, outputRing_.fill());
    outputWakeSignal_.notify();
  } else {
    droppedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                        std::memory_order_relaxed);
    outputRingOverrunCount_.fetch_add(1, std::memory_order_relaxed);
  }
  outputRingFillHistogram_.record(outputRing_.fill(), outputRing_.capacity());
}

void AsyncEngineRuntime::storeError(std::exception_ptr error) {
  std::string description = describe(std::move(error));
  {
    std::lock_guard lock(diagnosticLock_);
    lastErrorDescriptionStorage_ = std::move(description);
  }
  workerEngineFailed_ = true;
}

void AsyncEngineRuntime::recordFailure(std::exception_ptr error) {
  storeError(std::move(error));
  // `failed` reopens `dequeue`, so it is never entered from `resetRequested`:
  // the queued reset still has to empty the rings, and it clears the failure
  // itself. A stop keeps its state as well.
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped) &&
         s != raw(State::failed)) {
    if (state_.compare_exchange_weak(s, raw(State::failed), std::memory_order_acq_rel)) break;
  }
}

void AsyncEngineRuntime::handleFlushCommand() {
  // Everything queued before the flush runs, then the partial hop, then the
  // engine's flush.
  while (drainInputRing()) {
  }
  if (engineFailed()) return;
  processRemainder();
  if (engineFailed()) return;
  try {
    flushEngine();
  } catch (...) {
    recordFailure(std::current_exception());
    return;
  }
  std::int64_t expected = raw(State::flushRequested);
  state_.compare_exchange_strong(expected, raw(State::flushed), std::memory_order_acq_rel);
}

void AsyncEngineRuntime::handleResetCommand() {
  // `resetRequested` closed both sides before the command was queued: once
  // the calls still counted have left, no call touches a ring.
  while (activeEnqueueCount_.load(std::memory_order_seq_cst) != 0 ||
         activeDequeueCount_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  beforeRingReset();
  inputRing_.reset();
  outputRing_.reset();
  clearWorkerBuffers();
  try {
    resetEngine();
  } catch (...) {
    storeError(std::current_exception());
    // The rings are reset, so the failure may now reopen `dequeue`.
    std::int64_t expected = raw(State::resetRequested);
    state_.compare_exchange_strong(expected, raw(State::failed), std::memory_order_acq_rel);
    return;
  }
  {
    std::lock_guard lock(diagnosticLock_);
    lastErrorDescriptionStorage_.reset();
  }
  workerEngineFailed_ = false;
  droppedOutputSampleCount_.store(0, std::memory_order_relaxed);
  outputRingOverrunCount_.store(0, std::memory_order_relaxed);
  // Only a pending reset returns to running; a stop that began meanwhile wins.
  std::int64_t expected = raw(State::resetRequested);
  state_.compare_exchange_strong(expected, raw(State::running), std::memory_order_acq_rel);
}

}  // namespace sonarel::core
