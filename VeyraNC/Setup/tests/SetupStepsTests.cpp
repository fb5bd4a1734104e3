// The setup's steps, microphone status, driver gate and derived texts, as tables.

#include <gtest/gtest.h>

#include <climits>

#include "VeyraNC/Setup/SetupSteps.h"

namespace veyra::nc {
namespace {

namespace av = platform::avfoundation;
using Step = OnboardingStep;

// Table-driven checks of the setup's free functions, which map a step, an authorisation, a driver
// state or a voice source to what the setup shows. Expected values are written out as literals, so
// a change of wording or of a raw value has to be repeated here. Only the microphone test also
// reads live platform state; the other inputs are constants, and the tests can run in any order.
TEST(SetupSteps, StepTableRawValuesTitlesAndSubtitles) {
  struct Row {
    Step step;
    int raw;
    const char* title;
    const char* subtitle;
  };
  const Row rows[] = {{Step::intro, 0, "What it does", "1 of 4"},
                      {Step::model, 1, "Model", "2 of 4"},
                      {Step::hear, 2, "Hear it", "3 of 4"},
                      {Step::ready, 3, "Ready", "4 of 4"}};
  // ASSERT rather than EXPECT: a differing count ends the test here, before the loop indexes the
  // case list by the row table's length.
  ASSERT_EQ(std::size(rows), kOnboardingStepAllCases.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(kOnboardingStepAllCases[i], r.step) << "cases in declaration order";
    EXPECT_EQ(rawValue(r.step), r.raw);
    EXPECT_EQ(onboardingStepFromRawValue(r.raw), r.step);
    EXPECT_EQ(title(r.step), r.title);
    EXPECT_EQ(onboardingSubtitle(r.step), r.subtitle);
  }
  // -1 and 4 lie just outside the valid 0 to 3; the int limits check that extreme values are
  // rejected too.
  for (int outside : {-1, 4, 100, INT_MIN, INT_MAX})
    EXPECT_FALSE(onboardingStepFromRawValue(outside)) << outside;
}

TEST(SetupSteps, AdvanceMovesByOneAndNeverLeavesTheFourSteps) {
  EXPECT_EQ(advanced(Step::intro, +1), Step::model);
  EXPECT_EQ(advanced(Step::model, -1), Step::intro);
  EXPECT_EQ(advanced(Step::intro, -1), Step::intro);
  EXPECT_EQ(advanced(Step::ready, +1), Step::ready);
  // hear is 2, so a plain int sum 2 + INT_MAX would overflow, which is undefined; the result must
  // still stop at ready.
  EXPECT_EQ(advanced(Step::hear, INT_MAX), Step::ready) << "no overflow on the way";
  EXPECT_EQ(advanced(Step::model, INT_MIN), Step::intro);
}

TEST(SetupSteps, MicrophoneStatusFromTheAuthorisation) {
  struct Row {
    av::AuthorizationStatus system;
    MicStatus status;
    const char* text;
  };
  // Restricted and denied share one status and text. The cast 99 matches no named authorisation
  // and must read as unknown, so the user is asked rather than told of a denial.
  const Row rows[] = {
      {av::AuthorizationStatus::notDetermined, MicStatus::unknown,
       "Required — the system will ask once"},
      {av::AuthorizationStatus::restricted, MicStatus::denied,
       "Denied — enable it in the system settings › Privacy"},
      {av::AuthorizationStatus::denied, MicStatus::denied,
       "Denied — enable it in the system settings › Privacy"},
      {av::AuthorizationStatus::authorized, MicStatus::granted, "Granted"},
      {static_cast<av::AuthorizationStatus>(99), MicStatus::unknown,
       "Required — the system will ask once"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(micStatusFor(r.system), r.status) << static_cast<int>(r.system);
    EXPECT_EQ(micStatusText(micStatusFor(r.system)), r.text);
  }
  // Asks the platform itself, so this line passes only where audio access is already granted.
  EXPECT_EQ(micStatusFor(av::authorizationStatus(av::MediaType::audio)), MicStatus::granted)
      << "this system grants the microphone";
}

TEST(SetupSteps, DriverGateBlocksOnlyWhileMissingInstallingOrFailed) {
  using K = NCDriver::State::Kind;
  // Only missing and installing hold the user back; failed, ready and outdated all let the setup
  // go on.
  EXPECT_TRUE(driverGateBlocks(K::missing));
  EXPECT_TRUE(driverGateBlocks(K::installing));
  EXPECT_FALSE(driverGateBlocks(K::failed)) << "a failure is never a dead end";
  EXPECT_FALSE(driverGateBlocks(K::ready));
  EXPECT_FALSE(driverGateBlocks(K::outdated));
}

TEST(SetupSteps, ModelPreparationAndDemoVoiceShown) {
  // Being ready wins over a stage text that is still set, so no progress line remains.
  EXPECT_EQ(modelPreparationText(true, "Prewarming X…"), std::nullopt) << "Ready";
  EXPECT_EQ(modelPreparationText(false, std::nullopt), "Optimizing…");
  EXPECT_EQ(modelPreparationText(false, "Prewarming FastEnhancer S…"),
            "Prewarming FastEnhancer S…");

  using Lab = TestLabController;
  EXPECT_EQ(demoVoiceShown(Lab::VoiceSource::demo(Lab::DemoVoice::female)), Lab::DemoVoice::female);
  // A source without a demo voice still yields one to show, and male is that default.
  EXPECT_EQ(demoVoiceShown(Lab::VoiceSource::none()), Lab::DemoVoice::male);
  EXPECT_EQ(demoVoiceShown(Lab::VoiceSource::microphone()), Lab::DemoVoice::male);
}

}  // namespace
}  // namespace veyra::nc
