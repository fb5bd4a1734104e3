// The voice-activity gate: whether each 48 kHz hop is wanted; runs on its owner's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "SonarelCore/NCContracts.h"
#include "SonarelVAD/VADGateStateMachine.h"
#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"

namespace sonarel::vad {

// Decides hop by hop (480 samples at 48 kHz) whether the enhanced output is wanted.
class StreamingVADGate final {
 public:
  struct Config {
    VADModelVariant variant = VADModelVariant::silero32ms;
    VADThresholdProfile profile = VADThresholdProfile::sileroDefault;
    ComputeBackend backend = ComputeBackend::cpu;
    float energyFloorDB = -50.0f;
    float energyFloorHysteresisDB = 6.0f;
    int64_t silenceResetAfterMs = 2000;
    int64_t processEveryNthHop = 1;

    // An absent profile becomes the variant's default. Preconditions (a violation stops
    // the process): processEveryNthHop >= 1, hysteresis >= 0 and not NaN,
    // silenceResetAfterMs >= 0.
    Config(VADModelVariant variant, std::optional<VADThresholdProfile> profile,
           ComputeBackend backend, float energyFloorDB, float energyFloorHysteresisDB,
           int64_t silenceResetAfterMs, int64_t processEveryNthHop);

    static const Config defaults;
  };

  static constexpr int64_t kHopSize = 480;

  // Builds the engine through VADEngine::makeEngine; its error is rethrown unchanged.
  explicit StreamingVADGate(const Config& config);
  // Same, over a given engine (whose variant must be the config's).
  StreamingVADGate(const Config& config, std::unique_ptr<VADPredicting> engine);

  StreamingVADGate(const StreamingVADGate&) = delete;
  StreamingVADGate& operator=(const StreamingVADGate&) = delete;

  VADGateDecision process(std::span<const float> hop);
  std::pair<VADGateDecision, bool> processReportingUpdate(std::span<const float> hop);
  // Real-time entry point over a caller-owned buffer; allocates nothing.
  std::pair<VADGateDecision, bool> processHop(const float* samples, int64_t count);
  VADGateDecision processHopDecision(const float* samples, int64_t count) {
    return processHop(samples, count).first;
  }
  void reset();

  core::NCModelContract ncModelContract() const { return vad::ncModelContract(variant_); }
  core::NCStreamContract streamContract() const;

  // Read-only views for diagnostics and tests.
  VADModelVariant variant() const { return variant_; }
  const VADGateStateMachine& stateMachine() const { return stateMachine_; }
  int64_t chunkSamplesCount() const { return chunkSamples_; }
  size_t pendingSampleCount() const { return pending16k_.size(); }
  const VADGateDecision& lastDecision() const { return lastDecision_; }
  bool inSilenceBypass() const { return inSilenceBypass_; }
  int64_t holdoffRemaining() const { return holdoffRemaining_; }
  int64_t engineResetCount() const { return engineResetCount_; }
  int64_t inferenceHopIndex() const { return inferenceHopIndex_; }

 private:
  void resetEngine();
  std::pair<VADGateDecision, bool> quietHop();

  VADModelVariant variant_;
  std::unique_ptr<VADPredicting> vadEngine_;
  VADGateStateMachine stateMachine_;
  int64_t chunkSamples_;
  float energyFloorDB_;
  float energyFloorHysteresisDB_;
  int64_t silenceResetAfterMs_;
  int64_t processEveryNthHop_;
  std::vector<float> pending16k_;
  std::vector<float> chunk_;
  VADGateDecision lastDecision_{};
  float prevRmsDB_ = -96.0f;
  int64_t holdoffRemaining_ = 0;
  int64_t inferenceHopIndex_ = 0;
  bool inSilenceBypass_ = false;
  int64_t silenceElapsedMs_ = 0;
  bool didResetInSilence_ = false;
  int64_t engineResetCount_ = 0;
};

}  // namespace sonarel::vad
