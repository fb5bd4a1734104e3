// The error every variant family throws for a compute backend it does not support.
#include "SonarelCore/BackendSupport.h"

#include <algorithm>
#include <vector>

namespace sonarel::core {

// Builds the rejection text and wraps it in an error that is returned rather than thrown, leaving
// the throw to the caller.
std::string unsupportedBackendMessage(std::string_view variantTypeName,
                                      std::string_view variantRawValue, ComputeBackend requested,
                                      std::span<const ComputeBackend> supported) {
  // Views suffice because rawValue returns string literals, which outlive this vector.
  std::vector<std::string_view> names;
  names.reserve(supported.size());
  for (ComputeBackend backend : supported) names.push_back(rawValue(backend));
  // Sorts by text, not enumerator order: "auto" lands before "cpu" although auto_ is declared
  // after it.
  std::stable_sort(names.begin(), names.end());

  std::string text;
  text.append(variantTypeName).append(" ").append(variantRawValue);
  text.append(" does not support backend .").append(rawValue(requested)).append(". ");
  text.append("Supported: ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator precedes each name but the first; an empty list leaves the text ending in
    // "Supported: ".
    if (i > 0) text.append(", ");
    text.append(".").append(names[i]);
  }
  return text;
}

SonarelError unsupportedBackendError(std::string_view variantTypeName,
                                     std::string_view variantRawValue, ComputeBackend requested,
                                     std::span<const ComputeBackend> supported) {
  return SonarelError::invalidConfiguration(
      unsupportedBackendMessage(variantTypeName, variantRawValue, requested, supported));
}

}  // namespace sonarel::core
