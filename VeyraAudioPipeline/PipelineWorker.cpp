// The leg's worker: one 480-sample hop at 48 kHz per pass, carried from the
// input ring to the output ring in named steps (Worker::runPass lists them).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/OutputBacklog.h"
#include "VeyraAudioPipeline/OutputLeveling.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"

namespace veyra::pipeline {

namespace {

constexpr std::int64_t kHop = UnifiedAudioPipeline::hopSize;
// Input a runtime may hold before the worker admits no more hops to it.
constexpr std::int64_t kMaxRuntimeBacklog = 15359;
// Reads of a runtime's output per look, a hop each at most.
constexpr int kMaxReadBacks = 32;
// The stall rule: an engine that leaves this many admitted hops in a row
// without their processed copy, over at least this span, has stalled.
constexpr std::uint64_t kStallSpanNs = 300'000'000;
constexpr std::int64_t kStallMisses = 3;
// Converter output a chunk may fall short of its exact worth by without
// counting as a fault (a converter whose counts wobble from call to call).
constexpr std::int64_t kConversionTolerance = 2;
// The longest the worker sleeps without a wake from the input callback (or
// from `stop`); only a leg whose input has stopped coming reaches it.
constexpr std::chrono::milliseconds kWorkerWaitLimit{50};
// Waiting for a runtime's batch: the longest the worker waits, and what it
// keeps back for the rest of its pass.
constexpr std::chrono::milliseconds kRuntimeWaitLimit{25};
constexpr std::chrono::milliseconds kRuntimeWaitReserve{1};
// Digital silence (every sample exactly zero: a muted microphone, or one still
// starting) longer than this beyond the render delay ends the engine's stream;
// the next sound starts a fresh one.
constexpr std::int64_t kSilenceRestartHops = 32;

PipelineVADGateState gateState(sonarel::vad::VADGateState state) {
  switch (state) {
    case sonarel::vad::VADGateState::open: return PipelineVADGateState::open;
    case sonarel::vad::VADGateState::hangover: return PipelineVADGateState::hangover;
    default: return PipelineVADGateState::closed;
  }
}

using sonarel::core::describe;

// A microphone sample beyond this magnitude (full scale is 1) is no sound but
// a fault: one such sample would drive an engine's state out of range.
constexpr float kLargestInputMagnitude = 4.0f;

// Replaces NaN, infinities and samples beyond ±kLargestInputMagnitude by
// zeros; answers how many.
std::int64_t zeroUnusable(float* samples, std::int64_t count) noexcept {
  std::int64_t replaced = 0;
  for (std::int64_t k = 0; k < count; ++k)
    if (!(std::abs(samples[k]) <= kLargestInputMagnitude)) {
      samples[k] = 0.0f;
      ++replaced;
    }
  return replaced;
}

// Copies `count` samples out of the ring's storage and publishes them as read;
// counts no underrun.
void takeFromRing(Ring& ring, float* destination, std::int64_t count) {
  const auto head = ring.head();
  const auto mask = ring.mask();
  const auto start = head & mask;
  const auto first = std::min(count, ring.capacity() - start);
  std::memcpy(destination, ring.storage() + start, static_cast<std::size_t>(first) * sizeof(float));
  if (count > first)
    std::memcpy(destination + first, ring.storage(),
                static_cast<std::size_t>(count - first) * sizeof(float));
  ring.advanceHead(count);
}

// Clamps to -1 ... 1; NaN becomes 0: nothing non-finite reaches a device.
void clipToUnitRange(float* samples, std::int64_t count) noexcept {
  for (std::int64_t k = 0; k < count; ++k)
    samples[k] = samples[k] == samples[k] ? std::clamp(samples[k], -1.0f, 1.0f) : 0.0f;
}

// The largest magnitude the hop will have once clipped (NaN counts as 0).
float clippedPeak(const float* samples, std::int64_t count) noexcept {
  float peak = 0;
  for (std::int64_t k = 0; k < count; ++k)
    if (samples[k] == samples[k]) peak = std::max(peak, std::min(std::abs(samples[k]), 1.0f));
  return peak;
}

// How a pass ended.
enum class PassOutcome {
  hop,          // a hop went out
  idle,         // no hop: the input is not in yet, or a swap holds the worker
  invalidated,  // the leg is being stopped
};

// What the measure step finds in the hop.
struct HopLevel {
  float rms = 0;
  float peak = 0;
  float dBFS = -96.0f;
};

// What the gate step decided for the hop.
struct GateOutcome {
  float probability = 1.0f;
  PipelineVADGateState state = PipelineVADGateState::open;
  // The gate's state when it decided this hop; absent when it did not.
  std::optional<PipelineVADGateState> decisionState;
  VADOnsetPhase phase = VADOnsetPhase::confirmed;
  // Processed audio goes out only after a confirmed onset.
  bool outputWanted() const noexcept { return phase == VADOnsetPhase::confirmed; }
};

// The source hops the admit step hands the engine this pass: `first` ...
// `last`, when `any`.
struct Admission {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool any = false;
};

// What the deliver step found for the output hop.
struct Delivery {
  // The gain the ramp moves towards: 1 once the processed copy is there.
  float targetGain = 0.0f;
  // Samples read back from the runtime while waiting for the copy.
  std::int64_t runtimeFrames = 0;
};

// The source hops sent to the engine whose processed copy is not complete
// yet, oldest first, and how much of the oldest one has come back.
class PendingSources {
 public:
  explicit PendingSources(std::size_t capacity) : sources_(capacity, 0) {}

  bool full() const noexcept { return count_ == sources_.size(); }
  // Whether `source` lies between the oldest and the newest pending hop.
  bool awaits(std::int64_t source) const noexcept {
    if (count_ == 0) return false;
    const auto newest = sources_[(write_ + sources_.size() - 1) % sources_.size()];
    return sources_[read_] <= source && source <= newest;
  }
  bool append(std::int64_t source) noexcept {
    if (full()) return false;
    sources_[write_] = source;
    write_ = (write_ + 1) % sources_.size();
    count_ += 1;
    return true;
  }
  void clear() noexcept {
    read_ = write_ = count_ = 0;
    offset_ = 0;
  }
  // Hands `count` processed samples to the pending hops in order, writing
  // them into `store`; a hop leaves once its 480 samples are in.
  void spread(SourceTimedAudioRing& store, const float* samples, std::int64_t count) {
    std::int64_t used = 0;
    while (used < count && count_ > 0) {
      const auto source = sources_[read_];
      const auto k = std::min(kHop - offset_, count - used);
      store.writeProcessed(samples + used, k, source, offset_);
      used += k;
      offset_ += k;
      if (offset_ == kHop) {
        read_ = (read_ + 1) % sources_.size();
        count_ -= 1;
        offset_ = 0;
      }
    }
  }

