// The three FastEnhancer sizes: their text values, resources, state shapes
// and the compute backends each supports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "SonarelCore/ComputeBackend.h"

namespace sonarel::fastenhancer {

/// The three FastEnhancer sizes.
enum class FastEnhancerVariant : std::uint8_t { tiny, base, small };

inline constexpr std::array<FastEnhancerVariant, 3> allFastEnhancerVariants{
    FastEnhancerVariant::tiny, FastEnhancerVariant::base, FastEnhancerVariant::small};

std::string_view rawValue(FastEnhancerVariant variant);  // "t", "b", "s"
std::optional<FastEnhancerVariant> FastEnhancerVariantFromRawValue(std::string_view text);

struct FastEnhancerVariantInfo {
  static std::string_view displayName(FastEnhancerVariant variant);
  /// Model resource name, e.g. "FastEnhancer_T_48kHz".
  static std::string_view resourceName(FastEnhancerVariant variant);
  static int stateCount(FastEnhancerVariant variant);
  /// [1, H, 24 + 12·i] for the variant at position i.
  static std::vector<std::int64_t> stateShape(FastEnhancerVariant variant);
  static std::vector<core::ComputeBackend> supportedBackends(FastEnhancerVariant variant);
  /// Throws `invalidConfiguration` for a backend the variant does not support.
  static void validateBackend(FastEnhancerVariant variant, core::ComputeBackend backend);
};

}  // namespace sonarel::fastenhancer
