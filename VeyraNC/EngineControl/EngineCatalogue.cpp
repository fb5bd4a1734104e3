// The catalogue of engines the controller can run, and the lookups over it.
#include "VeyraNC/EngineControl/EngineCatalogue.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "VeyraAudioPipeline/ModelAvailability.h"
#include "VeyraAudioPipeline/PipelineEngine.h"
#include "VeyraNC/EngineControl/Localized.h"

namespace veyra::nc {

using Engine = veyra::pipeline::PipelineEngine;
using sonarel::core::ComputeBackend;
using sonarel::dfn::ModelVariant;
using sonarel::dpdfnet::DPDFNetVariant;
using sonarel::fastenhancer::FastEnhancerVariant;

namespace {

// Builds the fixed list of engine rows and picks from it the row to run. engineCatalogue fills the
// rows, rewrites texts for a machine without a Neural Engine, marks what is installed and only
// then corrects the wording that depends on the default. The lookups keep no state of their own:
// each works on the catalogue it is given. effectiveEngine is the full path: installedChoice asks
// resolve for the mode's answer and steps down the demotion ladder past missing models, then
// installedFallback steps past demoted ones. References returned by the lookups point into the
// caller's vector and last only as long as it stays unchanged.
EngineOption row(std::string_view id, std::string_view label, std::string_view tier,
                 std::string_view spec, EngineSection section, bool hidden, Engine engine,
                 std::string_view detail, std::string_view guidance) {
  return EngineOption{std::string(id),
                      std::string(label),
                      localized(tier),
                      std::string(spec),
                      localized(detail),
                      localized(guidance),
                      section,
                      hidden,
                      std::make_shared<const Engine>(std::move(engine))};
}

// A machine without a Neural Engine: its rows are hidden, and each CPU twin
// says what it is, with its twin's description of the same weights.
void withoutNeuralEngine(std::vector<EngineOption>& rows) {
  // Each pair is the row to rewrite followed by the row whose guidance it takes over.
  const std::pair<std::string_view, std::string_view> twins[] = {
      {engine_id::dpdfnet2CPU, engine_id::dpdfnet2ANE},
      {engine_id::dfnCPU, engine_id::dfnANE},
      {engine_id::dpdfnet4CPU, engine_id::dpdfnet4ANE}};
  // Replacement details, because the CPU rows' own details present them as the choice without the
  // Neural Engine, which says nothing on a machine that has none.
  const std::pair<std::string_view, std::string_view> details[] = {
      {engine_id::dpdfnet2CPU, "Clean in most rooms"},
      {engine_id::dfnCPU,
       "Steadier in odd rooms, but adds a small delay — skip it if you talk over people"},
      {engine_id::dpdfnet4CPU, "For loud rooms where being understood beats sounding bright"}};
  // The result is dereferenced without comparing it to end(), so all six rows named above must
  // already be in the vector when this function is called.
  auto find = [&](std::string_view id) {
    return std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  };
  // For DPDFNet2 this copies the text that calls it the default, so afterwards two rows carry that
  // claim until sayWhatHoldsHere removes it from rows that are not the default.
  for (const auto& [cpu, ane] : twins) find(cpu)->guidance = find(ane)->guidance;
  for (const auto& [cpu, detail] : details) find(cpu)->detail = localized(detail);
  // The rows are hidden but stay in the vector, so lookups by identifier still find them. Only
  // visibleEngineOptions and the Balanced test in sayWhatHoldsHere look at this flag.
  for (auto& row : rows)
    if (row.section == EngineSection::ane) row.hidden = true;
}

// Same text as kDPDFNet2Guidance except for the closing clause about the default. A change to the
// shared part belongs in both, or the row's description will shift when the default does.
constexpr std::string_view kDPDFNet2GuidanceAsDefault =
    "DeepFilterNet2 with two dual-path blocks, fine-tuned for always-on calls. Full-band 48 kHz, "
    "so music and consonants keep their brightness. Its family was measured strongest among "
    "causal open-source models on a 12-language low-SNR set, which is why it is the default.";
constexpr std::string_view kDPDFNet2Guidance =
    "DeepFilterNet2 with two dual-path blocks, fine-tuned for always-on calls. Full-band 48 kHz, "
    "so music and consonants keep their brightness. Its family was measured strongest among "
    "causal open-source models on a 12-language low-SNR set.";

// The rows' texts were written for a machine where DPDFNet2 ("Balanced") is
// the default, what Auto runs on mains power before it has heard the
// microphone: "the everyday choice". Here the default is that choice among
// the installed rows. Only the default row says it is the default, and where
// that is not DPDFNet2, Light compares itself with Balanced only while a
// Balanced row is installed, and with nothing otherwise.
void sayWhatHoldsHere(std::vector<EngineOption>& rows, bool hasNeuralEngine) {
  // Only the Neural Engine flag is set; the other fields keep their initial values, so the default
  // does not follow the machine's current power or noise state.
  NCEnvironment plain;
  plain.hasNeuralEngine = hasNeuralEngine;
  // This reads the installed flags, so they must be final by now. Without a Neural Engine, for
  // example, Auto answers FE Small, and a lower rung if FE Small is missing.
  const std::string defaultID = installedChoice(rows, NCMode::auto_, {}, plain).engineID;
  const auto isBalanced = [](const EngineOption& row) {
    // Both DPDFNet2 rows count, as they share the tier text "Balanced". DFN Standard, whose tier
    // is "Balanced · proven", does not.
    return row.id == engine_id::dpdfnet2ANE || row.id == engine_id::dpdfnet2CPU;
  };
  // Gathered over the whole list first, because the text of the Light row depends on rows that may
  // stand anywhere in it.
  bool balancedInstalled = false;
  for (auto& row : rows) {
    // Rows are matched by their localised text, not by identifier, since withoutNeuralEngine may
    // have copied the text to the CPU row. With FE Small as default, both DPDFNet2 rows then lose
    // the clause about being the default.
    if (row.id != defaultID && row.guidance == localized(kDPDFNet2GuidanceAsDefault))
      row.guidance = localized(kDPDFNet2Guidance);
    // Hidden rows do not count: without a Neural Engine the ANE row may be marked installed, yet
    // the user has no such row to compare with.
    if (isBalanced(row) && row.installed && !row.hidden) balancedInstalled = true;
  }
  // With Balanced as the default, FE Small's original detail, which compares it with "the everyday
  // choice", is still true and stays.
  if (isBalanced(engineOption(rows, defaultID))) return;
  for (auto& row : rows) {
    if (row.id != engine_id::feSmall) continue;
    // Without a Neural Engine and with DPDFNet2 (CPU) installed, the row compares itself with
    // Balanced; if that model is missing too, it describes itself alone.
    row.detail =
        localized(balancedInstalled ? "Nearly as clean as Balanced, far kinder to the battery"
                                    : "Clean in most rooms and easy on the battery");
  }
}

}  // namespace

bool operator==(const EngineOption& a, const EngineOption& b) {
  // Engines are compared by value when both rows have one, so rows from two separately built
  // catalogues can be equal although their pointers differ. If either pointer is null, comparing
  // the pointers gives true only when both are null.
  const bool sameEngine = a.engine && b.engine ? *a.engine == *b.engine : a.engine == b.engine;
  return sameEngine && a.id == b.id && a.label == b.label && a.tier == b.tier && a.spec == b.spec &&
         a.detail == b.detail && a.guidance == b.guidance && a.section == b.section &&
         a.hidden == b.hidden && a.installed == b.installed;
}

// The order of steps matters: the six twin rows come before withoutNeuralEngine, and the installed
// flags before sayWhatHoldsHere. Texts are localised while the rows are built, so a language
// change needs a new catalogue.
std::vector<EngineOption> engineCatalogue(const EngineInstalledCheck& check, bool hasNeuralEngine) {
  // An empty std::function throws when called, so it is replaced here once by the real lookup, and
  // the loop below can call it without a test.
  const EngineInstalledCheck installed = check ? check : [](const Engine& engine) {
    return veyra::pipeline::isModelInstalled(engine);
  };
  using S = EngineSection;
  std::vector<EngineOption> rows;
  rows.reserve(12);
  // Being first, this row is also what engineOption returns for an unknown identifier. Putting
  // another row in front would change that answer.
  rows.push_back(row(engine_id::dpdfnet2ANE, "DPDFNet2", "Balanced", "48 kHz", S::ane, false,
                     Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::ane),
                     "The everyday choice — clean in most rooms, easy on the battery",
                     kDPDFNet2GuidanceAsDefault));
  rows.push_back(
      row(engine_id::dfnANE, "DFN Standard", "Balanced · proven", "48 kHz", S::ane, false,
          Engine::dfn(ModelVariant::standard, ComputeBackend::ane),
          "Steadier in odd rooms, but adds a small delay — skip it if you talk over people",
          "DeepFilterNet3: 5M parameters, 0.35 GMAC/s, PESQ 3.17 on VoiceBank+DEMAND. The most "
          "battle-tested option "
          "here, but it looks two frames ahead, so it adds ~40 ms of algorithmic delay — "
          "noticeable if you interrupt "
          "people a lot."));
  // Hidden on every machine, as is its CPU twin: lists leave the row out, but a stored choice with
  // this identifier still finds it and can run it.
  rows.push_back(row(engine_id::dpdfnet4ANE, "DPDFNet4", "Speech-focused", "16 kHz", S::ane, true,
                     Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::ane),
                     "For loud rooms where being understood beats sounding bright",
                     "Four dual-path blocks — better separation than DPDFNet2 — but the model "
                     "itself runs at 16 kHz, so Veyra "
                     "resamples around it and everything above 8 kHz is reconstructed. Pick it "
                     "when the room is loud and "
                     "intelligibility matters more than brightness."));
  // The same model variant as the first row with only the backend changed, which is why
  // withoutNeuralEngine can reuse that row's guidance.
  rows.push_back(row(engine_id::dpdfnet2CPU, "DPDFNet2 (CPU)", "Balanced", "48 kHz · CPU", S::cpu,
                     false, Engine::dpdfNet(DPDFNetVariant::dpdfnet2_48khz_hr, ComputeBackend::cpu),
                     "The everyday choice without the Neural Engine — use it if that is busy",
                     "Identical weights to the Neural Engine variant. Use it if ANE is busy or "
                     "misbehaving; it costs more CPU "
                     "and battery for the same output."));
  rows.push_back(row(
      engine_id::dfnCPU, "DFN Standard (CPU)", "Balanced · proven", "48 kHz · CPU", S::cpu, false,
      Engine::dfn(ModelVariant::standard, ComputeBackend::cpu),
      "The proven one without the Neural Engine — use it if that is busy",
      "Same DeepFilterNet3 weights on CPU. Measured on an M1 Max this path is actually the faster "
      "of the two in "
      "wall-clock terms — the Neural Engine wins on power, not speed, for a model this small."));
  rows.push_back(row(engine_id::dpdfnet4CPU, "DPDFNet4 (CPU)", "Speech-focused", "16 kHz · CPU",
                     S::cpu, true, Engine::dpdfNet(DPDFNetVariant::dpdfnet4, ComputeBackend::cpu),
                     "The loud-room choice without the Neural Engine — use it if that is busy",
                     "The 16 kHz four-block model on CPU. Same trade-off as the Neural Engine "
                     "variant, at a higher power cost."));
  // Has to wait until the six rows above exist, because it looks them up without checking for a
  // miss.
  if (!hasNeuralEngine) withoutNeuralEngine(rows);
  // The row resolve names for Quietest; when its model is missing, installedChoice looks down the
  // ladder instead.
  rows.push_back(row(engine_id::dpdfnet8, "DPDFNet8", "Strongest", "48 kHz · large", S::cpu, false,
                     Engine::dpdfNet(DPDFNetVariant::dpdfnet8_48khz_hr, ComputeBackend::cpu),
                     "For rooms nothing else copes with — works the computer hard and takes "
                     "minutes to prepare once",
                     "Eight dual-path blocks at 48 kHz — the best suppression in this list, and "
                     "the heaviest. CPU-only in this "
                     "build, and the very first run compiles for minutes on this computer before "
                     "it can play. Worth it for "
                     "recording, questionable for a laptop on battery."));
  // Auto's pick on a machine without a Neural Engine. The detail given here holds while Balanced
  // is the default; otherwise sayWhatHoldsHere replaces it.
  rows.push_back(row(engine_id::feSmall, "FE Small", "Light", "48 kHz", S::cpu, false,
                     Engine::fastEnhancer(FastEnhancerVariant::small),
                     "Nearly as clean as the everyday choice, far kinder to the battery",
                     "FastEnhancer-S: 194K parameters, PESQ 3.19 on VoiceBank+DEMAND — slightly "
                     "ahead of DeepFilterNet3 with ~25x "
                     "fewer parameters, and about 20x realtime on an M1. The best value if you "
                     "care about battery."));
  rows.push_back(row(engine_id::feBase, "FE Base", "Lighter", "48 kHz", S::cpu, false,
                     Engine::fastEnhancer(FastEnhancerVariant::base),
                     "For long calls away from a charger",
                     "FastEnhancer-B: 91K parameters, PESQ 3.13, roughly 38x realtime on an M1. "
                     "Keeps voice character well; a "
                     "sensible everyday choice on a laptop away from power."));
  rows.push_back(row(engine_id::feTiny, "FE Tiny", "Lightest", "48 kHz", S::cpu, false,
                     Engine::fastEnhancer(FastEnhancerVariant::tiny),
                     "When every last minute of battery counts",
                     "FastEnhancer-T: 22K parameters, PESQ 2.99, about 75x realtime on an M1. "
                     "Audibly below the others on hard "
                     "noise, but it barely registers on the CPU."));
  // No mode names this row in resolve, so it runs only as a manual choice or as a rung reached on
  // the ladder.
  rows.push_back(row(engine_id::rnnoise, "Lite (RNNoise)", "Basic", "48 kHz", S::cpu, false,
                     Engine::rnnoise(),
                     "Only steady sounds — fans, hum, hiss. Leaves voices and clatter alone",
                     "The classic hybrid: 22 Bark bands, three GRU layers, ~85 kB. It applies one "
                     "gain per band, so it removes "
                     "steady noise well and struggles with keyboards, dishes and background "
                     "chatter, where speech and noise "
                     "share a band. Cheapest thing here by far."));
  // installedChoice names this row when no lower rung is installed, so its identifier must stay in
  // the catalogue; without it engineOption would answer the first row instead.
  rows.push_back(row(engine_id::passthrough, "Passthrough", "No processing", "", S::cpu, false,
                     Engine::passthrough(),
                     "Your microphone untouched — the reference to compare the rest against",
                     "Sends your microphone through untouched. Use it as the reference point when "
                     "comparing models in the Test "
                     "Lab."));
  // Hidden rows are asked about too, since they can still be chosen by identifier.
  for (auto& option : rows) option.installed = installed(*option.engine);
  sayWhatHoldsHere(rows, hasNeuralEngine);
  return rows;
}

