// The Neural Engine DPDFNet frame predictor with a stateful model and a catch-up engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelDPDFNet/DPDFNetCoreMLEngine.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/coreml/Model.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dpdfnet {

/// The Neural Engine frame predictor: the recurrent state lives inside the
/// stateful model (half precision); only the two normalisation states travel
/// with every frame. Frames asked to catch up, and every frame for one
/// `contendedHold` after three slow model calls within one `contendedHold`,
/// run on a CPU catch-up engine that receives (and later returns) the whole
/// state.
class DPDFNetStatefulEngine final : public DPDFNetFramePredicting {
 public:
  using UptimeClock = std::function<std::uint64_t()>;

  DPDFNetStatefulEngine(DPDFNetVariant variant, std::shared_ptr<platform::coreml::Model> model,
                        std::shared_ptr<DPDFNetCoreMLEngine> catchUp, std::uint64_t contendedHold);

  std::span<const float> predict(std::span<const float> spec, bool catchUp) override;
  void resetState() noexcept override;

  // Admission (one parity test per model, backend and strategy per process).
  static std::shared_ptr<DPDFNetStatefulEngine> makeIfAdmitted(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      const core::ModelLoadingProgress& progress = {});
  static bool prewarmIfAdmitted(DPDFNetVariant variant, core::ComputeBackend backend,
                                core::SpecializationStrategy strategy,
                                const core::ModelLoadingProgress& progress = {});
  /// Task forms: the model lookup, the loads with the parity check and the
  /// engine's construction on the worker pool, progress on the awaiting
  /// executor, cancellation honoured before each step.
  static platform::concurrency::Task<std::shared_ptr<DPDFNetStatefulEngine>> makeIfAdmittedAsync(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      core::ModelLoadingProgress progress = {});
  static platform::concurrency::Task<bool> prewarmIfAdmittedAsync(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      core::ModelLoadingProgress progress = {});
  static std::optional<std::filesystem::path> statefulModelURL(
      DPDFNetVariant variant, core::ComputeBackend backend, core::SpecializationStrategy strategy,
      bool neuralEnginePresent);
  static bool hasNeuralEngine();
  /// `blockCount` hops of the fixed parity signal for the schema's rate and hop.
  static std::vector<std::vector<float>> makeParitySignal(std::int64_t blockCount,
                                                          const DPDFNetVariantSchema& schema);
  /// True when a parity error passes (strictly below 0.3 in single precision).
  static bool parityPasses(float error) noexcept { return error < 0.3f; }
  /// Parity tests run so far in this process (for tests).
  static std::uint64_t parityTestRunCount() noexcept;

  /// (name, [start, end)) of "state_<start>_<end>"; `invalidResource` otherwise.
  static std::pair<std::string, std::pair<std::int64_t, std::int64_t>> parseStateLeaf(
      const std::string& name);

  /// Replaces the uptime clock (nanoseconds) for tests.
  void setClockForTesting(UptimeClock clock) { clock_ = std::move(clock); }

  DPDFNetVariant variant() const noexcept { return variant_; }
  const DPDFNetVariantSchema& schema() const noexcept { return schema_; }
  const std::shared_ptr<DPDFNetCoreMLEngine>& catchUpEngine() const noexcept { return catchUp_; }
  bool stateIsOnCPU() const noexcept { return stateIsOnCPU_; }
  std::uint64_t cpuUntil() const noexcept { return cpuUntil_; }
  std::uint64_t contendedHold() const noexcept { return contendedHold_; }
  /// The whole flat state as the model holds it (for tests and diagnostics).
  std::vector<float> flatModelState() const;

  static constexpr std::uint64_t kSlowCallNs = 20'000'000;
  static constexpr std::uint64_t kProductionContendedHold = 1'000'000'000;

 private:
  struct StateLeaf {
    std::string name;
    std::int64_t start;
    std::int64_t end;
  };
  static std::vector<StateLeaf> makeStateLeaves(const platform::coreml::Model& model,
                                                std::int64_t first, std::int64_t last);
  void runModel();
  void copyStateToCatchUp(float* destination) const;
  void loadState(const float* source);
  std::uint64_t now() const;

  DPDFNetVariant variant_;
  DPDFNetVariantSchema schema_;
  std::shared_ptr<platform::coreml::Model> model_;
  std::shared_ptr<DPDFNetCoreMLEngine> catchUp_;
  std::shared_ptr<platform::coreml::State> state_;
  std::vector<StateLeaf> leaves_;
  std::vector<platform::coreml::MultiArray> leafArrays_;
  std::vector<float> initialState_;
  platform::coreml::MultiArray spec_;
  platform::coreml::MultiArray erbNormState_;
  platform::coreml::MultiArray specNormState_;
  platform::coreml::MultiArray specE_;
  platform::coreml::MultiArray erbNormStateOut_;
  platform::coreml::MultiArray specNormStateOut_;
  std::unique_ptr<platform::coreml::DictionaryFeatureProvider> input_;
  platform::coreml::PredictionOptions options_;
  std::vector<float> specEScratch_;
  bool stateIsOnCPU_ = false;
  std::uint64_t slowCallNs_ = kSlowCallNs;
  std::uint64_t contendedHold_;
  std::pair<std::uint64_t, std::uint64_t> previousSlowCalls_{0, 0};
  std::uint64_t cpuUntil_ = 0;
  UptimeClock clock_;
};

}  // namespace sonarel::dpdfnet
