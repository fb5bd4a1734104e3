// The voice-activity gate: whether each 48 kHz hop is wanted; runs on its owner's thread.
#include "SonarelVAD/StreamingVADGate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelVAD/VADEngine.h"
#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad {

namespace {
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "StreamingVADGate.Config: precondition failed: %s\n", what);
    std::abort();
  }
}

// Full scale 1.0 gives 0 dB and 0.1 gives -20 dB. Zero must not reach log10, which would return
// minus infinity, so it maps to -96; NaN fails the comparison and maps there too.
float toDB(float value) { return value > 1e-9f ? 20.0f * std::log10(value) : -96.0f; }
}  // namespace

StreamingVADGate::Config::Config(VADModelVariant variant_,
                                 std::optional<VADThresholdProfile> profile_,
                                 ComputeBackend backend_, float energyFloorDB_,
                                 float energyFloorHysteresisDB_, int64_t silenceResetAfterMs_,
                                 int64_t processEveryNthHop_)
    : variant(variant_),
      profile(profile_ ? *profile_ : VADThresholdProfile::defaultProfile(variant_)),
      backend(backend_),
      energyFloorDB(energyFloorDB_),
      energyFloorHysteresisDB(energyFloorHysteresisDB_),
      silenceResetAfterMs(silenceResetAfterMs_),
      processEveryNthHop(processEveryNthHop_) {
  require(processEveryNthHop >= 1, "processEveryNthHop >= 1");
  require(!std::isnan(energyFloorHysteresisDB) && energyFloorHysteresisDB >= 0,
          "energyFloorHysteresisDB >= 0");
  require(silenceResetAfterMs >= 0, "silenceResetAfterMs >= 0");
}

const StreamingVADGate::Config StreamingVADGate::Config::defaults{
    VADModelVariant::silero32ms, std::nullopt, ComputeBackend::cpu, -50.0f, 6.0f, 2000, 1};

StreamingVADGate::StreamingVADGate(const Config& config)
    : StreamingVADGate(config,
                       VADEngine::makeEngine(VADEngine::Config{config.variant, config.backend})) {}

StreamingVADGate::StreamingVADGate(const Config& config, std::unique_ptr<VADPredicting> engine)
    : variant_(config.variant),
      vadEngine_(std::move(engine)),
      stateMachine_(config.profile),
      chunkSamples_(chunkSamples(config.variant)),
      energyFloorDB_(config.energyFloorDB),
      energyFloorHysteresisDB_(config.energyFloorHysteresisDB),
      silenceResetAfterMs_(config.silenceResetAfterMs),
      processEveryNthHop_(config.processEveryNthHop) {
  // Skipped hops still collect their audio, so room for them is reserved too.
  pending16k_.reserve(static_cast<size_t>(chunkSamples_ + processEveryNthHop_ * (kHopSize / 3)));
  // Sized once here, so processHop() can copy each chunk into it without allocating.
  chunk_.resize(static_cast<size_t>(chunkSamples_));
}

core::NCStreamContract StreamingVADGate::streamContract() const {
  core::NCStreamContract c{};
  c.streamSampleRate = 48000;
  c.streamHopSize = kHopSize;
  c.latencyInSamples = kHopSize;
  c.requiresExactHop = true;
  c.supportsPartialFlush = false;
  return c;
}

VADGateDecision StreamingVADGate::process(std::span<const float> hop) {
  return processHop(hop.data(), static_cast<int64_t>(hop.size())).first;
}

std::pair<VADGateDecision, bool> StreamingVADGate::processReportingUpdate(
    std::span<const float> hop) {
  return processHop(hop.data(), static_cast<int64_t>(hop.size()));
}

void StreamingVADGate::resetEngine() {
  vadEngine_->reset();
  engineResetCount_ += 1;
}

// Bypass and hold-off hops: the model is not consulted, the machine sees probability 0.
std::pair<VADGateDecision, bool> StreamingVADGate::quietHop() {
  // The state machine still advances on quiet hops. The returned flag is false because it reports
  // whether the model ran, not whether the decision changed.
  auto r = stateMachine_.update(0.0f);
  lastDecision_ = VADGateDecision{0.0f, r.state, r.shouldRunDenoiser};
  return {lastDecision_, false};
}