const EngineOption& engineOption(const std::vector<EngineOption>& catalogue,
                                 std::string_view engineID) {
  // front() below is undefined on an empty vector, and the assertion states that precondition in
  // debug builds.
  assert(!catalogue.empty());
  for (const auto& option : catalogue) {
    if (option.id == engineID) return option;
  }
  // An unknown identifier is not reported, so a caller that must tell it from a real match
  // compares the returned row's id, as missingManualChoiceNotice does.
  return catalogue.front();
}

std::vector<EngineOption> visibleEngineOptions(const std::vector<EngineOption>& catalogue) {
  std::vector<EngineOption> visible;
  for (const auto& option : catalogue) {
    // Rows whose model is missing are kept, so that a picker can list them as not installed. The
    // copies share their engine objects with the catalogue.
    if (!option.hidden) visible.push_back(option);
  }
  return visible;
}

std::string notInstalledText() {
  return localized("Not installed — its trained model is not distributed with Veyra");
}

std::string notInstalledMenuText(std::string_view name) {
  // Only the suffix is localised; the name is used as given. The suffix brings its own leading
  // space.
  return std::string(name) + localized(" — not installed");
}

namespace {

bool isInstalled(const std::vector<EngineOption>& catalogue, std::string_view engineID) {
  for (const auto& option : catalogue) {
    if (option.id == engineID) return option.installed;
  }
  // An unknown identifier counts as not installed, unlike in engineOption, which answers the first
  // row. That is how a manual choice no row has ends up with Auto's choice.
  return false;
}

// The first rung below `engineID` (from the top when it has none) that is
// installed and passes `usable`.
template <class Usable>
std::optional<std::string> ladderBelow(const std::vector<EngineOption>& catalogue,
                                       std::string_view engineID, Usable usable) {
  const auto& ladder = EngineFailurePolicy::kDemotionLadder;
  const auto rung = std::find(ladder.begin(), ladder.end(), engineID);
  // Starts one past the engine's own rung, so an engine never falls back to itself. On a ladder A,
  // B, C, starting from B tries only C, starting from C tries nothing, and an engine not on the
  // ladder tries A first.
  for (auto it = rung == ladder.end() ? ladder.begin() : rung + 1; it != ladder.end(); ++it) {
    if (isInstalled(catalogue, *it) && usable(*it)) return std::string(*it);
  }
  return std::nullopt;
}

}  // namespace

