// Whole-buffer DeepFilterNet denoising in one call.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "SonarelCore/NCContracts.h"
#include "SonarelDFN/CoreMLPredicting.h"
#include "SonarelDFN/DeepFilterOp.h"
#include "SonarelDFN/FeatureExtractor.h"
#include "SonarelDFN/ModelVariant.h"
#include "SonarelDFN/STFT.h"

namespace sonarel::dfn {

/// Denoises a whole 48 kHz buffer in one call: all frames first, the model in
/// batches over the whole utterance, the deep filter offline, then synthesis,
/// aligned sample for sample with the input. One call at a time.
class DenoiseEngine final : public core::NCStreamingContractProviding {
 public:
  /// Loads the variant's model (CPU and Neural Engine) and "erb_inv_fb".
  explicit DenoiseEngine(ModelVariant variant);
  /// Runs over a given predictor and 32 × 481 inverse filterbank.
  DenoiseEngine(std::shared_ptr<CoreMLPredicting> model, std::vector<float> erbInvFB);

  core::NCModelContract ncModelContract() const override;
  core::NCStreamContract streamContract() const override;

  /// The denoised samples, as many as given. Throws `invalidAudio` for a rate
  /// other than 48000.
  std::vector<float> denoise(std::span<const float> samples, std::int64_t sampleRate);
  /// The same, with the duration in milliseconds of every batch prediction.
  std::pair<std::vector<float>, std::vector<double>> denoiseTimed(std::span<const float> samples,
                                                                  std::int64_t sampleRate);

 private:
  STFT stft_;
  FeatureExtractor features_;
  std::shared_ptr<CoreMLPredicting> coreml_;
  DeepFilterOp dfOp_;
};

}  // namespace sonarel::dfn
