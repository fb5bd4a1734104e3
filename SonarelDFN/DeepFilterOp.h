// ERB gains and the 5-tap complex deep filter over the lowest 96 bins of a spectrum frame.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace sonarel::dfn {

/// Applies the model's 32 ERB gains to a spectrum frame and runs the 5-tap
/// complex deep filter over the 96 lowest bins.
class DeepFilterOp final {
 public:
  static constexpr int nbDF = 96;
  static constexpr int dfOrder = 5;
  static constexpr int dfLookahead = 2;
  static constexpr int freqBins = 481;
  static constexpr int erbBins = 32;

  /// `erbInvFB`: 32 × 481 floats, row-major (band, bin).
  explicit DeepFilterOp(std::vector<float> erbInvFB);

  /// Stores bins 0 … 95 of a raw spectrum frame in the next history slot.
  void pushFrame(std::span<const float> real, std::span<const float> imag);
  /// Expands 32 band gains to 481 bins and multiplies both parts in place.
  void applyERBGains(std::span<const float> mask, std::span<float> real, std::span<float> imag);
  /// Replaces bins 0 … 95 by the filter output over the history.
  void applyDeepFilter(std::span<const float> coefs, std::span<float> real, std::span<float> imag);
  /// Filters a whole utterance; the history is not used.
  std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> applyOffline(
      const std::vector<std::vector<float>>& real, const std::vector<std::vector<float>>& imag,
      const std::vector<std::vector<float>>& masks, const std::vector<std::vector<float>>& coefs);
  void resetHistory() noexcept;

  long bufferIndex() const noexcept { return bufferIndex_; }

 private:
  void filterInto(std::span<const float> coefs, const float* const* tapsReal,
                  const float* const* tapsImag);

  std::vector<float> erbInvFB_;
  // Each band's span of bins with a nonzero filterbank weight: a band's gain
  // reaches only those (zero weights add nothing).
  std::vector<std::pair<size_t, size_t>> bandSpans_;
  std::vector<float> specBufReal_;
  std::vector<float> specBufImag_;
  long bufferIndex_ = 0;
  std::vector<float> scratchGains_;
  std::vector<float> scratchCoefReal_;
  std::vector<float> scratchCoefImag_;
  std::vector<float> scratchAccumReal_;
  std::vector<float> scratchAccumImag_;
};

}  // namespace sonarel::dfn