EngineChoice installedChoice(const std::vector<EngineOption>& catalogue, NCMode mode,
                             std::string_view selectedEngineID, const NCEnvironment& environment) {
  EngineChoice choice = resolve(mode, selectedEngineID, environment);
  // The usual way out: the mode's own answer and reason, unchanged.
  if (isInstalled(catalogue, choice.engineID)) return choice;
  if (mode == NCMode::manual) {
    // Recurses once at most, since the call passes auto_ and only manual mode takes this branch.
    // Auto's answer then goes through the same ladder if its own model is missing.
    EngineChoice automatic = installedChoice(catalogue, NCMode::auto_, {}, environment);
    // Auto's reason is kept after the prefix, as in "the chosen model is not installed — plugged
    // in, balanced choice".
    automatic.reason = localized("the chosen model is not installed — ") + automatic.reason;
    return automatic;
  }
  const auto& missing = engineOption(catalogue, choice.engineID);
  // Accepts each installed rung, because the failure history is not known here; effectiveEngine
  // applies it to the result.
  const auto below = ladderBelow(catalogue, choice.engineID, [](std::string_view) { return true; });
  const std::string id = below.value_or(std::string(engine_id::passthrough));
  // resolve's reason calls its engine the strongest model, which no longer fits the replacement,
  // so the reason is rewritten instead of extended.
  if (mode == NCMode::quietest) {
    return {id, localized("strongest model installed here — ") + missing.label +
                    localized(" is not installed")};
  }
  // The mode's reason still explains the situation, so the missing model is added to it: "on
  // battery, and it is quiet around you — FE Base is not installed".
  return {id, choice.reason + localized(" — ") + missing.label + localized(" is not installed")};
}

