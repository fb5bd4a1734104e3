// The engines and asynchronous runtimes a leg runs, made for an engine choice.
#include "VeyraAudioPipeline/EngineFactories.h"

#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelDPDFNet/DPDFNetEnhancer.h"
#include "SonarelFastEnhancer/FastEnhancerEngine.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "VeyraAudioPipeline/EngineAdapter.h"

namespace veyra::pipeline {

namespace core = sonarel::core;
using Engine = UnifiedPipelineConfig::Engine;

namespace {
/// Both runtimes load on the worker pool and report progress from there; the
/// caller gets its reports on the executor it awaits on, in order and ahead
/// of the awaiting task's own resumption.
core::ModelLoadingProgress relayToCurrentExecutor(core::ModelLoadingProgress progress) {
  if (!progress) return {};
  platform::concurrency::Executor* home = platform::concurrency::Executor::current();
  if (home == nullptr) return progress;
  return [home, progress = std::move(progress)](const core::ModelLoadingState& state) {
    if (home->isCurrent()) {
      progress(state);
    } else {
      home->post([progress, state] { progress(state); });
    }
  };
}
}  // namespace

platform::concurrency::Task<std::shared_ptr<core::StreamingEnhancer>> makeEngine(
    Engine engine, core::ModelLoadingProgress progress) {
  switch (engine.kind()) {
    case Engine::Kind::dfn:
    case Engine::Kind::dpdfNet: co_return nullptr;
    case Engine::Kind::fastEnhancer: {
      const auto& choice = std::get<Engine::FastEnhancer>(engine.value());
      // The task lives in a named variable: an error thrown out of an await
      // on a temporary task is not safe with every compiler.
      auto task = sonarel::fastenhancer::FastEnhancerEngine::create(
          {choice.variant, core::ComputeBackend::cpu}, progress);
      std::unique_ptr<sonarel::fastenhancer::FastEnhancerEngine> created = co_await std::move(task);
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

platform::concurrency::Task<std::shared_ptr<AsyncNoiseCancellationRuntime>>
AsyncNoiseCancellationRuntimeFactory::make(core::ModelLoadingProgress progress, Engine engine) {
  if (const auto* dfn = std::get_if<Engine::DFN>(&engine.value())) {
    sonarel::dfn::StreamingDenoiser::Config config;
    config.variant = dfn->variant;
    config.backend = dfn->backend;
    config.compensateDelay = true;
    config.enableProfiling = false;
    config.specializationStrategy = core::SpecializationStrategy::defaultStrategy;
    auto task = sonarel::dfn::AsyncStreamingDenoiser::create(
        config, ringCapacity, ringCapacity, relayToCurrentExecutor(std::move(progress)));
    std::shared_ptr<sonarel::dfn::AsyncStreamingDenoiser> runtime = co_await std::move(task);
    co_return std::make_shared<DFNAsyncRuntimeAdapter>(std::move(runtime), dfn->variant,
                                                       dfn->backend);
  }
  if (const auto* dp = std::get_if<Engine::DPDFNet>(&engine.value())) {
    const sonarel::dpdfnet::DPDFNetEnhancer::Config config{
        dp->variant, dp->backend, core::SpecializationStrategy::defaultStrategy};
    // The task form loads on the worker pool; a named task, because GCC 12
    // destroys the temporaries of a throwing await twice.
    auto task = sonarel::dpdfnet::AsyncDPDFNetEnhancer::createAsync(
        config, 48000, ringCapacity, ringCapacity, /*realtime=*/true,
        relayToCurrentExecutor(std::move(progress)));
    std::shared_ptr<sonarel::dpdfnet::AsyncDPDFNetEnhancer> runtime = co_await std::move(task);
    co_return std::make_shared<DPDFNetAsyncRuntimeAdapter>(std::move(runtime), dp->variant,
                                                           dp->backend);
  }
  co_return nullptr;
}

}  // namespace veyra::pipeline
