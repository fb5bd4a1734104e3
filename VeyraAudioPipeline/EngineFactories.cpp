#include "VeyraAudioPipeline/EngineFactories.h"

#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "VeyraAudioPipeline/EngineAdapter.h"
#include "platform/concurrency/WorkerPool.h"

namespace veyra::pipeline {

namespace core = sonarel::core;
using Engine = UnifiedPipelineConfig::Engine;

platform::concurrency::Task<std::shared_ptr<core::StreamingEnhancer>> makeEngine(Engine engine,
                                                                               core::ModelLoadingProgress progress) {
  switch (engine.kind()) {
    case Engine::Kind::dfn:
    case Engine::Kind::dpdfNet: co_return nullptr;
    case Engine::Kind::fastEnhancer: {
      const auto& choice = std::get<Engine::FastEnhancer>(engine.value());
      std::unique_ptr<sonarel::fastenhancer::FastEnhancerEngine> created =
          co_await sonarel::fastenhancer::FastEnhancerEngine::create({choice.variant, core::ComputeBackend::cpu},
                                                                     progress);
      co_return std::shared_ptr<core::StreamingEnhancer>(std::move(created));
    }
    case Engine::Kind::rnnoise:
      if (progress) progress(core::ModelLoadingState::ready());
      co_return std::make_shared<sonarel::rnnoise::RNNoiseEngine>();
    case Engine::Kind::passthrough:
      if (progress) progress(core::ModelLoadingState::ready());
      co_return std::make_shared<PassthroughEnhancer>();
  }
  co_return nullptr;
}

platform::concurrency::Task<std::shared_ptr<AsyncNoiseCancellationRuntime>> AsyncNoiseCancellationRuntimeFactory::make(
    core::ModelLoadingProgress progress, Engine engine) {
  if (const auto* dfn = std::get_if<Engine::DFN>(&engine.value())) {
    sonarel::dfn::StreamingDenoiser::Config config;
    config.variant = dfn->variant;
    config.backend = dfn->backend;
    config.compensateDelay = true;
    config.enableProfiling = false;
    config.specializationStrategy = core::SpecializationStrategy::defaultStrategy;
    std::shared_ptr<sonarel::dfn::AsyncStreamingDenoiser> runtime =
        co_await sonarel::dfn::AsyncStreamingDenoiser::create(config, ringCapacity, ringCapacity, std::move(progress));
    co_return std::make_shared<DFNAsyncRuntimeAdapter>(std::move(runtime), dfn->variant, dfn->backend);
  }
  if (const auto* dp = std::get_if<Engine::DPDFNet>(&engine.value())) {
    const sonarel::dpdfnet::DPDFNetEnhancer::Config config{dp->variant, dp->backend,
                                                           core::SpecializationStrategy::defaultStrategy};
    // The DPDFNet factory loads on the calling thread: run it on the worker pool.
    std::shared_ptr<sonarel::dpdfnet::AsyncDPDFNetEnhancer> runtime = co_await platform::concurrency::runOn(
        platform::concurrency::WorkerPool::shared(), [config, progress = std::move(progress)] {
          return sonarel::dpdfnet::AsyncDPDFNetEnhancer::create(config, 48000, ringCapacity, ringCapacity,
                                                                /*realtime=*/true, progress);
        });
    co_return std::make_shared<DPDFNetAsyncRuntimeAdapter>(std::move(runtime), dp->variant, dp->backend);
  }
  co_return nullptr;
}

}  // namespace veyra::pipeline
