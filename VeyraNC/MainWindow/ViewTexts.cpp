// Texts the main window and the tray panel derive from a controller snapshot (main thread).
#include "VeyraNC/MainWindow/ViewTexts.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "VeyraNC/EngineControl/Localized.h"

#ifndef VEYRA_NC_VERSION_TEXT
#define VEYRA_NC_VERSION_TEXT ""
#endif
#ifndef VEYRA_NC_BUILD_TEXT
#define VEYRA_NC_BUILD_TEXT ""
#endif

namespace veyra::nc {

namespace {
// Shared placeholder for a value that has nothing to report; the strip texts and levelText()
// return it in place of a number or word.
constexpr const char* kDash = "—";
}  // namespace

// Reads the controller in one pass, so that texts built from the same snapshot agree with one
// another. The driver's kind is passed in because it belongs to NCDriver, not to the controller.
NCViewSnapshot snapshotOf(const NCController& c, NCDriver::State::Kind driver) {
  NCViewSnapshot s;
  s.runState = c.runState();
  s.loadingStage = c.loadingStage();
  s.prewarmState = c.prewarmState();
  s.notice = c.notice();
  // The age is taken on the controller's own clock, so it follows virtual time in tests. Without a
  // start time it stays empty and uptimeText() has nothing to show.
  if (c.runningSince()) s.runningFor = c.now() - *c.runningSince();
  s.hasStatus = c.status().has_value();
  // The status is tested before it is dereferenced; with no status this is false.
  s.ncRunning = c.status() && c.status()->ncRunning;
  s.micLevels = c.micLevels();
  s.incomingLevels = c.incomingLevels();
  s.micRawHistory = c.micRawHistory();
  s.micCleanHistory = c.micCleanHistory();
  s.incomingRawHistory = c.incomingRawHistory();
  s.incomingCleanHistory = c.incomingCleanHistory();
  s.hasIncomingPipeline = c.incomingPipeline() != nullptr;
  s.incomingNCEnabled = c.incomingNCEnabled();
  s.reduction = c.reductionState();
  s.effectiveTier = c.effectiveEngine().tier;
  s.resolvedReason = c.resolvedChoice().reason;
  s.prewarmedEngineCurrent = c.isPrewarmedEngineCurrent();
  s.mode = c.mode();
  s.vadAggressiveness = c.vadAggressiveness();
  s.driver = driver;
  s.selectedInputID = c.selectedInputID();
  s.selectedSpeakerID = c.selectedSpeakerID();
  s.inputDevices = c.inputDevices();
  s.speakerDevices = c.speakerDevices();
  return s;
}

// The first entry with a matching ID wins. The optional is tested rather than the number, so a
// selected ID of 0 still counts as a selection.
std::string deviceName(std::optional<std::uint32_t> selected,
                       const std::vector<veyra::pipeline::AudioDeviceInfo>& devices) {
  if (selected)
    for (const auto& device : devices)
      if (device.id == *selected) return device.name;
  return localized("None");
}

std::string helpButtonToolTip(bool hasFeedbackItem) {
  return localized(hasFeedbackItem ? "Test Lab, feedback and help" : "Test Lab");
}

bool showsDriverCard(NCDriver::State::Kind driver) {
  return driver != NCDriver::State::Kind::ready;
}

std::optional<std::string> failureMessage(const NCViewSnapshot& s) {
  if (s.runState.isFailed()) return s.runState.message();
  return std::nullopt;
}

// The order decides which text wins: a prewarm text comes before a start's stage, and both report
// loading. Otherwise the text depends on whether the prewarmed engine is current and not on the
// run state, so a stopped or failed controller can still read "Loaded".
ModelStatus modelStatus(const NCViewSnapshot& s) {
  if (s.prewarmState) return {*s.prewarmState, true};
  if (s.runState.isStarting())
    return {s.loadingStage ? *s.loadingStage : localized("Loading"), true};
  return {s.prewarmedEngineCurrent ? localized("Loaded") : localized("Ready"), false};
}

std::string modelReasonText(const NCViewSnapshot& s) { return localized("· ") + s.resolvedReason; }

std::string vadLevelSummary(VADAggressiveness level) {
  // The switch lists the levels without a default, which lets a compiler warn when a new one is
  // missing. The return after it covers a value outside the enumerators.
  switch (level) {
    case VADAggressiveness::off:
      return localized("Noise cancellation runs on every frame, pauses included.");
    case VADAggressiveness::relaxed:
      return localized("Keeps the gate open through natural pauses. Safest for slow speech.");
    case VADAggressiveness::balanced:
      return localized("Middle ground between muting silence and clipping pauses.");
    case VADAggressiveness::strict:
      return localized("Cuts everything between phrases. Good for noisy rooms.");
  }
  return {};
}

std::string vadLevelTitle(VADAggressiveness level) {
  switch (level) {
    case VADAggressiveness::off: return localized("Off");
    case VADAggressiveness::relaxed: return localized("Relaxed");
    case VADAggressiveness::balanced: return localized("Balanced");
    case VADAggressiveness::strict: return localized("Strict");
  }
  return {};
}

std::string heroStatusTitle(const NCViewSnapshot& s) {
  switch (s.runState.kind()) {
    case NCRunState::Kind::stopped: return localized("Stopped");
    // The host wait is recognised by comparing texts, so loadingStage must hold exactly what
    // hostWaitStageText() returns. An empty stage compares unequal and gives the "Preparing"
    // title.
    case NCRunState::Kind::starting:
      // No model is being prepared while the start waits for "Veyra Audio".
      if (s.loadingStage == hostWaitStageText()) return localized("Waiting for “Veyra Audio”…");
      return localized("Preparing ") + s.effectiveTier + "…";
    case NCRunState::Kind::running:
      // Running alone does not mean that noise is being removed: without a status, or with its
      // engine idle, the title is "Listening".
      return s.hasStatus && s.ncRunning ? localized("Cancelling noise") : localized("Listening");
    case NCRunState::Kind::failed: return localized("Stopped after an error");
  }
  return {};
}

std::string heroCaption(const NCViewSnapshot& s) {
  return s.reduction ? reductionCaption(*s.reduction) : localized("not running");
}

// The cut is made before rounding: -95.0 gives the dash, while -94.6 passes and prints as "-95
// dBFS".
std::string levelText(float db) {
  if (!(db > -95.0f)) return kDash;  // also NaN
  // Negative infinity has already returned above, so the value replaced here is positive infinity.
  if (std::isinf(db)) db = 0.0f;     // +Inf cannot come from a meter; show full scale
  char text[32];
  std::snprintf(text, sizeof text, "%.0f dBFS", static_cast<double>(db));
  return text;
}

// The pipeline is tested first, so incoming cancellation that is enabled but has no pipeline reads
// "off" rather than showing no badge.
std::optional<std::string> incomingBadge(const NCViewSnapshot& s) {
  if (!s.hasIncomingPipeline) return localized("off");
  if (s.incomingNCEnabled) return std::nullopt;
  return std::string("thru");
}

ChannelStripTexts micStripTexts(const NCViewSnapshot& s) {
  const bool running = s.runState.isRunning();
  // The explicit optional is needed because nullopt and a plain string have no common type for the
  // conditional operator.
  return {localized("Your mic"), localized("→ call"),
          running ? std::nullopt : std::optional<std::string>(localized("off")),
          running ? levelText(s.micLevels.rawDb) : kDash,
          running ? localized("voice only") : kDash};
}

// Unlike the microphone strip, this one depends on the incoming pipeline and not on the run state.
// With a pipeline but cancellation disabled it still shows a level, with "as sent" as the second
// value.
ChannelStripTexts incomingStripTexts(const NCViewSnapshot& s) {
  const bool leg = s.hasIncomingPipeline;
  return {localized("Incoming"), localized("→ you"), incomingBadge(s),
          leg ? levelText(s.incomingLevels.rawDb) : kDash,
          leg ? (s.incomingNCEnabled ? localized("cleaned") : localized("as sent")) : kDash};
}

std::string primaryButtonTitle(const NCRunState& state) {
  if (state.isStarting()) return localized("Cancel");
  if (state.isRunning()) return localized("Stop");
  return localized("Start");
}

// Whole seconds are cut, not rounded, and so are minutes: 59.9 s is "just started", 60 s and 119 s
// are both "1 min". Hours are not split off, so two hours read "120 min".
std::string elapsedText(NCDuration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds > 59) return std::to_string(seconds / 60) + localized(" min");
  return localized("just started");
}

