// The interface of a DeepFilterNet model engine: one batched inference call.
#pragma once

#include <span>
#include <vector>

#include "SonarelDFN/ModelVariant.h"

namespace sonarel::dfn {

/// One frame list handed to a predictor: N frames, each a view of floats.
using FrameList = std::span<const std::span<const float>>;

/// What one inference call returns: N masks of 32 band gains and N sets of
/// 960 deep-filter coefficients (bin-major, ten values per bin), frame order
/// preserved.
struct DFBatchPrediction {
  std::vector<std::vector<float>> masks;
  std::vector<std::vector<float>> coefs;
};

/// A DeepFilterNet3 model, whatever runs it. Used by one thread at a time.
class CoreMLPredicting {
 public:
  virtual ~CoreMLPredicting() = default;

  virtual CoreMLModelContract modelContract() const = 0;
  /// Clears the recurrent state.
  virtual void resetState() = 0;
  /// Runs N frames: spectrum real parts (481 per frame), spectrum imaginary
  /// parts (481), ERB features (32), complex-feature real parts (96) and
  /// imaginary parts (96).
  virtual DFBatchPrediction predictBatch(FrameList specReal, FrameList specImag, FrameList erb,
                                         FrameList featReal, FrameList featImag) = 0;
  /// `predictBatch` into a prediction the caller owns and reuses. The engines
  /// allocate nothing here once `result` holds a batch; the default forwards
  /// to `predictBatch`.
  virtual void predictBatchInto(FrameList specReal, FrameList specImag, FrameList erb,
                                FrameList featReal, FrameList featImag, DFBatchPrediction& result) {
    result = predictBatch(specReal, specImag, erb, featReal, featImag);
  }
};

}  // namespace sonarel::dfn
