// Analysis and synthesis of one DPDFNet frame over a complex DFT.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "SonarelDPDFNet/DPDFNetVariant.h"

namespace platform::accelerate {
class ComplexDFT;
}

namespace sonarel::dpdfnet {

/// Analysis and synthesis of one DPDFNet frame: Vorbis-windowed length-N
/// complex DFT (unscaled forward, 1/N inverse) and overlap-add with hop H.
/// Every buffer is allocated at construction. One thread at a time.
class DPDFNetSTFT final {
 public:
  explicit DPDFNetSTFT(const DPDFNetVariantSchema& schema);
  ~DPDFNetSTFT();
  DPDFNetSTFT(const DPDFNetSTFT&) = delete;
  DPDFNetSTFT& operator=(const DPDFNetSTFT&) = delete;

  /// Windows `frame` (N samples) and writes bins 0…F−1 into the two outputs.
  void analyze(std::span<const float> frame, std::span<float> real, std::span<float> imag);
  /// Inverse transform of the one-sided spectrum, scaled and windowed: N samples.
  /// The result refers to an internal buffer valid until the next call.
  std::span<const float> synthesize(std::span<const float> real, std::span<const float> imag);
  /// Accumulates `frame` and writes the H finished samples into `output`.
  void overlapAdd(std::span<const float> frame, std::span<float> output);
  /// Clears the overlap accumulator.
  void resetOverlap() noexcept;

  static void interleave(std::span<const float> real, std::span<const float> imag,
                         std::span<float> destination, const DPDFNetVariantSchema& schema);
  static void deinterleave(std::span<const float> interleaved, std::span<float> real,
                           std::span<float> imag, const DPDFNetVariantSchema& schema);

  /// The Vorbis window of length N.
  static std::vector<float> makeWindow(std::int64_t fftSize);

  const DPDFNetVariantSchema& schema() const noexcept { return schema_; }
  std::int64_t fftSize() const noexcept { return fftSize_; }
  std::int64_t hopSize() const noexcept { return hopSize_; }
  std::int64_t freqBins() const noexcept { return freqBins_; }
  float wnorm() const noexcept { return wnorm_; }
  const std::vector<float>& window() const noexcept { return window_; }
  const std::vector<float>& overlapBuffer() const noexcept { return overlapBuffer_; }
  /// The full two-sided spectrum of the last `synthesize` (for tests).
  const std::vector<float>& fullReal() const noexcept { return scratchFullReal_; }
  const std::vector<float>& fullImag() const noexcept { return scratchFullImag_; }

 private:
  DPDFNetVariantSchema schema_;
  std::int64_t fftSize_;
  std::int64_t hopSize_;
  std::int64_t freqBins_;
  float wnorm_;
  std::vector<float> window_;
  std::unique_ptr<platform::accelerate::ComplexDFT> forwardSetup_;
  std::unique_ptr<platform::accelerate::ComplexDFT> inverseSetup_;
  std::vector<float> overlapBuffer_;
  std::vector<float> scratchWindowed_;
  std::vector<float> scratchImagPart_;
  std::vector<float> scratchOutReal_;
  std::vector<float> scratchOutImag_;
  std::vector<float> scratchFullReal_;
  std::vector<float> scratchFullImag_;
  std::vector<float> scratchSynthWindowed_;
};

}  // namespace sonarel::dpdfnet
