// The Silero VAD engine on the model runtime and the voice-activity engine factories.
#pragma once

#include <array>
#include <filesystem>
#include <memory>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"
#include "platform/concurrency/Task.h"
#include "platform/coreml/Features.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/MultiArray.h"

namespace sonarel::vad {

// The Silero VAD v6 network on the model runtime, with its 64-sample context and
// LSTM state carried from chunk to chunk. Also home of the engine factories.
class VADEngine final : public VADPredicting {
 public:
  struct Config {
    VADModelVariant variant = VADModelVariant::silero32ms;
    ComputeBackend backend = ComputeBackend::cpu;
    bool operator==(const Config&) const = default;
  };

  static constexpr int64_t kStateSize = 128;
  static constexpr int64_t kContextSize = 64;

  // Validates the pair, then builds the Silero engine (the variant's model in this
  // library's bundle) or, for tenVad, the TEN VAD engine (TenVADKitEngine).
  static std::unique_ptr<VADPredicting> makeEngine(const Config& config);

  // The same as a task: the model loads and the engine is built on the worker pool,
  // progress (specializing, loading, ready, or failed with the error's text before the
  // error is thrown) is reported on the awaiting executor. Nothing is reported when the
  // backend check fails or the task was cancelled before it started; a cancellation
  // seen before a later step is reported as failed and thrown as CancellationError.
  static platform::concurrency::Task<std::unique_ptr<VADPredicting>> makeEngineAsync(
      Config config, core::ModelLoadingProgress progress = {});

  // The compiled model to load for a Silero variant: the bundle's model passed through
  // the model cache. Throws resourceNotFound when the bundle lacks it.
  static std::filesystem::path locateModel(VADModelVariant variant);
  static platform::coreml::ComputeUnits computeUnits(ComputeBackend backend);

  VADEngine(VADModelVariant variant, std::shared_ptr<platform::coreml::Model> model);

  VADModelVariant variant() const override { return variant_; }
  float predict(std::span<const float> chunk) override;
  void reset() noexcept override;

  const float* hiddenState() const { return hidden_; }
  const float* cellState() const { return cell_; }
  const std::array<float, kContextSize>& contextBuffer() const { return contextBuffer_; }

 private:
  VADModelVariant variant_;
  std::shared_ptr<platform::coreml::Model> model_;
  platform::coreml::MultiArray audioInput_;
  platform::coreml::MultiArray hiddenState_;
  platform::coreml::MultiArray cellState_;
  platform::coreml::DictionaryFeatureProvider inputs_;
  float* audio_ = nullptr;
  float* hidden_ = nullptr;
  float* cell_ = nullptr;
  std::array<float, kContextSize> contextBuffer_{};
};

}  // namespace sonarel::vad
