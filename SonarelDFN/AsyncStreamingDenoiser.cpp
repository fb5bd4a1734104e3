#include "SonarelDFN/AsyncStreamingDenoiser.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>

#include "platform/concurrency/Thread.h"

namespace sonarel::dfn {

namespace {

using State = AsyncStreamingDenoiser::State;

constexpr std::size_t kHop = 480;
constexpr std::size_t kDrainSamples = 1920;
constexpr std::size_t kPendingReserve = 2400;
// Room for one hop's output: an engine that runs its network on batches of
// frames returns a whole batch at once.
constexpr std::size_t kOutputReserve = 16 * kHop;

constexpr std::int64_t raw(State s) noexcept { return static_cast<std::int64_t>(s); }

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void raiseTo(std::atomic<std::int64_t>& mark, std::int64_t value) noexcept {
  std::int64_t current = mark.load(std::memory_order_relaxed);
  while (value > current &&
         !mark.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::string_view rawValueName(State state) noexcept {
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

platform::concurrency::Task<std::shared_ptr<AsyncStreamingDenoiser>> AsyncStreamingDenoiser::create(
    StreamingDenoiser::Config config, std::int64_t inputCapacity, std::int64_t outputCapacity,
    core::ModelLoadingProgress progress) {
  std::shared_ptr<StreamingDenoiser> engine =
      co_await StreamingDenoiser::create(config, std::move(progress));
  co_return std::make_shared<AsyncStreamingDenoiser>(std::move(engine), inputCapacity,
                                                     outputCapacity);
}

std::shared_ptr<AsyncStreamingDenoiser> AsyncStreamingDenoiser::createSynchronously(
    const StreamingDenoiser::Config& config, std::int64_t inputCapacity,
    std::int64_t outputCapacity, const core::ModelLoadingProgress& progress) {
  std::shared_ptr<StreamingDenoiser> engine =
      StreamingDenoiser::createSynchronously(config, progress);
  return std::make_shared<AsyncStreamingDenoiser>(std::move(engine), inputCapacity, outputCapacity);
}

AsyncStreamingDenoiser::AsyncStreamingDenoiser(std::shared_ptr<AsyncDenoising> denoiser,
                                               std::int64_t inputCapacity,
                                               std::int64_t outputCapacity)
    : denoiser_(std::move(denoiser)),
      inputRing_(inputCapacity),
      outputRing_(outputCapacity),
      drainScratch_(kDrainSamples, 0.0f),
      hopScratch_(kHop, 0.0f) {
  pendingInputScratch_.reserve(kPendingReserve);
  outputScratch_.reserve(kOutputReserve);
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = true;
  }
  workerThread_ = platform::concurrency::startThread(
      workerThreadName, platform::concurrency::QualityOfService::userInitiated,
      [this] { workerLoop(); });
  state_.store(raw(State::running), std::memory_order_release);
}

AsyncStreamingDenoiser::~AsyncStreamingDenoiser() {
  stop();
  if (workerThread_.joinable()) {
    if (workerThread_.get_id() == std::this_thread::get_id()) {
      workerThread_.detach();
    } else {
      workerThread_.join();
    }
  }
}

// ---------------------------------------------------------------------------
// Caller side

bool AsyncStreamingDenoiser::enqueue(const float* samples, std::int64_t count) noexcept {
  // Register first, then look at the state: a reset closes the state before
  // it waits for the registrations to drain.
  activeEnqueueCount_.fetch_add(1, std::memory_order_seq_cst);
  bool accepted = false;
  if (state_.load(std::memory_order_seq_cst) != raw(State::running)) {
    rejectedEnqueueCount_.fetch_add(1, std::memory_order_relaxed);
  } else {
    const bool wasEmpty = inputRing_.fill() == 0;
    if (!inputRing_.write(samples, count)) {
      rejectedEnqueueCount_.fetch_add(1, std::memory_order_relaxed);
      inputRingFillHistogram_.record(inputRing_.fill(), inputRing_.capacity());
    } else {
      const std::int64_t fill = inputRing_.fill();
      raiseTo(inputHighWaterMark_, fill);
      inputRingFillHistogram_.record(fill, inputRing_.capacity());
      if (wasEmpty) workerWakeSignal_.release();
      accepted = true;
    }
  }
  activeEnqueueCount_.fetch_sub(1, std::memory_order_seq_cst);
  return accepted;
}

std::int64_t AsyncStreamingDenoiser::dequeue(float* destination, std::int64_t capacity) noexcept {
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

std::uint64_t AsyncStreamingDenoiser::enqueueCommand(CommandKind kind) {
  const bool wasEmpty = commands_.empty();
  const std::uint64_t generation = ++nextCommandGeneration_;
  commands_.push_back(Command{generation, kind});
  requestedCommandGeneration_.store(generation, std::memory_order_release);
  if (wasEmpty) workerWakeSignal_.release();
  return generation;
}

void AsyncStreamingDenoiser::requestFlush() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s == raw(State::running)) {
    if (state_.compare_exchange_weak(s, raw(State::flushRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::flush);
      return;
    }
  }
}

void AsyncStreamingDenoiser::requestReset() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped)) {
    if (state_.compare_exchange_weak(s, raw(State::resetRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::reset);
      return;
    }
  }
}

void AsyncStreamingDenoiser::stop() {
  const std::int64_t previous = state_.exchange(raw(State::stopping), std::memory_order_acq_rel);
  if (previous != raw(State::stopped)) {
    stopRequested_.store(true, std::memory_order_release);
    workerWakeSignal_.release();
    if (workerThreadId_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
      std::unique_lock lock(groupMutex_);
      groupDone_.wait(lock, [this] { return !workerActive_; });
    }
  }
  state_.store(raw(State::stopped), std::memory_order_release);
}

AsyncStreamingDenoiser::DiagnosticsSnapshot AsyncStreamingDenoiser::diagnostics() const {
  DiagnosticsSnapshot d;
  d.state = state();
  d.isAcceptingInput = d.state == State::running;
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
  {
    std::lock_guard lock(diagnosticLock_);
    d.lastErrorDescription = lastErrorDescriptionStorage_;
  }
  d.workerWakeSignaledCount = workerWakeSignaledCountAtomic_.load(std::memory_order_relaxed);
  d.workerWakeTimeoutCount = workerWakeTimeoutCountAtomic_.load(std::memory_order_relaxed);
  return d;
}

// ---------------------------------------------------------------------------
// Worker side

void AsyncStreamingDenoiser::workerLoop() {
  workerThreadId_.store(std::this_thread::get_id(), std::memory_order_release);
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire)) {
      state_.store(raw(State::stopped), std::memory_order_release);
      break;
    }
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
      if (command->kind == CommandKind::reset) {
        handleResetCommand();
      } else {
        handleFlushCommand();
      }
      completedCommandGeneration_.store(command->generation, std::memory_order_release);
      continue;
    }
    if (tookInput) continue;
    if (workerWakeSignal_.try_acquire_for(std::chrono::milliseconds(10))) {
      workerWakeSignaledCountAtomic_.fetch_add(1, std::memory_order_relaxed);
    } else {
      workerWakeTimeoutCountAtomic_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = false;
  }
  groupDone_.notify_all();
}

