// The leg's worker loop: one 480-sample hop at 48 kHz per pass, from the
// input ring through conversion, level, gate and onset detector, engine and
// render delay, gain ramp and output gain to the output ring.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "SonarelCore/SonarelError.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"

namespace veyra::pipeline {

namespace {

constexpr std::int64_t kHop = UnifiedAudioPipeline::hopSize;
constexpr std::int64_t kMaxRuntimeBacklog = 15359;
constexpr int kMaxReadBacks = 32;
constexpr std::uint64_t kStallSpanNs = 300'000'000;
constexpr std::int64_t kStallMisses = 3;
constexpr std::int64_t kConversionTolerance = 2;
// The longest the worker sleeps without a wake from the input callback (or
// from `stop`); only a leg whose input has stopped coming reaches it.
constexpr std::chrono::milliseconds kWorkerWaitLimit{50};
// Waiting for a runtime's batch: how often the worker looks, the longest it
// waits, and what it keeps back for the rest of its pass.
constexpr std::chrono::microseconds kRuntimePollInterval{250};
constexpr std::chrono::milliseconds kRuntimeWaitLimit{10};
constexpr std::chrono::milliseconds kRuntimeWaitReserve{1};

PipelineVADGateState gateState(sonarel::vad::VADGateState state) {
  switch (state) {
    case sonarel::vad::VADGateState::open: return PipelineVADGateState::open;
    case sonarel::vad::VADGateState::hangover: return PipelineVADGateState::hangover;
    default: return PipelineVADGateState::closed;
  }
}

using sonarel::core::describe;

}  // namespace

struct UnifiedAudioPipeline::Worker {
  Worker(std::int64_t renderDelay, std::int64_t outputDelay)
      : D(renderDelay),
        W(outputDelay),
        store(kHop, renderDelay + 40),
        pending(static_cast<std::size_t>(renderDelay + 40), 0),
        hop(kHop, 0.0f),
        out(kHop, 0.0f),
        scratch(kHop, 0.0f),
        converted(8192) {}

  std::int64_t D;
  // The hops a source waits before its processed copy goes out: D, less the
  // silence the output ring already holds ahead of the first hop.
  std::int64_t W;
  SourceTimedAudioRing store;
  // Source indices sent to the engine whose processed output is not complete yet.
  std::vector<std::int64_t> pending;
  std::size_t pendingRead = 0, pendingWrite = 0, pendingCount = 0;
  std::int64_t pendingOffset = 0;
  VADOnsetDetector onset;
  std::int64_t i = 0;
  bool engineActive = false;
  bool nothingAdmitted = true;
  std::int64_t lastAdmitted = 0;
  bool deliveryBegun = false;
  bool outputStarted = false;
  std::int64_t missingCount = 0;
  std::uint64_t firstMissNs = 0;
  float g = 0;
  float up = 0, down = 0, rejectionDown = 1.0f / 960.0f;
  bool resampleNoticeRaised = false;
  bool vadNoticeRaised = false;
  std::vector<float> hop, out, scratch;
  const EngineAdapter* lastAdapter = nullptr;

  // Input conversion: the capture rate is rarely a whole number of samples per
  // hop, so the chunk taken from the ring carries the fraction from hop to hop,
  // and the converter's output is queued so every hop is exactly 480 samples.
  bool converts = false;
  double nativeRate = 48000;
  std::int64_t chunksTaken = 0;
  std::int64_t inputTaken = 0;
  std::vector<float> chunk;
  std::vector<float> convertOut;
  SampleFIFO converted;
  std::int64_t nonFiniteSamples = 0;  ///< replaced by zeros since the last hop report

