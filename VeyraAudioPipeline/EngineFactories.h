// The engines and asynchronous runtimes a leg runs, made for an engine choice.
#pragma once

#include <memory>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "VeyraAudioPipeline/AsyncRuntimeAdapters.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"
#include "platform/concurrency/Task.h"

namespace veyra::pipeline {

/// The synchronous engine for an engine choice (the leg wraps it in an
/// `EngineAdapter`): FastEnhancer on the CPU, RNNoise, or a
/// `PassthroughEnhancer`; nothing for DeepFilterNet and DPDFNet, which run
/// through `AsyncNoiseCancellationRuntimeFactory`. Engine errors are rethrown.
/// The leg's `UnifiedAudioPipeline::makeEngine` is this function.
platform::concurrency::Task<std::shared_ptr<sonarel::core::StreamingEnhancer>> makeEngine(
    UnifiedPipelineConfig::Engine engine, sonarel::core::ModelLoadingProgress progress = {});

/// Builds the asynchronous runtime for an engine choice.
struct AsyncNoiseCancellationRuntimeFactory {
  AsyncNoiseCancellationRuntimeFactory() = delete;

  /// Ring capacities of both runtimes, in samples.
  static constexpr std::int64_t ringCapacity = 16384;

  /// DeepFilterNet (delay compensation on, profiling off) or DPDFNet (host
  /// rate 48000, real-time worker) wrapped in its adapter; nothing for every
  /// other engine. The engine's load error is rethrown.
  static platform::concurrency::Task<std::shared_ptr<AsyncNoiseCancellationRuntime>> make(
      sonarel::core::ModelLoadingProgress progress, UnifiedPipelineConfig::Engine engine);
};

}  // namespace veyra::pipeline
