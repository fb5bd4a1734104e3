// The Silero VAD network compiled to a graph and run on the CPU, with its state in its own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "SonarelVAD/VADPredicting.h"
#include "platform/bnns/Graph.h"

namespace sonarel::vad {

// The Silero VAD network compiled to a graph and run single-threaded on the CPU,
// with the recurrent state in its own buffers. Same framing as VADEngine.
class BNNSVADEngine final : public VADPredicting {
 public:
  static constexpr int64_t kContextSize = 64;
  static constexpr size_t kStateBytes = 512;

  // Compiles the variant's model from this library's bundle. Throws SonarelError.
  explicit BNNSVADEngine(VADModelVariant variant);
  // Same, from a given compiled model directory.
  BNNSVADEngine(VADModelVariant variant, const std::filesystem::path& model);
  ~BNNSVADEngine() override;
  BNNSVADEngine(const BNNSVADEngine&) = delete;
  BNNSVADEngine& operator=(const BNNSVADEngine&) = delete;

  VADModelVariant variant() const override { return variant_; }
  float predict(std::span<const float> chunk) override;
  void reset() noexcept override;

  const float* hiddenState() const { return reinterpret_cast<const float*>(hiddenInBuf_); }
  const float* cellState() const { return reinterpret_cast<const float*>(cellInBuf_); }
  const std::array<float, kContextSize>& contextBuffer() const { return contextBuffer_; }
  size_t workspaceSize() const { return workspaceSize_; }
  size_t argCount() const { return arguments_.size(); }

 private:
  static size_t allocationSize(VADModelVariant v);

  VADModelVariant variant_;
  std::shared_ptr<const platform::bnns::CompiledGraph> graph_;
  std::unique_ptr<platform::bnns::Context> context_;
  void* workspace_ = nullptr;
  size_t workspaceSize_ = 0;
  std::array<float, kContextSize> contextBuffer_{};
  std::byte* audioBuf_ = nullptr;
  std::byte* hiddenInBuf_ = nullptr;
  std::byte* cellInBuf_ = nullptr;
  std::byte* vadOutBuf_ = nullptr;
  std::byte* hiddenOutBuf_ = nullptr;
  std::byte* cellOutBuf_ = nullptr;
  size_t audioBufBytes_ = 0;
  size_t stateBufBytes_ = kStateBytes;
  size_t outBufBytes_ = 4;
  std::vector<platform::bnns::Argument> arguments_;
};

}  // namespace sonarel::vad
