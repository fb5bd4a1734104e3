// Tests of the engine catalogue and its lookups.
#include "VeyraNC/EngineControl/EngineCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "VeyraAudioPipeline/ModelAvailability.h"
#include "VeyraAudioPipeline/UnifiedPipelineConfig.h"

namespace veyra::nc {
namespace {

using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
using sonarel::core::ComputeBackend;
using sonarel::dfn::ModelVariant;
using sonarel::dpdfnet::DPDFNetVariant;
using sonarel::fastenhancer::FastEnhancerVariant;

// Pins the whole table row by row and by index, so moving, adding or dropping a row fails here
// until the expected table follows. The other tests look rows up by id and lean on what this one
// proves: each row has an engine, which they dereference unchecked, and the twelve ids exist.
TEST(EngineCatalogue, RowsInDisplayOrder) {
  // Mirrors the fields that are the same in each build. The installed flag is left out because it
  // depends on which model files are present; RowsKnowWhetherTheirModelIsInstalled covers it.
  struct Row {
    const char* id;
    const char* label;
    const char* tier;
    const char* spec;
    EngineSection section;
    bool hidden;
    Engine engine;
  };
  // The three Neural Engine rows come first, then the nine CPU rows. The two dpdfnet4 rows are the
  // hidden ones, so a list of visible rows has 12 - 2 = 10 entries. Rows that share a model, such
  // as dpdfnet2-ane and dpdfnet2-cpu, differ in the backend of their engine, and that keeps their
  // engines distinct.
  const Row expected[] = {
      {"dpdfnet2-ane", "DPDFNet2", "Balanced", "48 kHz", EngineSection::ane, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::ane)},
      {"dfn-ane", "DFN Standard", "Balanced \u00B7 proven", "48 kHz", EngineSection::ane, false,
       Engine::dfn(ModelVariant::standard, ComputeBackend::ane)},
      {"dpdfnet4-ane", "DPDFNet4", "Speech-focused", "16 kHz", EngineSection::ane, true,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::ane)},
      {"dpdfnet2-cpu", "DPDFNet2 (CPU)", "Balanced", "48 kHz \u00B7 CPU", EngineSection::cpu, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::cpu)},
      {"dfn-cpu", "DFN Standard (CPU)", "Balanced \u00B7 proven", "48 kHz \u00B7 CPU",
       EngineSection::cpu, false, Engine::dfn(ModelVariant::standard, ComputeBackend::cpu)},
      {"dpdfnet4-cpu", "DPDFNet4 (CPU)", "Speech-focused", "16 kHz \u00B7 CPU", EngineSection::cpu,
       true, Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu)},
      {"dpdfnet8", "DPDFNet8", "Strongest", "48 kHz \u00B7 large", EngineSection::cpu, false,
       Engine::dpdfNet(DPDFNetVariant::dpdfnet8_48khz_hr, ComputeBackend::cpu)},
      {"fe-small", "FE Small", "Light", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::small)},
      {"fe-base", "FE Base", "Lighter", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::base)},
      {"fe-tiny", "FE Tiny", "Lightest", "48 kHz", EngineSection::cpu, false,
       Engine::fastEnhancer(FastEnhancerVariant::tiny)},
      {"rnnoise", "Lite (RNNoise)", "Basic", "48 kHz", EngineSection::cpu, false,
       Engine::rnnoise()},
      {"passthrough", "Passthrough", "No processing", "", EngineSection::cpu, false,
       Engine::passthrough()},
  };
  const auto catalogue = engineCatalogue();
  // Has to stop the test on a mismatch, since the loop uses one index for both tables and would
  // read past the shorter one.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& row = catalogue[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row.id, want.id);
    EXPECT_EQ(row.label, want.label);
    EXPECT_EQ(row.tier, want.tier);
    EXPECT_EQ(row.spec, want.spec);
    EXPECT_EQ(row.section, want.section);
    EXPECT_EQ(row.hidden, want.hidden);
    // Asserted rather than expected because the next line dereferences the engine.
    ASSERT_TRUE(row.engine);
    EXPECT_EQ(*row.engine, want.engine) << row.engine->description();
    // Here the two texts need only be present; the exact wording of a few rows is pinned in
    // DetailAndGuidanceTexts.
    EXPECT_FALSE(row.detail.empty());
    EXPECT_FALSE(row.guidance.empty());
    // A case-sensitive substring search: "machine" passes, while "Mac" fails, and so would a
    // sentence starting with "Machine".
    EXPECT_EQ(row.detail.find("Mac"), std::string::npos)
        << "the texts name this computer, not a Mac";
  }
  // The middle dot is U+00B7, two bytes in UTF-8.
  EXPECT_EQ(catalogue[1].tier, "Balanced \xC2\xB7 proven");
  // Every identifier the choice code names has a row.
  for (auto id :
       {engine_id::dpdfnet2ANE, engine_id::dfnANE, engine_id::dpdfnet4ANE, engine_id::dpdfnet2CPU,
        engine_id::dfnCPU, engine_id::dpdfnet4CPU, engine_id::dpdfnet8, engine_id::feSmall,
        engine_id::feBase, engine_id::feTiny, engine_id::rnnoise, engine_id::passthrough})
    EXPECT_EQ(engineOption(catalogue, id).id, id);
  // The lookup answers the first row for an unknown id, so a rung without a row would quietly turn
  // into dpdfnet2-ane. Comparing the returned id with the requested one is what exposes that.
  for (auto id : EngineFailurePolicy::kDemotionLadder)
    EXPECT_EQ(engineOption(catalogue, id).id, id);
}