 private:
  std::vector<std::int64_t> sources_;
  std::size_t read_ = 0, write_ = 0, count_ = 0;
  std::int64_t offset_ = 0;
};

VADOnsetDetector makeOnsetDetector(const UnifiedPipelineConfig::VADOnsetEnergyTrigger& trigger) {
  return trigger.manualThresholdDBFS
             ? VADOnsetDetector(VADOnsetDetector::Config::manual(*trigger.manualThresholdDBFS))
             : VADOnsetDetector(VADOnsetDetector::Config::defaults);
}

}  // namespace

// The worker thread's state and its steps. One pass (runPass) takes a hop
// through them in this order:
//
//   pauseForSwap   holds the worker while swapEngine replaces the engine
//   takeHop        480 samples at 48 kHz from the input ring (converted when
//                  the capture rate differs)
//   measure        the hop's RMS, peak and level
//   then one of three ways out:
//     silenceAfterFailure / passThrough / silenceWithoutEngine, or
//     processHop, the engine path:
//       gate         the voice gate and the onset detector: whether the
//                    engine runs and whether its output is wanted
//       admit        which stored source hops go to the engine this pass
//       runEngine    the synchronous adapter, or the runtime fed and read back
//       watchInputLevel  the notice of a microphone that stays too quiet
//       deliver      the processed copy of the source hop due out (the hop
//                    `outputDelayHops` back), waiting for a runtime's batch
//                    while the output ring allows; the stall rule
//       ramp         the gain moves towards 1 (copy there) or 0
//       finish       output gain, the observer's transform, output leveling,
//                    clipping, and the output ring (with its start cushion, the
//                    backlog keeper's cuts and rate conversion)
//       report       status, telemetry and the observer's hop metrics
struct UnifiedAudioPipeline::Worker {
  explicit Worker(UnifiedAudioPipeline& owner);

  PassOutcome runPass();

  // The steps, in their order.
  bool pauseForSwap();
  bool takeHop();
  bool takeHostRateHop();
  bool takeConvertedHop();
  HopLevel measure() const;
  void silenceAfterFailure(const HopLevel& level, std::int64_t nonFinite);
  void passThrough(const HopLevel& level, std::int64_t nonFinite);
  void silenceWithoutEngine();
  void processHop(const HopLevel& level, std::int64_t nonFinite);
  GateOutcome gate(const HopLevel& level);
  void watchSilence(const HopLevel& level);
  Admission admit();
  std::int64_t runEngine(const Admission& admission);
  std::int64_t feedRuntime(const Admission& admission);
  std::int64_t runAdapter(const Admission& admission);
  void watchInputLevel(std::optional<PipelineVADGateState> decisionState, float rms);
  Delivery deliver(bool outputWanted);
  void ramp(float targetGain, VADOnsetPhase phase);
  float finish(float* samples, bool transform);
  void report(const HopLevel& level, float outputPeak, bool ncActive, const GateOutcome& gated,
              std::int64_t engineFrames, std::int64_t nonFinite);

  // Helpers of the steps.
  std::int64_t nextChunkSize() const;
  std::int64_t worth(std::int64_t inputTotal) const;
  bool inputCaughtUp() const;
  void markPass();
  void noteNextHop();
  void forgetAdmissions();
  void resetEnginePath();
  void restartEngine();
  bool silentSource(std::int64_t source);
  std::int64_t readBackRuntime();
  bool awaitRuntimeHop(std::int64_t source, std::int64_t& runtimeFrames);
  std::chrono::nanoseconds outputRingRunway() const noexcept;
  void noteMissingHop(std::int64_t source);
  void applyOutputGain(float* samples, std::int64_t count) const noexcept;
  void writeOutput(float* samples, std::int64_t count);
  std::pair<float*, std::int64_t> keepBacklog(float* samples, std::int64_t count);
  void noteInFlight();
  void followCadence();
  bool catchingUp() const;
  void beginOutput();
  std::pair<std::optional<AdapterTelemetrySnapshot>, std::int64_t> adapterTelemetry() const;

  UnifiedAudioPipeline& leg;
  const PipelineObserver& observer;

  // Take the hop. The capture rate is rarely a whole number of samples per
  // hop, so the chunk taken from the ring carries the fraction from hop to
  // hop, and the converter's output is queued so every hop is exactly 480
  // samples.
  std::vector<float> hop = std::vector<float>(kHop, 0.0f);
  std::int64_t nonFiniteSamples = 0;  ///< unusable, replaced by zeros since the last hop report
  bool converts = false;
  double nativeRate = 48000;
  std::int64_t chunksTaken = 0;
  std::int64_t inputTaken = 0;
  std::vector<float> chunk;
  std::vector<float> convertOut;
  SampleFIFO converted{8192};
  bool resampleNoticeRaised = false;

  // Gate.
  VADOnsetDetector onset;
  bool engineActive = false;
  bool vadNoticeRaised = false;
  InputLevelWatcher inputLevelWatcher;

  // Admit and run the engine.
  const std::int64_t renderDelayHops;
  SourceTimedAudioRing store;
  PendingSources pending;
  bool nothingAdmitted = true;
  std::int64_t lastAdmitted = 0;
  std::int64_t streamFirst = 0;     ///< the first hop of the engine's current stream
  std::int64_t firstSoundHop = -1;  ///< the first hop after digital silence, -1 while silent
  std::int64_t silentRun = 0;       ///< digitally silent hops in a row
  const EngineAdapter* lastAdapter = nullptr;
  std::vector<float> scratch = std::vector<float>(kHop, 0.0f);

  // Deliver. `hopIndex` is the source index of this pass's hop; the hop
  // `outputDelayHops` back goes out: the render delay, less the silence the
  // output ring already holds ahead of the first hop.
  const std::int64_t outputDelayHops;
  std::int64_t hopIndex = 0;
  bool outputStarted = false;
  bool deliveryBegun = false;
  std::int64_t missingCount = 0;
  std::uint64_t firstMissNs = 0;
  std::vector<float> out = std::vector<float>(kHop, 0.0f);

  // Ramp: the gain and its steps per sample.
  float gain = 0;
  const float fadeInStep;
  const float fadeOutStep;
  const float rejectionFadeOutStep = 1.0f / 960.0f;

