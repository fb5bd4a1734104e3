#pragma once
// The settings window's derived texts and choices as pure functions: the tabs
// with their stored raw values, the version subtitle, the Models pane's note
// and row states, the Audio pane's voice-model label. No widgets; main thread.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraAudioPipeline/PipelineVADEnumerations.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/EngineControl/EngineChoice.h"

namespace veyra::nc {

// The user defaults key of the selected tab.
inline constexpr std::string_view kSettingsTabKey = "nc.settingsTab";

// The settings window's tabs, in the order of their buttons.
enum class SettingsTab { general, audio, models, about };
inline constexpr std::array<SettingsTab, 4> kSettingsTabAllCases{
    SettingsTab::general, SettingsTab::audio, SettingsTab::models, SettingsTab::about};

std::string_view rawValue(SettingsTab tab) noexcept;  // "general", "audio", "models", "about"
std::optional<SettingsTab> SettingsTabFromRawValue(std::string_view text) noexcept;
// The stored raw value, or General for anything that is no tab (missing included).
SettingsTab settingsTabFromStored(const std::optional<std::string>& stored) noexcept;
std::string_view englishTitle(SettingsTab tab) noexcept;  // "General", "Audio", "Models", "About"
// The Lucide icon of the tab's button: "settings", "sliders-horizontal", "cpu", "info".
std::string_view iconName(SettingsTab tab) noexcept;

// "v" directly followed by the short version; "v0.0" when the version is empty.
std::string versionSubtitle(std::string_view shortVersion);

// What the Models pane shows about the model in effect.
struct ModelChoiceFacts {
  NCMode mode = NCMode::auto_;
  std::string effectiveTier;
  std::string reason;  // of the resolved choice
  // In manual mode, the tier of a manual choice that was set aside and replaced.
  std::optional<std::string> demotedManualTier;
};
// The line under the mode control (English source; `localize` translates the
// fixed parts, tiers and reasons are shown as they come).
std::string resolutionNote(const ModelChoiceFacts& facts,
                           std::string (*localize)(std::string_view) = nullptr);

// The note under the Models pane's lists: Auto first, then the advice for the
// tiers a listed, installed row has (Balanced, Light, Strongest), then that
// installed models ship inside the app (English source; `localize` as above).
std::string modelsFootnote(const std::vector<EngineOption>& listed,
                           std::string (*localize)(std::string_view) = nullptr);

// One row of the Models pane's list.
struct EngineRowState {
  // none: the row's model is not installed, so it offers nothing.
  enum class Trailing { active, selected, useAnyway, use, none };
  bool inEffect = false;
  bool demoted = false;  // the red warning line
  Trailing trailing = Trailing::use;
  std::string_view icon;  // "gauge" (Neural Engine) or "cpu"
  bool operator==(const EngineRowState&) const = default;
};
EngineRowState engineRowState(const EngineOption& row, std::string_view effectiveID,
                              const std::set<std::string, std::less<>>& demoted,
                              bool prewarmedEngineCurrent);

// "Silero · 32 ms", "Silero · 256 ms", "TenVAD".
std::string_view vadVariantLabel(veyra::pipeline::PipelineVADModelVariant variant) noexcept;

}  // namespace veyra::nc