// Compares user-visible wording byte for byte, dashes included, so an edit to one of these texts
// in the catalogue has to be repeated here.
TEST(EngineCatalogue, DetailAndGuidanceTexts) {
  const auto catalogue = engineCatalogue();
  const auto& dfn = engineOption(catalogue, "dfn-ane");
  EXPECT_EQ(dfn.detail,
            "Steadier in odd rooms, but adds a small delay — skip it if you talk over people");
  // The compiler joins the adjacent literals into one string without line breaks, so each piece
  // has to carry its own space at the join.
  EXPECT_EQ(dfn.guidance,
            "DeepFilterNet3: 5M parameters, 0.35 GMAC/s, PESQ 3.17 on VoiceBank+DEMAND. The most "
            "battle-tested "
            "option here, but it looks two frames ahead, so it adds ~40 ms of algorithmic delay — "
            "noticeable if "
            "you interrupt people a lot.");
  EXPECT_EQ(engineOption(catalogue, "dpdfnet8").detail,
            "For rooms nothing else copes with — works the computer hard and takes minutes to "
            "prepare once");
  EXPECT_EQ(engineOption(catalogue, "rnnoise").detail,
            "Only steady sounds — fans, hum, hiss. Leaves voices and clatter alone");
  EXPECT_EQ(engineOption(catalogue, "passthrough").guidance,
            "Sends your microphone through untouched. Use it as the reference point when comparing "
            "models in the "
            "Test Lab.");
}

// Lookup is by exact id and never fails: a miss yields the first row. Callers that must tell a
// miss from a hit have to compare the returned id themselves.
TEST(EngineCatalogue, LookupAndVisibleRows) {
  const auto catalogue = engineCatalogue();
  EXPECT_EQ(engineOption(catalogue, "fe-base").id, "fe-base");
  // Empty, unknown, upper-case and space-padded ids all count as misses, so there is neither
  // trimming nor case folding.
  for (const char* unknown : {"", "nope", "FE-BASE", "fe-base "})
    EXPECT_EQ(engineOption(catalogue, unknown).id, "dpdfnet2-ane") << unknown;

  // Filtering drops the hidden rows and keeps the order of the rest. Hidden rows stay reachable
  // through engineOption, as the first test shows for dpdfnet4-ane.
  const auto visible = visibleEngineOptions(catalogue);
  ASSERT_EQ(visible.size(), 10u);
  std::vector<std::string> ids;
  for (const auto& row : visible) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dpdfnet2-ane", "dfn-ane", "dpdfnet2-cpu", "dfn-cpu",
                                           "dpdfnet8", "fe-small", "fe-base", "fe-tiny", "rnnoise",
                                           "passthrough"}));
}

// The catalogue with every model installed except the rows named in `missing`.
std::vector<EngineOption> catalogueWithout(const std::set<std::string, std::less<>>& missing,
                                           bool hasNeuralEngine = true) {
  // The installed check receives an engine, not an id, so a complete catalogue is built first just
  // to translate engines back into row ids.
  const auto all = engineCatalogue([](const Engine&) { return true; });
  return engineCatalogue(
      [&](const Engine& engine) {
        // Engines compare by model and backend, so the two rows of one model can go missing
        // separately: naming only "dpdfnet2-cpu" leaves "dpdfnet2-ane" installed.
        for (const auto& row : all)
          if (*row.engine == engine) return !missing.contains(row.id);
        // An engine that no row carries counts as installed.
        return true;
      },
      hasNeuralEngine);
}

