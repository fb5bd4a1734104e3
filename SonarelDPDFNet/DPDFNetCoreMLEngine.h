// The stateless DPDFNet frame predictor on the model runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/coreml/Features.h"
#include "platform/coreml/Model.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dpdfnet {

/// The stateless Core ML frame predictor: the engine carries the model's
/// recurrent state as one flat Float32 tensor ("state_in") and writes the
/// model's state outputs back into it after every frame. For
/// `dpdfnet8_48khz_hr` on `ane`/`auto` it can run as two chained models
/// (stage 1 on the chosen units, stage 2 on the CPU) sharing that tensor.
class DPDFNetCoreMLEngine final : public DPDFNetFramePredicting {
 public:
  /// Validates, loads the model (or both stages) and builds the engine,
  /// reporting `specializing`, `loading`, `ready` (or `failed`).
  static std::shared_ptr<DPDFNetCoreMLEngine> create(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      const core::ModelLoadingProgress& progress = {});
  /// Loads the model (or both stages) once and drops it; reports
  /// `specializing`, then `specialized`.
  static void prewarm(DPDFNetVariant variant, core::ComputeBackend backend,
                      core::SpecializationStrategy strategy,
                      const core::ModelLoadingProgress& progress = {});
  /// Task forms: the loads and the engine's construction on the worker pool,
  /// progress on the awaiting executor, cancellation honoured before each step.
  static platform::concurrency::Task<std::shared_ptr<DPDFNetCoreMLEngine>> createAsync(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      core::ModelLoadingProgress progress = {});
  static platform::concurrency::Task<void> prewarmAsync(DPDFNetVariant variant,
                                                        core::ComputeBackend backend,
                                                        core::SpecializationStrategy strategy,
                                                        core::ModelLoadingProgress progress = {});
  /// The `stateSize` values of "<Base>_initial_state.f32le".
  static std::vector<float> loadInitialState(DPDFNetVariant variant);
  static platform::coreml::ModelConfiguration makeModelConfiguration(
      core::ComputeBackend backend, core::SpecializationStrategy strategy);

  DPDFNetCoreMLEngine(DPDFNetVariant variant, std::shared_ptr<platform::coreml::Model> model,
                      std::shared_ptr<platform::coreml::Model> stage2 = nullptr);
  ~DPDFNetCoreMLEngine() override;

  std::span<const float> predict(std::span<const float> spec, bool catchUp) override;
  void resetState() noexcept override;

  DPDFNetVariant variant() const noexcept { return variant_; }
  const DPDFNetVariantSchema& schema() const noexcept { return schema_; }
  /// The carried state ([stateSize], Float32), fed as "state_in".
  const platform::coreml::MultiArray& stateInputArray() const noexcept { return stateInputArray_; }
  const std::vector<float>& initialStateValues() const noexcept { return initialStateValues_; }
  const std::vector<float>& specEScratch() const noexcept { return specEScratch_; }
  bool isPartitioned() const noexcept { return partition_ != nullptr; }
  const std::shared_ptr<platform::coreml::Model>& model() const noexcept { return model_; }

 private:
  struct PartitionedModels;
  void predictSingle();
  void predictPartitioned();
  void readSpecE(const platform::coreml::MultiArray& specE);

  DPDFNetVariant variant_;
  DPDFNetVariantSchema schema_;
  std::shared_ptr<platform::coreml::Model> model_;
  std::vector<float> initialStateValues_;
  platform::coreml::MultiArray specInputArray_;
  platform::coreml::MultiArray stateInputArray_;
  int stateTensorCount_ = 1;
  std::optional<platform::coreml::MultiArray> specEOutputBacking_;
  std::map<std::string, platform::coreml::MultiArray, std::less<>> stateOutputBackings_;
  std::optional<platform::coreml::PredictionOptions> predictionOptions_;
  std::unique_ptr<PartitionedModels> partition_;
  std::unique_ptr<platform::coreml::DictionaryFeatureProvider> input_;
  std::vector<float> specEScratch_;
  // The state segments' output names, built once (a prediction makes none).
  std::vector<std::string> segmentOutputNames_;
  std::vector<float> stateScratch_;  // one state, for conversions between element types
};

}  // namespace sonarel::dpdfnet
