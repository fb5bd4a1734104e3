// The DPDFNet asynchronous runtime; its engine runs on the runtime's worker thread.
#include "SonarelDPDFNet/AsyncDPDFNetEnhancer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Realtime.h"

namespace sonarel::dpdfnet {

namespace {

using State = AsyncDPDFNetEnhancer::State;
namespace cc = platform::concurrency;

// The CPU share is judged over at least 100 ms of wall time, and a worker that leaves the
// workgroup stays out for at least one second.
constexpr std::uint64_t kLoadWindowNs = 100'000'000;
constexpr std::uint64_t kRejoinBackoffNs = 1'000'000'000;

// Compares the numeric values of the two enums for failed and stopped, so a renumbering that
// separates either pair breaks the build.
static_assert(static_cast<std::int64_t>(State::failed) ==
                  static_cast<std::int64_t>(core::AsyncRuntimeState::failed) &&
              static_cast<std::int64_t>(State::stopped) ==
                  static_cast<std::int64_t>(core::AsyncRuntimeState::stopped));

std::int64_t checkedEngineRate(const std::shared_ptr<DPDFNetAsyncEnhancing>& enhancer) {
  const std::int64_t rate = enhancer->engineSampleRate();
  // The rate is a divisor in chunkSize and in the period calculation. The base initializer reaches
  // this check through drainLimit, before any member is set up, so a zero rate aborts here instead
  // of dividing by zero.
  if (rate <= 0) {
    std::fprintf(stderr, "AsyncDPDFNetEnhancer: engine sample rate must be positive, got %lld\n",
                 static_cast<long long>(rate));
    std::abort();
  }
  return rate;
}

std::int64_t chunkSize(const std::shared_ptr<DPDFNetAsyncEnhancing>& enhancer,
                       std::optional<std::int64_t> hostSampleRate) {
  const std::int64_t engineRate = checkedEngineRate(enhancer);
  // Without a host rate the engine's own rate is used, which makes the two equal and turns
  // resampling off.
  const std::int64_t hostRate = hostSampleRate.value_or(engineRate);
  const std::int64_t hop = enhancer->engineHopSize();
  // The number of host samples that make one engine hop, multiplied before dividing to keep
  // precision. A hop of 160 at 16000 Hz with a 48000 Hz host gives 160 * 48000 / 16000 = 480.
  return hostRate != engineRate ? hop * hostRate / engineRate : hop;
}

// One pass reads at most one caller hop: max(hop, chunk), and never more than
// the four hops of the read buffer.
std::int64_t drainLimit(const std::shared_ptr<DPDFNetAsyncEnhancing>& enhancer,
                        std::optional<std::int64_t> hostSampleRate) {
  const std::int64_t hop = enhancer->engineHopSize();
  // With a hop of 160 and a chunk of 480 this is min(max(160, 480), 640) = 480.
  return std::min(std::max(hop, chunkSize(enhancer, hostSampleRate)), 4 * hop);
}

}  // namespace

// ---------------------------------------------------------------------------
// Real-time helpers

std::unique_ptr<RealtimeWorkgroupMembership> joinRealtimeWorkgroup(const std::string& name,
                                                                   std::uint64_t periodNs,
                                                                   std::uint64_t computationNs,
                                                                   std::uint64_t constraintNs) {
  auto membership = std::make_unique<RealtimeWorkgroupMembership>();
  const cc::Timebase timebase = cc::absoluteTimebase();
  membership->timebaseNumer = timebase.numer;
  membership->timebaseDenom = timebase.denom;
  // Real-time scheduling asked the way every worker asks it: the worker already holds
  // it from the runtime's start, unless it gave it up when it last left (then it asks
  // the system again). Where the system refuses, the worker keeps its ordinary
  // schedule and still takes part in the workgroup. A constraint it could not keep is
  // not asked for.
  const bool feasible =
      computationNs > 0 && constraintNs >= computationNs && periodNs >= constraintNs;
  // Records whether the priority was really granted, since that decides if there is anything to
  // give back on leaving.
  membership->policySet =
      feasible && cc::requestRealtimePriority(
                      {.realtimePriority = cc::kEngineWorkerRealtimePriority, .realtimeOnly = true})
                      .realtime();
  membership->workgroup = cc::Workgroup::createAudioWorkInterval(name);
  if (!membership->workgroup || membership->workgroup->join(membership->token) != 0) {
    // Returning null leaves the caller with no record of the priority, so a failed join has to
    // hand it back here.
    if (membership->policySet) revertThreadPolicy();
    return nullptr;
  }
  return membership;
}

int startWorkgroupInterval(RealtimeWorkgroupMembership& membership, std::uint64_t periodNs) {
  const std::uint64_t now = cc::absoluteTime();
  // The interval is given in absolute ticks, so the period is converted with the timebase saved at
  // the join. The deadline is one period from now; the caller treats a result of 0 as success.
  const std::uint64_t ticks = cc::nanosecondsToAbsoluteTicks(
      periodNs, cc::Timebase{membership.timebaseNumer, membership.timebaseDenom});
  return membership.workgroup->intervalStart(now, now + ticks);
}

void finishWorkgroupInterval(RealtimeWorkgroupMembership& membership) {
  membership.workgroup->intervalFinish();
}

void leaveRealtimeWorkgroup(std::unique_ptr<RealtimeWorkgroupMembership> membership) {
  if (!membership) return;
  // The token is given back while the workgroup still exists; the workgroup is released next, and
  // the priority last.
  membership->workgroup->leave(membership->token);
  membership->workgroup.reset();
  if (membership->policySet) revertThreadPolicy();
}

void revertThreadPolicy() { cc::revertToStandardPolicy(); }

// ---------------------------------------------------------------------------
// Construction

AsyncDPDFNetEnhancer::AsyncDPDFNetEnhancer(std::shared_ptr<DPDFNetAsyncEnhancing> enhancer,
                                           std::optional<std::int64_t> hostSampleRate,
                                           std::int64_t inputCapacity, std::int64_t outputCapacity,
                                           bool realtime)
    : AsyncEngineRuntime(inputCapacity, outputCapacity,
                         4 * static_cast<std::size_t>(enhancer->engineHopSize()),
                         drainLimit(enhancer, hostSampleRate)),
      enhancer_(std::move(enhancer)),
      hopSize_(enhancer_->engineHopSize()),
      hostSampleRate_(hostSampleRate.value_or(checkedEngineRate(enhancer_))),
      engineSampleRate_(checkedEngineRate(enhancer_)),
      resamplerInputChunkSize_(chunkSize(enhancer_, hostSampleRate)),
      realtime_(realtime),
      periodNs_(static_cast<std::uint64_t>(hopSize_) * 1'000'000'000ull /
                static_cast<std::uint64_t>(engineSampleRate_)) {
  using Ratio = core::StreamingPolyphaseResampler::Ratio;
  // Resamplers exist only when the rates differ, and the rest of the class takes a null pointer to
  // mean that samples pass straight through. The two run in opposite directions: if the engine is
  // faster than the host, input goes up and output comes down.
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
  // Reserved up front so that ordinary passes need not allocate on the worker. With a hop of 160
  // and a chunk of 480 this is max(800, 960) = 960, enough for a leftover of 479 samples plus a
  // pass of 480.
  pendingInputScratch_.reserve(std::max(5 * hop, 2 * chunk));
  engineFifo_.reserve(4 * hop);
  hopScratch_.assign(hop, 0.0f);
  downSampleScratch_.assign(hop + 16, 0.0f);
  // Holds the resampled form of one engine hop, which is why writeEngineOutput feeds the output
  // resampler at most one hop at a time.
  upSampleScratch_.assign(std::max(hop, chunk) + 16, 0.0f);
  outputScratch_.reserve(4 * hop);
  // Comes last because the worker's hooks use the resamplers and buffers prepared above.
  startWorker(workerThreadName);
}

// The worker has to stop here and not in the base destructor, because its hooks use members of
// this class that are destroyed as soon as this body ends.
AsyncDPDFNetEnhancer::~AsyncDPDFNetEnhancer() { stopWorker(); }

AsyncDPDFNetEnhancer::DiagnosticsSnapshot AsyncDPDFNetEnhancer::diagnostics() const {
  // The whole snapshot under the lock, so that the two resampler counters
  // form a consistent pair.
  std::lock_guard lock(diagnosticLock());
  DiagnosticsSnapshot d;
  fillDiagnostics(d, /*errorLocked=*/true);
  d.hostSampleRate = hostSampleRate_;
  d.engineSampleRate = engineSampleRate_;
  // Relaxed loads are enough, because the worker also updates these two counters together under
  // the same lock.
  d.resamplerInputSamples = liveResamplerInputSamples_.load(std::memory_order_relaxed);
  d.resamplerOutputSamples = liveResamplerOutputSamples_.load(std::memory_order_relaxed);
  d.outputRingOverrunCount = outputRingOverrunCount_.load(std::memory_order_relaxed);
  d.catchUpHopCount = catchUpHopCount_.load(std::memory_order_relaxed);
  return d;
}

// ---------------------------------------------------------------------------
// Worker side: workgroup membership

void AsyncDPDFNetEnhancer::joinWorkgroup() {
  // Asks for half a period of computation within a full period; 160 samples at 16000 Hz give a
  // period of 10 ms and a computation of 5 ms. The half matches the load limit in onPassBegin.
  membership_ = joinRealtimeWorkgroup(workgroupName, periodNs_, periodNs_ / 2, periodNs_);
  // A failed join leaves membership_ null and changes no counter, and the worker carries on
  // outside the workgroup.
  if (membership_) {
    // The time is stored before the flag, so a reader that sees the flag through an acquire load
    // also sees the join time.
    lastJoinUptime_.store(cc::uptimeNanoseconds(), std::memory_order_release);
    workgroupMember_.store(true, std::memory_order_release);
    workgroupJoinCount_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void AsyncDPDFNetEnhancer::leaveWorkgroup(std::uint64_t now) {
  if (!membership_) return;
  // An open interval is finished while the membership is still valid; afterwards there would be no
  // workgroup to finish it on.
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

void AsyncDPDFNetEnhancer::onWorkerStart() {
  // Without realtime the worker does not join here or in onIdle, so membership_ stays null and the
  // other membership hooks have nothing to do.
  if (!realtime_) return;
  windowStartUptime_ = cc::uptimeNanoseconds();
  joinWorkgroup();
  // Read after the join, so the CPU time spent joining does not count against the first window.
  // onIdle does the same when it rejoins.
  windowStartCPU_ = cc::threadCPUTimeNanoseconds();
}

void AsyncDPDFNetEnhancer::onPassBegin() {
  const std::int64_t inputFill = inputRing_.fill();
  if (!membership_) return;
  const std::uint64_t t = cc::uptimeNanoseconds();
  const std::uint64_t elapsed = t - windowStartUptime_;
  if (elapsed >= kLoadWindowNs) {
    const std::uint64_t cpuNow = cc::threadCPUTimeNanoseconds();
    // For a window of 100 ms, 60 ms of CPU time means leaving, since 100 < 120. Exactly 50 ms
    // stays, since 100 < 100 is false.
    const std::uint64_t consumed = cpuNow - windowStartCPU_;
    // More than half of the wall time: leave, and stay out for a while.
    if (elapsed < 2 * consumed) {
      // The window is not restarted here; onIdle starts a new one when it rejoins.
      leaveWorkgroup(t);
    } else {
      windowStartUptime_ = t;
      windowStartCPU_ = cpuNow;
    }
  }
  // Membership is tested again because the load check may just have ended it. A pass with no input
  // opens no interval, and a failed start leaves intervalOpen_ false so that nothing is finished
  // later.
  if (membership_ && inputFill >= 1)
    intervalOpen_ = startWorkgroupInterval(*membership_, periodNs_) == 0;
}

void AsyncDPDFNetEnhancer::onCommandStart() {
  // Commands never run inside the workgroup.
  if (membership_) leaveWorkgroup(cc::uptimeNanoseconds());
}

void AsyncDPDFNetEnhancer::onPassEnd() {
  if (intervalOpen_ && membership_) finishWorkgroupInterval(*membership_);
  intervalOpen_ = false;
}

void AsyncDPDFNetEnhancer::onIdle(bool commandWaiting) {
  // With a command waiting, a join would be undone at once by onCommandStart, costing a full
  // backoff.
  if (!realtime_ || membership_ || commandWaiting) return;
  const std::uint64_t now = cc::uptimeNanoseconds();
  if (now >= earliestRejoin_) {
    joinWorkgroup();
    windowStartUptime_ = now;
    windowStartCPU_ = cc::threadCPUTimeNanoseconds();
  }
}

void AsyncDPDFNetEnhancer::onWorkerExit() {
  // Runs on the worker itself, so the thread that joined is also the one that leaves.
  if (membership_) leaveWorkgroup(cc::uptimeNanoseconds());
}

// ---------------------------------------------------------------------------
// Worker side: engine

void AsyncDPDFNetEnhancer::appendToEngineFifo(const float* samples, std::int64_t count) {
  if (count > 0) engineFifo_.insert(engineFifo_.end(), samples, samples + count);
}

void AsyncDPDFNetEnhancer::consumeInput(std::span<const float> samples) {
  if (!inputResampler_) {
    appendToEngineFifo(samples.data(), static_cast<std::int64_t>(samples.size()));
    runPendingHops();
    return;
  }
  pendingInputScratch_.insert(pendingInputScratch_.end(), samples.begin(), samples.end());
  const auto chunk = static_cast<std::size_t>(resamplerInputChunkSize_);
  // Only whole chunks are resampled. With a chunk of 480 and 1000 samples pending, two chunks go
  // through and 40 samples wait for the next call or for resamplePendingInput.
  while (pendingInputScratch_.size() >= chunk) {
    const std::int64_t produced = inputResampler_->process(
        pendingInputScratch_.data(), resamplerInputChunkSize_, downSampleScratch_.data());
    {
      // Both counters change under one lock, so diagnostics() cannot see the input of a chunk
      // without its output.
      std::lock_guard lock(diagnosticLock());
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
}

void AsyncDPDFNetEnhancer::runPendingHops() {
  const auto hop = static_cast<std::size_t>(hopSize_);
  while (engineFifo_.size() >= hop) {
    std::copy_n(engineFifo_.begin(), hop, hopScratch_.begin());
    // The hop leaves the queue before the engine sees it, so a hop that fails is not run again.
    engineFifo_.erase(engineFifo_.begin(), engineFifo_.begin() + static_cast<std::ptrdiff_t>(hop));
    // The worker is behind if another full hop remains queued or the ring already holds a full
    // chunk. With a hop of 160 and 400 samples queued, the first hop leaves 240 and is a catch-up;
    // the second leaves 80, so the ring decides.
    const bool catchUp = engineFifo_.size() >= hop || inputRing_.fill() >= resamplerInputChunkSize_;
    processQueuedHop(catchUp);
    if (engineFailed()) break;
  }
}

void AsyncDPDFNetEnhancer::processQueuedHop(bool catchUp) {
  runTimed([this, catchUp] {
    enhancer_->processInto(hopScratch_, catchUp, outputScratch_);
    writeEngineOutput(outputScratch_);
    // Counted after the output is written, so a hop that throws on the way is not counted.
    processedHopCount_.fetch_add(1, std::memory_order_relaxed);
    if (catchUp) catchUpHopCount_.fetch_add(1, std::memory_order_relaxed);
  });
}

void AsyncDPDFNetEnhancer::resamplePendingInput() {
  if (!inputResampler_ || pendingInputScratch_.empty()) return;
  const auto n = static_cast<std::int64_t>(pendingInputScratch_.size());
  std::int64_t produced = 0;
  if (n % 3 != 0 && engineSampleRate_ < hostSampleRate_) {
    // The decimator emits one sample per three inputs: pad the tail so that
    // its last samples still come out.
    const std::int64_t padded = (n / 3 + 1) * 3;
    const std::span<float> scratch = drainScratch();
    std::copy(pendingInputScratch_.begin(), pendingInputScratch_.end(), scratch.begin());
    std::fill(scratch.begin() + n, scratch.begin() + padded, 0.0f);
    produced = inputResampler_->process(scratch.data(), padded, downSampleScratch_.data());
  } else {
    produced = inputResampler_->process(pendingInputScratch_.data(), n, downSampleScratch_.data());
  }
  {
    std::lock_guard lock(diagnosticLock());
    // Counts the n real samples, not the zeros added as padding.
    liveResamplerInputSamples_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    liveResamplerOutputSamples_.fetch_add(static_cast<std::uint64_t>(produced),
                                          std::memory_order_relaxed);
  }
  appendToEngineFifo(downSampleScratch_.data(), produced);
  pendingInputScratch_.clear();
  runPendingHops();
}

void AsyncDPDFNetEnhancer::processRemainder() {
  // Has to run first, since it can fill up whole hops and run them. Unless the engine failed, what
  // then remains in the queue is shorter than one hop.
  resamplePendingInput();
  if (engineFifo_.empty() || engineFailed()) return;
  runTimed([this] {
    // The tail goes through process, which takes the queue at whatever length it has, whereas
    // processInto is given the fixed one-hop scratch.
    const std::vector<float> output = enhancer_->process(engineFifo_, false);
    engineFifo_.clear();
    writeEngineOutput(output);
  });
}

void AsyncDPDFNetEnhancer::writeEngineOutput(std::span<const float> samples) {
  if (samples.empty()) return;
  if (!outputResampler_) {
    writeOutput(samples);
    return;
  }
  const auto total = static_cast<std::int64_t>(samples.size());
  // Output longer than a hop is cut to fit upSampleScratch_: 400 samples with a hop of 160 go
  // through as 160, 160 and 80.
  for (std::int64_t offset = 0; offset < total; offset += hopSize_) {
    const std::int64_t piece = std::min(hopSize_, total - offset);
    const std::int64_t produced =
        outputResampler_->process(samples.data() + offset, piece, upSampleScratch_.data());
    writeOutput(upSampleScratch_.data(), produced);
  }
}

void AsyncDPDFNetEnhancer::flushEngine() { writeEngineOutput(enhancer_->flush()); }

// Clears the engine alone; the resamplers are reset in beforeRingReset.
void AsyncDPDFNetEnhancer::resetEngine() { enhancer_->reset(); }

void AsyncDPDFNetEnhancer::beforeRingReset() {
  // Input queued before the reset still runs through the engine; its output
  // is emptied with the rings. A failure here keeps `resetRequested`, so
  // `dequeue` stays closed until the rings are reset.
  while (drainInputRing()) {
  }
  if (!engineFailed()) processRemainder();
  // The resamplers are reset only after the remainder has passed through them, because the tail
  // still depends on their filter history.
  if (inputResampler_) inputResampler_->reset();
  if (outputResampler_) outputResampler_->reset();
}

void AsyncDPDFNetEnhancer::clearWorkerBuffers() {
  // Drops samples still waiting for a full chunk or hop, so that they cannot run into later audio.
  // hopScratch_ needs no clearing, as it is overwritten in full before each use.
  pendingInputScratch_.clear();
  engineFifo_.clear();
}

}  // namespace sonarel::dpdfnet