// Every model is installed here, so any difference between the choice and the row in effect comes
// from demotion alone. Missing models are added to the picture in MissingModelsAreNeverChosen.
TEST(EngineCatalogue, EffectiveEngineAndDemotedManualChoice) {
  const auto catalogue = catalogueWithout({});
  // The values are positional: Neural Engine present, slow-start machine, on battery, low power
  // mode, running hot, estimated signal-to-noise ratio. Reordering the fields of NCEnvironment
  // would silently change what these rows mean.
  const NCEnvironment mains{true, false, false, false, false, std::nullopt};
  const NCEnvironment m1{true, true, false, false, false, std::nullopt};
  // Writes the demoted set directly instead of replaying failures, so the cases don't depend on
  // how many failures lead to a demotion.
  auto policyWith = [](std::set<std::string, std::less<>> demoted) {
    auto p = EngineFailurePolicy::createdAt(NCTime{});
    p.demoted = std::move(demoted);
    return p;
  };
  // demotedChoice is the id the user picked when something else runs in its place, and nullopt
  // when there is nothing to report. It stays empty in Auto and the other modes even when their
  // pick was demoted.
  struct Case {
    const char* name;
    NCMode mode;
    const char* selected;
    NCEnvironment env;
    std::set<std::string, std::less<>> demoted;
    const char* effective;
    std::optional<std::string> demotedChoice;
  };
  // A demoted engine gives way to the next rung below it that is not demoted. With fe-small and
  // fe-base demoted, a manual fe-small skips fe-base and runs fe-tiny. An engine off the ladder,
  // such as dfn-ane, enters at the top with dpdfnet8. When no rung is left, as for rnnoise at the
  // bottom or with the whole ladder demoted, the demoted choice itself keeps running and no
  // replacement is reported.
  const Case cases[] = {
      {"auto, nothing demoted", NCMode::auto_, "fe-tiny", mains, {}, "dpdfnet2-ane", std::nullopt},
      {"auto on a slow-start machine", NCMode::auto_, "", m1, {}, "dpdfnet2-cpu", std::nullopt},
      {"auto choice demoted",
       NCMode::auto_,
       "dpdfnet2-ane",
       mains,
       {"dpdfnet2-ane"},
       "dpdfnet2-cpu",
       std::nullopt},
      {"manual, unknown identifier",
       NCMode::manual,
       "gone-model",
       mains,
       {},
       "dpdfnet2-ane",
       std::nullopt},
      {"manual, demoted with a fallback",
       NCMode::manual,
       "dfn-cpu",
       mains,
       {"dfn-cpu"},
       "fe-small",
       "dfn-cpu"},
      {"manual, demoted past demoted rungs",
       NCMode::manual,
       "fe-small",
       mains,
       {"fe-small", "fe-base"},
       "fe-tiny",
       "fe-small"},
      {"manual, last rung demoted",
       NCMode::manual,
       "rnnoise",
       mains,
       {"rnnoise"},
       "rnnoise",
       std::nullopt},
      {"manual, not demoted",
       NCMode::manual,
       "fe-base",
       mains,
       {"dfn-cpu"},
       "fe-base",
       std::nullopt},
      {"manual, off the ladder",
       NCMode::manual,
       "dfn-ane",
       mains,
       {"dfn-ane"},
       "dpdfnet8",
       "dfn-ane"},
      {"manual, whole ladder demoted",
       NCMode::manual,
       "fe-tiny",
       mains,
       {"dpdfnet8", "dpdfnet2-ane", "dpdfnet2-cpu", "dfn-cpu", "fe-small", "fe-base", "fe-tiny",
        "rnnoise"},
       "fe-tiny",
       std::nullopt},
      {"off", NCMode::off, "", mains, {}, "passthrough", std::nullopt},
      {"quietest demoted", NCMode::quietest, "", mains, {"dpdfnet8"}, "dpdfnet2-ane", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = policyWith(c.demoted);
    EXPECT_EQ(effectiveEngine(catalogue, c.mode, c.selected, c.env, policy).id, c.effective);
    // Has to agree with the row in effect: it names a choice only when a replacement really runs,
    // so a demoted rnnoise that runs anyway gives no result.
    const auto demoted = demotedManualChoice(catalogue, c.mode, c.selected, c.env, policy);
    // Reduces the answer to an id, keeping "no answer" apart from any id so both outcomes can be
    // compared in one line.
    EXPECT_EQ(demoted ? std::optional<std::string>(demoted->id) : std::nullopt, c.demotedChoice);
  }
}

// The models this build installs: DPDFNet's weights are not distributed (its
// bundle ships empty); RNNoise and passthrough need no model file; the
// DeepFilterNet3 and FastEnhancer models are required by the test build.
TEST(EngineCatalogue, RowsKnowWhetherTheirModelIsInstalled) {
  // Built without arguments, so the flags come from the real model lookup of this build and not
  // from a simulated set.
  for (const auto& row : engineCatalogue()) {
    SCOPED_TRACE(row.id);
    if (row.engine->kind() == Engine::Kind::dpdfNet) {
      EXPECT_FALSE(row.installed);
    } else if (row.engine->kind() == Engine::Kind::rnnoise ||
               row.engine->kind() == Engine::Kind::passthrough) {
      EXPECT_TRUE(row.installed);
    } else {
#if defined(VEYRA_REQUIRE_MODELS) && VEYRA_REQUIRE_MODELS
      // Checked only when the build sets the macro to a non-zero value. Otherwise the
      // DeepFilterNet3 and FastEnhancer rows are visited without any demand on their flag.
      EXPECT_TRUE(row.installed);
#endif
    }
  }
  // The voice activity model has no row in the catalogue, so it is asked for directly.
  EXPECT_FALSE(veyra::pipeline::isModelInstalled(veyra::pipeline::PipelineVADModelVariant::tenVad));
#if defined(VEYRA_REQUIRE_MODELS) && VEYRA_REQUIRE_MODELS
  // So Quietest runs DeepFilterNet3 in this build.
  EXPECT_EQ(installedChoice(engineCatalogue(), NCMode::quietest, "", NCEnvironment{}).engineID,
            "dfn-cpu");
#endif
}

// Auto, every mode and the demotion ladder answer installed rows only, whatever is
// missing, and say so in their reason when their first pick is missing.
TEST(EngineCatalogue, MissingModelsAreNeverChosen) {
  // All five DPDFNet rows, hidden ones included. This is the baseline set of missing models that
  // most cases start from.
  const std::set<std::string, std::less<>> dpdfnet = {"dpdfnet2-ane", "dpdfnet2-cpu",
                                                      "dpdfnet4-ane", "dpdfnet4-cpu", "dpdfnet8"};
  // Works on a copy, so the baseline stays the same for the cases that follow.
  auto plus = [&](std::initializer_list<const char*> more) {
    auto set = dpdfnet;
    for (const char* id : more) set.insert(id);
    return set;
  };
  const NCEnvironment linux{};  // no Neural Engine, on mains
  const NCEnvironment mains{true, false, false, false, false, std::nullopt};
  const NCEnvironment m1{true, true, false, false, false, std::nullopt};
  // No Neural Engine, on battery and hot, which makes Auto ask for fe-tiny.
  const NCEnvironment hot{false, false, true, false, true, std::nullopt};
  // The reason belongs to the choice before demotion, so the cases that demote something leave it
  // empty.
  struct Case {
    const char* name;
    std::set<std::string, std::less<>> missing;
    NCMode mode;
    const char* selected;
    NCEnvironment env;
    std::set<std::string, std::less<>> demoted;
    const char* effective;
    std::string reason;  // empty: not checked
  };
  // A missing pick slides down the ladder to the next installed rung. With a Neural Engine, Auto
  // wants dpdfnet2-ane; that and dpdfnet2-cpu are missing, so dfn-cpu runs, while dfn-ane is
  // passed over because it is not a rung. A missing manual choice does not slide from its own
  // place: dpdfnet8 would reach dfn-cpu that way, but Auto is asked instead and gives fe-small.
  // Passthrough is the last resort when no rung is installed.
  const Case cases[] = {
      {"quietest answers the strongest installed engine",
       dpdfnet,
       NCMode::quietest,
       "",
       linux,
       {},
       "dfn-cpu",
       "strongest model installed here — DPDFNet8 is not installed"},
      {"quietest, DeepFilterNet3 demoted",
       dpdfnet,
       NCMode::quietest,
       "",
       linux,
       {"dfn-cpu"},
       "fe-small",
       ""},
      {"quietest, nothing of the top installed",
       plus({"dfn-cpu"}),
       NCMode::quietest,
       "",
       linux,
       {},
       "fe-small",
       "strongest model installed here — DPDFNet8 is not installed"},
      {"auto with a Neural Engine",
       dpdfnet,
       NCMode::auto_,
       "",
       mains,
       {},
       "dfn-cpu",
       "plugged in, balanced choice — DPDFNet2 is not installed"},
      {"auto on a slow-start machine",
       dpdfnet,
       NCMode::auto_,
       "",
       m1,
       {},
       "dfn-cpu",
       "the Neural Engine is slow to start on this computer — DPDFNet2 (CPU) is not installed"},
      {"auto without a Neural Engine",
       dpdfnet,
       NCMode::auto_,
       "",
       linux,
       {},
       "fe-small",
       "lowest delay for calls on this computer"},
      {"auto, its pick missing too",
       plus({"fe-small"}),
       NCMode::auto_,
       "",
       linux,
       {},
       "fe-base",
       "lowest delay for calls on this computer — FE Small is not installed"},
      {"auto, every FastEnhancer missing",
       plus({"fe-small", "fe-base", "fe-tiny"}),
       NCMode::auto_,
       "",
       hot,
       {},
       "rnnoise",
       ""},
      {"battery", plus({"fe-base"}), NCMode::battery, "", linux, {}, "fe-tiny", ""},
      {"battery, pick demoted", dpdfnet, NCMode::battery, "", linux, {"fe-base"}, "fe-tiny", ""},
      {"manual choice missing: what Auto would choose",
       dpdfnet,
       NCMode::manual,
       "dpdfnet8",
       linux,
       {},
       "fe-small",
       "the chosen model is not installed — lowest delay for calls on this computer"},
      {"manual choice missing, Auto's pick missing too",
       plus({"fe-small"}),
       NCMode::manual,
       "dpdfnet2-cpu",
       linux,
       {},
       "fe-base",
       ""},
      {"manual choice installed",
       dpdfnet,
       NCMode::manual,
       "dfn-ane",
       linux,
       {},
       "dfn-ane",
       "chosen manually"},
      {"demotion skips a missing rung",
       plus({"fe-base"}),
       NCMode::auto_,
       "",
       linux,
       {"fe-small"},
       "fe-tiny",
       ""},
      {"nothing on the ladder installed",
       plus({"dfn-cpu", "fe-small", "fe-base", "fe-tiny", "rnnoise"}),
       NCMode::quietest,
       "",
       linux,
       {},
       "passthrough",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalogue keeps its default of a machine with a Neural Engine in all cases; the machine
    // that decides the choice is the one in c.env.
    const auto catalogue = catalogueWithout(c.missing);
    auto policy = EngineFailurePolicy::createdAt(NCTime{});
    policy.demoted = c.demoted;
    // Covers both steps, choosing among installed rows and then stepping past demoted ones. The
    // reason checked below comes from installedChoice, which takes no policy and so knows nothing
    // of demotion.
    EXPECT_EQ(effectiveEngine(catalogue, c.mode, c.selected, c.env, policy).id, c.effective);
    if (!c.reason.empty())
      EXPECT_EQ(installedChoice(catalogue, c.mode, c.selected, c.env).reason, c.reason);
  }

  // Every mode, machine, stored choice and demoted rung with DPDFNet (and then
  // FastEnhancer too) missing: the row in effect and every fallback is installed.
  for (const auto& missing : {dpdfnet, plus({"fe-small", "fe-base", "fe-tiny"})}) {
    // The second set leaves only the two DeepFilterNet3 rows, rnnoise and passthrough, so most of
    // the ladder has to be skipped.
    const auto catalogue = catalogueWithout(missing);
    // Five modes, four machines, twelve stored choices and twelve demoted rows make 2880
    // combinations for each catalogue. The stored choices include the missing rows, which a saved
    // setting may still name.
    for (const auto mode : kNCModeAllCases)
      for (const auto& env : {linux, mains, m1, hot})
        for (const auto& selected : catalogue)
          for (const auto& demoted : catalogue) {
            // The combinations are generated, so without this trace a failure would not say which
            // one broke. The machine is not part of the message.
            SCOPED_TRACE(std::string(rawValue(mode)) + " " + selected.id + ", demoted " +
                         demoted.id);
            auto policy = EngineFailurePolicy::createdAt(NCTime{});
            policy.demoted = {demoted.id};
            // Only the installed flag is checked, since the exact row for selected situations is
            // pinned by the table above.
            EXPECT_TRUE(effectiveEngine(catalogue, mode, selected.id, env, policy).installed);
            // No fallback at all is a valid answer. What matters is that a fallback, when offered,
            // can run.
            if (const auto next = installedFallback(catalogue, policy, selected.id))
              EXPECT_TRUE(engineOption(catalogue, *next).installed);
          }
  }
}

// A stored manual choice whose model is missing: a notice names it and what runs.
TEST(EngineCatalogue, MissingManualChoiceNotice) {
  // Just one model is missing, and the machine has no Neural Engine, so Auto's replacement is
  // fe-small. The notice names both rows as tier followed by label in brackets.
  const auto catalogue = catalogueWithout({"dpdfnet8"});
  const NCEnvironment linux{};
  EXPECT_EQ(missingManualChoiceNotice(catalogue, NCMode::manual, "dpdfnet8", linux),
            "Strongest (DPDFNet8) is not installed — Light (FE Small) runs in its place, as Auto "
            "would choose");
  EXPECT_EQ(missingManualChoiceNotice(catalogue, NCMode::manual, "fe-base", linux), std::nullopt);
  // An id without a row gives no notice, although the lookup would answer the first row for it:
  // there is no label to show for a model the catalogue does not know.
  EXPECT_EQ(missingManualChoiceNotice(catalogue, NCMode::manual, "gone-model", linux),
            std::nullopt);
  // The stored id matters only in manual mode. Quietest also wants dpdfnet8 here, but the user did
  // not pick it by hand.
  EXPECT_EQ(missingManualChoiceNotice(catalogue, NCMode::quietest, "dpdfnet8", linux),
            std::nullopt);
}

// `text` with every whole-word occurrence of `words` (tried longest first)
// blotted out; `found` gets the words that occurred.
std::string cutWords(std::string text, std::vector<std::string> words,
                     std::vector<std::string>& found) {
  // Longer names go first because one tier can contain another: in "Balanced · proven" the long
  // name is found and blotted out, so "Balanced" is not reported for the same spot. The list is a
  // by-value copy, so sorting leaves the caller's order alone.
  std::sort(words.begin(), words.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // The cast is needed because isalnum is undefined for negative values, which the bytes of a dash
  // or middle dot can be where char is signed.
  const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const auto& word : words) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      const auto end = at + word.size();
      // Rejects matches inside a longer word: "Light" in "Lightest" is followed by an "e" and
      // skipped. The position checks come first, so a match at either end of the text reads
      // nothing outside it.
      if ((at > 0 && letter(text[at - 1])) || (end < text.size() && letter(text[end]))) continue;
      // One entry per occurrence, so a word that appears twice is listed twice.
      found.push_back(word);
      // The replacement has the same length, so offsets stay valid while the search goes on. An
      // underscore is no letter or digit to the check above, so neighbouring words still count as
      // whole.
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(at),
                text.begin() + static_cast<std::ptrdiff_t>(end), '_');
    }
  }
  return text;
}