  // Finish: the output ring's start and the output rate conversion. The
  // keeper holds the ring's backlog to what the devices' cadences need from
  // the first hop on.
  std::vector<float> silence = std::vector<float>(kHop, 0.0f);
  std::vector<float> writeScratch = std::vector<float>(kHop, 0.0f);
  bool outputCushionWritten = false;
  std::optional<OutputBacklogKeeper> backlog;
  std::uint64_t cadenceGeneration = 0;  ///< the devices' buffers the keeper's beat follows
  std::int64_t absorbedSeen = 0;        ///< lost input the ring's surplus took, told the keeper
  /// A quiet hop stretched by what the keeper adds to it.
  std::vector<float> paddedHop = std::vector<float>(2 * kHop, 0.0f);
  /// What the leg held between its devices as each pass of the current beat
  /// took its hop (48 kHz samples).
  std::array<std::int64_t, kLongestBeatHops> inFlight{};
  std::int64_t inFlightHops = 0;
  std::uint64_t inFlightGeneration = 0;
  /// A hop converted to the output rate.
  std::vector<float> outputRateHop;
  /// The enabled dynamics stages, built with the worker (so fresh with every
  /// leg); null when leveling is off.
  std::unique_ptr<DynamicsChain> leveling;
};

UnifiedAudioPipeline::Worker::Worker(UnifiedAudioPipeline& owner)
    : leg(owner),
      observer(owner.constants_.observer),
      converts(owner.devices_.needsResample && owner.devices_.inputResampler != nullptr),
      nativeRate(owner.devices_.inputNativeSampleRate),
      onset(makeOnsetDetector(owner.constants_.vadOnsetEnergyTrigger)),
      renderDelayHops(owner.constants_.renderDelayHops),
      store(kHop, renderDelayHops + 40),
      pending(static_cast<std::size_t>(renderDelayHops + 40)),
      lastAdapter(owner.engine_.adapter.get()),
      outputDelayHops(owner.devices_.outputDelayHops),
      fadeInStep(1.0f / (static_cast<float>(owner.constants_.latencyProfile.fadeInMs()) * 48.0f)),
      fadeOutStep(1.0f / (static_cast<float>(owner.constants_.latencyProfile.fadeOutMs()) * 48.0f)),
      leveling(makeOutputLeveling(owner.constants_.dynamics, kHop)) {
  if (owner.devices_.outputResampler)
    outputRateHop.assign(
        static_cast<std::size_t>(std::ceil(kHop * owner.devices_.outputResamplerRatio)) + 64, 0.0f);
  if (converts) {
    const auto maxChunk = static_cast<std::size_t>(std::ceil(nativeRate / 100.0)) + 2;
    chunk.assign(maxChunk, 0.0f);
    convertOut.assign(static_cast<std::size_t>(std::ceil(maxChunk * 48000.0 / nativeRate)) + 64,
                      0.0f);
  }
}

void UnifiedAudioPipeline::WorkerDeleter::operator()(Worker* worker) const noexcept {
  delete worker;
}

// ---- the thread and the pass ----------------------------------------------------------

void UnifiedAudioPipeline::workerMain() {
  if (!isRunning()) return;
  while (true) {
    // The number of hops run, or -1 once the leg is invalidated.
    if (runWorkerUntilIdle() < 0 || !isRunning()) return;
    // Sleep until the input callback has written what the next hop needs
    // (`inputWakeThreshold`), rather than looking every few milliseconds.
    // The callback stores the ring's write index, then reads the threshold;
    // this side stored the threshold (takeHop) and now reads the write index.
    // All four are sequentially consistent, so one of the two sides sees the
    // other: input that lands in between wakes the worker or is found here.
    auto& shared = callbacks_;
    const bool inputWaiting =
        !engine_.swapInProgress.load(std::memory_order_acquire) &&
        shared.inRing.tail(std::memory_order_seq_cst) - shared.inRing.head() >=
            shared.inputWakeThreshold.load(std::memory_order_relaxed);
    if (!inputWaiting) shared.inputWake.waitFor(kWorkerWaitLimit);
    if (!isRunning()) return;
  }
}

std::int64_t UnifiedAudioPipeline::runWorkerUntilIdle() {
  if (!worker_) worker_.reset(new Worker(*this));
  std::int64_t hops = 0;
  while (true) {
    if (!isRunning()) return hops > 0 ? hops : -1;
    switch (worker_->runPass()) {
      case PassOutcome::hop: ++hops; break;
      case PassOutcome::idle: return hops;
      case PassOutcome::invalidated: return -1;
    }
  }
}

PassOutcome UnifiedAudioPipeline::Worker::runPass() {
  if (const auto& stall = leg.constants_.hooks.beforePass) stall();
  if (pauseForSwap()) return PassOutcome::idle;
  if (!takeHop()) return PassOutcome::idle;
  noteInFlight();
  const auto level = measure();
  if (leg.invalidated_.load(std::memory_order_acquire)) return PassOutcome::invalidated;
  if (observer.onSourceBuffer) observer.onSourceBuffer(hop.data(), kHop);
  const auto nonFinite = std::exchange(nonFiniteSamples, 0);
  if (nonFinite > 0)
    leg.published_.unusableInputSamples.fetch_add(nonFinite, std::memory_order_relaxed);
  const auto& engine = leg.engine_;
  if (engine.outputFailed)
    silenceAfterFailure(level, nonFinite);
  else if (leg.constants_.outputContentPolicy == OutputContentPolicy::explicitPassthrough)
    passThrough(level, nonFinite);
  else if (!engine.enhancer && !engine.runtime && !engine.adapter)
    silenceWithoutEngine();
  else
    processHop(level, nonFinite);
  // The hop is out (every way writes it): no longer in flight.
  leg.callbacks_.passHopReadyNs.store(0, std::memory_order_release);
  return PassOutcome::hop;
}

// The engine path of a pass.
void UnifiedAudioPipeline::Worker::processHop(const HopLevel& level, std::int64_t nonFinite) {
  // Kept by source index for the engine's pre-roll and the render delay.
  store.storeRaw(hop.data(), kHop, hopIndex);
  watchSilence(level);
  const auto gated = gate(level);
  const auto admission = admit();
  auto engineFrames = runEngine(admission);
  watchInputLevel(gated.decisionState, level.rms);
  const auto delivery = deliver(gated.outputWanted());
  engineFrames += delivery.runtimeFrames;
  ramp(delivery.targetGain, gated.phase);
  const float outputPeak = finish(out.data(), delivery.targetGain > 0 || gain > 0);
  report(level, outputPeak, std::max(delivery.targetGain, gain) > 0, gated, engineFrames,
         nonFinite);
  hopIndex += 1;
  lastAdapter = leg.engine_.adapter.get();
}

// ---- pause for a swap -------------------------------------------------------------------

// True while swapEngine holds the worker: the worker says it has stopped and
// runs no pass.
bool UnifiedAudioPipeline::Worker::pauseForSwap() {
  if (!leg.engine_.swapInProgress.load(std::memory_order_acquire)) return false;
  leg.engine_.workerPausedForSwap.store(true, std::memory_order_release);
  return true;
}

// ---- take the hop -------------------------------------------------------------------------

// Fills `hop` with the next 480 samples at 48 kHz; false while the input ring
// does not hold what it takes (the input callback wakes the worker once it does).
bool UnifiedAudioPipeline::Worker::takeHop() {
  return converts ? takeConvertedHop() : takeHostRateHop();
}

bool UnifiedAudioPipeline::Worker::takeHostRateHop() {
  auto& shared = leg.callbacks_;
  if (shared.inRing.tail(std::memory_order_acquire) - shared.inRing.head() < kHop) {
    shared.inputWakeThreshold.store(kHop, std::memory_order_seq_cst);
    return false;
  }
  markPass();
  takeFromRing(shared.inRing, hop.data(), kHop);
  noteNextHop();
  nonFiniteSamples += zeroUnusable(hop.data(), kHop);
  return true;
}

// Converts chunks of the capture rate until 480 samples are queued. A failed
// or short conversion still makes a hop (zeros fill it) and raises one
// notice until the converter is on pace again.
bool UnifiedAudioPipeline::Worker::takeConvertedHop() {
  auto& shared = leg.callbacks_;
  while (true) {
    if (static_cast<std::int64_t>(converted.size()) >= kHop) {
      converted.removeFront(hop.data(), kHop);
      return true;
    }
    const auto e = nextChunkSize();
    if (shared.inRing.tail(std::memory_order_acquire) - shared.inRing.head() < e) {
      shared.inputWakeThreshold.store(e, std::memory_order_seq_cst);
      return false;
    }
    markPass();
    takeFromRing(shared.inRing, chunk.data(), e);
    // A non-finite sample would poison the converter's filter for good.
    nonFiniteSamples += zeroUnusable(chunk.data(), e);
    const auto expected = worth(inputTaken + e) - worth(inputTaken);
    chunksTaken += 1;
    inputTaken += e;
    noteNextHop();
    std::optional<std::size_t> produced;
    std::string failure;
    try {
      produced = leg.devices_.inputResampler->convert(chunk.data(), static_cast<std::size_t>(e),
                                                      convertOut.data(), convertOut.size());
      if (!produced) failure = "AVAudioConverter failure";
    } catch (...) {
      failure = describe(std::current_exception());
    }
    if (!failure.empty()) {
      std::fill(hop.begin(), hop.end(), 0.0f);
      if (!resampleNoticeRaised) {
        resampleNoticeRaised = true;
        leg.raiseNotice(PipelineNotice::resampleFallback(failure));
      }
      return true;
    }
    const auto n = static_cast<std::int64_t>(std::min(*produced, convertOut.size()));
    nonFiniteSamples += zeroUnusable(convertOut.data(), n);
    converted.append(convertOut.data(), static_cast<std::size_t>(n));
    const bool onPace = n + kConversionTolerance >= expected;
    if (static_cast<std::int64_t>(converted.size()) >= kHop) {
      converted.removeFront(hop.data(), kHop);
      if (onPace) resampleNoticeRaised = false;
      return true;
    }
    if (onPace) continue;  // the converter only wobbled: take the next chunk
    // A short conversion: pad this hop with zeros.
    const auto have = static_cast<std::int64_t>(converted.size());
    converted.removeFront(hop.data(), static_cast<std::size_t>(have));
    std::fill(hop.begin() + have, hop.end(), 0.0f);
    if (!resampleNoticeRaised) {
      resampleNoticeRaised = true;
      leg.raiseNotice(PipelineNotice::resampleFallback(
          "AVAudioConverter produced " + std::to_string(have) + " of 480 source-hop frames"));
    }
    return true;
  }
}

// Capture-rate samples the next hop takes: the exact worth of 10 ms, carried
// from hop to hop.
std::int64_t UnifiedAudioPipeline::Worker::nextChunkSize() const {
  if (!converts) return kHop;
  const double perHop = nativeRate / 100.0;
  return std::llround(perHop * static_cast<double>(chunksTaken + 1)) -
         std::llround(perHop * static_cast<double>(chunksTaken));
}

// 48 kHz samples that `inputTotal` capture-rate samples are worth.
std::int64_t UnifiedAudioPipeline::Worker::worth(std::int64_t inputTotal) const {
  return static_cast<std::int64_t>(
      std::floor(static_cast<double>(inputTotal) * 48000.0 / nativeRate + 1e-9));
}

// Before a hop (or a chunk of one) leaves the input ring: the pass is under
// way, with input that came in when the hop was complete. Stored before the
// ring's read index moves, so the render callback never finds the hop in
// neither place.
void UnifiedAudioPipeline::Worker::markPass() {
  auto& shared = leg.callbacks_;
  if (shared.passHopReadyNs.load(std::memory_order_relaxed) != 0) return;
  const auto ready = shared.hopReadyNs.load(std::memory_order_relaxed);
  shared.passHopReadyNs.store(ready != 0 ? ready : leg.uptimeNanoseconds(),
                              std::memory_order_release);
}

// After a take: what the next hop takes, and, when the ring holds that
// already (a backlog), since when (at the latest the last input).
void UnifiedAudioPipeline::Worker::noteNextHop() {
  auto& shared = leg.callbacks_;
  const auto next = nextChunkSize();
  shared.nextHopInputFrames.store(next, std::memory_order_relaxed);
  if (shared.inRing.tail(std::memory_order_acquire) - shared.inRing.head() >= next)
    shared.hopReadyNs.store(shared.sourceCallbackTime.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
}

// Whether the worker has taken all the input there is for another hop.
bool UnifiedAudioPipeline::Worker::inputCaughtUp() const {
  const auto& ring = leg.callbacks_.inRing;
  return ring.tail(std::memory_order_acquire) - ring.head() < nextChunkSize() &&
         static_cast<std::int64_t>(converted.size()) < kHop;
}

// ---- measure ------------------------------------------------------------------------------

HopLevel UnifiedAudioPipeline::Worker::measure() const {
  double sumSquares = 0;
  float peak = 0;
  for (const float x : hop) {
    sumSquares += static_cast<double>(x) * x;
    peak = std::max(peak, std::abs(x));
  }
  const auto rms = static_cast<float>(std::sqrt(sumSquares / kHop));
  return {rms, peak, rms > 1e-9f ? 20.0f * std::log10(rms) : -96.0f};
}

// ---- the ways out without the engine --------------------------------------------------------

// After an engine failure: silence, still reported every hop.
void UnifiedAudioPipeline::Worker::silenceAfterFailure(const HopLevel& level,
                                                       std::int64_t nonFinite) {
  std::fill(out.begin(), out.end(), 0.0f);
  const float outputPeak = finish(out.data(), true);
  leg.published_.status.update(PipelineVADGateState::open, false, 1.0f, level.dBFS);
  leg.publishTelemetry();
  if (observer.onHop) {
    auto [telemetry, latency] = adapterTelemetry();
    observer.onHop({.inputRms = level.rms,
                    .inputPeak = level.peak,
                    .outputPeak = outputPeak,
                    .ncActive = false,
                    .vadProbability = 1.0f,
                    .vadState = PipelineVADGateState::open,
                    .ncOutputFrames = 0,
                    .ncErrorCount = leg.engine_.errorCount,
                    .adapterTelemetry = std::move(telemetry),
                    .totalAlgorithmicLatencySamples = latency,
                    .inputNonFiniteSamples = nonFinite});
  }
}

// A passthrough leg plays its input.
void UnifiedAudioPipeline::Worker::passThrough(const HopLevel& level, std::int64_t nonFinite) {
  std::copy(hop.begin(), hop.end(), out.begin());
  // Faded in when the output begins, and out before a stop: no click.
  ramp(1.0f, VADOnsetPhase::confirmed);
  const float outputPeak = finish(out.data(), true);
  leg.published_.status.update(PipelineVADGateState::open, false, 1.0f, level.dBFS);
  if (observer.onHop)
    observer.onHop({.inputRms = level.rms,
                    .inputPeak = level.peak,
                    .outputPeak = outputPeak,
                    .ncActive = false,
                    .vadProbability = 1.0f,
                    .vadState = PipelineVADGateState::open,
                    .ncOutputFrames = kHop,
                    .ncErrorCount = 0,
                    .adapterTelemetry = std::nullopt,
                    .totalAlgorithmicLatencySamples = 0,
                    .inputNonFiniteSamples = nonFinite});
}

// A processed leg without any engine fails once, with silence.
void UnifiedAudioPipeline::Worker::silenceWithoutEngine() {
  leg.raiseEngineFailedOnce("No active noise-cancellation runtime");
  std::fill(out.begin(), out.end(), 0.0f);
  finish(out.data(), true);
}

// ---- gate -----------------------------------------------------------------------------------

// Runs the gate and the onset detector on the hop. The engine runs while the
// onset is a candidate or confirmed; when it stops, the engine and the
// worker's record of what it holds are reset. Without a gate, or when the
// gate fails (one notice until it decides again), the engine runs.
GateOutcome UnifiedAudioPipeline::Worker::gate(const HopLevel& level) {
  GateOutcome gated;
  const auto& vad = leg.constants_.vad;
  if (!vad) {
    engineActive = true;
    return gated;
  }
  std::optional<sonarel::vad::VADGateDecision> decision;
  try {
    decision = vad->process(std::span<const float>(hop.data(), kHop));
  } catch (...) {
    if (!vadNoticeRaised) {
      vadNoticeRaised = true;
      leg.raiseNotice(PipelineNotice::vadFailure(describe(std::current_exception())));
    }
  }
  if (!decision) {
    engineActive = true;
    return gated;
  }
  vadNoticeRaised = false;
  const bool wasActive = engineActive;
  gated.phase = onset.update(decision->shouldRunDenoiser, level.dBFS, decision->probability);
  engineActive = gated.phase == VADOnsetPhase::candidate || gated.phase == VADOnsetPhase::confirmed;
  if (wasActive && !engineActive) restartEngine();
  gated.state = gateState(decision->state);
  gated.decisionState = gated.state;
  gated.probability = decision->probability;
  return gated;
}

// The input level watcher's notice (a microphone that stays too quiet).
void UnifiedAudioPipeline::Worker::watchInputLevel(
    std::optional<PipelineVADGateState> decisionState, float rms) {
  if (const auto quiet = inputLevelWatcher.update(decisionState, rms))
    leg.raiseNotice(PipelineNotice::inputLevelTooLow(*quiet));
}

// ---- silence ---------------------------------------------------------------------------------

// A recurrent engine's stream must not begin on digital silence: the first
// frames it sees after a reset settle its state, and a stream begun on zeros
// (DeepFilterNet3 most of all) then suppresses noise some 25 dB less for tens
// of seconds. So the engine is fed from the first hop with sound, and a
// stretch of digital silence longer than the render delay (plus a margin)
// ends its stream once everything before it has gone out; the next sound
// starts it afresh. Silence in, silence out: nothing is lost.
void UnifiedAudioPipeline::Worker::watchSilence(const HopLevel& level) {
  if (level.peak > 0.0f) {
    silentRun = 0;
    if (firstSoundHop < 0) firstSoundHop = hopIndex;
    return;
  }
  if (++silentRun != renderDelayHops + kSilenceRestartHops) return;
  firstSoundHop = -1;
  if (!nothingAdmitted) restartEngine();
}

// True when `source` was digital silence that no engine was given.
bool UnifiedAudioPipeline::Worker::silentSource(std::int64_t source) {
  if (!nothingAdmitted && source >= streamFirst && source <= lastAdmitted) return false;
  if (!store.copyHop(source, false, out.data())) return false;
  const bool silent = std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; });
  std::fill(out.begin(), out.end(), 0.0f);
  return silent;
}

