#include "SonarelVAD/VADEngine.h"

#include <mutex>

#include "SonarelVAD/detail/Errors.h"

namespace sonarel::vad {

namespace {
std::mutex& builderMutex() {
    static std::mutex m;
    return m;
}
VADEngine::TenVADBuilder& tenVADBuilder() {
    static VADEngine::TenVADBuilder b;
    return b;
}
}  // namespace

void VADEngine::setTenVADBuilder(TenVADBuilder builder) {
    std::lock_guard lock(builderMutex());
    tenVADBuilder() = std::move(builder);
}

std::filesystem::path VADEngine::locateModel(VADModelVariant variant) {
    auto url = modelURL(variant);
    if (!url)
        detail::throwError(detail::ErrorKind::resourceNotFound,
                           "Model not found: " + std::string(resourceName(variant)) + ".mlmodelc");
    return *url;
}

std::unique_ptr<VADPredicting> VADEngine::makeEngine(const Config& config) {
    validateBackend(config.variant, config.backend);
    if (config.variant == VADModelVariant::tenVad) {
        TenVADBuilder builder;
        {
            std::lock_guard lock(builderMutex());
            builder = tenVADBuilder();
        }
        if (!builder) detail::throwError(detail::ErrorKind::modelLoadFailed, "TEN VAD engine is not available");
        return builder();
    }
    auto url = locateModel(config.variant);
    detail::throwError(detail::ErrorKind::modelLoadFailed, "model runtime unavailable for " + url.string());
}

}  // namespace sonarel::vad
