// The output dynamics settings a leg configuration carries.
#pragma once

#include "VeyraAudioPipeline/Dynamics/DynamicsSettings.h"

namespace veyra::pipeline {

/// The output dynamics settings a leg configuration carries. No leg builds a
/// dynamics stage from them; they travel with the configuration unchanged.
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

}  // namespace veyra::pipeline
