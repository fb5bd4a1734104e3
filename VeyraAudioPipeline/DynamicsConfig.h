// The output dynamics settings a leg configuration carries.
#pragma once

#include "VeyraAudioPipeline/Dynamics/DynamicsSettings.h"

namespace veyra::pipeline {

/// The output dynamics settings a leg configuration carries: the leg's worker
/// applies the enabled stages to its output (see makeOutputLeveling).
struct DynamicsConfig {
  /// Which gain control an enabled gain stage is.
  enum class GainControl {
    blockLevel,   ///< AGCProcessor with `agc`: steers each block's level
    speechLevel,  ///< SpeechGainControl with `speechGain`: steers the talker's speech level
  };

  bool limiterEnabled = true;
  bool agcEnabled = true;
  bool compressorEnabled = true;
  LookaheadLimiterConfig limiter;
  AGCProcessorConfig agc;
  CompressorConfig compressor;
  GainControl gainControl = GainControl::blockLevel;
  SpeechGainControlConfig speechGain;

  /// All three stages on with the default settings.
  static const DynamicsConfig& standard();
  /// All three stages off; the same stage settings.
  static const DynamicsConfig& disabled();
  /// All three stages on, set for a talker's outgoing voice (what "Output
  /// leveling" turns on). The gain control is the speech-level one with its
  /// defaults: it brings the talker's speech to -20 dBFS (within 3 dB)
  /// within a few seconds of speech and then holds, through pauses and
  /// noise, across phrases spoken louder or softer. A block-level gain
  /// control evens out the phrases and the syllables instead: even at 2 s
  /// falling and 4 s rising it took 1.3 dB SI-SDR off a minute of cleaned
  /// phrases, and it rises on what remains in the pauses. The compressor is a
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
    config.gainControl = GainControl::speechLevel;
    config.compressor.thresholdDbFS = -3.0f;
    config.compressor.ratio = 2.0f;
    config.compressor.makeupGainDb = 0.0f;
    return config;
  }();
  return value;
}

}  // namespace veyra::pipeline
