#pragma once

// The setup window's model without widgets: its four steps, what is known of
// the microphone permission, the driver gate that holds the user on the
// setup, and the texts derived from them. Pure functions; main actor.

#include <array>
#include <optional>
#include <string>

#include "VeyraNC/Driver/NCDriver.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "platform/avfoundation/CaptureAuthorization.h"

namespace veyra::nc {

enum class OnboardingStep : int { intro = 0, model = 1, hear = 2, ready = 3 };
inline constexpr std::array<OnboardingStep, 4> kOnboardingStepAllCases{
    OnboardingStep::intro, OnboardingStep::model, OnboardingStep::hear, OnboardingStep::ready};

int rawValue(OnboardingStep step);
// Nothing outside 0–3.
std::optional<OnboardingStep> onboardingStepFromRawValue(int raw);
// "What it does", "Model", "Hear it", "Ready".
std::string title(OnboardingStep step);
// The neighbouring step `delta` away, held within the four steps.
OnboardingStep advanced(OnboardingStep step, int delta);
// "1 of 4" … "4 of 4".
std::string onboardingSubtitle(OnboardingStep step);

enum class MicStatus { unknown, granted, denied };

// not determined → unknown, restricted or denied → denied, authorized →
// granted, any other value → unknown.
MicStatus micStatusFor(platform::avfoundation::AuthorizationStatus status);
// The microphone row's sub line.
std::string micStatusText(MicStatus status);

// Setup cannot be left while the driver is missing or being installed. After
// a failed installation it can: the row says what failed and how to fix it,
// and the main window offers the installation again, so a failure that the
// user cannot fix here is never a dead end.
bool driverGateBlocks(NCDriver::State::Kind driver);

// The model row's accessory: nothing when the prepared engine is the one
// that would run ("Ready" with its dot); else the preparation message, or
// "Optimizing…" when none is published.
std::optional<std::string> modelPreparationText(bool prewarmedEngineIsCurrent,
                                                const std::optional<std::string>& prewarmState);

// The demo voice the segmented control shows: the lab's demo voice, male for
// any other source.
TestLabController::DemoVoice demoVoiceShown(const TestLabController::VoiceSource& source);

}  // namespace veyra::nc
