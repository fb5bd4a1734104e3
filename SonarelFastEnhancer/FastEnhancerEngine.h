// The FastEnhancer streaming engine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/StreamingEnhancer.h"
#include "SonarelFastEnhancer/FastEnhancerVariant.h"
#include "platform/accelerate/DFT.h"
#include "platform/concurrency/Task.h"
#include "platform/coreml/Features.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/MultiArray.h"

namespace sonarel::fastenhancer {

/// Synchronous 48 kHz enhancer: 512-sample hops, 1024-point periodic-Hann
/// analysis, magnitude compressed by the power 0.3, a recurrent model
/// predicting a complex mask for the 512 lowest bins, weighted overlap-add.
class FastEnhancerEngine final : public core::StreamingEnhancer {
 public:
  struct Config {
    FastEnhancerVariant variant = FastEnhancerVariant::small;
    core::ComputeBackend backend = core::ComputeBackend::cpu;
    friend bool operator==(const Config&, const Config&) = default;
  };
  using Progress = std::function<void(const core::ModelLoadingState&)>;

  static constexpr std::int64_t nFFT = 1024;
  static constexpr std::int64_t freqBins = 512;
  static constexpr std::int64_t hop = 512;
  static constexpr float compressionC = 0.3f;
  static constexpr float invC = 1.0f / 0.3f;

  /// Validates, loads the variant's model from the library's bundle (through
  /// the model cache) on the shared worker pool and builds a ready engine,
  /// reporting progress on the awaiting task. A backend the variant does not
  /// support is thrown before any report.
  static platform::concurrency::Task<std::unique_ptr<FastEnhancerEngine>> create(
      Config config, Progress progress = {});
  /// `create`, waited for on the calling thread (tools and tests).
  static std::unique_ptr<FastEnhancerEngine> createBlocking(const Config& config,
                                                            const Progress& progress = {});
  /// Where the variant's model lives; throws `modelLoadFailed` when absent.
  static std::filesystem::path resolveModelURL(FastEnhancerVariant variant);

  FastEnhancerEngine(FastEnhancerVariant variant, std::shared_ptr<platform::coreml::Model> model);

  FastEnhancerVariant variant() const { return variant_; }
  core::NCModelContract ncModelContract() const override;
  core::NCStreamContract streamContract() const override;
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t hopSize() const override { return hop; }
  std::int64_t latencySamples() const override { return nFFT; }

  std::vector<float> process(std::span<const float> samples) override;
  /// Allocates nothing once `out` has room for the call's output.
  void processInto(std::span<const float> samples, std::vector<float>& out) override;
  std::vector<float> flush() override;
  void reset() override;

  /// Blend toward the identity mask: 1 (default) applies the model's mask fully.
  float maskStrength = 1.0f;

  platform::coreml::MultiArrayDataType modelDataType() const { return modelDataType_; }
  float fftRoundTripScale() const { return fftRoundTripScale_; }
  const std::vector<platform::coreml::MultiArray>& gruStates() const { return gruStates_; }
  std::size_t pendingCount() const { return pendingSamples_.size(); }
  bool isFlushed() const { return isFlushed_; }
  const std::array<float, nFFT>& window() const { return window_; }

  /// The value an impulse at a quarter of the frame comes back with after a
  /// forward and inverse transform whose Nyquist value is dropped.
  static float measureRoundTripScale(platform::accelerate::RealFFT& fft);

 private:
  void processHop(const float* in, float* out);
  void compressKeepingPhase(const float* re, const float* im, float exponent, float zeroMagnitude,
                            float scale, float* outRe, float* outIm);
  void interleave(float* out) const;
  void applyMask(const float* mask);
  std::vector<platform::coreml::MultiArray> makeZeroStates() const;
  bool statesAreFinite() const;
  /// The analysis history, the overlap-add carry and the recurrent states, zeroed.
  void clearStreamState();

  FastEnhancerVariant variant_;
  std::shared_ptr<platform::coreml::Model> model_;
  platform::coreml::MultiArrayDataType modelDataType_ =
      platform::coreml::MultiArrayDataType::float16;
  std::unique_ptr<platform::accelerate::RealFFT> fftSetup_;
  float fftRoundTripScale_ = 0;
  std::array<float, nFFT> window_{};
  std::array<float, hop> overlapDivisor_{};  // what each output of the overlap-add is divided by
  std::array<float, hop> prevFrame_{};       // the last hop's input
  std::array<float, hop> outputAccum_{};     // the last frame's windowed second half
  std::array<float, nFFT> frame_{};
  std::array<float, nFFT / 2> packedReal_{};
  std::array<float, nFFT / 2> packedImag_{};
  std::vector<platform::coreml::MultiArray> gruStates_;
  std::vector<std::string> stateInputNames_;
  std::vector<std::string> stateOutputNames_;
  platform::coreml::MultiArray specInputArray_;
  platform::coreml::DictionaryFeatureProvider features_;
  std::array<float, nFFT> specInterleaved_{};
  std::array<float, freqBins> specReal_{}, specImag_{};
  std::array<float, freqBins> gain_{}, scratchCos_{}, scratchSin_{};
  float compressedZero_ = 0, decompressedZero_ = 0;  // a zero bin's magnitude after each power
  std::vector<float> pendingSamples_;
  bool isFlushed_ = false;
};

}  // namespace sonarel::fastenhancer
