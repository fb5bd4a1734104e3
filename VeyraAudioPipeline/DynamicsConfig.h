// The output dynamics settings a leg configuration carries.
#pragma once

#include "VeyraAudioPipeline/Dynamics/DynamicsSettings.h"

namespace veyra::pipeline {

/// The output dynamics settings a leg configuration carries: the leg's worker
/// applies the enabled stages to its output (see makeOutputLeveling).
struct DynamicsConfig {
  bool limiterEnabled = true;
  bool agcEnabled = true;
  bool compressorEnabled = true;
  LookaheadLimiterConfig limiter;
  AGCProcessorConfig agc;
  CompressorConfig compressor;

  /// All three stages on with the default settings.
  static const DynamicsConfig& standard();
  /// All three stages off; the same stage settings.
  static const DynamicsConfig& disabled();
  /// All three stages on, set for a talker's outgoing voice (what "Output
  /// leveling" turns on). The gain control steers to its default -20 dBFS
  /// within its default limits, but slowly both ways (2 s falling, 4 s
  /// rising), so that it follows the talker rather than the syllables: with
  /// the default 0.5 s fall the loud syllables hold speech some 3 dB below
  /// the target, and the gain moves within a sentence. The compressor is a
  /// gentle peak stage (2:1 above -3 dBFS, no make-up gain) that leaves
  /// levelled speech alone and takes the edge off what the gain control
  /// lifts towards full scale; the default one (3:1 above -20 dBFS peak)
  /// would work on every syllable of speech levelled to -20 dBFS RMS. The
  /// limiter keeps its defaults (-1 dBFS ceiling, 1.5 ms look-ahead).
  static const DynamicsConfig& voice();

  friend bool operator==(const DynamicsConfig&, const DynamicsConfig&) = default;
};

inline const DynamicsConfig& DynamicsConfig::standard() {
  static const DynamicsConfig value{true, true, true, {}, {}, {}};
  return value;
}

inline const DynamicsConfig& DynamicsConfig::disabled() {
  static const DynamicsConfig value{false, false, false, {}, {}, {}};
  return value;
}

inline const DynamicsConfig& DynamicsConfig::voice() {
  static const DynamicsConfig value = [] {
    DynamicsConfig config = standard();
    config.agc.attackMs = 2000.0f;
    config.agc.releaseMs = 4000.0f;
    config.compressor.thresholdDbFS = -3.0f;
    config.compressor.ratio = 2.0f;
    config.compressor.makeupGainDb = 0.0f;
    return config;
  }();
  return value;
}

}  // namespace veyra::pipeline