  std::int64_t nextChunkSize() const {
    if (!converts) return kHop;
    const double perHop = nativeRate / 100.0;
    return std::llround(perHop * static_cast<double>(chunksTaken + 1)) -
           std::llround(perHop * static_cast<double>(chunksTaken));
  }
  std::int64_t worth(std::int64_t inputTotal) const {
    return static_cast<std::int64_t>(
        std::floor(static_cast<double>(inputTotal) * 48000.0 / nativeRate + 1e-9));
  }
  void clearPending() {
    pendingRead = pendingWrite = pendingCount = 0;
    pendingOffset = 0;
  }
  /// Whether `s` was sent to the engine and its processed copy is not complete yet.
  bool awaits(std::int64_t s) const {
    if (pendingCount == 0) return false;
    const auto newest = pending[(pendingWrite + pending.size() - 1) % pending.size()];
    return pending[pendingRead] <= s && s <= newest;
  }
  bool appendPending(std::int64_t s) {
    if (pendingCount == pending.size()) return false;
    pending[pendingWrite] = s;
    pendingWrite = (pendingWrite + 1) % pending.size();
    pendingCount += 1;
    return true;
  }
  void spread(const float* samples, std::int64_t count) {
    std::int64_t used = 0;
    while (used < count && pendingCount > 0) {
      const auto s = pending[pendingRead];
      const auto k = std::min(kHop - pendingOffset, count - used);
      store.writeProcessed(samples + used, k, s, pendingOffset);
      used += k;
      pendingOffset += k;
      if (pendingOffset == kHop) {
        pendingRead = (pendingRead + 1) % pending.size();
        pendingCount -= 1;
        pendingOffset = 0;
      }
    }
  }
  void resetEnginePath() {
    clearPending();
    deliveryBegun = false;
    missingCount = 0;
    lastAdmitted = 0;
    nothingAdmitted = true;
  }
};

void UnifiedAudioPipeline::WorkerDeleter::operator()(Worker* worker) const noexcept {
  delete worker;
}

namespace {

// Replaces NaN and infinities by zeros; answers how many.
std::int64_t zeroNonFinite(float* samples, std::int64_t count) noexcept {
  std::int64_t replaced = 0;
  for (std::int64_t k = 0; k < count; ++k)
    if (!std::isfinite(samples[k])) {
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

}  // namespace

enum class PassOutcome { hop, wait, finished };

std::chrono::nanoseconds UnifiedAudioPipeline::outputRingRunway() const noexcept {
  if (outputUnit_ == nullptr || !outputCushionWritten_ || outputBufferFrames_ <= 0 ||
      outputSampleRate_ <= 0)
    return std::chrono::nanoseconds::zero();
  // Each output cycle takes a whole buffer: with n buffers in the ring the
  // first cycle that finds too little comes n buffer periods from now at the
  // earliest.
  const auto fill =
      outRing_.tail(std::memory_order_relaxed) - outRing_.head(std::memory_order_acquire);
  const auto buffers = fill / outputBufferFrames_;
  const auto runway = std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(buffers * outputBufferFrames_) / outputSampleRate_ * 1e9));
  return std::max(std::chrono::nanoseconds::zero(), runway - kRuntimeWaitReserve);
}

std::int64_t UnifiedAudioPipeline::readBackRuntime(Worker& w) {
  std::int64_t frames = 0;
  for (int call = 0; call < kMaxReadBacks; ++call) {
    const auto got = asyncEnhancer_->readOutput(w.scratch.data(), kHop);
    if (got <= 0) break;
    w.spread(w.scratch.data(), got);
    frames += got;
  }
  return frames;
}

bool UnifiedAudioPipeline::awaitRuntimeHop(Worker& w, std::int64_t source,
                                           std::int64_t& outputFrames) {
  if (!w.awaits(source)) return false;
  const auto budget = std::min<std::chrono::nanoseconds>(outputRingRunway(), kRuntimeWaitLimit);
  if (budget <= std::chrono::nanoseconds::zero()) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    // Looked at before the read: a runtime that has run all it took has
    // published its output by then, so nothing it made is missed below.
    const bool caughtUp = asyncEnhancer_->isCaughtUp();
    outputFrames += readBackRuntime(w);
    if (w.store.readProcessedIfComplete(source, w.out.data())) return true;
    if (caughtUp || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRuntimePollInterval);
  }
}