bool AsyncStreamingDenoiser::engineFailed() const noexcept {
  return workerEngineFailed_ || state_.load(std::memory_order_acquire) == raw(State::failed);
}

bool AsyncStreamingDenoiser::drainInputRing() {
  const std::int64_t s = state_.load(std::memory_order_acquire);
  if (s == raw(State::stopping) || s == raw(State::stopped) || engineFailed()) return false;
  const std::int64_t read =
      inputRing_.read(drainScratch_.data(), static_cast<std::int64_t>(drainScratch_.size()));
  if (read <= 0) return false;
  inputRingFillHistogram_.record(inputRing_.fill(), inputRing_.capacity());
  pendingInputScratch_.insert(pendingInputScratch_.end(), drainScratch_.begin(),
                              drainScratch_.begin() + read);
  processedInputSampleCount_.fetch_add(static_cast<std::uint64_t>(read), std::memory_order_relaxed);
  while (pendingInputScratch_.size() >= kHop) {
    std::copy_n(pendingInputScratch_.begin(), kHop, hopScratch_.begin());
    pendingInputScratch_.erase(pendingInputScratch_.begin(), pendingInputScratch_.begin() + kHop);
    processQueuedHop();
    if (engineFailed()) break;
  }
  return true;
}

void AsyncStreamingDenoiser::recordDuration(double milliseconds) {
  lastWorkerProcessTimeMsBits_.store(std::bit_cast<std::uint64_t>(milliseconds),
                                     std::memory_order_relaxed);
  std::uint64_t current = maxWorkerProcessTimeMsBits_.load(std::memory_order_relaxed);
  while (milliseconds > std::bit_cast<double>(current) &&
         !maxWorkerProcessTimeMsBits_.compare_exchange_weak(
             current, std::bit_cast<std::uint64_t>(milliseconds), std::memory_order_relaxed)) {
  }
}