// Running without a known start time gives no text, the same as stopped or failed.
std::optional<std::string> uptimeText(const NCViewSnapshot& s) {
  if (s.runState.isStarting()) return localized("starting…");
  if (s.runState.isRunning() && s.runningFor) return elapsedText(*s.runningFor);
  return std::nullopt;
}

bool uptimeDotIsGreen(const NCRunState& state) { return state.isRunning(); }

// Each part falls back separately: "1.2" with an empty build gives "v1.2 (0)".
std::string appVersionText(const std::string& shortVersion, const std::string& build) {
  return "v" + (shortVersion.empty() ? std::string("0.0") : shortVersion) + " (" +
         (build.empty() ? std::string("0") : build) + ")";
}

std::string appVersionText() { return appVersionText(VEYRA_NC_VERSION_TEXT, VEYRA_NC_BUILD_TEXT); }

// The values follow the member order of MenuBarMarkFlags. The second can be true while the third
// is false: incoming cancellation is enabled but no incoming pipeline exists yet.
MenuBarMarkFlags menuBarMarkFlags(const NCViewSnapshot& s) {
  return {s.runState.isRunning(), s.incomingNCEnabled,
          s.hasIncomingPipeline && s.incomingNCEnabled};
}

std::string menuBarStateWord(const NCRunState& state) {
  switch (state.kind()) {
    case NCRunState::Kind::stopped: return localized("stopped");
    case NCRunState::Kind::starting: return localized("starting");
    case NCRunState::Kind::running: return localized("running");
    case NCRunState::Kind::failed: return localized("failed");
  }
  return {};
}

std::string menuBarStatusLine(const NCViewSnapshot& s) {
  switch (s.runState.kind()) {
    case NCRunState::Kind::stopped: return localized("off");
    case NCRunState::Kind::starting:
      return s.loadingStage ? *s.loadingStage : localized("starting…");
    case NCRunState::Kind::running: {
      // A missing reduction is replaced by a default state, so the line still has a caption;
      // heroCaption() says "not running" in that case. After 61 s of running, " · 1 min" is
      // appended.
      std::string line = reductionShortCaption(s.reduction.value_or(ReductionState{}));
      if (s.runningFor) line += " · " + elapsedText(*s.runningFor);
      return line;
    }
    case NCRunState::Kind::failed: return localized("failed — open the window");
  }
  return {};
}

// In manual mode the tier stands alone; the other modes put their title before the tier they
// resolved to.
std::string menuBarModelValue(const NCViewSnapshot& s) {
  if (s.mode == NCMode::manual) return s.effectiveTier;
  return title(s.mode) + " · " + s.effectiveTier;
}

// On in the same states in which primaryButtonTitle() reads "Cancel" or "Stop", so the panel's
// switch and the window's button agree.
bool menuBarToggleIsOn(const NCRunState& state) { return state.isRunning() || state.isStarting(); }

}  // namespace veyra::nc
