// What each DeepFilterNet variant was trained for: bandwidths, robustness, deprecation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SonarelDFN/ModelVariant.h"

namespace sonarel::dfn {

/// Input bandwidths a variant was trained for.
enum class BandwidthProfile : std::uint8_t { fullband48k, narrowband12k };

inline constexpr std::array<BandwidthProfile, 2> kBandwidthProfileAllCases{
    BandwidthProfile::fullband48k, BandwidthProfile::narrowband12k};
std::string_view rawValue(BandwidthProfile profile) noexcept;
std::optional<BandwidthProfile> BandwidthProfileFromRawValue(std::string_view text) noexcept;
void to_json(nlohmann::json& json, BandwidthProfile profile);
void from_json(const nlohmann::json& json, BandwidthProfile& profile);

/// General or specialised model; `specialized` < `general`.
enum class Robustness : std::uint8_t { general, specialized };

std::string_view rawValue(Robustness robustness) noexcept;
std::optional<Robustness> RobustnessFromRawValue(std::string_view text) noexcept;
/// The only ordered pair: specialized < general.
constexpr bool operator<(Robustness a, Robustness b) noexcept {
  return a == Robustness::specialized && b == Robustness::general;
}
void to_json(nlohmann::json& json, Robustness robustness);
void from_json(const nlohmann::json& json, Robustness& robustness);

struct DeprecationStatus {
  bool isDeprecated = false;
  std::optional<std::string> reason;
  std::optional<ModelVariant> replacement;

  /// A variant in good standing.
  static const DeprecationStatus notDeprecated;
  friend bool operator==(const DeprecationStatus&, const DeprecationStatus&) = default;
};

struct ModelCapabilities {
  std::set<BandwidthProfile> supportedBandwidths;
  Robustness robustness = Robustness::general;
  DeprecationStatus deprecation;
  std::string intendedUse;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

/// The capability row of a variant.
ModelCapabilities capabilities(ModelVariant variant);
bool isDeprecated(ModelVariant variant);
/// Every variant in declaration order whose row is not deprecated.
std::vector<ModelVariant> nonDeprecatedCases();
/// The first non-deprecated variant for `bandwidth`, general before
/// specialised; `standard` when none fits.
ModelVariant recommended(BandwidthProfile bandwidth);

}  // namespace sonarel::dfn