void AsyncStreamingDenoiser::processQueuedHop() {
  const double t0 = nowSeconds();
  try {
    denoiser_->processInto(hopScratch_, outputScratch_);
    writeOutput(outputScratch_);
    processedHopCount_.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
  }
  recordDuration((nowSeconds() - t0) * 1000.0);
}

void AsyncStreamingDenoiser::processRemainder() {
  if (pendingInputScratch_.empty()) return;
  const double t0 = nowSeconds();
  try {
    const std::vector<float> output = denoiser_->process(pendingInputScratch_);
    pendingInputScratch_.clear();
    writeOutput(output);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
  }
  recordDuration((nowSeconds() - t0) * 1000.0);
}

void AsyncStreamingDenoiser::writeOutput(std::span<const float> samples) {
  if (samples.empty()) return;
  const auto count = static_cast<std::int64_t>(samples.size());
  if (outputRing_.write(samples.data(), count)) {
    producedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                         std::memory_order_relaxed);
    raiseTo(outputHighWaterMark_, outputRing_.fill());
  } else {
    droppedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                        std::memory_order_relaxed);
  }
  outputRingFillHistogram_.record(outputRing_.fill(), outputRing_.capacity());
}

void AsyncStreamingDenoiser::recordFailure(const std::string& description) {
  {
    std::lock_guard lock(diagnosticLock_);
    lastErrorDescriptionStorage_ = description;
  }
  workerEngineFailed_ = true;
  // `failed` reopens `dequeue`. A queued reset (or a stop) keeps its state:
  // the reset still has to empty the rings, and it clears the failure itself.
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped) &&
         s != raw(State::failed)) {
    if (state_.compare_exchange_weak(s, raw(State::failed), std::memory_order_acq_rel)) break;
  }
}

void AsyncStreamingDenoiser::handleFlushCommand() {
  while (drainInputRing()) {
  }
  if (engineFailed()) return;
  processRemainder();
  if (engineFailed()) return;
  try {
    const std::vector<float> output = denoiser_->flush();
    writeOutput(output);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
    return;
  }
  std::int64_t expected = raw(State::flushRequested);
  state_.compare_exchange_strong(expected, raw(State::flushed), std::memory_order_acq_rel);
}

void AsyncStreamingDenoiser::handleResetCommand() {
  while (activeEnqueueCount_.load(std::memory_order_seq_cst) != 0 ||
         activeDequeueCount_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  inputRing_.reset();
  outputRing_.reset();
  pendingInputScratch_.clear();
  try {
    denoiser_->reset();
  } catch (...) {
    const std::string description = describe(std::current_exception());
    {
      std::lock_guard lock(diagnosticLock_);
      lastErrorDescriptionStorage_ = description;
    }
    workerEngineFailed_ = true;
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
  // Only a pending reset returns to running; a stop that began meanwhile wins.
  std::int64_t expected = raw(State::resetRequested);
  state_.compare_exchange_strong(expected, raw(State::running), std::memory_order_acq_rel);
}

}  // namespace sonarel::dfn
