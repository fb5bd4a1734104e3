// The DPDFNet frame predictor over a compiled BNNS graph on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SonarelCore/BNNSGraphStore.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelDPDFNet/DPDFNetStreamingPipeline.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "platform/bnns/Graph.h"
#include "platform/concurrency/Task.h"

namespace sonarel::dpdfnet {

/// The frame predictor over a compiled BNNS graph on the CPU. Every graph
/// argument is bound to a zeroed, 64-byte aligned buffer; after each frame the
/// state outputs (half or single precision) are copied back into "state_in",
/// so the model state never leaves the engine.
class DPDFNetBNNSEngine final : public DPDFNetFramePredicting {
 public:
  /// Reports `loading`, loads the graph, builds the engine, reports `ready`
  /// (or `failed`).
  static std::shared_ptr<DPDFNetBNNSEngine> create(DPDFNetVariant variant,
                                                   const core::ModelLoadingProgress& progress = {});
  /// The variant's graph from the compiled-graph store: the bundled
  /// "<Base>.bnnsgraph" when its fingerprint matches the model, else a cached
  /// or freshly compiled one. The Core ML model must exist either way.
  static std::shared_ptr<const core::BNNSMappedGraph> loadMappedGraph(DPDFNetVariant variant);
  /// Task forms: the graph load (or compilation) and the engine's
  /// construction on the worker pool, progress on the awaiting executor,
  /// cancellation honoured before each step.
  static platform::concurrency::Task<std::shared_ptr<DPDFNetBNNSEngine>> createAsync(
      DPDFNetVariant variant, core::ModelLoadingProgress progress = {});
  static platform::concurrency::Task<std::shared_ptr<const core::BNNSMappedGraph>>
  loadMappedGraphAsync(DPDFNetVariant variant);
  /// The bundled precompiled graph, if any.
  static std::optional<std::filesystem::path> bundledGraphURL(DPDFNetVariant variant);

  DPDFNetBNNSEngine(DPDFNetVariant variant, std::shared_ptr<const core::BNNSMappedGraph> graph);
  ~DPDFNetBNNSEngine() override;
  DPDFNetBNNSEngine(const DPDFNetBNNSEngine&) = delete;
  DPDFNetBNNSEngine& operator=(const DPDFNetBNNSEngine&) = delete;

  /// `catchUp` is ignored.
  std::span<const float> predict(std::span<const float> spec, bool catchUp) override;
  void resetState() noexcept override;

  DPDFNetVariant variant() const noexcept { return variant_; }
  core::BNNSMappedGraph::Source graphSource() const noexcept { return mappedGraph_->source(); }
  std::span<const float> stateIn() const noexcept {
    return {stateIn_, static_cast<std::size_t>(schema_.stateSize)};
  }

 private:
  struct StateSegment {
    void* pointer;
    std::int64_t count;
    bool isHalf;
    std::int64_t offset;
  };
  struct ArgumentSlot {
    void* pointer;
    std::int64_t count;
    bool isHalf;
  };
  void release() noexcept;

  DPDFNetVariant variant_;
  DPDFNetVariantSchema schema_;
  std::shared_ptr<const core::BNNSMappedGraph> mappedGraph_;
  std::unique_ptr<platform::bnns::Context> context_;
  std::vector<platform::bnns::Argument> arguments_;
  void* workspace_ = nullptr;
  std::int64_t workspaceSize_ = 0;
  float* spec_ = nullptr;
  float* stateIn_ = nullptr;
  float* specE_ = nullptr;
  std::vector<StateSegment> segments_;
  std::vector<float> initialState_;
  std::vector<void*> allocations_;
  std::vector<float> specEScratch_;
};

}  // namespace sonarel::dpdfnet