std::optional<std::string> installedFallback(const std::vector<EngineOption>& catalogue,
                                             const EngineFailurePolicy& policy,
                                             std::string_view engineID) {
  // Gives nothing when each lower rung is missing or demoted; the caller then decides what to keep
  // running.
  return ladderBelow(catalogue, engineID,
                     [&](std::string_view id) { return !policy.demoted.contains(id); });
}

std::optional<std::string> missingManualChoiceNotice(const std::vector<EngineOption>& catalogue,
                                                     NCMode mode, std::string_view selectedEngineID,
                                                     const NCEnvironment& environment) {
  if (mode != NCMode::manual || isInstalled(catalogue, selectedEngineID)) return std::nullopt;
  const auto& chosen = engineOption(catalogue, selectedEngineID);
  if (chosen.id != selectedEngineID) return std::nullopt;  // an identifier no row has
  // In manual mode with a missing model this goes through Auto, which is why the notice can end
  // with "as Auto would choose".
  const auto& instead = engineOption(
      catalogue, installedChoice(catalogue, mode, selectedEngineID, environment).engineID);
  // Reads, for example, "Strongest (DPDFNet8) is not installed — Balanced (DPDFNet2) runs in its
  // place, as Auto would choose".
  return chosen.tier + " (" + chosen.label + localized(") is not installed — ") + instead.tier +
         " (" + instead.label + localized(") runs in its place, as Auto would choose");
}

