#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Thread.h"

namespace sonarel::dpdfnet {

namespace {

using State = AsyncDPDFNetEnhancer::State;
namespace pc = platform::concurrency;

constexpr std::uint64_t kLoadWindowNs = 100'000'000;
constexpr std::uint64_t kRejoinBackoffNs = 1'000'000'000;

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

std::int64_t checkedEngineRate(const std::shared_ptr<DPDFNetAsyncEnhancing>& enhancer) {
  const std::int64_t rate = enhancer->engineSampleRate();
  if (rate <= 0) {
    std::fprintf(stderr, "AsyncDPDFNetEnhancer: engine sample rate must be positive, got %lld\n",
                 static_cast<long long>(rate));
    std::abort();
  }
  return rate;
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

// ---------------------------------------------------------------------------
// Real-time helpers

std::unique_ptr<RealtimeWorkgroupMembership> joinRealtimeWorkgroup(const std::string& name,
                                                                   std::uint64_t periodNs,
                                                                   std::uint64_t computationNs,
                                                                   std::uint64_t constraintNs) {
  auto membership = std::make_unique<RealtimeWorkgroupMembership>();
  const pc::Timebase timebase = pc::absoluteTimebase();
  membership->timebaseNumer = timebase.numer;
  membership->timebaseDenom = timebase.denom;
  // Where the system refuses real-time scheduling the worker keeps its
  // ordinary schedule and still takes part in the workgroup.
  membership->policySet = pc::tryPromoteToRealtime(
      pc::Duration(periodNs), pc::Duration(computationNs), pc::Duration(constraintNs));
  membership->workgroup = pc::Workgroup::createAudioWorkInterval(name);
  if (!membership->workgroup || membership->workgroup->join(membership->token) != 0) {
    if (membership->policySet) revertThreadPolicy();
    return nullptr;
  }
  return membership;
}

int startWorkgroupInterval(RealtimeWorkgroupMembership& membership, std::uint64_t periodNs) {
  const std::uint64_t now = pc::absoluteTime();
  const std::uint64_t ticks = pc::nanosecondsToAbsoluteTicks(
      periodNs, pc::Timebase{membership.timebaseNumer, membership.timebaseDenom});
  return membership.workgroup->intervalStart(now, now + ticks);
}

void finishWorkgroupInterval(RealtimeWorkgroupMembership& membership) {
  membership.workgroup->intervalFinish();
}

void leaveRealtimeWorkgroup(std::unique_ptr<RealtimeWorkgroupMembership> membership) {
  if (!membership) return;
  membership->workgroup->leave(membership->token);
  membership->workgroup.reset();
  if (membership->policySet) revertThreadPolicy();
}

void revertThreadPolicy() { pc::revertToStandardPolicy(); }

// ---------------------------------------------------------------------------
// Construction

AsyncDPDFNetEnhancer::AsyncDPDFNetEnhancer(std::shared_ptr<DPDFNetAsyncEnhancing> enhancer,
                                           std::optional<std::int64_t> hostSampleRate,
                                           std::int64_t inputCapacity, std::int64_t outputCapacity,
                                           bool realtime)
    : enhancer_(std::move(enhancer)),
      hopSize_(enhancer_->engineHopSize()),
      hostSampleRate_(hostSampleRate.value_or(checkedEngineRate(enhancer_))),
      engineSampleRate_(checkedEngineRate(enhancer_)),
      inputRing_(inputCapacity),
      outputRing_(outputCapacity),
      resamplerInputChunkSize_(hostSampleRate_ != engineSampleRate_
                                   ? hopSize_ * hostSampleRate_ / engineSampleRate_
                                   : hopSize_),
      realtime_(realtime),
      periodNs_(static_cast<std::uint64_t>(hopSize_) * 1'000'000'000ull /
                static_cast<std::uint64_t>(engineSampleRate_)) {
  using Ratio = core::StreamingPolyphaseResampler::Ratio;
  if (hostSampleRate_ != engineSampleRate_) {
    inputResampler_ = std::make_unique<core::StreamingPolyphaseResampler>(
        engineSampleRate_ > hostSampleRate_ ? Ratio::up16kTo48k : Ratio::down48kTo16k,
        hopSize_ + 16);
    outputResampler_ = std::make_unique<core::StreamingPolyphaseResampler>(
        engineSampleRate_ < hostSampleRate_ ? Ratio::up16kTo48k : Ratio::down48kTo16k,
        resamplerInputChunkSize_ + 16);
  }
  const auto hop = static_cast<std::size_t>(hopSize_);
  const auto chunk = static_cast<std::size_t>(resamplerInputChunkSize_);
  pendingInputScratch_.reserve(std::max(5 * hop, 2 * chunk));
  engineFifo_.reserve(4 * hop);
  drainScratch_.assign(4 * hop, 0.0f);
  hopScratch_.assign(hop, 0.0f);
  downSampleScratch_.assign(hop + 16, 0.0f);
  upSampleScratch_.assign(std::max(hop, chunk) + 16, 0.0f);
  outputScratch_.reserve(4 * hop);
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = true;
  }
  workerThread_ = pc::startThread(workerThreadName, pc::QualityOfService::userInitiated,
                                  [this] { workerLoop(); });
  state_.store(raw(State::running), std::memory_order_release);
}

AsyncDPDFNetEnhancer::~AsyncDPDFNetEnhancer() {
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

bool AsyncDPDFNetEnhancer::enqueue(const float* samples, std::int64_t count) noexcept {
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

std::int64_t AsyncDPDFNetEnhancer::dequeue(float* destination, std::int64_t capacity) noexcept {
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

std::uint64_t AsyncDPDFNetEnhancer::enqueueCommand(CommandKind kind) {
  const bool wasEmpty = commands_.empty();
  const std::uint64_t generation = ++nextCommandGeneration_;
  commands_.push_back(Command{generation, kind});
  requestedCommandGeneration_.store(generation, std::memory_order_release);
  if (wasEmpty) workerWakeSignal_.release();
  return generation;
}

void AsyncDPDFNetEnhancer::requestFlush() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s == raw(State::running)) {
    if (state_.compare_exchange_weak(s, raw(State::flushRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::flush);
      return;
    }
  }
}

void AsyncDPDFNetEnhancer::requestReset() {
  std::lock_guard lock(commandLock_);
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped)) {
    if (state_.compare_exchange_weak(s, raw(State::resetRequested), std::memory_order_seq_cst)) {
      enqueueCommand(CommandKind::reset);
      return;
    }
  }
}

void AsyncDPDFNetEnhancer::stop() {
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

AsyncDPDFNetEnhancer::DiagnosticsSnapshot AsyncDPDFNetEnhancer::diagnostics() const {
  // The whole snapshot under the lock, so that the two resampler counters
  // form a consistent pair.
  std::lock_guard lock(diagnosticLock_);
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
  d.lastErrorDescription = lastErrorDescriptionStorage_;
  d.hostSampleRate = hostSampleRate_;
  d.engineSampleRate = engineSampleRate_;
  d.resamplerInputSamples = liveResamplerInputSamples_.load(std::memory_order_relaxed);
  d.resamplerOutputSamples = liveResamplerOutputSamples_.load(std::memory_order_relaxed);
  d.outputRingOverrunCount = outputRingOverrunCount_.load(std::memory_order_relaxed);
  d.workerWakeSignaledCount = workerWakeSignaledCountAtomic_.load(std::memory_order_relaxed);
  d.workerWakeTimeoutCount = workerWakeTimeoutCountAtomic_.load(std::memory_order_relaxed);
  d.catchUpHopCount = catchUpHopCount_.load(std::memory_order_relaxed);
  return d;
}

// ---------------------------------------------------------------------------
// Worker side

void AsyncDPDFNetEnhancer::joinWorkgroup() {
  membership_ = joinRealtimeWorkgroup(workgroupName, periodNs_, periodNs_ / 2, periodNs_);
  if (membership_) {
    lastJoinUptime_.store(pc::uptimeNanoseconds(), std::memory_order_release);
    workgroupMember_.store(true, std::memory_order_release);
    workgroupJoinCount_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void AsyncDPDFNetEnhancer::leaveWorkgroup(std::uint64_t now) {
  if (!membership_) return;
  if (intervalOpen_) {
    finishWorkgroupInterval(*membership_);
    intervalOpen_ = false;
  }
  leaveRealtimeWorkgroup(std::move(membership_));
  membership_.reset();
  lastLeaveUptime_.store(now, std::memory_order_release);
  workgroupMember_.store(false, std::memory_order_release);
  workgroupLeaveCount_.fetch_add(1, std::memory_order_acq_rel);
  earliestRejoin_ = now + kRejoinBackoffNs;
}

void AsyncDPDFNetEnhancer::workerLoop() {
  workerThreadId_.store(std::this_thread::get_id(), std::memory_order_release);
  if (realtime_) {
    windowStartUptime_ = pc::uptimeNanoseconds();
    joinWorkgroup();
    windowStartCPU_ = pc::threadCPUTimeNanoseconds();
  }
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire)) {
      state_.store(raw(State::stopped), std::memory_order_release);
      break;
    }
    const std::int64_t inputFill = inputRing_.fill();
    if (membership_) {
      const std::uint64_t t = pc::uptimeNanoseconds();
      const std::uint64_t elapsed = t - windowStartUptime_;
      if (elapsed >= kLoadWindowNs) {
        const std::uint64_t cpuNow = pc::threadCPUTimeNanoseconds();
        const std::uint64_t consumed = cpuNow - windowStartCPU_;
        if (elapsed < 2 * consumed) {
          leaveWorkgroup(t);
        } else {
          windowStartUptime_ = t;
          windowStartCPU_ = cpuNow;
        }
      }
      if (membership_ && inputFill >= 1)
        intervalOpen_ = startWorkgroupInterval(*membership_, periodNs_) == 0;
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
      // Commands never run inside the workgroup.
      if (membership_) leaveWorkgroup(pc::uptimeNanoseconds());
      if (command->kind == CommandKind::reset) {
        handleResetCommand();
      } else {
        handleFlushCommand();
      }
      completedCommandGeneration_.store(command->generation, std::memory_order_release);
    }
    const std::uint64_t requested = requestedCommandGeneration_.load(std::memory_order_acquire);
    const std::uint64_t completed = completedCommandGeneration_.load(std::memory_order_acquire);
    if (intervalOpen_ && membership_) {
      finishWorkgroupInterval(*membership_);
    }
    intervalOpen_ = false;

    const bool didWork = tookInput || command.has_value();
    if (didWork) continue;
    if (realtime_ && !membership_ && requested == completed) {
      const std::uint64_t now = pc::uptimeNanoseconds();
      if (now >= earliestRejoin_) {
        joinWorkgroup();
        windowStartUptime_ = now;
        windowStartCPU_ = pc::threadCPUTimeNanoseconds();
      }
    }
    if (workerWakeSignal_.try_acquire_for(std::chrono::milliseconds(10))) {
      workerWakeSignaledCountAtomic_.fetch_add(1, std::memory_order_relaxed);
    } else {
      workerWakeTimeoutCountAtomic_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (membership_) leaveWorkgroup(pc::uptimeNanoseconds());
  {
    std::lock_guard lock(groupMutex_);
    workerActive_ = false;
  }
  groupDone_.notify_all();
}

bool AsyncDPDFNetEnhancer::engineFailed() const noexcept {
  return workerEngineFailed_ || state_.load(std::memory_order_acquire) == raw(State::failed);
}

void AsyncDPDFNetEnhancer::appendToEngineFifo(const float* samples, std::int64_t count) {
  if (count > 0) engineFifo_.insert(engineFifo_.end(), samples, samples + count);
}

bool AsyncDPDFNetEnhancer::drainInputRing() {
  const std::int64_t s = state_.load(std::memory_order_acquire);
  if (s == raw(State::stopping) || s == raw(State::stopped) || engineFailed()) return false;
  const std::int64_t maxRead = std::min(std::max(hopSize_, resamplerInputChunkSize_), 4 * hopSize_);
  const std::int64_t read = inputRing_.read(drainScratch_.data(), maxRead);
  if (read <= 0) return false;
  inputRingFillHistogram_.record(inputRing_.fill(), inputRing_.capacity());
  processedInputSampleCount_.fetch_add(static_cast<std::uint64_t>(read), std::memory_order_relaxed);
  if (!inputResampler_) {
    appendToEngineFifo(drainScratch_.data(), read);
    runPendingHops();
    return true;
  }
  pendingInputScratch_.insert(pendingInputScratch_.end(), drainScratch_.begin(),
                              drainScratch_.begin() + read);
  const auto chunk = static_cast<std::size_t>(resamplerInputChunkSize_);
  while (pendingInputScratch_.size() >= chunk) {
    const std::int64_t produced = inputResampler_->process(
        pendingInputScratch_.data(), resamplerInputChunkSize_, downSampleScratch_.data());
    {
      std::lock_guard lock(diagnosticLock_);
      liveResamplerInputSamples_.fetch_add(chunk, std::memory_order_relaxed);
      liveResamplerOutputSamples_.fetch_add(static_cast<std::uint64_t>(produced),
                                            std::memory_order_relaxed);
    }
    appendToEngineFifo(downSampleScratch_.data(), produced);
    pendingInputScratch_.erase(pendingInputScratch_.begin(),
                               pendingInputScratch_.begin() + static_cast<std::ptrdiff_t>(chunk));
    runPendingHops();
    if (engineFailed()) break;
  }
  return true;
}

void AsyncDPDFNetEnhancer::runPendingHops() {
  const auto hop = static_cast<std::size_t>(hopSize_);
  while (engineFifo_.size() >= hop) {
    std::copy_n(engineFifo_.begin(), hop, hopScratch_.begin());
    engineFifo_.erase(engineFifo_.begin(), engineFifo_.begin() + static_cast<std::ptrdiff_t>(hop));
    const bool catchUp = engineFifo_.size() >= hop || inputRing_.fill() >= resamplerInputChunkSize_;
    processQueuedHop(catchUp);
    if (engineFailed()) break;
  }
}

void AsyncDPDFNetEnhancer::recordDuration(double milliseconds) {
  lastWorkerProcessTimeMsBits_.store(std::bit_cast<std::uint64_t>(milliseconds),
                                     std::memory_order_relaxed);
  std::uint64_t current = maxWorkerProcessTimeMsBits_.load(std::memory_order_relaxed);
  while (milliseconds > std::bit_cast<double>(current) &&
         !maxWorkerProcessTimeMsBits_.compare_exchange_weak(
             current, std::bit_cast<std::uint64_t>(milliseconds), std::memory_order_relaxed)) {
  }
}

void AsyncDPDFNetEnhancer::processQueuedHop(bool catchUp) {
  const double t0 = nowSeconds();
  try {
    enhancer_->processInto(hopScratch_, catchUp, outputScratch_);
    writeEngineOutput(outputScratch_);
    processedHopCount_.fetch_add(1, std::memory_order_relaxed);
    if (catchUp) catchUpHopCount_.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
  }
  recordDuration((nowSeconds() - t0) * 1000.0);
}

void AsyncDPDFNetEnhancer::resamplePendingInput() {
  if (!inputResampler_ || pendingInputScratch_.empty()) return;
  const auto n = static_cast<std::int64_t>(pendingInputScratch_.size());
  std::int64_t produced = 0;
  if (n % 3 != 0 && engineSampleRate_ < hostSampleRate_) {
    // The decimator emits one sample per three inputs: pad the tail so that
    // its last samples still come out.
    const std::int64_t padded = (n / 3 + 1) * 3;
    std::copy(pendingInputScratch_.begin(), pendingInputScratch_.end(), drainScratch_.begin());
    std::fill(drainScratch_.begin() + n, drainScratch_.begin() + padded, 0.0f);
    produced = inputResampler_->process(drainScratch_.data(), padded, downSampleScratch_.data());
  } else {
    produced = inputResampler_->process(pendingInputScratch_.data(), n, downSampleScratch_.data());
  }
  {
    std::lock_guard lock(diagnosticLock_);
    liveResamplerInputSamples_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    liveResamplerOutputSamples_.fetch_add(static_cast<std::uint64_t>(produced),
                                          std::memory_order_relaxed);
  }
  appendToEngineFifo(downSampleScratch_.data(), produced);
  pendingInputScratch_.clear();
  runPendingHops();
}

void AsyncDPDFNetEnhancer::processRemainder() {
  resamplePendingInput();
  if (engineFifo_.empty() || engineFailed()) return;
  const double t0 = nowSeconds();
  try {
    const std::vector<float> output = enhancer_->process(engineFifo_, false);
    engineFifo_.clear();
    writeEngineOutput(output);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
  }
  recordDuration((nowSeconds() - t0) * 1000.0);
}

void AsyncDPDFNetEnhancer::writeEngineOutput(std::span<const float> samples) {
  if (samples.empty()) return;
  if (!outputResampler_) {
    writeOutputSamples(samples.data(), static_cast<std::int64_t>(samples.size()));
    return;
  }
  const auto total = static_cast<std::int64_t>(samples.size());
  for (std::int64_t offset = 0; offset < total; offset += hopSize_) {
    const std::int64_t piece = std::min(hopSize_, total - offset);
    const std::int64_t produced =
        outputResampler_->process(samples.data() + offset, piece, upSampleScratch_.data());
    writeOutputSamples(upSampleScratch_.data(), produced);
  }
}

void AsyncDPDFNetEnhancer::writeOutputSamples(const float* samples, std::int64_t count) {
  if (count <= 0) return;
  if (outputRing_.write(samples, count)) {
    producedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                         std::memory_order_relaxed);
    raiseTo(outputHighWaterMark_, outputRing_.fill());
  } else {
    droppedOutputSampleCount_.fetch_add(static_cast<std::uint64_t>(count),
                                        std::memory_order_relaxed);
    outputRingOverrunCount_.fetch_add(1, std::memory_order_relaxed);
  }
  outputRingFillHistogram_.record(outputRing_.fill(), outputRing_.capacity());
}

void AsyncDPDFNetEnhancer::recordFailure(const std::string& description) {
  {
    std::lock_guard lock(diagnosticLock_);
    lastErrorDescriptionStorage_ = description;
  }
  workerEngineFailed_ = true;
  // `failed` reopens `dequeue`, so it is never entered from `resetRequested`:
  // the queued reset still has to empty the rings, and it clears the failure
  // itself. A stop keeps its state as well.
  std::int64_t s = state_.load(std::memory_order_acquire);
  while (s != raw(State::resetRequested) && s != raw(State::stopping) && s != raw(State::stopped) &&
         s != raw(State::failed)) {
    if (state_.compare_exchange_weak(s, raw(State::failed), std::memory_order_acq_rel)) break;
  }
}

void AsyncDPDFNetEnhancer::handleFlushCommand() {
  while (drainInputRing()) {
  }
  if (engineFailed()) return;
  processRemainder();
  if (engineFailed()) return;
  try {
    const std::vector<float> output = enhancer_->flush();
    writeEngineOutput(output);
  } catch (...) {
    recordFailure(describe(std::current_exception()));
    return;
  }
  std::int64_t expected = raw(State::flushRequested);
  state_.compare_exchange_strong(expected, raw(State::flushed), std::memory_order_acq_rel);
}

void AsyncDPDFNetEnhancer::handleResetCommand() {
  while (activeEnqueueCount_.load(std::memory_order_seq_cst) != 0 ||
         activeDequeueCount_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Input queued before the reset still runs through the engine; its output
  // is emptied with the rings below. A failure here keeps `resetRequested`,
  // so `dequeue` stays closed until the rings are reset.
  while (drainInputRing()) {
  }
  if (!engineFailed()) processRemainder();
  if (inputResampler_) inputResampler_->reset();
  if (outputResampler_) outputResampler_->reset();
  inputRing_.reset();
  outputRing_.reset();
  pendingInputScratch_.clear();
  engineFifo_.clear();
  try {
    enhancer_->reset();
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
  outputRingOverrunCount_.store(0, std::memory_order_relaxed);
  // Only a pending reset returns to running; a stop that began meanwhile wins.
  std::int64_t expected = raw(State::resetRequested);
  state_.compare_exchange_strong(expected, raw(State::running), std::memory_order_acq_rel);
}

}  // namespace sonarel::dpdfnet
