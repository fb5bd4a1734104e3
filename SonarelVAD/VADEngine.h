#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "SonarelCore/ModelLoadingState.h"
#include "SonarelVAD/VADModelVariant.h"
#include "SonarelVAD/VADPredicting.h"

namespace sonarel::vad {

// Factories for the voice-activity engines.
class VADEngine {
public:
    struct Config {
        VADModelVariant variant = VADModelVariant::silero32ms;
        ComputeBackend backend = ComputeBackend::cpu;
        bool operator==(const Config&) const = default;
    };

    // Validates the pair, then builds the Silero engine (the variant's model in this
    // library's bundle) or, for tenVad, the TEN VAD engine.
    static std::unique_ptr<VADPredicting> makeEngine(const Config& config);

    // The TEN VAD engine lives in its own library, which installs its builder here.
    using TenVADBuilder = std::function<std::unique_ptr<VADPredicting>()>;
    static void setTenVADBuilder(TenVADBuilder builder);

    // The compiled model to load for a Silero variant: the bundle's model passed through
    // the model cache. Throws resourceNotFound when the bundle lacks it.
    static std::filesystem::path locateModel(VADModelVariant variant);
};

}  // namespace sonarel::vad
