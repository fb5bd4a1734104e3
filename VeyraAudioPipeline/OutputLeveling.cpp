// Output leveling: the dynamics stages a leg applies to what it sends out.
#include "VeyraAudioPipeline/OutputLeveling.h"

#include <vector>

#include "VeyraAudioPipeline/Dynamics/SpeechGainControl.h"

namespace veyra::pipeline {

// The order of the stages:
//  1. Gain control first: it brings the talker's speech level to its target
//     over seconds of speech, whatever the microphone's distance or gain.
//  2. The compressor then sees the level that goes out, so its threshold
//     means the same for every talker: set above the gain control's target
//     (DynamicsConfig::voice()), it takes the highest peaks of levelled speech
//     and a burst the gain control has lifted down gently, so that the
//     limiter's fast gain steps are rare. Before the gain control it would
//     see only the microphone's level: a quiet talker's peaks would never
//     reach it, however far the gain control then lifts them.
//  3. The look-ahead limiter last, because only the last stage can promise a
//     ceiling: the gain control's up to +20 dB and the compressor's make-up
//     gain may push a burst past full scale, and the limiter takes it down to
//     its threshold before it leaves.
std::unique_ptr<DynamicsChain> makeOutputLeveling(const DynamicsConfig& config,
                                                  std::int64_t maxFramesPerHop) {
  std::vector<std::shared_ptr<DynamicsProcessor>> stages;
  if (config.agcEnabled && config.gainControl == DynamicsConfig::GainControl::speechLevel)
    stages.push_back(std::make_shared<SpeechGainControl>(config.speechGain, maxFramesPerHop));
  else if (config.agcEnabled)
    stages.push_back(std::make_shared<AGCProcessor>(config.agc, maxFramesPerHop));
  if (config.compressorEnabled)
    stages.push_back(std::make_shared<Compressor>(config.compressor, maxFramesPerHop));
  if (config.limiterEnabled)
    stages.push_back(std::make_shared<LookaheadLimiter>(config.limiter, maxFramesPerHop));
  if (stages.empty()) return nullptr;
  return std::make_unique<DynamicsChain>(std::move(stages));
}

}  // namespace veyra::pipeline
