// The DeepFilterNet model engine over a compiled BNNS graph on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/ModelVariant.h"
#include "platform/bnns/Graph.h"
#include "platform/foundation/HalfFloat.h"

namespace sonarel::dfn {

/// `count` half-precision values as 32-bit floats.
std::vector<float> floatArrayFromHalf(const platform::foundation::Half* values, std::size_t count);

/// Runs a DeepFilterNet3 variant on the CPU as a single-threaded graph
/// compiled from the variant's model directory at every creation. Every
/// argument of the graph is bound to one fixed 128 KiB buffer; features,
/// masks and coefficients travel as half-precision values.
class BNNSEngine final : public CoreMLPredicting {
 public:
  static constexpr std::size_t bufBytes = 131072;

  /// Compiles the variant's model from the DeepFilterNet bundle.
  explicit BNNSEngine(ModelVariant variant);
  /// Compiles the model directory at `modelURL` (nothing: the model is missing).
  BNNSEngine(ModelVariant variant, const std::optional<std::filesystem::path>& modelURL);
  ~BNNSEngine() override;
  BNNSEngine(const BNNSEngine&) = delete;
  BNNSEngine& operator=(const BNNSEngine&) = delete;

  CoreMLModelContract modelContract() const override { return contract_; }
  /// Zeroes every named buffer; never fails.
  void resetState() override;
  DFBatchPrediction predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                 FrameList featReal, FrameList featImag) override;
  void predictBatchInto(FrameList specReal, FrameList specImag, FrameList erb, FrameList featReal,
                        FrameList featImag, DFBatchPrediction& result) override;

  std::size_t argCount() const noexcept { return arguments_.size(); }
  std::size_t gapBufferCount() const noexcept { return gapBuffers_.size(); }
  std::size_t workspaceSize() const noexcept { return workspaceSize_; }

 private:
  struct Buffer {
    void operator()(void* p) const noexcept;
  };
  using RawBuffer = std::unique_ptr<void, Buffer>;
  struct ArgSlot {
    std::int64_t pos = 0;
    RawBuffer rawBuffer;
  };

  void* slotData(const std::string& name) const;

  CoreMLModelContract contract_;
  std::shared_ptr<const platform::bnns::CompiledGraph> graph_;
  std::unique_ptr<platform::bnns::Context> context_;
  RawBuffer workspace_;
  std::size_t workspaceSize_ = 0;
  std::map<std::string, ArgSlot> slots_;
  std::vector<RawBuffer> gapBuffers_;
  std::vector<platform::bnns::Argument> arguments_;
  std::vector<float> floatScratch_;
  // Resolved once: the inputs and outputs by name, and each recurrent state
  // with the output that carries it to the next batch.
  void* featErbs_ = nullptr;
  void* featSpecs_ = nullptr;
  const void* masks_ = nullptr;
  const void* coefs_ = nullptr;
  std::vector<std::pair<const void*, void*>> stateCarries_;
};

}  // namespace sonarel::dfn
