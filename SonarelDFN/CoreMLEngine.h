// The DeepFilterNet model engine on the model runtime, and its Neural Engine verification.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/ModelVariant.h"
#include "platform/coreml/Features.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/MultiArray.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dfn {

/// How much of a variant's model the compute plan places on the Neural Engine.
struct ANEVerificationResult {
  ModelVariant variant = ModelVariant::standard;
  std::int64_t totalOps = 0;
  std::int64_t aneOps = 0;
  std::int64_t cpuOps = 0;
  std::int64_t gpuOps = 0;
  double aneCostRatio = 0;
  std::map<std::string, std::int64_t> cpuFallbackOpTypes;

  bool runsMostlyOnANE() const noexcept { return aneOps > 0 && aneCostRatio > 0.5; }
  /// "✅ ANE verification for <name>: a/t ops on ANE (r% cost-weighted)" and
  /// the five most frequent CPU fallback operators, when there are any.
  std::string description() const;
};

platform::coreml::SpecializationStrategy mlSpecializationStrategy(
    core::SpecializationStrategy strategy);

/// Runs one DeepFilterNet3 variant through the model runtime, N frames per
/// call, carrying the six recurrent state tensors from call to call.
class CoreMLEngine final : public CoreMLPredicting {
 public:
  using ComputeUnits = platform::coreml::ComputeUnits;
  using ModelPtr = std::shared_ptr<platform::coreml::Model>;

  /// Builds the engine around a loaded model.
  CoreMLEngine(ModelVariant variant, ModelPtr model, ComputeUnits computeUnits);
  /// Loads the variant's model (CPU and Neural Engine, default specialisation).
  explicit CoreMLEngine(ModelVariant variant);
  CoreMLEngine(ModelVariant variant, ComputeUnits computeUnits);

  /// Loads the variant's compiled model through its stable cached copy (on
  /// the shared worker pool).
  static platform::concurrency::Task<ModelPtr> loadModel(ModelVariant variant,
                                                         ComputeUnits computeUnits,
                                                         core::SpecializationStrategy strategy);
  /// The same, blocking the calling thread.
  static ModelPtr loadModelSynchronously(ModelVariant variant, ComputeUnits computeUnits,
                                         core::SpecializationStrategy strategy);
  /// Loads and builds, reporting specializing, loading and ready (or failed).
  static platform::concurrency::Task<std::shared_ptr<CoreMLEngine>> create(
      ModelVariant variant, ComputeUnits computeUnits, core::SpecializationStrategy strategy,
      core::ModelLoadingProgress progress = {});
  static std::shared_ptr<CoreMLEngine> createSynchronously(
      ModelVariant variant, ComputeUnits computeUnits, core::SpecializationStrategy strategy,
      const core::ModelLoadingProgress& progress = {});
  /// Loads and discards the model, reporting specializing and specialized.
  static platform::concurrency::Task<void> prewarm(ModelVariant variant, ComputeUnits computeUnits,
                                                   core::SpecializationStrategy strategy,
                                                   core::ModelLoadingProgress progress = {});
  static void prewarmSynchronously(ModelVariant variant, ComputeUnits computeUnits,
                                   core::SpecializationStrategy strategy,
                                   const core::ModelLoadingProgress& progress = {});
  static platform::concurrency::Task<ANEVerificationResult> verifyANE(ModelVariant variant);
  static ANEVerificationResult verifyANESynchronously(ModelVariant variant);

  CoreMLModelContract modelContract() const override { return contract_; }
  void resetState() override;
  DFBatchPrediction predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                 FrameList featReal, FrameList featImag) override;
  void predictBatchInto(FrameList specReal, FrameList specImag, FrameList erb, FrameList featReal,
                        FrameList featImag, DFBatchPrediction& result) override;

  ModelVariant variant() const noexcept { return variant_; }
  std::int64_t executionCount() const noexcept { return executionCount_; }

 private:
  struct StateSlot {
    std::string input;
    std::string output;
    platform::coreml::MultiArray array;
  };

  ModelPtr model_;
  ModelVariant variant_;
  CoreMLModelContract contract_;
  std::int64_t executionCount_ = 0;
  std::vector<StateSlot> states_;
  platform::coreml::MultiArray inputErbs_;
  platform::coreml::MultiArray inputFeatSpecs_;
  platform::coreml::MultiArray inputSpecs_;
  platform::coreml::PredictionOptions predictionOptions_;
  platform::coreml::DictionaryFeatureProvider features_;
  std::vector<float> scratch_;
};

}  // namespace sonarel::dfn