// ---- admit ----------------------------------------------------------------------------------

// While the engine runs: every stored source hop it has not had yet, from the
// render delay's worth of pre-roll on a fresh start, but never from before the
// first hop with sound. A new adapter starts afresh.
Admission UnifiedAudioPipeline::Worker::admit() {
  if (leg.engine_.adapter.get() != lastAdapter) resetEnginePath();
  Admission admission;
  admission.last = hopIndex;
  if (engineActive && (!nothingAdmitted || firstSoundHop >= 0)) {
    admission.first = nothingAdmitted
                          ? std::max({std::int64_t{0}, hopIndex - renderDelayHops, firstSoundHop})
                          : lastAdmitted + 1;
    admission.any = admission.first <= admission.last;
  }
  return admission;
}

// Ends the engine's stream: the runtime and the adapter reset, and the worker
// forgets what it gave them.
void UnifiedAudioPipeline::Worker::restartEngine() {
  auto& engine = leg.engine_;
  if (engine.runtime) engine.runtime->requestReset();
  if (engine.adapter) {
    try {
      engine.adapter->reset();
    } catch (...) {
    }
  }
  resetEnginePath();
}

void UnifiedAudioPipeline::Worker::forgetAdmissions() {
  pending.clear();
  lastAdmitted = 0;
  nothingAdmitted = true;
}

