// Whether the trained model an engine runs is installed with this build. Some
// models (DPDFNet, TEN VAD) are not distributed: their engines exist, but
// building one fails for want of its model, so lists and choices leave them
// out before anything is built.
#pragma once

#include "VeyraAudioPipeline/PipelineEngine.h"
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

namespace veyra::pipeline {

/// True when the engine's model is in its resource bundle; engines that need
/// no model file (RNNoise, passthrough) are always installed.
bool isModelInstalled(const PipelineEngine& engine);
/// True when the voice-activity model is in its resource bundle.
bool isModelInstalled(PipelineVADModelVariant variant);

}  // namespace veyra::pipeline
