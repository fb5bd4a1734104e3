// The RNNoise model choice and the RNNoise streaming engine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "SonarelCore/StreamingEnhancer.h"
#include "SonarelRNNoise/RNNoiseLibrary.h"
#include "VeyraAudioPipeline/Benchmark/RNNoiseABComparisonSummary.h"

namespace sonarel::rnnoise {

/// The RNNoise model choice; the library has one built-in model.
enum class RNNoiseVariant : std::uint8_t { standard };

inline constexpr std::array<RNNoiseVariant, 1> allRNNoiseVariants{RNNoiseVariant::standard};
std::string_view rawValue(RNNoiseVariant variant);
std::optional<RNNoiseVariant> RNNoiseVariantFromRawValue(std::string_view text);
std::string_view displayName(RNNoiseVariant variant);

/// Synchronous 48 kHz enhancer over the RNNoise library, in frames of 480
/// samples. Each frame's output comes back from the call that completes it;
/// the declared latency (480) is the library's own overlapping analysis.
class RNNoiseEngine final : public core::StreamingEnhancer {
 public:
  static constexpr std::int64_t frameSize = 480;

  explicit RNNoiseEngine(RNNoiseVariant variant = RNNoiseVariant::standard,
                         std::shared_ptr<RNNoiseLibrary> library = RNNoiseLibrary::system());
  ~RNNoiseEngine() override;
  RNNoiseEngine(const RNNoiseEngine&) = delete;
  RNNoiseEngine& operator=(const RNNoiseEngine&) = delete;

  RNNoiseVariant variant() const { return variant_; }
  core::NCModelContract ncModelContract() const override;
  core::NCStreamContract streamContract() const override;
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t hopSize() const override { return frameSize; }
  std::int64_t latencySamples() const override { return frameSize; }

  std::vector<float> process(std::span<const float> samples) override;
  /// Allocates nothing once `out` has room for the call's output.
  void processInto(std::span<const float> samples, std::vector<float>& out) override;
  std::vector<float> flush() override;
  void reset() override;

  /// Denoises exactly one frame of 480 samples.
  std::vector<float> processFrame(std::span<const float> frame);
  /// The same into `out` (480 samples).
  void processFrameInto(std::span<const float> frame, float* out);

  bool isFlushed() const { return isFlushed_; }
  std::size_t pendingCount() const { return pendingSamples_.size(); }

 private:
  RNNoiseVariant variant_;
  std::shared_ptr<RNNoiseLibrary> library_;
  RNNoiseLibrary::State state_ = nullptr;
  std::vector<float> pendingSamples_;
  std::array<float, frameSize> inBuffer_{};
  std::array<float, frameSize> outBuffer_{};
  bool isFlushed_ = false;
};

/// Renders one buffer through two streaming enhancers and compares them.
namespace RNNoiseABHarness {

/// Resets the engine, feeds it the samples hop by hop, flushes, and returns
/// everything it produced.
std::vector<float> render(core::StreamingEnhancer& engine, std::span<const float> samples);

/// Renders with `original`, then with `candidate`, and summarises the
/// difference candidate minus original.
veyra::pipeline::RNNoiseABComparisonSummary compare(core::StreamingEnhancer& original,
                                                    std::span<const float> samples,
                                                    core::StreamingEnhancer& candidate);

}  // namespace RNNoiseABHarness

}  // namespace sonarel::rnnoise
