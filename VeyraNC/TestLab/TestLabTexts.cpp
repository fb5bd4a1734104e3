// The Test Lab window's texts. Main actor (pure functions).

#include "VeyraNC/TestLab/TestLabTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VeyraNC/EngineControl/Localized.h"

namespace veyra::nc {

namespace {
// The pattern must hold exactly one conversion that takes a double. A result longer than 63
// characters is cut to fit the buffer, with its terminator.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}
}  // namespace

std::string testLabSubtitle(TestLabController::Phase phase, bool hasTake) {
  if (phase == TestLabController::Phase::playing) return localized("PLAYING");
  if (hasTake) return localized("STEP 3 OF 3");
  return localized("STEP 1 OF 3");
}

std::string testLabClock(double seconds) {
  // This must come before the cast, as converting NaN or an infinity to an integer is undefined;
  // std::min alone would let a NaN through.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // The cap keeps the value within long long, and the cast drops the fraction rather than
  // rounding: 125.7 becomes 125, shown as 2:05.
  const auto n = static_cast<long long>(std::min(seconds, 1e12));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", n / 60, n % 60);
  return text;
}

std::string testLabTimeDisplay(double playedSeconds, double totalSeconds) {
  // The negated comparison also catches a NaN total, which a plain "<= 0" test would let through.
  if (!(totalSeconds > 0)) return {};
  return testLabClock(playedSeconds) + " / " + testLabClock(totalSeconds);
}

std::string testLabStateLabel(TestLabController::Phase phase, bool incomingNCEnabled,
                              bool speakersReachable) {
  using P = TestLabController::Phase;
  switch (phase) {
    case P::idle: return localized("Idle");
    case P::recording: return localized("Recording");
    case P::readyToPlay: return localized("Ready");
    case P::playing:
      // Missing speakers are told first, because cleaned or noisy means little while nothing can
      // be heard.
      if (!speakersReachable) return localized("Playing · no speakers");
      return localized(incomingNCEnabled ? "Playing · cleaned" : "Playing · noisy");
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new phase lacks its label.
  return {};
}

std::optional<std::string> testLabPreparationStatus(
    const std::optional<std::string>& prewarmState, TestLabRunState runState,
    const std::optional<std::string>& loadingStage) {
  // The prewarm text wins over the loading stage, so it also shows while the run state is
  // starting.
  if (prewarmState) return *prewarmState + localized(" · one-time per model on this computer");
  if (runState == TestLabRunState::starting)
    return loadingStage ? *loadingStage : localized("loading");
  return std::nullopt;
}

std::string testLabOptimizingLine(const EngineOption& effective) {
  return localized("Optimizing ") + effective.tier + localized(" for this computer");
}

std::string testLabModelValue(const EngineOption& effective, NCMode mode) {
  if (mode != NCMode::manual) return title(mode) + " · " + effective.tier;
  // Without this case a row with no technical tag would end in a dangling separator.
  if (effective.spec.empty()) return effective.tier;
  return effective.tier + " · " + effective.spec;
}

std::string testLabPlaybackSentence(const std::vector<veyra::pipeline::AudioDeviceInfo>& speakers,
                                    std::optional<std::uint32_t> selectedSpeakerID,
                                    const EngineOption& effective, NCMode mode,
                                    const std::optional<EngineOption>& picked) {
  std::string speaker = localized("your speakers");
  if (selectedSpeakerID)
    for (const auto& d : speakers)
      if (d.id == *selectedSpeakerID) {
        speaker = d.name;
        break;
      }
  const std::string head =
      localized("Playback runs through Veyra Audio — you hear it on ") + speaker;
  if (mode == NCMode::manual)
    return head + localized(", cleaned by ") + effective.tier +
           localized(". Switch the model and replay to compare.");
  // Manual has returned above, so the mode named here is the one that chose to run no model.
  if (effective.id == engine_id::passthrough)
    return head + localized(", untouched: ") + title(mode) + localized(" runs no model.");
  const std::string cleaned = head + localized(", cleaned by ") + effective.tier +
                              localized(", chosen by ") + title(mode) + ".";
  // The comparison is by id, not by tier. A pick that is already in effect gets the general
  // closing sentence, and so does having no pick.
  if (picked && picked->id != effective.id)
    return cleaned + localized(" Your pick, ") + picked->tier +
           localized(", runs once the mode is Manual.");
  return cleaned + localized(" A model picked here runs once the mode is Manual.");
}

std::vector<std::pair<EngineSection, std::vector<EngineOption>>> testLabModelMenu(
    const std::vector<EngineOption>& visibleOptions) {
  std::vector<std::pair<EngineSection, std::vector<EngineOption>>> menu;
  // One pass per section keeps the catalogue order within each. A section without rows stays in
  // the result with an empty list, so a caller that draws headers has to skip it, as
  // rebuildModelMenu does.
  for (auto section : {EngineSection::ane, EngineSection::cpu}) {
    std::vector<EngineOption> rows;
    for (const auto& row : visibleOptions)
      if (row.section == section && !row.hidden) rows.push_back(row);
    menu.emplace_back(section, std::move(rows));
  }
  return menu;
}

// This rounds where testLabClock cuts: 59.96 reads "60.0 s" here and "0:59" there.
std::string testLabSeconds(double seconds) { return format("%.1f s", seconds); }

std::string testLabVoiceLine(const std::string& title, double seconds) {
  return title + " · " + testLabSeconds(seconds);
}

std::string testLabSNRCaption(TestLabController::NoiseLevel level) {
  return localized("SNR ≈ ") + std::to_string(snr(level)) + localized(" dB");
}

std::string testLabNoSpeakersProblem() {
  return localized("No speakers selected — choose speakers for incoming audio to hear the mix");
}

// A stored id can outlast its device, so having a selection is not enough: the id must also be in
// the current list. TestLabPlayFlow asks twice, before it starts the engine and again once it
// runs, since the devices may change during the wait.
bool speakersReachable(const TestLabEngineLink& link) {
  const auto selected = link.selectedSpeakerID();
  if (!selected) return false;
  for (const auto& d : link.speakerDevices())
    if (d.id == *selected) return true;
  return false;
}

}  // namespace veyra::nc
