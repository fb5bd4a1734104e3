// The setup window's steps, microphone status, driver gate and texts. Main actor.

#include "VeyraNC/Setup/SetupSteps.h"

#include <algorithm>

#include "VeyraNC/EngineControl/Localized.h"

namespace veyra::nc {

int rawValue(OnboardingStep step) { return static_cast<int>(step); }

std::optional<OnboardingStep> onboardingStepFromRawValue(int raw) {
  // Searching the list instead of casting means an int without a step, such as 4 or -1, gives
  // nullopt and never an enum value the switches don't name.
  for (auto step : kOnboardingStepAllCases)
    if (rawValue(step) == raw) return step;
  return std::nullopt;
}

std::string title(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::intro: return localized("What it does");
    case OnboardingStep::model: return localized("Model");
    case OnboardingStep::hear: return localized("Hear it");
    case OnboardingStep::ready: return localized("Ready");
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return {};
}

OnboardingStep advanced(OnboardingStep step, int delta) {
  const int last = static_cast<int>(kOnboardingStepAllCases.size()) - 1;
  // A huge delta must not overflow on its way to the clamp.
  const long long target = static_cast<long long>(rawValue(step)) + delta;
  // The clamp keeps the raw value within 0 to 3, so the lookup finds a step and the dereference is
  // valid. From ready, +1 gives 4 and is held at 3; from intro, -1 is held at 0.
  return *onboardingStepFromRawValue(static_cast<int>(std::clamp<long long>(target, 0, last)));
}

std::string onboardingSubtitle(OnboardingStep step) {
  // Raw values count from 0, the display from 1: hear (2) gives "3 of 4".
  return std::to_string(rawValue(step) + 1) + localized(" of ") +
         std::to_string(kOnboardingStepAllCases.size());
}

MicStatus micStatusFor(platform::avfoundation::AuthorizationStatus status) {
  using S = platform::avfoundation::AuthorizationStatus;
  switch (status) {
    case S::notDetermined: return MicStatus::unknown;
    case S::restricted:
    case S::denied: return MicStatus::denied;
    case S::authorized: return MicStatus::granted;
  }
  // A status value without an enumerator leaves the switch and counts as not yet asked.
  return MicStatus::unknown;
}

std::string micStatusText(MicStatus status) {
  switch (status) {
    case MicStatus::granted: return localized("Granted");
    case MicStatus::denied: return localized("Denied — enable it in the system settings › Privacy");
    case MicStatus::unknown: return localized("Required — the system will ask once");
  }
  return {};
}

bool driverGateBlocks(NCDriver::State::Kind driver) {
  using K = NCDriver::State::Kind;
  // Ready, outdated and failed all let the user go on.
  return driver == K::missing || driver == K::installing;
}

std::optional<std::string> modelPreparationText(bool prewarmedEngineIsCurrent,
                                                const std::optional<std::string>& prewarmState) {
  // This test comes first, so a preparation message still published is ignored once the engine is
  // current.
  if (prewarmedEngineIsCurrent) return std::nullopt;
  return prewarmState ? *prewarmState : localized("Optimizing…");
}

TestLabController::DemoVoice demoVoiceShown(const TestLabController::VoiceSource& source) {
  // The voice is read only from a demo source; for others, none included, the control needs some
  // segment to show.
  return source.kind == TestLabController::VoiceSource::Kind::demo
             ? source.voice
             : TestLabController::DemoVoice::male;
}

}  // namespace veyra::nc