void UnifiedAudioPipeline::workerMain() {
  if (!isRunning()) return;
  while (true) {
    // The number of hops run, or -1 once the leg is invalidated.
    if (runWorkerUntilIdle() < 0 || !isRunning()) return;
    // Sleep until the input callback has written what the next hop needs
    // (`inputWakeThreshold_`), rather than looking every few milliseconds.
    // The callback stores the ring's write index, then reads the threshold;
    // this side stored the threshold and now reads the write index: with a
    // full fence on both sides one of the two sees the other, so input that
    // lands in between wakes the worker or is found here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool inputWaiting = !swapInProgress_.load(std::memory_order_acquire) &&
                              inRing_.tail(std::memory_order_acquire) - inRing_.head() >=
                                  inputWakeThreshold_.load(std::memory_order_relaxed);
    if (!inputWaiting) inputWake_.waitFor(kWorkerWaitLimit);
    if (!isRunning()) return;
  }
}

std::int64_t UnifiedAudioPipeline::runWorkerUntilIdle() {
  if (!worker_) {
    worker_.reset(new Worker(renderDelayHops_, outputDelayHops_));
    auto& w = *worker_;
    w.converts = needsResample_ && inputResampler_ != nullptr;
    w.nativeRate = inputNativeSampleRate_;
    w.up = 1.0f / (static_cast<float>(latencyProfile_.fadeInMs()) * 48.0f);
    w.down = 1.0f / (static_cast<float>(latencyProfile_.fadeOutMs()) * 48.0f);
    w.onset = vadOnsetEnergyTrigger_.manualThresholdDBFS
                  ? VADOnsetDetector(VADOnsetDetector::Config::manual(
                        *vadOnsetEnergyTrigger_.manualThresholdDBFS))
                  : VADOnsetDetector(VADOnsetDetector::Config::defaults);
    w.lastAdapter = engineAdapter_.get();
    if (w.converts) {
      const auto maxChunk = static_cast<std::size_t>(std::ceil(w.nativeRate / 100.0)) + 2;
      w.chunk.assign(maxChunk, 0.0f);
      w.convertOut.assign(
          static_cast<std::size_t>(std::ceil(maxChunk * 48000.0 / w.nativeRate)) + 64, 0.0f);
    }
  }
  auto& w = *worker_;
  std::int64_t hops = 0;
  while (true) {
    if (!isRunning()) return hops > 0 ? hops : -1;
    // 1. Swap pause.
    if (swapInProgress_.load(std::memory_order_acquire)) {
      workerPausedForSwap_.store(true, std::memory_order_release);
      return hops;
    }
    // 2-4. One 48 kHz hop.
    bool haveHop = false;
    if (!w.converts) {
      if (inRing_.tail(std::memory_order_acquire) - inRing_.head() < kHop) {
        inputWakeThreshold_.store(kHop, std::memory_order_relaxed);
        return hops;
      }
      takeFromRing(inRing_, w.hop.data(), kHop);
      w.nonFiniteSamples += zeroNonFinite(w.hop.data(), kHop);
      haveHop = true;
    }
    while (!haveHop) {
      if (static_cast<std::int64_t>(w.converted.size()) >= kHop) {
        w.converted.removeFront(w.hop.data(), kHop);
        break;
      }
      const auto e = w.nextChunkSize();
      if (inRing_.tail(std::memory_order_acquire) - inRing_.head() < e) {
        inputWakeThreshold_.store(e, std::memory_order_relaxed);
        return hops;
      }
      takeFromRing(inRing_, w.chunk.data(), e);
      // A non-finite sample would poison the converter's filter for good.
      w.nonFiniteSamples += zeroNonFinite(w.chunk.data(), e);
      const auto expected = w.worth(w.inputTaken + e) - w.worth(w.inputTaken);
      w.chunksTaken += 1;
      w.inputTaken += e;
      std::optional<std::size_t> produced;
      std::string failure;
      try {
        produced = inputResampler_->convert(w.chunk.data(), static_cast<std::size_t>(e),
                                            w.convertOut.data(), w.convertOut.size());
        if (!produced) failure = "AVAudioConverter failure";
      } catch (...) {
        failure = describe(std::current_exception());
      }
      if (!failure.empty()) {
        std::fill(w.hop.begin(), w.hop.end(), 0.0f);
        if (!w.resampleNoticeRaised) {
          w.resampleNoticeRaised = true;
          raiseNotice(PipelineNotice::resampleFallback(failure));
        }
        break;
      }
      const auto n = static_cast<std::int64_t>(std::min(*produced, w.convertOut.size()));
      w.nonFiniteSamples += zeroNonFinite(w.convertOut.data(), n);
      w.converted.append(w.convertOut.data(), static_cast<std::size_t>(n));
      const bool onPace = n + kConversionTolerance >= expected;
      if (static_cast<std::int64_t>(w.converted.size()) >= kHop) {
        w.converted.removeFront(w.hop.data(), kHop);
        if (onPace) w.resampleNoticeRaised = false;
        break;
      }
      if (onPace) continue;  // the converter only wobbled: take the next chunk
      // A short conversion: pad this hop with zeros.
      const auto have = static_cast<std::int64_t>(w.converted.size());
      w.converted.removeFront(w.hop.data(), static_cast<std::size_t>(have));
      std::fill(w.hop.begin() + have, w.hop.end(), 0.0f);
      if (!w.resampleNoticeRaised) {
        w.resampleNoticeRaised = true;
        raiseNotice(PipelineNotice::resampleFallback("AVAudioConverter produced " +
                                                     std::to_string(have) + " of " + "480" +
                                                     " source-hop frames"));
      }
      break;
    }

    // 5. Measure.
    double sumSquares = 0;
    float inputPeak = 0;
    for (const float x : w.hop) {
      sumSquares += static_cast<double>(x) * x;
      inputPeak = std::max(inputPeak, std::abs(x));
    }
    const auto inputRms = static_cast<float>(std::sqrt(sumSquares / kHop));
    const float level = inputRms > 1e-9f ? 20.0f * std::log10(inputRms) : -96.0f;

    // 6.
    if (invalidated_.load(std::memory_order_acquire)) return -1;
    // 7.
    if (observer_.onSourceBuffer) observer_.onSourceBuffer(w.hop.data(), kHop);
    const auto nonFinite = std::exchange(w.nonFiniteSamples, 0);
    const auto caughtUp = [&] {
      return inRing_.tail(std::memory_order_acquire) - inRing_.head() < w.nextChunkSize() &&
             static_cast<std::int64_t>(w.converted.size()) < kHop;
    };
    auto finishOutput = [&](float* samples, bool transform) -> float {
      applyOutputGain(samples, kHop);
      if (transform && observer_.transformOutput) {
        auto transformed = observer_.transformOutput(std::vector<float>(samples, samples + kHop));
        const auto n = std::min<std::size_t>(transformed.size(), kHop);
        std::copy_n(transformed.begin(), n, samples);
        std::fill(samples + n, samples + kHop, 0.0f);
      }
      clipToUnitRange(samples, kHop);
      if (observer_.onOutputBuffer) observer_.onOutputBuffer(samples, kHop);
      float peak = 0;
      for (std::int64_t k = 0; k < kHop; ++k) peak = std::max(peak, std::abs(samples[k]));
      writeOutput(samples, kHop);
      return peak;
    };
    auto telemetry = [&]() -> std::pair<std::optional<AdapterTelemetrySnapshot>, std::int64_t> {
      if (!engineAdapter_) return {std::nullopt, 0};
      return {engineAdapter_->telemetry(), engineAdapter_->latencySamples()};
    };

    // 8. Failed path.
    if (ncOutputFailed_) {
      std::fill(w.out.begin(), w.out.end(), 0.0f);
      const float outputPeak = finishOutput(w.out.data(), true);
      pipelineStatus_.update(PipelineVADGateState::open, false, 1.0f, level);
      publishTelemetry();
      if (observer_.onHop) {
        auto [t, latency] = telemetry();
        observer_.onHop({inputRms, inputPeak, outputPeak, false, 1.0f, PipelineVADGateState::open,
                         0, ncErrorCount_, std::move(t), latency, nonFinite});
      }
      ++hops;
      continue;
    }
    // 9. Passthrough path.
    if (outputContentPolicy_ == OutputContentPolicy::explicitPassthrough) {
      std::copy(w.hop.begin(), w.hop.end(), w.out.begin());
      const float outputPeak = finishOutput(w.out.data(), true);
      pipelineStatus_.update(PipelineVADGateState::open, false, 1.0f, level);
      if (observer_.onHop)
        observer_.onHop({inputRms, inputPeak, outputPeak, false, 1.0f, PipelineVADGateState::open,
                         kHop, 0, std::nullopt, 0, nonFinite});
      ++hops;
      continue;
    }
    // 10.1 A processed leg without any engine.
    if (!enhancer_ && !asyncEnhancer_ && !engineAdapter_) {
      raiseEngineFailedOnce("No active noise-cancellation runtime");
      std::fill(w.out.begin(), w.out.end(), 0.0f);
      finishOutput(w.out.data(), true);
      ++hops;
      continue;
    }
    // 10.2
    w.store.storeRaw(w.hop.data(), kHop, w.i);
    // 10.3 Gate and onset.
    float probability = 1.0f;
    PipelineVADGateState state = PipelineVADGateState::open;
    std::optional<PipelineVADGateState> decisionState;
    VADOnsetPhase phase = VADOnsetPhase::confirmed;
    const bool wasActive = w.engineActive;
    if (vad_) {
      std::optional<sonarel::vad::VADGateDecision> decision;
      try {
        decision = vad_->process(std::span<const float>(w.hop.data(), kHop));
      } catch (...) {
        if (!w.vadNoticeRaised) {
          w.vadNoticeRaised = true;
          raiseNotice(PipelineNotice::vadFailure(describe(std::current_exception())));
        }
      }
      if (decision) {
        w.vadNoticeRaised = false;
        phase = w.onset.update(decision->shouldRunDenoiser, level, decision->probability);
        w.engineActive = phase == VADOnsetPhase::candidate || phase == VADOnsetPhase::confirmed;
        if (wasActive && !w.engineActive) {
          if (asyncEnhancer_) asyncEnhancer_->requestReset();
          if (engineAdapter_) {
            try {
              engineAdapter_->reset();
            } catch (...) {
            }
          }
          w.resetEnginePath();
        }
        state = gateState(decision->state);
        decisionState = state;
        probability = decision->probability;
      } else {
        w.engineActive = true;
      }
    } else {
      w.engineActive = true;
    }
    const bool outputWanted = phase == VADOnsetPhase::confirmed;
    // 10.4 Adapter change.
    if (engineAdapter_.get() != w.lastAdapter) w.resetEnginePath();
    // 10.5 Admission range.
    std::int64_t first = 0, last = w.i;
    bool admit = false;
    if (w.engineActive) {
      first = w.nothingAdmitted ? std::max<std::int64_t>(0, w.i - w.D) : w.lastAdmitted + 1;
      admit = first <= last;
    }
    // 10.6 Runtime health.
    if (asyncEnhancer_) {
      const auto health = asyncEnhancer_->health();
      if (health.kind() == NCRuntimeHealth::Kind::failed) raiseEngineFailedOnce(health.reason());
    }
    // 10.7 Engine step.
    std::int64_t ncOutputFrames = 0;
    if (w.engineActive && !ncOutputFailed_) {
      if (asyncEnhancer_) {
        if (admit && asyncEnhancer_->pendingInputSamples() <= kMaxRuntimeBacklog) {
          bool aborted = false;
          std::int64_t enqueuedLast = -1;
          for (std::int64_t s = first; s <= last; ++s) {
            if (!w.store.copyHop(s, false, w.scratch.data()) ||
                w.pendingCount == w.pending.size() ||
                !asyncEnhancer_->enqueue(w.scratch.data(), kHop)) {
              aborted = true;
              break;
            }
            w.appendPending(s);
            enqueuedLast = s;
            if (asyncEnhancer_->pendingInputSamples() > kMaxRuntimeBacklog) break;
          }
          if (aborted) {
            asyncEnhancer_->requestReset();
            w.clearPending();
            w.lastAdmitted = 0;
            w.nothingAdmitted = true;
          } else if (enqueuedLast >= 0) {
            w.lastAdmitted = enqueuedLast;
            w.nothingAdmitted = false;
          }
        }
        ncOutputFrames += readBackRuntime(w);
      } else if (engineAdapter_ && admit) {
        try {
          for (std::int64_t s = first; s <= last; ++s) {
            if (!w.store.copyHop(s, false, w.scratch.data()) || !w.appendPending(s))
              throw PipelineError::modelInferenceFailed(
                  "Unable to admit source-indexed NC pre-roll");
            const auto got = engineAdapter_->process(std::span<const float>(w.scratch.data(), kHop),
                                                     w.out.data());
            w.spread(w.out.data(), got);
            ncOutputFrames += got;
          }
          w.lastAdmitted = last;
          w.nothingAdmitted = false;
        } catch (...) {
          w.clearPending();
          ncOutputFrames = 0;
          w.lastAdmitted = 0;
          w.nothingAdmitted = true;
          handleEngineError(std::current_exception());
        }
      }
    }
    // 10.8 Input level.
    if (const auto rms = inputLevelWatcher_.update(decisionState, inputRms))
      raiseNotice(PipelineNotice::inputLevelTooLow(*rms));
    // 10.9 Output hop and target gain.
    float target = 0.0f;
    std::fill(w.out.begin(), w.out.end(), 0.0f);
    if (w.i >= w.W) {
      if (!w.outputStarted) {
        w.outputStarted = true;
        w.g = 0.0f;
      }
      const auto source = w.i - w.W;
      if (outputWanted && !ncOutputFailed_) {
        if (w.store.readProcessedIfComplete(source, w.out.data()) ||
            (asyncEnhancer_ && awaitRuntimeHop(w, source, ncOutputFrames))) {
          target = 1.0f;
          w.missingCount = 0;
          w.deliveryBegun = true;
        } else {
          std::fill(w.out.begin(), w.out.end(), 0.0f);
          const bool admitted = w.lastAdmitted >= source && !w.nothingAdmitted;
          if (w.deliveryBegun && admitted && caughtUp()) {
            const auto now = uptimeNanoseconds();
            if (w.missingCount == 0) w.firstMissNs = now;
            w.missingCount += 1;
            if (w.missingCount >= kStallMisses && now - w.firstMissNs >= kStallSpanNs)
              raiseEngineFailedOnce(exactSourceStallMessage());
          }
        }
      }
    }
    // 10.10 Gain ramp.
    const float down = phase == VADOnsetPhase::rejected ? w.rejectionDown : w.down;
    for (auto& x : w.out) {
      if (w.g < target)
        w.g = std::min(w.g + w.up, 1.0f);
      else if (w.g > target)
        w.g = std::max(w.g - down, 0.0f);
      x *= w.g;
    }
    // 10.11
    const float outputPeak = finishOutput(w.out.data(), target > 0 || w.g > 0);
    // 10.12
    const bool ncActive = std::max(target, w.g) > 0;
    pipelineStatus_.update(state, ncActive, probability, level);
    publishTelemetry();
    if (observer_.onHop) {
      auto [t, latency] = telemetry();
      observer_.onHop({inputRms, inputPeak, outputPeak, ncActive, probability, state,
                       ncOutputFrames, ncErrorCount_, std::move(t), latency, nonFinite});
    }
    w.i += 1;
    w.lastAdapter = engineAdapter_.get();
    ++hops;
  }
}

}  // namespace veyra::pipeline