// A hop passes through three stages: the energy-floor bypass, the transient hold-off and
// inference. The first two end in quietHop() and drop pending audio, so only inference-stage hops
// reach the model. The length check comes before any state changes, so a refused hop leaves the
// gate as it was.
std::pair<VADGateDecision, bool> StreamingVADGate::processHop(const float* samples, int64_t count) {
  if (count != kHopSize)
    detail::throwError(
        detail::ErrorKind::invalidAudio,
        "StreamingVADGate requires exactly 480 samples per hop, got " + std::to_string(count));

  const auto metrics = core::AudioDSPUtilities::energyMetrics(samples, count);
  const float rmsDB = toDB(metrics.rms);
  const float peakDB = toDB(metrics.peak);

  // Energy-floor bypass.
  bool bypass = false;
  // Entering and leaving use different levels so that a signal near the floor does not flip the
  // bypass. With the defaults it starts below -56 dB and ends at -50 dB or above; a hop at -53 dB
  // keeps the current mode.
  if (inSilenceBypass_) {
    if (rmsDB >= energyFloorDB_) {
      inSilenceBypass_ = false;
      silenceElapsedMs_ = 0;
      didResetInSilence_ = false;
    } else {
      bypass = true;
    }
  } else if (rmsDB < energyFloorDB_ - energyFloorHysteresisDB_) {
    inSilenceBypass_ = true;
    silenceElapsedMs_ = 0;
    didResetInSilence_ = false;
    bypass = true;
  }
  if (bypass) {
    // Samples from before the gap must not share a chunk with samples from after it.
    pending16k_.clear();
    holdoffRemaining_ = 0;
    prevRmsDB_ = rmsDB;
    // A limit of 0 resets the engine on every bypassed hop. Otherwise it is reset once per silent
    // stretch: at 10 ms a hop, a limit of 2000 is reached on the 200th hop, and didResetInSilence_
    // blocks repeats until the bypass ends.
    if (silenceResetAfterMs_ < 1) {
      resetEngine();
    } else {
      silenceElapsedMs_ += 10;
      if (!didResetInSilence_ && silenceElapsedMs_ >= silenceResetAfterMs_) {
        resetEngine();
        didResetInSilence_ = true;
      }
    }
    return quietHop();
  }

  // Transient hold-off.
  bool holdoff = false;
  if (holdoffRemaining_ >= 1) {
    prevRmsDB_ = rmsDB;
    holdoffRemaining_ -= 1;
    // Only a closed gate starts a hold-off, so a sharp onset cannot interrupt speech already let
    // through. A previous RMS of -45 dB followed by RMS -30 and peak -10 qualifies: the peak
    // stands 20 dB above the RMS, and the RMS rose by 15.
    holdoff = true;
  } else if (stateMachine_.state == VADGateState::closed && peakDB - rmsDB > 15.0f &&
             rmsDB - prevRmsDB_ > 10.0f) {
    // Two more hops follow this one, so a transient withholds 30 ms from the model. These later
    // hops are held whatever their shape, unless the bypass takes over and clears the count.
    holdoffRemaining_ = 2;
    prevRmsDB_ = rmsDB;
    holdoff = true;
  } else {
    prevRmsDB_ = rmsDB;
  }
  if (holdoff) {
    pending16k_.clear();
    // Runs on every held hop, so the model resumes from a fresh state.
    resetEngine();
    return quietHop();
  }

  // Inference stage.
  inferenceHopIndex_ += 1;
  core::AudioDSPUtilities::appendDecimatedBy3(samples, count, pending16k_);
  // A skipped hop has already added its 160 samples and repeats the last decision. With N = 3,
  // hops 3, 6 and 9 go on to the model.
  if (processEveryNthHop_ > 1 && inferenceHopIndex_ % processEveryNthHop_ != 0)
    return {lastDecision_, false};

  bool ran = false;
  const auto n = static_cast<size_t>(chunkSamples_);
  // Skipped hops can leave several chunks waiting: four hops make 640 samples, which is two chunks
  // of 256 with 128 left over. Each chunk updates the state machine in order, and the caller gets
  // the last decision.
  while (pending16k_.size() >= n) {
    std::copy(pending16k_.begin(), pending16k_.begin() + static_cast<std::ptrdiff_t>(n),
              chunk_.begin());
    // Removed before predict() runs, so if the engine throws, this chunk is gone and is not tried
    // again on the next hop.
    pending16k_.erase(pending16k_.begin(), pending16k_.begin() + static_cast<std::ptrdiff_t>(n));
    const float p = vadEngine_->predict(std::span<const float>(chunk_.data(), n));
    auto r = stateMachine_.update(p);
    lastDecision_ = VADGateDecision{p, r.state, r.shouldRunDenoiser};
    ran = true;
  }
  return {lastDecision_, ran};
}

// Returns the stream state to its starting values, but engineResetCount_ is not cleared and goes
// up by one. With prevRmsDB_ at -96, the first hop can count as a sudden rise and start a
// hold-off.
void StreamingVADGate::reset() {
  pending16k_.clear();
  resetEngine();
  stateMachine_.reset();
  lastDecision_ = VADGateDecision{};
  prevRmsDB_ = -96.0f;
  holdoffRemaining_ = 0;
  inferenceHopIndex_ = 0;
  silenceElapsedMs_ = 0;
  inSilenceBypass_ = false;
  didResetInSilence_ = false;
}

}  // namespace sonarel::vad
