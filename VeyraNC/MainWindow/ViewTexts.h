#pragma once

// Every text the main window and the tray panel derive from the controller, as
// pure functions of one snapshot of it (main thread builds the snapshot; the
// functions themselves have no state).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraNC/Driver/NCDriver.h"
#include "VeyraNC/EngineControl/EngineChoice.h"
#include "VeyraNC/EngineControl/LegMeter.h"
#include "VeyraNC/EngineControl/NCClock.h"
#include "VeyraNC/EngineControl/NCController.h"

namespace veyra::nc {

// What the views read of the controller (and of the driver) at one moment.
struct NCViewSnapshot {
  NCRunState runState = NCRunState::stopped();
  std::optional<std::string> loadingStage;
  std::optional<std::string> prewarmState;
  std::optional<std::string> notice;
  // Time since the run state last became running; none while not running.
  std::optional<NCDuration> runningFor;
  bool hasStatus = false;
  bool ncRunning = false;  // the status snapshot's engine is processing the microphone
  LegLevels micLevels;
  LegLevels incomingLevels;
  std::vector<float> micRawHistory, micCleanHistory, incomingRawHistory, incomingCleanHistory;
  bool hasIncomingPipeline = false;
  bool incomingNCEnabled = false;
  std::optional<ReductionState> reduction;
  std::string effectiveTier;  // the effective engine's catalogue tier
  std::string resolvedReason;
  bool prewarmedEngineCurrent = false;
  NCMode mode = NCMode::auto_;
  VADAggressiveness vadAggressiveness = VADAggressiveness::relaxed;
  NCDriver::State::Kind driver = NCDriver::State::Kind::ready;
  std::optional<std::uint32_t> selectedInputID;
  std::optional<std::uint32_t> selectedSpeakerID;
  std::vector<veyra::pipeline::AudioDeviceInfo> inputDevices;
  std::vector<veyra::pipeline::AudioDeviceInfo> speakerDevices;
};

NCViewSnapshot snapshotOf(const NCController& controller, NCDriver::State::Kind driver);

// ---- main window ------------------------------------------------------------

// The name of the selected device in the list; "None" when absent or not listed.
std::string deviceName(std::optional<std::uint32_t> selected,
                       const std::vector<veyra::pipeline::AudioDeviceInfo>& devices);
// The footer's help button names what its menu holds: "Test Lab, feedback and
// help" while it holds "Send Feedback…" beside "Test Lab…", else "Test Lab".
std::string helpButtonToolTip(bool hasFeedbackItem);
// The driver card shows unless the driver is ready.
bool showsDriverCard(NCDriver::State::Kind driver);
// The failed run state's message; none otherwise.
std::optional<std::string> failureMessage(const NCViewSnapshot& s);

struct ModelStatus {
  std::string text;
  bool loading = false;  // no dot, loading bar shown
  bool operator==(const ModelStatus&) const = default;
};
ModelStatus modelStatus(const NCViewSnapshot& s);
// The reason half of the model line: "· " + the resolved choice's reason.
std::string modelReasonText(const NCViewSnapshot& s);
std::string vadLevelSummary(VADAggressiveness level);

// Hero.
std::string heroStatusTitle(const NCViewSnapshot& s);
std::string heroCaption(const NCViewSnapshot& s);
std::optional<std::string> incomingBadge(const NCViewSnapshot& s);
struct ChannelStripTexts {
  std::string title;
  std::string destination;
  std::optional<std::string> badge;
  std::string rawValue;
  std::string cleanValue;
  bool operator==(const ChannelStripTexts&) const = default;
};
ChannelStripTexts micStripTexts(const NCViewSnapshot& s);
ChannelStripTexts incomingStripTexts(const NCViewSnapshot& s);
// A level above -95 dB as "%.0f dBFS"; "—" otherwise (and for NaN).
std::string levelText(float db);

// Footer.
std::string primaryButtonTitle(const NCRunState& state);
std::optional<std::string> uptimeText(const NCViewSnapshot& s);
bool uptimeDotIsGreen(const NCRunState& state);
// "just started" under 60 whole seconds (also for a negative interval), else whole minutes + "
// min".
std::string elapsedText(NCDuration elapsed);
// "v" + short version + " (" + build + ")"; empty parts read "0.0" and "0".
std::string appVersionText(const std::string& shortVersion, const std::string& build);
// The build's own version text.
std::string appVersionText();

// ---- tray panel ---------------------------------------------------------------

struct MenuBarMarkFlags {
  bool micActive = false;
  bool incomingEnabled = false;
  bool incomingActive = false;
  bool operator==(const MenuBarMarkFlags&) const = default;
};
MenuBarMarkFlags menuBarMarkFlags(const NCViewSnapshot& s);
std::string menuBarStateWord(const NCRunState& state);
std::string menuBarStatusLine(const NCViewSnapshot& s);
std::string menuBarModelValue(const NCViewSnapshot& s);
// The panel's switch: on while running or starting.
bool menuBarToggleIsOn(const NCRunState& state);

// Option lists of the two segmented controls (mode without manual).
inline constexpr std::array<NCMode, 4> kOfferedModes{NCMode::auto_, NCMode::quietest,
                                                     NCMode::battery, NCMode::off};
std::string vadLevelTitle(VADAggressiveness level);

}  // namespace veyra::nc
