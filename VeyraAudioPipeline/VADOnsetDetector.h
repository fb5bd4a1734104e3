// Speech onsets behind the gate and the input level watcher; both run on the worker thread.
#pragma once

#include <cstdint>
#include <optional>

#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

namespace veyra::pipeline {

/// Where a speech onset stands behind the voice-activity gate.
enum class VADOnsetPhase : std::uint8_t { closed, candidate, confirmed, rejected };

/// Lets the engine start early, on an energetic or fairly probable hop, before
/// the gate itself opens (`candidate`); confirms the onset when the gate opens;
/// gives a short faded rejection when the gate does not open in time or closes.
/// One call per processed hop that had a gate decision.
class VADOnsetDetector final {
 public:
  struct Config {
    std::optional<float> manualEnergyThresholdDB;  ///< absent: no energy trigger
    std::int64_t sustainedEnergyHops = 2;
    float earlyProbabilityThreshold = 0.2f;
    std::int64_t confirmationTimeoutHops = 30;
    std::int64_t rejectionFadeHops = 2;

    /// No threshold, early probability 0.2.
    Config() = default;
    /// A manual threshold clamped to -96 ... 0 dBFS, early probability 0.2.
    static Config manual(float thresholdDBFS) noexcept;
    /// An early probability clamped to 0.001 ... 0.999, no threshold.
    static Config earlyProbability(float probability) noexcept;
    static const Config defaults;

    friend bool operator==(const Config&, const Config&) = default;
  };

  VADOnsetDetector() noexcept;
  explicit VADOnsetDetector(Config config) noexcept : config_(config) {}

  /// Advances by one hop: whether the gate is open, the hop's level in dBFS
  /// and the gate's probability. Answers the new phase.
  VADOnsetPhase update(bool gateOpen, float levelDB, float probability) noexcept;
  /// Back to the initial state, keeping the configuration.
  void reset() noexcept;

  const Config& config() const noexcept { return config_; }
  VADOnsetPhase phase() const noexcept { return phase_; }
  std::int64_t energeticHopCount() const noexcept { return energeticHopCount_; }
  std::int64_t candidateAgeHops() const noexcept { return candidateAgeHops_; }
  std::int64_t rejectionHopsRemaining() const noexcept { return rejectionHopsRemaining_; }
  bool requiresQuietBeforeRearm() const noexcept { return requiresQuietBeforeRearm_; }

 private:
  void reject() noexcept;

  Config config_;
  VADOnsetPhase phase_ = VADOnsetPhase::closed;
  std::int64_t energeticHopCount_ = 0;
  std::int64_t candidateAgeHops_ = 0;
  std::int64_t rejectionHopsRemaining_ = 0;
  bool requiresQuietBeforeRearm_ = false;
};

/// Notices a microphone whose level stays very low while the gate reports
/// speech: after 300 consecutive quiet open hops (RMS below 0.01) it reports
/// the hop's RMS, then at most once per 101 hops while the quiet lasts.
class InputLevelWatcher final {
 public:
  static constexpr float quietRms = 0.01f;
  static constexpr std::int64_t quietHopsBeforeReport = 300;
  static constexpr std::int64_t cooldownHops = 100;

  /// `state`: the hop's gate state, absent when the hop had no gate decision.
  /// Answers the RMS to report, if any.
  std::optional<float> update(std::optional<PipelineVADGateState> state, float rms) noexcept;

  std::int64_t consecutiveQuietHops() const noexcept { return consecutiveQuietHops_; }
  std::int64_t cooldownRemaining() const noexcept { return cooldownRemaining_; }

 private:
  std::int64_t consecutiveQuietHops_ = 0;
  std::int64_t cooldownRemaining_ = 0;
};

}  // namespace veyra::pipeline
