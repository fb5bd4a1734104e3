#pragma once

// The fixed catalogue of twelve engines the controller can run, and the
// lookups that turn a mode, a manual choice, the machine state and the failure
// history into the one row the outgoing leg runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/EngineControl/EngineChoice.h"
#include "VeyraNC/EngineControl/EngineFailurePolicy.h"

namespace veyra::pipeline {
class PipelineEngine;
}

namespace veyra::nc {

struct EngineOption {
  std::string id;
  std::string label;     // fixed text
  std::string tier;      // localised
  std::string spec;      // fixed text; empty for passthrough
  std::string detail;    // localised
  std::string guidance;  // localised
  EngineSection section = EngineSection::cpu;
  bool hidden = false;
  // The pipeline engine the row stands for (never null in the catalogue). It
  // is shared and never changed, so copies of a row stay plain values; held
  // by pointer so that readers of the catalogue need none of the engine
  // libraries (include "VeyraAudioPipeline/PipelineEngine.h" to look inside).
  std::shared_ptr<const veyra::pipeline::PipelineEngine> engine;
  // False when the row's trained model is not installed with this build: the
  // row is listed but cannot be chosen, and no mode or fallback lands on it.
  bool installed = true;

  // Equal when every field is equal, the engines compared by value.
  friend bool operator==(const EngineOption& a, const EngineOption& b);
};

// Whether an engine's model is installed (default veyra::pipeline::isModelInstalled).
using EngineInstalledCheck = std::function<bool(const veyra::pipeline::PipelineEngine&)>;

// The twelve rows in display order, texts localised now, each marked
// installed or not by `installed` (empty: the model bundles of this build).
// On a machine without a Neural Engine its rows are hidden, and the CPU rows
// describe themselves without contrasting with it.
std::vector<EngineOption> engineCatalogue(const EngineInstalledCheck& installed = {},
                                          bool hasNeuralEngine = true);

// The row with this identifier, or the first row when none has it. The
// catalogue must not be empty.
const EngineOption& engineOption(const std::vector<EngineOption>& catalogue,
                                 std::string_view engineID);
// The rows offered in lists (not hidden), in catalogue order.
std::vector<EngineOption> visibleEngineOptions(const std::vector<EngineOption>& catalogue);

// The line a picker shows under a row whose model is not installed, and the
// one-line menu entry of such a row ("TenVAD — not installed").
std::string notInstalledText();
std::string notInstalledMenuText(std::string_view name);

// The mode's choice among installed rows: `resolve`'s answer when its row is
// installed; otherwise, for a manual choice, what Auto would choose, and for
// any other mode the next installed row down the demotion ladder (Quietest
// thus answers the strongest installed engine), with a reason that says so.
EngineChoice installedChoice(const std::vector<EngineOption>& catalogue, NCMode mode,
                             std::string_view selectedEngineID, const NCEnvironment& environment);
// The next lighter engine on the ladder that is neither demoted nor missing.
std::optional<std::string> installedFallback(const std::vector<EngineOption>& catalogue,
                                             const EngineFailurePolicy& policy,
                                             std::string_view engineID);
// In manual mode with a stored choice whose model is not installed: the notice
// that names it and the row that runs instead; otherwise nothing.
std::optional<std::string> missingManualChoiceNotice(const std::vector<EngineOption>& catalogue,
                                                     NCMode mode, std::string_view selectedEngineID,
                                                     const NCEnvironment& environment);

// The row the outgoing leg runs: the installed choice, replaced by its
// fallback when the policy has demoted it and a fallback exists.
const EngineOption& effectiveEngine(const std::vector<EngineOption>& catalogue, NCMode mode,
                                    std::string_view selectedEngineID,
                                    const NCEnvironment& environment,
                                    const EngineFailurePolicy& policy);
// In manual mode with a demoted choice that something else replaces: the row
// the user chose (so that a view can name both); otherwise nothing.
std::optional<EngineOption> demotedManualChoice(const std::vector<EngineOption>& catalogue,
                                                NCMode mode, std::string_view selectedEngineID,
                                                const NCEnvironment& environment,
                                                const EngineFailurePolicy& policy);

}  // namespace veyra::nc
