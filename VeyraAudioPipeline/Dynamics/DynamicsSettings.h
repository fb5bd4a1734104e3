// Settings of the output dynamics stages.
#pragma once

namespace veyra::pipeline {

/// Settings of the automatic gain control (`AGCProcessor::Config`). Levels in
/// dBFS, times in milliseconds, rate in Hz.
struct AGCProcessorConfig {
  float targetRMSdBFS = -20.0f;   ///< block RMS level the gain steers to
  float maxGainDb = 20.0f;        ///< upper gain limit
  float minGainDb = -12.0f;       ///< lower gain limit
  float noiseFloorDbFS = -60.0f;  ///< below this block RMS the gain is held
  float attackMs = 500.0f;        ///< time constant while the gain falls
  float releaseMs = 2000.0f;      ///< time constant while the gain rises
  float sampleRate = 48000.0f;

  friend bool operator==(const AGCProcessorConfig&, const AGCProcessorConfig&) = default;
};

/// Settings of the speech-level gain control (`SpeechGainControl::Config`):
/// a talker's gain set from the level of their speech over seconds, moved
/// only while they speak. Levels in dBFS or dB, times in milliseconds.
struct SpeechGainControlConfig {
  float targetRMSdBFS = -20.0f;      ///< speech level the gain steers to
  float toleranceDb = 3.0f;          ///< speech this close to the target leaves the gain alone
  float earlyToleranceDb = 6.0f;     ///< the same at the first speech, narrowing over the window
  float maxGainDb = 20.0f;           ///< upper gain limit
  float minGainDb = -12.0f;          ///< lower gain limit
  float silenceDbFS = -60.0f;        ///< a block below this level is never speech
  float speechAboveFloorDb = 10.0f;  ///< a block this far above the noise floor is speech
  float floorWindowMs = 1600.0f;     ///< the noise floor is the quietest level of this span
  float levelWindowMs = 8000.0f;     ///< the speech level is the mean power of this much speech
  float settleMs = 500.0f;           ///< speech heard before the gain first moves
  float riseMs = 1000.0f;            ///< time constant (in speech) while the gain rises
  float fallMs = 1000.0f;            ///< time constant (in speech) while the gain falls
  float sampleRate = 48000.0f;

  friend bool operator==(const SpeechGainControlConfig&, const SpeechGainControlConfig&) = default;
};

/// Settings of the soft-knee downward compressor (`Compressor::Config`).
struct CompressorConfig {
  float thresholdDbFS = -20.0f;  ///< knee centre
  float ratio = 3.0f;            ///< compression ratio, at least 1
  float kneeDb = 6.0f;           ///< width of the soft knee
  float attackMs = 5.0f;         ///< time constant while the reduction grows
  float releaseMs = 100.0f;      ///< time constant while the reduction shrinks
  float makeupGainDb = 3.0f;     ///< gain added after the reduction
  float sampleRate = 48000.0f;

  friend bool operator==(const CompressorConfig&, const CompressorConfig&) = default;
};

/// Settings of the look-ahead peak limiter (`LookaheadLimiter::Config`).
struct LookaheadLimiterConfig {
  float thresholdDbFS = -1.0f;  ///< ceiling
  float lookaheadMs = 1.5f;     ///< delay of the audio path
  float attackMs = 0.5f;        ///< time constant while the gain falls
  float releaseMs = 100.0f;     ///< time constant while the gain rises
  float sampleRate = 48000.0f;

  friend bool operator==(const LookaheadLimiterConfig&, const LookaheadLimiterConfig&) = default;
};

}  // namespace veyra::pipeline
