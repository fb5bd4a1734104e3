// Everything a leg is built from.
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"

#include <algorithm>

namespace veyra::pipeline {

// Stores the look-ahead and fade times after raising each to its minimum: arguments of (-2, 0, 30)
// give 0 hops, 1 ms and 30 ms. Large values pass through unchanged.
UnifiedPipelineConfig::InputLatencyProfile::InputLatencyProfile(std::int64_t lookaheadHops,
                                                                std::int64_t fadeInMs,
                                                                std::int64_t fadeOutMs) noexcept
    : lookaheadHops_(std::max<std::int64_t>(lookaheadHops, 0)),
      fadeInMs_(std::max<std::int64_t>(fadeInMs, 1)),
      fadeOutMs_(std::max<std::int64_t>(fadeOutMs, 1)) {}

}  // namespace veyra::pipeline
