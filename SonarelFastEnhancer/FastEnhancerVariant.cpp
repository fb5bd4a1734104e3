// The FastEnhancer sizes.
#include "SonarelFastEnhancer/FastEnhancerVariant.h"

#include <algorithm>

#include "SonarelCore/BackendSupport.h"

namespace sonarel::fastenhancer {

using core::ComputeBackend;

// Maps each model size to its text value, display name, resource name, recurrent state layout and
// allowed backends. The lookups are pure and share no state; parsing and the backend error text
// both go through rawValue, so a changed letter changes both. The name switches have no default
// and fall through to an empty string for a value outside the enum.
std::string_view rawValue(FastEnhancerVariant variant) {
  switch (variant) {
    case FastEnhancerVariant::tiny: return "t";
    case FastEnhancerVariant::base: return "b";
    case FastEnhancerVariant::small: return "s";
  }
  return "";
}

// Compares whole strings, case-sensitively, against rawValue: "s" gives small, "S" gives nullopt.
std::optional<FastEnhancerVariant> FastEnhancerVariantFromRawValue(std::string_view text) {
  for (FastEnhancerVariant v : allFastEnhancerVariants) {
    if (rawValue(v) == text) return v;
  }
  return std::nullopt;
}

std::string_view FastEnhancerVariantInfo::displayName(FastEnhancerVariant variant) {
  switch (variant) {
    case FastEnhancerVariant::tiny: return "FastEnhancer-T (28K params, 132 KB)";
    case FastEnhancerVariant::base: return "FastEnhancer-B (101K params, 292 KB)";
    case FastEnhancerVariant::small: return "FastEnhancer-S (207K params, 508 KB)";
  }
  return "";
}

std::string_view FastEnhancerVariantInfo::resourceName(FastEnhancerVariant variant) {
  switch (variant) {
    case FastEnhancerVariant::tiny: return "FastEnhancer_T_48kHz";
    case FastEnhancerVariant::base: return "FastEnhancer_B_48kHz";
    case FastEnhancerVariant::small: return "FastEnhancer_S_48kHz";
  }
  return "";
}

int FastEnhancerVariantInfo::stateCount(FastEnhancerVariant variant) {
  return variant == FastEnhancerVariant::tiny ? 2 : 3;
}

// Indexes by the enum's numeric value, so the order tiny, base, small must match the hidden table:
// small is 2, which gives {1, 48, 24 + 12 * 2} = {1, 48, 48}.
std::vector<std::int64_t> FastEnhancerVariantInfo::stateShape(FastEnhancerVariant variant) {
  static constexpr std::int64_t hidden[] = {20, 36, 48};
  const auto i = static_cast<std::size_t>(variant);
  return {1, hidden[i], 24 + 12 * static_cast<std::int64_t>(i)};
}

std::vector<ComputeBackend> FastEnhancerVariantInfo::supportedBackends(
    FastEnhancerVariant variant) {
  // Small alone may run on ane; a backend left out of these lists, such as bnns, is refused by
  // validateBackend.
  if (variant == FastEnhancerVariant::small) {
    return {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::ane, ComputeBackend::auto_};
  }
  return {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::auto_};
}

void FastEnhancerVariantInfo::validateBackend(FastEnhancerVariant variant, ComputeBackend backend) {
  const auto supported = supportedBackends(variant);
  if (std::find(supported.begin(), supported.end(), backend) == supported.end()) {
    throw core::unsupportedBackendError("FastEnhancerVariant", rawValue(variant), backend,
                                        supported);
  }
}

}  // namespace sonarel::fastenhancer