// What the rows tell a user (Settings › Models: each listed row's guidance as
// its tooltip, and an installed row's detail line; a missing row shows "Not
// installed" there) holds for every set of installed models, on machines with
// and without a Neural Engine. The default is what Auto runs on mains power
// before it has heard the microphone. Only the default says it is the default;
// "the everyday choice" is named only where Balanced is the default; a tier
// another row names is installed. Before, with every model but DPDFNet
// installed and no Neural Engine (the default Light), Balanced said "which is
// why it is the default" under "Not installed", and Light compared itself
// with "the everyday choice".
TEST(EngineCatalogue, RowsClaimOnlyWhatTheInstalledRowsMakeTrue) {
  // Each model is installed or missing whole, with all its rows.
  const std::vector<std::vector<std::string>> models = {{"dpdfnet2-ane", "dpdfnet2-cpu"},
                                                        {"dfn-ane", "dfn-cpu"},
                                                        {"dpdfnet4-ane", "dpdfnet4-cpu"},
                                                        {"dpdfnet8"},
                                                        {"fe-small"},
                                                        {"fe-base"},
                                                        {"fe-tiny"},
                                                        {"rnnoise"}};
  // Two wordings count as a claim: "is the default" anywhere, or a text that opens with "The
  // everyday choice" and a dash. The second form also matches the next pattern, so such a row must
  // be the default and the default must be Balanced.
  const std::regex claimsTheDefault(R"(\bis the default\b|^The everyday choice —)");
  const std::regex namesTheEverydayChoice(R"(\bthe everyday choice\b)", std::regex::icase);
  // Counts what was really checked. If a rewording stopped the patterns or tier names from
  // matching, the loops would pass without testing anything; the two checks after them catch that.
  int defaultClaims = 0, comparisons = 0;
  for (const bool neuralEngine : {false, true}) {
    // Each number is a bit mask over the eight models, so 256 sets are tried with and without a
    // Neural Engine, 512 catalogues in all. For example 18 has bits 1 and 4 set: both
    // DeepFilterNet3 rows and fe-small are installed, the other listed models are missing.
    // Passthrough is not in the list and stays installed throughout.
    for (unsigned installed = 0; installed < 1u << models.size(); ++installed) {
      std::set<std::string, std::less<>> missing;
      for (std::size_t m = 0; m < models.size(); ++m)
        if (!(installed & 1u << m)) missing.insert(models[m].begin(), models[m].end());
      // The same flag goes into the catalogue and into the machine below. The texts are built from
      // one and the default is worked out from the other, so they have to describe the same
      // computer.
      const auto catalogue = catalogueWithout(missing, neuralEngine);
      NCEnvironment machine;
      machine.hasNeuralEngine = neuralEngine;
      // An empty stored choice is enough because Auto does not read it.
      const auto& theDefault =
          engineOption(catalogue, installedChoice(catalogue, NCMode::auto_, "", machine).engineID);
      const auto listed = visibleEngineOptions(catalogue);
      std::vector<std::string> tiers;
      // A tier counts as installed as soon as one visible row of that tier is. Hidden rows are
      // left out, since a user cannot see what a comparison with them means.
      std::set<std::string> installedTiers;
      for (const auto& row : listed) {
        tiers.push_back(row.tier);
        if (row.installed) installedTiers.insert(row.tier);
      }
      for (const auto& row : listed) {
        std::vector<std::string> shown = {row.guidance};
        if (row.installed) shown.push_back(row.detail);
        std::vector<std::string> others;
        // A row may name its own tier even when it is missing, so only the tiers of other rows are
        // searched for.
        for (const auto& tier : tiers)
          if (tier != row.tier) others.push_back(tier);
        for (const auto& text : shown) {
          SCOPED_TRACE((neuralEngine ? "Neural Engine, " : "no Neural Engine, ") +
                       std::string("installed set ") + std::to_string(installed) + ", " + row.id +
                       ": " + text + " (default " + theDefault.id + ")");
          if (std::regex_search(text, claimsTheDefault)) {
            ++defaultClaims;
            EXPECT_EQ(row.id, theDefault.id) << "claims to be the default";
          }
          if (std::regex_search(text, namesTheEverydayChoice)) {
            EXPECT_EQ(theDefault.tier, "Balanced") << "the everyday choice is not Balanced here";
          }
          std::vector<std::string> named;
          // Only the list of words found is used; the blotted text is dropped.
          cutWords(text, others, named);
          for (const auto& tier : named) {
            ++comparisons;
            EXPECT_TRUE(installedTiers.contains(tier)) << "compares with " << tier;
          }
        }
      }
    }
  }
  EXPECT_GT(defaultClaims, 0) << "the default still says so where it is";
  EXPECT_GT(comparisons, 0) << "Light still names Balanced where it is installed";
  // Here (no Neural Engine, no DPDFNet): Light is the default and compares with nothing.
  const auto here = catalogueWithout(
      {"dpdfnet2-ane", "dpdfnet2-cpu", "dpdfnet4-ane", "dpdfnet4-cpu", "dpdfnet8"}, false);
  EXPECT_EQ(engineOption(here, "fe-small").detail, "Clean in most rooms and easy on the battery");
  // The row is missing here and Light is the default, so its tooltip must not mention a default in
  // any phrasing, which is stricter than the pattern in the loop.
  EXPECT_EQ(engineOption(here, "dpdfnet2-cpu").guidance.find("default"), std::string::npos);
}

}  // namespace
}  // namespace veyra::nc
