// The settings window's pure texts: tabs and their stored values, the version
// subtitle, the Models pane's note and row states, the voice-model labels.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/Settings/SettingsTexts.h"

namespace veyra::nc {
namespace {

// The raw values are what the user defaults hold, so renaming one would send a user who stored it
// to General. Matching is exact: a capital letter, a leading space or a trailing newline already
// makes a value unknown.
TEST(SettingsTabs, RawValuesTitlesIconsAndWhatAStoredValueSelects) {
  struct Row {
    SettingsTab tab;
    const char* raw;
    const char* title;
    const char* icon;
  };
  const Row rows[] = {
      {SettingsTab::general, "general", "General", "settings"},
      {SettingsTab::audio, "audio", "Audio", "sliders-horizontal"},
      {SettingsTab::models, "models", "Models", "cpu"},
      {SettingsTab::about, "about", "About", "info"},
  };
  // The loop indexes both lists together, so a length mismatch must stop the test first. A newly
  // added tab fails here until it gets a row.
  ASSERT_EQ(std::size(rows), kSettingsTabAllCases.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(kSettingsTabAllCases[i], row.tab) << "button order";
    EXPECT_EQ(rawValue(row.tab), row.raw);
    EXPECT_EQ(englishTitle(row.tab), row.title);
    EXPECT_EQ(iconName(row.tab), row.icon);
    EXPECT_EQ(settingsTabFromStored(std::string(row.raw)), row.tab);
  }
  // Anything that is no tab opens General.
  for (const char* stored : {"", "About", "network", " general", "models\n"})
    EXPECT_EQ(settingsTabFromStored(std::string(stored)), SettingsTab::general) << stored;
  EXPECT_EQ(settingsTabFromStored(std::nullopt), SettingsTab::general);
}

TEST(SettingsTexts, VersionSubtitleFallsBackToZero) {
  EXPECT_EQ(versionSubtitle("1.4.2"), "v1.4.2");
  EXPECT_EQ(versionSubtitle(""), "v0.0");
}

// The facts are the mode, the tier that runs, the reason and, if a manual choice was set aside,
// that choice's tier. In manual mode the note leaves the reason out; in the last row Strongest is
// the choice and Light its replacement.
TEST(SettingsTexts, ResolutionNoteByModeAndDemotion) {
  struct Row {
    ModelChoiceFacts facts;
    const char* note;
  };
  const Row rows[] = {
      {{NCMode::auto_, "Balanced", "plugged in, balanced choice", std::nullopt},
       "Balanced — plugged in, balanced choice."},
      {{NCMode::off, "No processing", "no processing", std::nullopt},
       "No processing — no processing."},
      {{NCMode::manual, "Light", "chosen manually", std::nullopt},
       "Manual — using Light. Pick a mode above to hand the choice back to Veyra."},
      {{NCMode::manual, "Light", "chosen manually", std::string("Strongest")},
       "Manual — Strongest kept failing on this computer this session, so Light runs instead."},
  };
  for (const auto& row : rows) EXPECT_EQ(resolutionNote(row.facts), row.note);
  // Only the fixed parts go through the translation.
  auto upper = [](std::string_view s) {
    std::string out(s);
    // The cast matters because toupper is undefined for negative values, which the bytes of the
    // dash can be where char is signed.
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  };
  // The plus turns the lambda into a plain function pointer. "Light" keeps its case in the result,
  // which shows that the tier is inserted after translation. The rows are picked by index here and
  // below, so reordering them changes what is tested.
  EXPECT_EQ(resolutionNote(rows[2].facts, +upper),
            "MANUAL — USING Light. PICK A MODE ABOVE TO HAND THE CHOICE BACK TO VEYRA.");
  EXPECT_EQ(resolutionNote(rows[0].facts, +upper), "Balanced — plugged in, balanced choice.")
      << "tier and reason are already localised";
}

// The footnote advises only tiers a listed row is installed for, and says
// that installed models ship inside the app (before: "Every model ships inside
// the app", over rows marked not installed, and advice naming them).
TEST(SettingsTexts, ModelsFootnoteAdvisesOnlyInstalledTiers) {
  // The footnote is this lead, the advice and the tail. Each advice begins with its own space, so
  // an empty one still leaves the lead and tail correctly joined.
  const std::string lead = "Leave this on Auto unless you have a reason.";
  const std::string tail =
      " Hover any of them for the detail. Installed models ship inside the app — nothing is "
      "downloaded.";
  const std::set<std::string> dpdfnet = {"dpdfnet2-ane", "dpdfnet2-cpu", "dpdfnet4-ane",
                                         "dpdfnet4-cpu", "dpdfnet8"};
  struct Row {
    std::set<std::string> missing;
    std::string advice;
  };
  // Each row lists the ids marked missing and the advice that remains. Losing dpdfnet8 alone
  // removes the Strongest part, losing both dpdfnet2 models removes Balanced, and losing fe-small
  // removes Light. The last row expects no advice although the dpdfnet4 models are not marked
  // missing.
  const Row rows[] = {
      {{},
       " Balanced suits almost every call; Light when you are on battery; Strongest when the "
       "room is hopeless."},
      {dpdfnet, " Light when you are on battery."},
      {{"dpdfnet8"}, " Balanced suits almost every call; Light when you are on battery."},
      {{"dpdfnet2-ane", "dpdfnet2-cpu", "dpdfnet8", "fe-small"}, ""},
  };
  for (const auto& row : rows) {
    auto catalogue = visibleEngineOptions(engineCatalogue({}, true));
    // Overwrites the flag on every option, so the result depends on the row alone and not on what
    // the catalogue reported.
    for (auto& option : catalogue) option.installed = !row.missing.contains(option.id);
    EXPECT_EQ(modelsFootnote(catalogue), lead + row.advice + tail);
  }
  // A tier whose only rows are hidden is not advised either.
  auto catalogue = engineCatalogue({}, true);
  // This catalogue does not pass through visibleEngineOptions, so modelsFootnote itself has to
  // skip the hidden rows.
  for (auto& option : catalogue)
    if (option.tier == "Strongest") option.hidden = true;
  EXPECT_EQ(modelsFootnote(catalogue).find("Strongest"), std::string::npos);
}

TEST(SettingsTexts, EngineRowStates) {
  const auto catalogue = engineCatalogue([](const auto&) { return true; });
  const auto& ane = engineOption(catalogue, "dpdfnet2-ane");
  const auto& cpu = engineOption(catalogue, "fe-small");
  // A copy, so that the catalogue's own entry stays installed for the rows that use it. The table
  // holds references, so the catalogue and this copy must outlive it.
  auto missing = ane;
  missing.installed = false;
  // The icons expected below depend on the section, gauge for ane and cpu for cpu, so a regrouped
  // catalogue should stop the test here.
  ASSERT_EQ(ane.section, EngineSection::ane);
  ASSERT_EQ(cpu.section, EngineSection::cpu);
  using T = EngineRowState::Trailing;
  struct Row {
    const EngineOption& option;
    const char* effective;
    std::set<std::string, std::less<>> demoted;
    bool prewarmed;
    EngineRowState expected;
  };
  // In the expected state the first flag is true where the effective id is the row's own, the
  // second where the demoted set contains it. Prewarming only decides between active and selected
  // for the engine in effect; the third row is prewarmed too and still offers use.
  const Row rows[] = {
      {cpu, "fe-small", {}, true, {true, false, T::active, "cpu"}},
      {cpu, "fe-small", {}, false, {true, false, T::selected, "cpu"}},
      {ane, "fe-small", {}, true, {false, false, T::use, "gauge"}},
      {ane, "fe-small", {"dpdfnet2-ane"}, true, {false, true, T::useAnyway, "gauge"}},
      // A demoted engine in effect (no fallback left) still shows its status.
      {cpu, "fe-small", {"fe-small"}, false, {true, true, T::selected, "cpu"}},
      // A row whose model is not installed offers nothing to press.
      {missing, "fe-small", {}, true, {false, false, T::none, "gauge"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option.id);
    EXPECT_EQ(engineRowState(row.option, row.effective, row.demoted, row.prewarmed), row.expected);
  }
}

// The settings view tests find and compare the voice-model menu's entries by these same texts, so
// a changed label has to be changed there as well.
TEST(SettingsTexts, VADVariantLabels) {
  using V = veyra::pipeline::PipelineVADModelVariant;
  EXPECT_EQ(vadVariantLabel(V::silero32ms), "Silero · 32 ms");
  EXPECT_EQ(vadVariantLabel(V::silero256ms), "Silero · 256 ms");
  EXPECT_EQ(vadVariantLabel(V::tenVad), "TenVAD");
}

}  // namespace
}  // namespace veyra::nc
