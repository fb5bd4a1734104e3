#pragma once

// The Test Lab window's texts as pure functions of what it shows, so they are
// tested as tables without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeyraAudioPipeline/DeviceDiscovery.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "VeyraNC/TestLab/TestLabEngineLink.h"

namespace veyra::nc {

// "PLAYING", "STEP 3 OF 3" once a take exists, else "STEP 1 OF 3".
std::string testLabSubtitle(TestLabController::Phase phase, bool hasTake);
// Whole seconds as "m:ss" (59.99 → "0:59", 600 → "10:00"); negative or not
// finite counts as 0.
std::string testLabClock(double seconds);
// "0:03 / 0:18" once a length is known, else empty.
std::string testLabTimeDisplay(double playedSeconds, double totalSeconds);
// "Idle", "Recording", "Ready", "Playing · cleaned" / "Playing · noisy", or
// "Playing · no speakers" while the mix has nowhere to go.
std::string testLabStateLabel(TestLabController::Phase phase, bool incomingNCEnabled,
                              bool speakersReachable);
// The preparation line's status: the prewarm text with " · one-time per
// model on this computer", else while starting the loading stage or "loading";
// nothing otherwise.
std::optional<std::string> testLabPreparationStatus(const std::optional<std::string>& prewarmState,
                                                    TestLabRunState runState,
                                                    const std::optional<std::string>& loadingStage);
// "Optimizing <tier> for this computer".
std::string testLabOptimizingLine(const EngineOption& effective);
// In Manual mode the tier, then " · " and the technical tag (such as
// "48 kHz") when the row has one; in any other mode the mode, " · " and the
// tier of the model it runs ("Auto · Light"), as a pick does not change it.
std::string testLabModelValue(const EngineOption& effective, NCMode mode = NCMode::manual);
// "Playback runs through Veyra Audio — you hear it on <speakers>, cleaned by
// <tier>. …" with "your speakers" when none is selected or it is missing. In
// any mode but Manual it names the tier of the model the mode runs and says
// so, and names the user's pick (`picked`) apart, by its tier, when it is
// another model: it runs in Manual mode. Models are named by their tier, as
// every window names them.
std::string testLabPlaybackSentence(const std::vector<veyra::pipeline::AudioDeviceInfo>& speakers,
                                    std::optional<std::uint32_t> selectedSpeakerID,
                                    const EngineOption& effective, NCMode mode = NCMode::manual,
                                    const std::optional<EngineOption>& picked = std::nullopt);
// The model menu: one section per engine section (Neural Engine, then CPU),
// each with its visible rows in catalogue order.
std::vector<std::pair<EngineSection, std::vector<EngineOption>>> testLabModelMenu(
    const std::vector<EngineOption>& visibleOptions);
// "12.3 s".
std::string testLabSeconds(double seconds);
// "Demo — Male · 12.3 s".
std::string testLabVoiceLine(const std::string& title, double seconds);
// "SNR ≈ 5 dB".
std::string testLabSNRCaption(TestLabController::NoiseLevel level);

// The problem Play reports when no speakers are selected.
std::string testLabNoSpeakersProblem();

}  // namespace veyra::nc
