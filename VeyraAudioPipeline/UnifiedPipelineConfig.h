// Everything a leg is built from: devices, engine choice, gate and dynamics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "VeyraAudioPipeline/DynamicsConfig.h"
#include "VeyraAudioPipeline/PipelineEngine.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

namespace veyra::pipeline {

/// Everything a leg is built from: engine, gate, devices, output gain,
/// latency profile, dynamics settings and onset trigger. A plain value.
struct UnifiedPipelineConfig {
  /// Which enhancement engine the leg runs.
  using Engine = PipelineEngine;

  /// Whether the leg builds a voice-activity gate, and which.
  struct VADMode {
    struct Enabled {
      PipelineVADModelVariant variant = PipelineVADModelVariant::silero32ms;
      std::int64_t hangoverMs = 0;
      friend bool operator==(const Enabled&, const Enabled&) = default;
    };
    std::optional<Enabled> enabledValue;  ///< absent = disabled

    static VADMode enabled(PipelineVADModelVariant variant, std::int64_t hangoverMs) {
      return VADMode{Enabled{variant, hangoverMs}};
    }
    static VADMode disabled() { return VADMode{}; }
    bool isEnabled() const noexcept { return enabledValue.has_value(); }

    friend bool operator==(const VADMode&, const VADMode&) = default;
  };

  /// Optional energy trigger of the onset detector.
  struct VADOnsetEnergyTrigger {
    std::optional<float> manualThresholdDBFS;  ///< absent = disabled

    static VADOnsetEnergyTrigger manual(float thresholdDBFS) {
      return VADOnsetEnergyTrigger{thresholdDBFS};
    }
    static VADOnsetEnergyTrigger disabled() { return VADOnsetEnergyTrigger{}; }
    bool isManual() const noexcept { return manualThresholdDBFS.has_value(); }

    /// Equal when the cases are equal and, for `manual`, the thresholds.
    friend bool operator==(const VADOnsetEnergyTrigger&, const VADOnsetEnergyTrigger&) = default;
  };

  /// Render look-ahead and fade times. The constructor clamps: a negative
  /// look-ahead becomes 0, fades below 1 ms become 1 ms.
  class InputLatencyProfile {
   public:
    InputLatencyProfile(std::int64_t lookaheadHops, std::int64_t fadeInMs,
                        std::int64_t fadeOutMs) noexcept;

    std::int64_t lookaheadHops() const noexcept { return lookaheadHops_; }
    std::int64_t fadeInMs() const noexcept { return fadeInMs_; }
    std::int64_t fadeOutMs() const noexcept { return fadeOutMs_; }
    /// One hop is 10 ms.
    std::int64_t lookaheadMs() const noexcept { return lookaheadHops_ * 10; }

    /// Wired and built-in devices: 8 hops, 5 ms in, 30 ms out.
    static InputLatencyProfile standard() noexcept { return {8, 5, 30}; }
    /// Bluetooth devices: 14 hops, 10 ms in, 40 ms out.
    static InputLatencyProfile bluetooth() noexcept { return {14, 10, 40}; }

    friend bool operator==(const InputLatencyProfile&, const InputLatencyProfile&) = default;

   private:
    std::int64_t lookaheadHops_;
    std::int64_t fadeInMs_;
    std::int64_t fadeOutMs_;
  };

  Engine engine;
  VADMode vad;
  std::optional<std::uint32_t> inputDeviceID;   ///< absent: the system's default input
  std::optional<std::uint32_t> outputDeviceID;  ///< absent: no output unit
  float outputGain = 1.0f;
  InputLatencyProfile latencyProfile = InputLatencyProfile::standard();
  DynamicsConfig dynamics = DynamicsConfig::standard();
  VADOnsetEnergyTrigger vadOnsetEnergyTrigger;

  friend bool operator==(const UnifiedPipelineConfig&, const UnifiedPipelineConfig&) = default;
};

}  // namespace veyra::pipeline