void UnifiedAudioPipeline::Worker::resetEnginePath() {
  forgetAdmissions();
  deliveryBegun = false;
  missingCount = 0;
}

// ---- run the engine -------------------------------------------------------------------------

// Looks at the runtime's health, then runs the admitted hops through the
// engine; answers the processed samples it gave back this pass.
std::int64_t UnifiedAudioPipeline::Worker::runEngine(const Admission& admission) {
  auto& engine = leg.engine_;
  if (engine.runtime) {
    const auto health = engine.runtime->health();
    if (health.kind() == NCRuntimeHealth::Kind::failed) leg.raiseEngineFailedOnce(health.reason());
  }
  if (!engineActive || engine.outputFailed) return 0;
  if (engine.runtime) return feedRuntime(admission);
  if (engine.adapter && admission.any) return runAdapter(admission);
  return 0;
}

// Queues the admitted hops in the runtime while its backlog allows (a refused
// hop resets it), then reads back what it has made.
std::int64_t UnifiedAudioPipeline::Worker::feedRuntime(const Admission& admission) {
  auto& runtime = *leg.engine_.runtime;
  if (admission.any && runtime.pendingInputSamples() <= kMaxRuntimeBacklog) {
    bool aborted = false;
    std::int64_t enqueuedLast = -1;
    for (std::int64_t s = admission.first; s <= admission.last; ++s) {
      if (!store.copyHop(s, false, scratch.data()) || pending.full() ||
          !runtime.enqueue(scratch.data(), kHop)) {
        aborted = true;
        break;
      }
      pending.append(s);
      enqueuedLast = s;
      if (runtime.pendingInputSamples() > kMaxRuntimeBacklog) break;
    }
    if (aborted) {
      runtime.requestReset();
      forgetAdmissions();
    } else if (enqueuedLast >= 0) {
      if (nothingAdmitted) streamFirst = admission.first;
      lastAdmitted = enqueuedLast;
      nothingAdmitted = false;
    }
  }
  return readBackRuntime();
}

