// Speech probability of the 48 kHz stream, measured without gating; runs on its owner's thread.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "SonarelCore/NCContracts.h"
#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"

namespace sonarel::vad {

// Measures speech probability on the 48 kHz host stream without gating anything.
class StreamingVADSensor final {
 public:
  struct Config {
    VADModelVariant variant = VADModelVariant::silero32ms;
    ComputeBackend backend = ComputeBackend::cpu;
    float speechThreshold = 0.5f;

    static const Config default_;
  };

  struct Result {
    float probability = 0.0f;
    bool isSpeech = false;
    bool didUpdate = false;
    bool operator==(const Result&) const = default;
  };

  static constexpr int64_t kHopSize = 480;

  // Builds the engine with VADEngine::makeEngine; its error is rethrown.
  explicit StreamingVADSensor(const Config& config);
  // Same, over a given engine.
  StreamingVADSensor(const Config& config, std::unique_ptr<VADPredicting> engine);

  Result process(std::span<const float> hop);
  void reset();

  core::NCModelContract ncModelContract() const { return vad::ncModelContract(variant_); }
  core::NCStreamContract streamContract() const;

  VADModelVariant variant() const { return variant_; }
  size_t pendingSampleCount() const { return pending16k_.size(); }
  float lastProbability() const { return lastProbability_; }

 private:
  VADModelVariant variant_;
  std::unique_ptr<VADPredicting> vadEngine_;
  float speechThreshold_;
  int64_t chunkSamples_;
  std::vector<float> pending16k_;
  std::vector<float> chunk_;
  float lastProbability_ = 0.0f;
};

}  // namespace sonarel::vad
