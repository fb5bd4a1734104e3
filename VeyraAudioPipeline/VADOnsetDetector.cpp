// Speech onsets behind the gate and the input level watcher; both run on the worker thread.
#include "VeyraAudioPipeline/VADOnsetDetector.h"

#include <algorithm>

namespace veyra::pipeline {

// Turns per-hop gate, level and probability readings into an onset phase, and separately reports
// the RMS of an input that stays quiet while the gate is open. A detector update first works out
// the trigger, then moves the phase by at most one step. An open gate leads to confirmed from
// every phase, while a rejection has to fade out and then see a quiet hop before a new candidate
// can start. Counters carry over between calls, so each hop must be passed in once and in order.
const VADOnsetDetector::Config VADOnsetDetector::Config::defaults{};

VADOnsetDetector::VADOnsetDetector() noexcept : config_() {}

VADOnsetDetector::Config VADOnsetDetector::Config::manual(float thresholdDBFS) noexcept {
  Config config;
  // A NaN threshold would never compare; treat it as the most sensitive level.
  config.manualEnergyThresholdDB =
      thresholdDBFS == thresholdDBFS ? std::clamp(thresholdDBFS, -96.0f, 0.0f) : -96.0f;
  return config;
}

VADOnsetDetector::Config VADOnsetDetector::Config::earlyProbability(float probability) noexcept {
  Config config;
  // NaN fails the self-comparison and becomes 0.999, the least sensitive end of the range.
  config.earlyProbabilityThreshold =
      probability == probability ? std::clamp(probability, 0.001f, 0.999f) : 0.999f;
  return config;
}

VADOnsetPhase VADOnsetDetector::update(bool gateOpen, float levelDB, float probability) noexcept {
  const auto& threshold = config_.manualEnergyThresholdDB;
  bool triggered = false;
  if (!threshold) {
    energeticHopCount_ = 0;
    triggered = probability >= config_.earlyProbabilityThreshold;
  } else {
    // One hop below the threshold, or a NaN level, restarts the run, so with the default of 2 a
    // single loud hop does not trigger.
    energeticHopCount_ = levelDB >= *threshold ? energeticHopCount_ + 1 : 0;
    triggered = probability >= config_.earlyProbabilityThreshold ||
                energeticHopCount_ >= config_.sustainedEnergyHops;
  }

  switch (phase_) {
    case VADOnsetPhase::closed:
      if (gateOpen) {
        requiresQuietBeforeRearm_ = false;
        phase_ = VADOnsetPhase::confirmed;
      } else if (requiresQuietBeforeRearm_) {
        if ((!threshold || levelDB < *threshold) &&
            probability < config_.earlyProbabilityThreshold) {
          requiresQuietBeforeRearm_ = false;
          energeticHopCount_ = 0;
        }
      } else if (triggered) {
        // The triggering hop counts as age 1, so with a timeout of 30 the rejection comes on the
        // 29th closed hop after it.
        candidateAgeHops_ = 1;
        phase_ = VADOnsetPhase::candidate;
      }
      break;
    case VADOnsetPhase::candidate:
      if (gateOpen) {
        phase_ = VADOnsetPhase::confirmed;
      } else {
        candidateAgeHops_ += 1;
        if (candidateAgeHops_ >= config_.confirmationTimeoutHops) reject();
      }
      break;
    case VADOnsetPhase::confirmed:
      if (!gateOpen) reject();
      break;
    case VADOnsetPhase::rejected:
      if (gateOpen) {
        requiresQuietBeforeRearm_ = false;
        phase_ = VADOnsetPhase::confirmed;
      } else {
        rejectionHopsRemaining_ -= 1;
        if (rejectionHopsRemaining_ <= 0) phase_ = VADOnsetPhase::closed;
      }
      break;
  }
  return phase_;
}

void VADOnsetDetector::reject() noexcept {
  rejectionHopsRemaining_ = config_.rejectionFadeHops;
  requiresQuietBeforeRearm_ = true;
  phase_ = VADOnsetPhase::rejected;
}

void VADOnsetDetector::reset() noexcept {
  phase_ = VADOnsetPhase::closed;
  energeticHopCount_ = 0;
  candidateAgeHops_ = 0;
  rejectionHopsRemaining_ = 0;
  requiresQuietBeforeRearm_ = false;
}

std::optional<float> InputLevelWatcher::update(std::optional<PipelineVADGateState> state,
                                               float rms) noexcept {
  // An absent state also differs from open; the quiet run is lost, but the cooldown stands still.
  if (state != PipelineVADGateState::open) {
    consecutiveQuietHops_ = 0;
    return std::nullopt;
  }
  // A non-finite level says nothing about a quiet microphone.
  if (!(rms < quietRms)) {
    consecutiveQuietHops_ = 0;
    if (cooldownRemaining_ > 0) cooldownRemaining_ -= 1;
    return std::nullopt;
  }
  consecutiveQuietHops_ += 1;
  if (cooldownRemaining_ > 0) {
    cooldownRemaining_ -= 1;
    return std::nullopt;
  }
  // The run is not cleared by a report, so only the cooldown spaces repeats: hop 300 reports, hops
  // 301 to 400 count down, hop 401 reports again.
  if (consecutiveQuietHops_ >= quietHopsBeforeReport) {
    cooldownRemaining_ = cooldownHops;
    return rms;
  }
  return std::nullopt;
}

}  // namespace veyra::pipeline