// Runs the admitted hops through the synchronous adapter; a failure drops the
// adapter (handleEngineError) and answers 0.
std::int64_t UnifiedAudioPipeline::Worker::runAdapter(const Admission& admission) {
  std::int64_t frames = 0;
  try {
    for (std::int64_t s = admission.first; s <= admission.last; ++s) {
      if (!store.copyHop(s, false, scratch.data()) || !pending.append(s))
        throw PipelineError::modelInferenceFailed("Unable to admit source-indexed NC pre-roll");
      const auto got =
          leg.engine_.adapter->process(std::span<const float>(scratch.data(), kHop), out.data());
      pending.spread(store, out.data(), got);
      frames += got;
    }
    if (nothingAdmitted) streamFirst = admission.first;
    lastAdmitted = admission.last;
    nothingAdmitted = false;
  } catch (...) {
    forgetAdmissions();
    frames = 0;
    leg.handleEngineError(std::current_exception());
  }
  return frames;
}

// Takes what the runtime has made and hands it to the source hops waiting for
// it, in admission order; answers how many samples.
std::int64_t UnifiedAudioPipeline::Worker::readBackRuntime() {
  std::int64_t frames = 0;
  for (int call = 0; call < kMaxReadBacks; ++call) {
    const auto got = leg.engine_.runtime->readOutput(scratch.data(), kHop);
    if (got <= 0) break;
    pending.spread(store, scratch.data(), got);
    frames += got;
  }
  return frames;
}

// ---- deliver --------------------------------------------------------------------------------

// Puts the processed copy of the source hop due out in `out` (silence until
// the render delay has passed, while the output is not wanted, after a
// failure, or when the copy is not complete).
Delivery UnifiedAudioPipeline::Worker::deliver(bool outputWanted) {
  Delivery delivery;
  std::fill(out.begin(), out.end(), 0.0f);
  if (hopIndex < outputDelayHops) return delivery;
  if (!outputStarted) {
    outputStarted = true;
    gain = 0.0f;
  }
  const auto source = hopIndex - outputDelayHops;
  if (!outputWanted || leg.engine_.outputFailed) return delivery;
  if (store.readProcessedIfComplete(source, out.data()) ||
      (leg.engine_.runtime && awaitRuntimeHop(source, delivery.runtimeFrames))) {
    delivery.targetGain = 1.0f;
    missingCount = 0;
    deliveryBegun = true;
    return delivery;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  // Digital silence the engine was not given goes out as the silence it is,
  // at full gain: the sound after it does not fade in.
  if (silentSource(source)) {
    delivery.targetGain = 1.0f;
    return delivery;
  }
  noteMissingHop(source);
  return delivery;
}

// While the runtime still works on input it has taken, waits for the processed
// copy of `source` as long as the output ring plays on without it; true once
// the copy is complete (in `out`). Adds the samples it reads back to
// `runtimeFrames`.
bool UnifiedAudioPipeline::Worker::awaitRuntimeHop(std::int64_t source,
                                                   std::int64_t& runtimeFrames) {
  if (!pending.awaits(source)) return false;
  const auto budget = std::min<std::chrono::nanoseconds>(outputRingRunway(), kRuntimeWaitLimit);
  if (budget <= std::chrono::nanoseconds::zero()) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    // Looked at before the read: a runtime that has run all it took has
    // published its output by then, so nothing it made is missed below.
    const bool caughtUp = leg.engine_.runtime->isCaughtUp();
    runtimeFrames += readBackRuntime();
    if (store.readProcessedIfComplete(source, out.data())) return true;
    const auto now = std::chrono::steady_clock::now();
    if (caughtUp || now >= deadline) return false;
    // Woken by the runtime's next output (or its going idle): one wake-up per
    // batch rather than a look every quarter millisecond.
    leg.engine_.runtime->waitForOutput(deadline - now);
  }
}

// How long the output ring can go on playing without another hop, less a
// margin for the rest of the pass (zero when no output is running).
std::chrono::nanoseconds UnifiedAudioPipeline::Worker::outputRingRunway() const noexcept {
  const auto& devices = leg.devices_;
  if (devices.outputUnit == nullptr || !outputCushionWritten || devices.outputBufferFrames <= 0 ||
      devices.outputSampleRate <= 0)
    return std::chrono::nanoseconds::zero();
  // Each output cycle takes a whole buffer: with n whole buffers in the ring
  // the first cycle that finds too little is the n-th after the next one,
  // and the next one comes a buffer period after the last.
  const auto& ring = leg.callbacks_.outRing;
  const auto fill = ring.tail(std::memory_order_relaxed) - ring.head(std::memory_order_acquire);
  const auto buffers = fill / devices.outputBufferFrames;
  const auto period = static_cast<std::int64_t>(static_cast<double>(devices.outputBufferFrames) /
                                                devices.outputSampleRate * 1e9);
  const auto lastCycle =
      static_cast<std::int64_t>(leg.callbacks_.sinkCallbackTime.load(std::memory_order_relaxed));
  const auto now = static_cast<std::int64_t>(leg.uptimeNanoseconds());
  // Before the first output cycle, or when a cycle is overdue, the next one
  // may come at any moment.
  const auto untilNext =
      lastCycle > 0 ? std::clamp<std::int64_t>(lastCycle + period - now, 0, period) : 0;
  const auto runway = std::chrono::nanoseconds(untilNext + buffers * period);
  return std::max(std::chrono::nanoseconds::zero(), runway - kRuntimeWaitReserve);
}

