#pragma once

// What a leg runs, named where the leg is built: a synchronous engine (the leg
// wraps it in an `EngineAdapter` at 48000 Hz and hop 480), an asynchronous
// runtime (it works on its own thread; the leg feeds it and reads it back), or
// no engine at all (passthrough). A null engine or runtime is no engine.
//
//   UnifiedAudioPipeline::create(config, LegEngine::sync(engine), ...)
//   UnifiedAudioPipeline::create(config, LegEngine::runtime(runtime), ...)
//   UnifiedAudioPipeline::create(config, LegEngine::none(), ...)

#include <memory>
#include <utility>

namespace sonarel::core {
class StreamingEnhancer;
}

namespace veyra::pipeline {

class AsyncNoiseCancellationRuntime;

class LegEngine {
 public:
  using Engine = std::shared_ptr<sonarel::core::StreamingEnhancer>;
  using Runtime = std::shared_ptr<AsyncNoiseCancellationRuntime>;

  static LegEngine none() { return {}; }
  static LegEngine sync(Engine engine) { return LegEngine(std::move(engine), nullptr); }
  static LegEngine runtime(Runtime runtime) { return LegEngine(nullptr, std::move(runtime)); }

  LegEngine() = default;

  // The synchronous engine; null for a runtime or none.
  const Engine& syncEngine() const noexcept { return engine_; }
  // The asynchronous runtime; null for a synchronous engine or none.
  const Runtime& asyncRuntime() const noexcept { return runtime_; }
  bool isNone() const noexcept { return !engine_ && !runtime_; }

 private:
  LegEngine(Engine engine, Runtime runtime)
      : engine_(std::move(engine)), runtime_(std::move(runtime)) {}

  Engine engine_;
  Runtime runtime_;
};

}  // namespace veyra::pipeline
