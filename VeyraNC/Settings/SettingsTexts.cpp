// The settings window's derived texts and choices (pure functions).
#include "VeyraNC/Settings/SettingsTexts.h"

#include <algorithm>

namespace veyra::nc {

// Turns settings values into the strings and row choices the window shows, keeping no state of its
// own. A selected tab is stored as its lowercase raw value and read back through
// settingsTabFromStored, which settles on General for text it cannot match. The two note builders
// take a localize function and use the English source when it is null. The enum switches end in a
// default return, so a value outside the enumeration still yields usable text.
std::string_view rawValue(SettingsTab tab) noexcept {
  switch (tab) {
    case SettingsTab::general: return "general";
    case SettingsTab::audio: return "audio";
    case SettingsTab::models: return "models";
    case SettingsTab::about: return "about";
  }
  return "general";
}

// Searches through rawValue itself, so reading and writing share one spelling; a tab missing from
// kSettingsTabAllCases would not be found. The match is exact: "audio" gives a tab, "Audio" gives
// nothing.
std::optional<SettingsTab> SettingsTabFromRawValue(std::string_view text) noexcept {
  for (const auto tab : kSettingsTabAllCases)
    if (rawValue(tab) == text) return tab;
  return std::nullopt;
}

SettingsTab settingsTabFromStored(const std::optional<std::string>& stored) noexcept {
  if (!stored) return SettingsTab::general;
  return SettingsTabFromRawValue(*stored).value_or(SettingsTab::general);
}

std::string_view englishTitle(SettingsTab tab) noexcept {
  switch (tab) {
    case SettingsTab::general: return "General";
    case SettingsTab::audio: return "Audio";
    case SettingsTab::models: return "Models";
    case SettingsTab::about: return "About";
  }
  return "General";
}

std::string_view iconName(SettingsTab tab) noexcept {
  switch (tab) {
    case SettingsTab::general: return "settings";
    case SettingsTab::audio: return "sliders-horizontal";
    case SettingsTab::models: return "cpu";
    case SettingsTab::about: return "info";
  }
  return "settings";
}

std::string versionSubtitle(std::string_view shortVersion) {
  return "v" + std::string(shortVersion.empty() ? std::string_view("0.0") : shortVersion);
}

std::string resolutionNote(const ModelChoiceFacts& facts,
                           std::string (*localize)(std::string_view)) {
  auto l = [localize](std::string_view s) { return localize ? localize(s) : std::string(s); };
  // Tested before the mode, so a set-aside manual choice is explained instead of getting the plain
  // manual line.
  if (facts.demotedManualTier) {
    return l("Manual — ") + *facts.demotedManualTier +
           l(" kept failing on this computer this session, so ") + facts.effectiveTier +
           l(" runs instead.");
  }
  // The full stop is added here, so the reason must come without one: "Light" and "on battery"
  // give "Light — on battery."
  if (facts.mode != NCMode::manual) return facts.effectiveTier + " — " + facts.reason + ".";
  return l("Manual — using ") + facts.effectiveTier +
         l(". Pick a mode above to hand the choice back to Veyra.");
}

std::string modelsFootnote(const std::vector<EngineOption>& listed,
                           std::string (*localize)(std::string_view)) {
  auto l = [localize](std::string_view s) { return localize ? localize(s) : std::string(s); };
  struct Advice {
    std::string_view tier, when;
  };
  static constexpr Advice kAdvice[] = {{"Balanced", " suits almost every call"},
                                       {"Light", " when you are on battery"},
                                       {"Strongest", " when the room is hopeless"}};
  std::string advice;
  for (const auto& [tier, when] : kAdvice) {
    const std::string name = l(tier);
    // Tiers are compared in translated form, so row.tier must be in the language localize
    // produces, or its advice is dropped. Hidden rows do not count.
    const bool installed = std::any_of(listed.begin(), listed.end(), [&](const EngineOption& row) {
      return row.installed && !row.hidden && row.tier == name;
    });
    if (!installed) continue;
    // With Balanced and Light installed this builds "Balanced suits almost every call; Light when
    // you are on battery".
    advice += (advice.empty() ? "" : "; ") + name + l(when);
  }
  std::string text = l("Leave this on Auto unless you have a reason.");
  if (!advice.empty()) text += " " + advice + ".";
  return text + " " + l("Hover any of them for the detail.") + " " +
         l("Installed models ship inside the app — nothing is downloaded.");
}

EngineRowState engineRowState(const EngineOption& row, std::string_view effectiveID,
                              const std::set<std::string, std::less<>>& demoted,
                              bool prewarmedEngineCurrent) {
  EngineRowState s;
  s.inEffect = row.id == effectiveID;
  s.demoted = demoted.contains(row.id);
  s.icon = row.section == EngineSection::cpu ? "cpu" : "gauge";
  // Order matters: a model that is not installed offers nothing even when in effect, and a demoted
  // model in effect shows active or selected, not "use anyway". Its demoted flag stays set either
  // way.
  if (!row.installed)
    s.trailing = EngineRowState::Trailing::none;
  else if (s.inEffect)
    s.trailing = prewarmedEngineCurrent ? EngineRowState::Trailing::active
                                        : EngineRowState::Trailing::selected;
  else if (s.demoted)
    s.trailing = EngineRowState::Trailing::useAnyway;
  else
    s.trailing = EngineRowState::Trailing::use;
  return s;
}

std::string_view vadVariantLabel(veyra::pipeline::PipelineVADModelVariant variant) noexcept {
  using V = veyra::pipeline::PipelineVADModelVariant;
  switch (variant) {
    case V::silero32ms: return "Silero · 32 ms";
    case V::silero256ms: return "Silero · 256 ms";
    case V::tenVad: return "TenVAD";
  }
  return "Silero · 32 ms";
}

}  // namespace veyra::nc
