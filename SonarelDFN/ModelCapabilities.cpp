// What each DeepFilterNet variant was trained for: bandwidths, robustness, deprecation.
#include "SonarelDFN/ModelCapabilities.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace sonarel::dfn {

// Keeps a fixed table of what each model variant suits, turns the related enums into text and JSON
// and back, and picks a variant for an input bandwidth. The capabilities function is the single
// source of the table: isDeprecated reads one row, nonDeprecatedCases filters the full variant
// list through it, and recommended narrows that list further by bandwidth. Both enums travel
// through JSON as their raw text. Nothing is cached, so a row is built afresh on each lookup.
std::string_view rawValue(BandwidthProfile profile) noexcept {
  switch (profile) {
    case BandwidthProfile::fullband48k: return "fullband48k";
    case BandwidthProfile::narrowband12k: return "narrowband12k";
  }
  return "";
}

// Compares against rawValue for each listed case, so a new profile can be parsed once it has both
// a switch entry there and a place in kBandwidthProfileAllCases. The match is exact, including
// letter case.
std::optional<BandwidthProfile> BandwidthProfileFromRawValue(std::string_view text) noexcept {
  for (BandwidthProfile p : kBandwidthProfileAllCases) {
    if (rawValue(p) == text) return p;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, BandwidthProfile profile) {
  json = std::string(rawValue(profile));
}

void from_json(const nlohmann::json& json, BandwidthProfile& profile) {
  const auto value = BandwidthProfileFromRawValue(json.get<std::string>());
  // Unknown text raises the same error id that the JSON library uses for a value that is not a
  // string, so one handler covers both. The throw precedes the assignment and leaves the caller's
  // profile unchanged.
  if (!value) throw nlohmann::json::type_error::create(302, "unknown BandwidthProfile", &json);
  profile = *value;
}

std::string_view rawValue(Robustness robustness) noexcept {
  return robustness == Robustness::general ? "general" : "specialized";
}

std::optional<Robustness> RobustnessFromRawValue(std::string_view text) noexcept {
  // These literals must stay equal to those rawValue returns, or a written value could not be read
  // back.
  if (text == "general") return Robustness::general;
  if (text == "specialized") return Robustness::specialized;
  return std::nullopt;
}

void to_json(nlohmann::json& json, Robustness robustness) {
  json = std::string(rawValue(robustness));
}

void from_json(const nlohmann::json& json, Robustness& robustness) {
  const auto value = RobustnessFromRawValue(json.get<std::string>());
  if (!value) throw nlohmann::json::type_error::create(302, "unknown Robustness", &json);
  robustness = *value;
}

const DeprecationStatus DeprecationStatus::notDeprecated{};

namespace {

constexpr const char* kReasonV2b =
    "Catastrophic forgetting from narrow fine-tune (VCTK + EARS + VocalSound \u00d75). Suppresses "
    "voice on "
    "real-world BT/OOD input. See docs/dfn3-finetune-lessons.md.";
constexpr const char* kReasonV3bt =
    "Bandwidth-aware MASK_ONLY fine-tune that failed to generalize to real BT audio. Synthetic "
    "tests passed, "
    "real AirPods do not.";
constexpr const char* kReasonV3btFull =
    "Full-unfreeze BT fine-tune. Even worse than v3_bt on real BT audio.";

}  // namespace

ModelCapabilities capabilities(ModelVariant variant) {
  using enum BandwidthProfile;
  switch (variant) {
    case ModelVariant::standard:
      return {{fullband48k, narrowband12k},
              Robustness::general,
              DeprecationStatus::notDeprecated,
              "Default for all input types. Trained on DNS Challenge \u2014 handles USB, built-in, "
              "and Bluetooth "
              "mics."};
    case ModelVariant::enhanced:
      return {{fullband48k, narrowband12k},
              Robustness::general,
              DeprecationStatus::notDeprecated,
              "Fine-tuned for meeting/conference noise (v1: VCTK + VocalSound + DEMAND). Stable "
              "general-purpose "
              "variant."};
    // Four variants share this row, so an edit here changes them all.
    case ModelVariant::v2b:
    case ModelVariant::v2b_n4:
    case ModelVariant::v2b_n4_4bit:
    case ModelVariant::v2b_n1:
      return {{fullband48k},
              Robustness::specialized,
              {true, kReasonV2b, ModelVariant::standard},
              "Experimental cough/body-sound specialization \u2014 do not use in production."};
    case ModelVariant::v3_bt:
    case ModelVariant::v3_bt_n4:
    case ModelVariant::v3_bt_n1:
      return {{narrowband12k},
              Robustness::specialized,
              {true, kReasonV3bt, ModelVariant::standard},
              "Experimental BT-aware fine-tune \u2014 do not use in production."};
    case ModelVariant::v3_bt_full_n4:
      return {{narrowband12k},
              Robustness::specialized,
              {true, kReasonV3btFull, ModelVariant::standard},
              "Experimental full-unfreeze BT fine-tune \u2014 do not use in production."};
  }
  // Reached for a value outside the listed variants. The row has an empty bandwidth set, which
  // matches no profile, yet it counts as general and not deprecated.
  return {};
}

bool isDeprecated(ModelVariant variant) { return capabilities(variant).deprecation.isDeprecated; }

std::vector<ModelVariant> nonDeprecatedCases() {
  std::vector<ModelVariant> out;
  for (ModelVariant v : kModelVariantAllCases) {
    if (!isDeprecated(v)) out.push_back(v);
  }
  return out;
}

ModelVariant recommended(BandwidthProfile bandwidth) {
  std::vector<ModelVariant> candidates;
  for (ModelVariant v : nonDeprecatedCases()) {
    if (capabilities(v).supportedBandwidths.contains(bandwidth)) candidates.push_back(v);
  }
  // General must sort first, the reverse of the enum's own operator<, hence the explicit
  // comparison. Stability keeps declaration order among equals: for narrowband12k the candidates
  // are standard and enhanced, both general, so standard wins. The v3_bt rows also list that
  // bandwidth but were dropped earlier as deprecated.
  std::stable_sort(candidates.begin(), candidates.end(), [](ModelVariant a, ModelVariant b) {
    return capabilities(a).robustness == Robustness::general &&
           capabilities(b).robustness == Robustness::specialized;
  });
  return candidates.empty() ? ModelVariant::standard : candidates.front();
}

}  // namespace sonarel::dfn
