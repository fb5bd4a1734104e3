// Compute backends (where a model runs) and specialisation strategies, with their traits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sonarel::core {

/// Where a model runs. The four Core ML cases select compute units; `bnns`
/// selects the model family's BNNS Graph engine instead.
enum class ComputeBackend : std::uint8_t {
  cpu,
  gpu,
  ane,
  auto_,
  bnns,
};

inline constexpr std::array<ComputeBackend, 5> kComputeBackendAllCases{
    ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::ane, ComputeBackend::auto_,
    ComputeBackend::bnns};

/// The backend's raw value: "cpu", "gpu", "ane", "auto", "bnns".
constexpr std::string_view rawValue(ComputeBackend backend) noexcept {
  switch (backend) {
    case ComputeBackend::cpu: return "cpu";
    case ComputeBackend::gpu: return "gpu";
    case ComputeBackend::ane: return "ane";
    case ComputeBackend::auto_: return "auto";
    case ComputeBackend::bnns: return "bnns";
  }
  return "";
}

/// The backend whose raw value is exactly `text` (case-sensitive), or nothing.
constexpr std::optional<ComputeBackend> ComputeBackendFromRawValue(std::string_view text) noexcept {
  for (ComputeBackend backend : kComputeBackendAllCases) {
    if (rawValue(backend) == text) return backend;
  }
  return std::nullopt;
}

struct ComputeBackendTraits {
  static constexpr const std::array<ComputeBackend, 5>& allCases = kComputeBackendAllCases;
  static constexpr std::optional<ComputeBackend> fromRawValue(std::string_view text) noexcept {
    return ComputeBackendFromRawValue(text);
  }
};

/// JSON form: the raw value as a single string. Decoding any other value
/// throws `nlohmann::json::type_error` (strings that are no raw value) or
/// the library's own type error (values that are not strings).
void to_json(nlohmann::json& json, ComputeBackend backend);
void from_json(const nlohmann::json& json, ComputeBackend& backend);

/// How Core ML specialises a model when it loads it. BNNS Graph engines
/// ignore it.
enum class SpecializationStrategy : std::uint8_t {
  defaultStrategy,
  fastPrediction,
};

}  // namespace sonarel::core
