// Output leveling: the dynamics stages a leg applies to what it sends out.
#pragma once

#include <cstdint>
#include <memory>

#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"
#include "VeyraAudioPipeline/DynamicsConfig.h"

namespace veyra::pipeline {

/// The chain of the enabled stages of `config`, in the order automatic
/// gain control, compressor, look-ahead limiter, for blocks of at most
/// `maxFramesPerHop` samples; null when no stage is enabled (the audio then
/// passes untouched).
std::unique_ptr<DynamicsChain> makeOutputLeveling(const DynamicsConfig& config,
                                                  std::int64_t maxFramesPerHop);

}  // namespace veyra::pipeline
