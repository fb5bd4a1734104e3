// The TEN VAD facade: front end, inference backend and the voiced decision.
#include "TenVADKit/TenVAD.h"

namespace tenvad {

// The backend must not be null, because processInto and reset dereference it directly.
TenVAD::TenVAD(std::unique_ptr<TenVADInferring> inference, float threshold)
    : inference_(std::move(inference)), threshold_(threshold) {}

TenVADResult TenVAD::process(std::span<const std::int16_t> samples) {
  TenVADResult result;
  processInto(samples, result);
  return result;
}

void TenVAD::processInto(std::span<const std::int16_t> samples, TenVADResult& result) {
  preprocessor_.processInto(samples, features_);
  if (!features_.stackedFeature) {
    result.probability = 0.0f;
    result.voiced = false;
    result.stackedFeature.reset();
    return;
  }
  // If this throws, result keeps what the caller passed in, but the preprocessor has already taken
  // in the chunk.
  const float probability = inference_->infer(*features_.stackedFeature);
  result.probability = probability;
  // The comparison is strict, so a probability equal to the threshold is unvoiced.
  result.voiced = probability > threshold_;
  if (!result.stackedFeature) result.stackedFeature.emplace();
  result.stackedFeature->assign(features_.stackedFeature->begin(), features_.stackedFeature->end());
}

// Both hold history, so clearing one alone would mix two streams.
void TenVAD::reset() {
  preprocessor_.reset();
  inference_->reset();
}

}  // namespace tenvad
