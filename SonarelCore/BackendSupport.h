// The error every variant family throws for a compute backend it does not support.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/SonarelError.h"

namespace sonarel::core {

/// The message every variant family uses to reject a backend, e.g.
/// "ModelVariant standard does not support backend .bnns. Supported: .ane, .auto, .cpu, .gpu".
/// The supported list is sorted by raw value whatever order it is given in.
std::string unsupportedBackendMessage(std::string_view variantTypeName,
                                      std::string_view variantRawValue, ComputeBackend requested,
                                      std::span<const ComputeBackend> supported);

/// `SonarelError::invalidConfiguration` with `unsupportedBackendMessage`.
SonarelError unsupportedBackendError(std::string_view variantTypeName,
                                     std::string_view variantRawValue, ComputeBackend requested,
                                     std::span<const ComputeBackend> supported);

}  // namespace sonarel::core