// The stall rule: once delivery has begun, an admitted hop whose copy is
// missing although the worker has caught up with its input counts as a miss;
// kStallMisses in a row over kStallSpanNs fail the engine.
void UnifiedAudioPipeline::Worker::noteMissingHop(std::int64_t source) {
  const bool admitted = lastAdmitted >= source && !nothingAdmitted;
  if (!deliveryBegun || !admitted || !inputCaughtUp()) return;
  const auto now = leg.uptimeNanoseconds();
  if (missingCount == 0) firstMissNs = now;
  missingCount += 1;
  if (missingCount >= kStallMisses && now - firstMissNs >= kStallSpanNs)
    leg.raiseEngineFailedOnce(exactSourceStallMessage());
}

// ---- ramp -----------------------------------------------------------------------------------

// Moves the gain towards `targetGain` sample by sample, faster down when the
// onset was rejected, and applies it to `out`.
void UnifiedAudioPipeline::Worker::ramp(float targetGain, VADOnsetPhase phase) {
  // A stop on its way: down to silence, and it stays there.
  if (leg.published_.fadeOutRequested.load(std::memory_order_acquire)) targetGain = 0.0f;
  const float down = phase == VADOnsetPhase::rejected ? rejectionFadeOutStep : fadeOutStep;
  for (auto& x : out) {
    if (gain < targetGain)
      gain = std::min(gain + fadeInStep, 1.0f);
    else if (gain > targetGain)
      gain = std::max(gain - down, 0.0f);
    x *= gain;
  }
}

// ---- finish ---------------------------------------------------------------------------------

// Output gain, the observer's transform (when `transform`), output leveling,
// clipping and the output observer, then the output ring; answers the hop's
// peak before leveling (the meters set it against the microphone's to show
// what the engine took away, not what leveling added or took). Leveling comes
// after the output gain, so that its gain control and limiter see the level
// that goes out (the limiter's ceiling holds whatever the gain), and it runs
// on every hop, silent ones too, so that its look-ahead empties and its gains
// hold across pauses.
float UnifiedAudioPipeline::Worker::finish(float* samples, bool transform) {
  applyOutputGain(samples, kHop);
  if (transform && observer.transformOutput) {
    auto transformed = observer.transformOutput(std::vector<float>(samples, samples + kHop));
    const auto n = std::min<std::size_t>(transformed.size(), kHop);
    std::copy_n(transformed.begin(), n, samples);
    std::fill(samples + n, samples + kHop, 0.0f);
  }
  const float reportedPeak = leveling ? clippedPeak(samples, kHop) : 0.0f;
  if (leveling) leveling->process(samples, kHop);
  clipToUnitRange(samples, kHop);
  if (observer.onOutputBuffer) observer.onOutputBuffer(samples, kHop);
  float peak = 0;
  for (std::int64_t k = 0; k < kHop; ++k) peak = std::max(peak, std::abs(samples[k]));
  writeOutput(samples, kHop);
  // Faded out (or silent anyway): what the ring holds from here on is silence.
  auto& published = leg.published_;
  if (peak == 0.0f && published.fadeOutRequested.load(std::memory_order_acquire) &&
      published.silentFrom.load(std::memory_order_relaxed) < 0)
    published.silentFrom.store(leg.callbacks_.outRing.tail(std::memory_order_relaxed),
                               std::memory_order_release);
  return leveling ? reportedPeak : peak;
}

void UnifiedAudioPipeline::Worker::applyOutputGain(float* samples,
                                                   std::int64_t count) const noexcept {
  const float outputGain = leg.constants_.outputGain;
  if (outputGain == 1.0f) return;
  for (std::int64_t k = 0; k < count; ++k) samples[k] *= outputGain;
}

// Into the output ring, converted to the output rate; the first hop that goes
// out is preceded by the start cushion (beginOutput), and the backlog keeper
// may leave a little of it out before the conversion (keepBacklog).
void UnifiedAudioPipeline::Worker::writeOutput(float* samples, std::int64_t count) {
  if (count <= 0) {
    samples = silence.data();
    count = kHop;
  }
  if (samples == silence.data()) {
    std::copy(silence.begin(), silence.end(), writeScratch.begin());
    samples = writeScratch.data();
  }
  clipToUnitRange(samples, count);
  if (observer.onFinalBuffer) observer.onFinalBuffer(samples, count);
  if (!outputCushionWritten) beginOutput();
  if (backlog) std::tie(samples, count) = keepBacklog(samples, count);
  auto& ring = leg.callbacks_.outRing;
  const auto& devices = leg.devices_;
  if (devices.outputResampler) {
    // The converter answers exactly what the input so far is worth at the
    // output rate (the fraction carries from hop to hop), so the ring neither
    // creeps full nor runs dry; its filter state runs on across hops.
    const auto n = devices.outputResampler->convert(samples, static_cast<std::size_t>(count),
                                                    outputRateHop.data(), outputRateHop.size());
    ring.write(outputRateHop.data(), static_cast<std::int64_t>(n));
    return;
  }
  ring.write(samples, count);
}