const EngineOption& effectiveEngine(const std::vector<EngineOption>& catalogue, NCMode mode,
                                    std::string_view selectedEngineID,
                                    const NCEnvironment& environment,
                                    const EngineFailurePolicy& policy) {
  std::string id = installedChoice(catalogue, mode, selectedEngineID, environment).engineID;
  if (policy.demoted.contains(id)) {
    // Without a fallback the demoted engine stays selected, so there is still a row to run.
    if (auto fallback = installedFallback(catalogue, policy, id)) id = std::move(*fallback);
  }
  return engineOption(catalogue, id);
}

std::optional<EngineOption> demotedManualChoice(const std::vector<EngineOption>& catalogue,
                                                NCMode mode, std::string_view selectedEngineID,
                                                const NCEnvironment& environment,
                                                const EngineFailurePolicy& policy) {
  if (mode != NCMode::manual || !policy.demoted.contains(selectedEngineID)) return std::nullopt;
  const auto& effective = effectiveEngine(catalogue, mode, selectedEngineID, environment, policy);
  // A demoted choice with no fallback keeps running, so nothing has replaced it and there is
  // nothing to tell the user.
  if (effective.id == selectedEngineID) return std::nullopt;
  // Returned as a copy, so unlike effectiveEngine's reference it does not depend on the catalogue
  // staying alive.
  return engineOption(catalogue, selectedEngineID);
}

}  // namespace veyra::nc
