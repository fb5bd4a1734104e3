// Compute backends and specialisation strategies: raw values, names and traits.
#include "SonarelCore/ComputeBackend.h"

#include <string>

#include <nlohmann/json.hpp>

namespace sonarel::core {

// Converts a backend to and from its raw string, so JSON does not depend on enumerator order.
void to_json(nlohmann::json& json, ComputeBackend backend) {
  json = std::string(rawValue(backend));
}

void from_json(const nlohmann::json& json, ComputeBackend& backend) {
  const auto& text = json.get_ref<const nlohmann::json::string_t&>();
  auto parsed = ComputeBackendFromRawValue(text);
  if (!parsed) {
    throw nlohmann::json::type_error::create(
        302, "cannot initialize ComputeBackend from invalid raw value \"" + text + "\"", &json);
  }
  // Assigned only after both checks pass, so a failed decode leaves the caller's value unchanged.
  backend = *parsed;
}

}  // namespace sonarel::core
