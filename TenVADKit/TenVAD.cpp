#include "TenVADKit/TenVAD.h"

namespace tenvad {

TenVAD::TenVAD(std::unique_ptr<TenVADInferring> inference, float threshold)
    : inference_(std::move(inference)), threshold_(threshold) {}

TenVADResult TenVAD::process(std::span<const std::int16_t> samples) {
    TenVADPreprocessorOutput features = preprocessor_.process(samples);
    if (!features.stackedFeature) return {0.0f, false, std::nullopt};
    const float probability = inference_->infer(*features.stackedFeature);
    return {probability, probability > threshold_, std::move(features.stackedFeature)};
}

void TenVAD::reset() {
    preprocessor_.reset();
    inference_->reset();
}

}  // namespace tenvad