// The backlog keeper's look at the output ring before a hop goes in (its
// fill in 48 kHz samples, whatever the output rate); leaves out of the hop
// what the keeper asks for, or stretches a quiet hop as it asks, and answers
// where the hop is now and its length.
std::pair<float*, std::int64_t> UnifiedAudioPipeline::Worker::keepBacklog(float* samples,
                                                                          std::int64_t count) {
  followCadence();
  auto& shared = leg.callbacks_;
  const auto& ring = shared.outRing;
  const auto fill = ring.tail(std::memory_order_relaxed) - ring.head(std::memory_order_acquire);
  const auto hostFill = std::llround(static_cast<double>(fill) / leg.devices_.outputResamplerRatio);
  const OutputBacklogKeeper::DryCycles dry{shared.lateDryCycles.load(std::memory_order_acquire),
                                           shared.lostDryCycles.load(std::memory_order_acquire)};
  // Input lost while the ring held more than its margin left less to cut.
  if (const auto absorbed = shared.absorbedFrames.load(std::memory_order_relaxed);
      absorbed != absorbedSeen) {
    backlog->inputLost(absorbed - absorbedSeen);
    absorbedSeen = absorbed;
  }
  // While a gap plays, the ring fills towards its cushion: nothing to measure.
  const bool gap = shared.inGap.load(std::memory_order_relaxed);
  const auto cut = backlog->beforeWrite(
      hostFill, dry, OutputBacklogKeeper::HopSound::of(samples, count), catchingUp() || gap);
  if (cut.frames > 0) count = cutWithCrossfade(samples, count, cut.frames);
  if (cut.padFrames > 0) {
    count = stretchQuietHop(samples, count, cut.padFrames, paddedHop.data());
    samples = paddedHop.data();
  }
  auto& published = leg.published_;
  if (cut.marginWidened || cut.marginGivenBack) {
    const auto n = published.marginStepsWritten.load(std::memory_order_relaxed);
    auto& step = published.marginSteps[n % published.marginSteps.size()];
    step.givenBack.store(cut.marginGivenBack, std::memory_order_relaxed);
    step.waitedNs.store(shared.lateDryWaitNs.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    step.marginFrames.store(backlog->marginFrames(), std::memory_order_relaxed);
    published.marginStepsWritten.store(n + 1, std::memory_order_release);
  }
  published.trimmedFrames.store(backlog->trimmedFrames() - backlog->paddedFrames(),
                                std::memory_order_relaxed);
  published.paddedFrames.store(backlog->paddedFrames(), std::memory_order_relaxed);
  published.pendingTrimFrames.store(backlog->pendingFrames(), std::memory_order_relaxed);
  published.marginExcessFrames.store(backlog->excessFrames(), std::memory_order_relaxed);
  shared.absorbFrames.store(
      backlog->marginFrames() + std::max<std::int64_t>(backlog->pendingFrames(), 0),
      std::memory_order_relaxed);
  published.backlogSettled.store(backlog->settled(), std::memory_order_release);
  return {samples, count};
}

// The keeper's beat follows the devices' buffers (the control thread
// publishes their changes).
void UnifiedAudioPipeline::Worker::followCadence() {
  const auto generation = leg.callbacks_.cadence.generation.load(std::memory_order_acquire);
  if (generation == cadenceGeneration) return;
  cadenceGeneration = generation;
  const auto shape = leg.cadenceShape();
  backlog->setBeat(shape.beatHops, shape.swingFrames, shape.marginFrames, shape.earlyHops);
}

// The audio the leg holds between its devices as a pass takes its hop (the
// input ring, the converter's queue, the hop, the output ring). The graph
// hands a cycle's input in, the worker runs, and the next cycle takes its
// output buffer: what a pass finds then is the delay from the microphone to
// the output, less what the worker holds back on purpose. A cycle whose
// output ran before its input shows a buffer more, one that came right after
// a late one (before the worker ran) a buffer less: the median over a beat
// is what most passes find. Published once a beat for the control thread.
void UnifiedAudioPipeline::Worker::noteInFlight() {
  if (!backlog) return;
  const auto& shared = leg.callbacks_;
  // New buffers hold another delay: the passes before them no longer count.
  if (const auto generation = shared.cadence.generation.load(std::memory_order_acquire);
      generation != inFlightGeneration) {
    inFlightGeneration = generation;
    inFlightHops = 0;
    leg.published_.inFlightFrames.store(0, std::memory_order_relaxed);
  }
  const auto input = shared.inRing.tail(std::memory_order_acquire) - shared.inRing.head();
  const auto output = shared.outRing.tail(std::memory_order_relaxed) -
                      shared.outRing.head(std::memory_order_acquire);
  const std::int64_t held =
      std::llround(static_cast<double>(input) * hostSampleRate / nativeRate) +
      static_cast<std::int64_t>(converted.size()) + kHop +
      std::llround(static_cast<double>(output) / leg.devices_.outputResamplerRatio);
  inFlight[static_cast<std::size_t>(inFlightHops)] = held;
  const auto beat = std::min<std::int64_t>(shared.cadence.beatHops.load(std::memory_order_relaxed),
                                           kLongestBeatHops);
  if (++inFlightHops < beat) return;
  const auto middle = inFlight.begin() + inFlightHops / 2;
  std::nth_element(inFlight.begin(), middle, inFlight.begin() + inFlightHops);
  leg.published_.inFlightFrames.store(*middle, std::memory_order_relaxed);
  inFlightHops = 0;
}

// Whether the worker is working off a backlog of input (after a stall): the
// input ring holds more than a capture buffer and the next hop's chunk.
bool UnifiedAudioPipeline::Worker::catchingUp() const {
  const auto& ring = leg.callbacks_.inRing;
  const auto buffer = leg.callbacks_.cadence.inputBufferFrames.load(std::memory_order_relaxed);
  const auto chunk = nextChunkSize();
  return ring.tail(std::memory_order_acquire) - ring.head() >=
         (buffer > 0 ? buffer : chunk) + chunk;
}

// Puts the start cushion ahead of the first output hop: the largest swing
// the devices' cadences can ask for (a hop when both devices keep the same
// buffer at one rate, else a device buffer or a hop, whichever is larger)
// and the margin, at the output rate. The backlog keeper then takes away
// what the beats show the ring does not need, so a leg that starts in speech
// has little to cut.
void UnifiedAudioPipeline::Worker::beginOutput() {
  if (leg.devices_.fitOutputStart) {
    OutputBacklogKeeper::Config config;
    config.marginFrames = outputStartMarginFrames;
    config.marginStepFrames = outputMarginStepFrames;
    config.maxExcessFrames = outputMaxMarginExcessFrames;
    backlog.emplace(config);
    followCadence();
  }
  const std::int64_t cushion = leg.startCushionFrames();
  outputCushionWritten = true;
  leg.published_.startCushionFrames.store(cushion, std::memory_order_relaxed);
  for (std::int64_t left = cushion; left > 0;) {
    const auto n = std::min(left, kHop);
    leg.callbacks_.outRing.write(silence.data(), n);
    left -= n;
  }
}

// ---- report ---------------------------------------------------------------------------------

// The hop's status, the adapter's telemetry and the observer's hop metrics.
void UnifiedAudioPipeline::Worker::report(const HopLevel& level, float outputPeak, bool ncActive,
                                          const GateOutcome& gated, std::int64_t engineFrames,
                                          std::int64_t nonFinite) {
  leg.published_.status.update(gated.state, ncActive, gated.probability, level.dBFS);
  leg.publishTelemetry();
  if (!observer.onHop) return;
  auto [telemetry, latency] = adapterTelemetry();
  observer.onHop({.inputRms = level.rms,
                  .inputPeak = level.peak,
                  .outputPeak = outputPeak,
                  .ncActive = ncActive,
                  .vadProbability = gated.probability,
                  .vadState = gated.state,
                  .ncOutputFrames = engineFrames,
                  .ncErrorCount = leg.engine_.errorCount,
                  .adapterTelemetry = std::move(telemetry),
                  .totalAlgorithmicLatencySamples = latency,
                  .inputNonFiniteSamples = nonFinite});
}

std::pair<std::optional<AdapterTelemetrySnapshot>, std::int64_t>
UnifiedAudioPipeline::Worker::adapterTelemetry() const {
  const auto& adapter = leg.engine_.adapter;
  if (!adapter) return {std::nullopt, 0};
  return {adapter->telemetry(), adapter->latencySamples()};
}

}  // namespace veyra::pipeline
