// The Test Lab window's texts as tables: subtitle, clock and position, state
// label, preparation status, model value, playback sentence and model menu.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/TestLab/TestLabTexts.h"

namespace veyra::nc {
namespace {

using Phase = TestLabController::Phase;
using RS = TestLabRunState;

// Feeds plain values to the window's text functions and compares the strings exactly, so no
// window, device or engine has to run. Most tests hold a local table of cases and loop over it,
// printing the inputs where the text alone would not tell which row failed. The tests on models
// read the real catalogue, so a renamed tier or a reordered row shows up here as a changed
// sentence or menu. The tests share no state and can run in any order.
TEST(TestLabTexts, SubtitleJumpsFromTheFirstStepToTheThird) {
  struct Case {
    Phase phase;
    bool hasTake;
    const char* subtitle;
  };
  for (auto c :
       {Case{Phase::idle, false, "STEP 1 OF 3"}, Case{Phase::recording, false, "STEP 1 OF 3"},
        Case{Phase::idle, true, "STEP 3 OF 3"}, Case{Phase::readyToPlay, true, "STEP 3 OF 3"},
        Case{Phase::playing, true, "PLAYING"}, Case{Phase::playing, false, "PLAYING"}})
    EXPECT_EQ(testLabSubtitle(c.phase, c.hasTake), c.subtitle)
        << static_cast<int>(c.phase) << " " << c.hasTake;
}

// Seconds are cut off, not rounded: 59.99 stays "0:59" and 75.9 gives "1:15". Minutes never roll
// over into hours, so 6000 seconds read "100:00". Negative, NaN and infinite input all fall back
// to "0:00".
TEST(TestLabTexts, ClockShowsWholeSecondsAsMinutesAndSeconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    const char* text;
  };
  for (auto c : {Case{0, "0:00"}, Case{0.99, "0:00"}, Case{59.99, "0:59"}, Case{60, "1:00"},
                 Case{75.9, "1:15"}, Case{600, "10:00"}, Case{3599.5, "59:59"},
                 Case{6000, "100:00"}, Case{-3, "0:00"}, Case{nan, "0:00"}, Case{inf, "0:00"}})
    EXPECT_EQ(testLabClock(c.seconds), c.text) << c.seconds;

  // Both halves are cut to whole seconds separately, so 18.7 shows as "0:18".
  EXPECT_EQ(testLabTimeDisplay(3.2, 18.7), "0:03 / 0:18");
  EXPECT_EQ(testLabTimeDisplay(0, 75.9), "0:00 / 1:15");
  // Without a usable total the whole text is empty, even when the position is valid, as in the
  // case with 5 and NaN.
  EXPECT_EQ(testLabTimeDisplay(0, 0), "");
  EXPECT_EQ(testLabTimeDisplay(5, nan), "");
}

// The clean-up flag and the speakers matter only while playing. Ready with no speakers still reads
// "Ready", and while playing, missing speakers win over the clean-up flag.
TEST(TestLabTexts, StateLabelFollowsThePhaseTheCleanUpAndTheSpeakers) {
  struct Case {
    Phase phase;
    bool cleaned, speakers;
    const char* label;
  };
  for (auto c :
       {Case{Phase::idle, true, true, "Idle"}, Case{Phase::recording, true, true, "Recording"},
        Case{Phase::readyToPlay, false, false, "Ready"},
        Case{Phase::playing, true, true, "Playing · cleaned"},
        Case{Phase::playing, false, true, "Playing · noisy"},
        // The mix goes nowhere: never claim it is being cleaned.
        Case{Phase::playing, true, false, "Playing · no speakers"},
        Case{Phase::playing, false, false, "Playing · no speakers"}})
    EXPECT_EQ(testLabStateLabel(c.phase, c.cleaned, c.speakers), c.label);
}

// A prewarm text wins in whatever state the run is and gets the one-time note appended. The
// loading stage counts only while starting, with plain "loading" when no stage is known. A stage
// left over in the running or failed state shows nothing.
TEST(TestLabTexts, PreparationStatusPrefersThePrewarmThenTheLoadingStage) {
  const std::optional<std::string> none;
  const std::optional<std::string> prewarm = "Prewarming DFN Standard (CPU)…";
  const std::optional<std::string> stage = "loading the model…";
  struct Case {
    std::optional<std::string> prewarm;
    RS state;
    std::optional<std::string> stage;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {prewarm, RS::stopped, none,
       "Prewarming DFN Standard (CPU)… · one-time per model on this computer"},
      {prewarm, RS::starting, stage,
       "Prewarming DFN Standard (CPU)… · one-time per model on this computer"},
      {none, RS::starting, stage, "loading the model…"},
      {none, RS::starting, none, "loading"},
      {none, RS::running, stage, none},
      {none, RS::stopped, none, none},
      {none, RS::failed, stage, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testLabPreparationStatus(c.prewarm, c.state, c.stage), c.status)
        << static_cast<int>(c.state);
}

TEST(TestLabTexts, ModelValueAndSentenceNameTheEffectiveEngine) {
  const auto catalogue = engineCatalogue();
  const auto& dfn = engineOption(catalogue, "dfn-cpu");
  const auto& passthrough = engineOption(catalogue, "passthrough");
  // The expected value is built from the row itself, so a changed spec does not break this test.
  // The mode is left out here, and the default reads like the Manual row of the next test.
  EXPECT_EQ(testLabModelValue(dfn), dfn.tier + " · " + dfn.spec);
  EXPECT_EQ(testLabModelValue(passthrough), "No processing");
  EXPECT_EQ(testLabOptimizingLine(dfn), "Optimizing " + dfn.tier + " for this computer");

  // The first field is the device ID that the selection is matched against: 9 finds "Headphones".
  const std::vector<veyra::pipeline::AudioDeviceInfo> speakers{{3, "Desk Speakers", false, true},
                                                               {9, "Headphones", false, true}};
  const std::string tail =
      ", cleaned by Balanced · proven. Switch the model and replay to compare.";
  const std::string head = "Playback runs through Veyra Audio — you hear it on ";
  struct Case {
    std::optional<std::uint32_t> selected;
    std::string speaker;
  };
  // No selection and an ID that is not in the list (42) give the same wording, so a speaker that
  // has gone away does not leave a gap in the sentence.
  for (const auto& c :
       {Case{9, "Headphones"}, Case{std::nullopt, "your speakers"}, Case{42, "your speakers"}})
    EXPECT_EQ(testLabPlaybackSentence(speakers, c.selected, dfn), head + c.speaker + tail);
}

// Outside Manual mode a pick does not change the model that runs: the value
// and the sentence name the mode and the model it runs, and the sentence names
// a pick of another model apart, as what runs in Manual mode. Models are named
// by their tier, as every other window names them (before, "Auto · FE Small"
// beside "Light" everywhere else).
TEST(TestLabTexts, OutsideManualTheModeAndTheModelItRunsAreNamedAndAPickApart) {
  const auto catalogue = engineCatalogue();
  const auto& fe = engineOption(catalogue, "fe-small");
  const auto& tiny = engineOption(catalogue, "fe-tiny");
  const auto& dfn = engineOption(catalogue, "dfn-cpu");
  const auto& passthrough = engineOption(catalogue, "passthrough");
  const std::vector<veyra::pipeline::AudioDeviceInfo> speakers{{3, "Desk Speakers", false, true}};
  const std::string head = "Playback runs through Veyra Audio — you hear it on Desk Speakers";
  struct Case {
    NCMode mode;
    // A reference to one of the rows bound above, so those must outlive the table.
    const EngineOption& effective;
    std::optional<EngineOption> picked;
    std::string value, sentence;
  };
  // A pick equal to the running model reads the same as no pick at all. With Off neither the
  // running row nor the pick is named in the sentence. In Manual the sentence follows the
  // effective engine and leaves the differing pick unmentioned.
  const Case cases[] = {
      {NCMode::auto_, fe, std::nullopt, "Auto · Light",
       ", cleaned by Light, chosen by Auto. A model picked here runs once the mode is Manual."},
      {NCMode::auto_, fe, fe, "Auto · Light",
       ", cleaned by Light, chosen by Auto. A model picked here runs once the mode is Manual."},
      {NCMode::auto_, fe, tiny, "Auto · Light",
       ", cleaned by Light, chosen by Auto. Your pick, Lightest, runs once the mode is Manual."},
      {NCMode::auto_, fe, dfn, "Auto · Light",
       ", cleaned by Light, chosen by Auto. Your pick, Balanced · proven, runs once the mode "
       "is Manual."},
      {NCMode::quietest, dfn, fe, "Quietest · Balanced · proven",
       ", cleaned by Balanced · proven, chosen by Quietest. Your pick, Light, runs once the "
       "mode is Manual."},
      {NCMode::off, passthrough, fe, "Off · No processing", ", untouched: Off runs no model."},
      {NCMode::manual, dfn, fe, dfn.tier + " · " + dfn.spec,
       ", cleaned by Balanced · proven. Switch the model and replay to compare."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(testLabModelValue(c.effective, c.mode), c.value);
    // Device 3 is in the list, so the head is the same for each row and only the ending varies.
    EXPECT_EQ(testLabPlaybackSentence(speakers, 3, c.effective, c.mode, c.picked),
              head + c.sentence);
  }
}

TEST(TestLabTexts, ModelMenuListsVisibleRowsInCatalogueOrderNeuralEngineFirst) {
  const auto catalogue = engineCatalogue();
  const auto menu = testLabModelMenu(visibleEngineOptions(catalogue));
  // Fatal on purpose: the next lines index both entries.
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].first, EngineSection::ane);
  EXPECT_EQ(menu[1].first, EngineSection::cpu);
  for (const auto& [section, rows] : menu) {
    // Exactly the catalogue's visible rows of that section, in its order.
    std::vector<std::string> expected, listed;
    for (const auto& row : catalogue)
      if (row.section == section && !row.hidden) expected.push_back(row.id);
    for (const auto& row : rows) listed.push_back(row.id);
    // Comparing whole ID lists catches a missing, an extra and a reordered row at once.
    EXPECT_EQ(listed, expected);
  }
  // The hidden rows exist and are absent.
  int hidden = 0;
  // Counting the hidden rows keeps the check from passing emptily: with no hidden row in the
  // catalogue, the inner loops would compare nothing.
  for (const auto& row : catalogue)
    if (row.hidden) {
      ++hidden;
      for (const auto& [section, rows] : menu)
        for (const auto& listed : rows) EXPECT_NE(listed.id, row.id);
    }
  EXPECT_GT(hidden, 0);
}

TEST(TestLabTexts, SmallFormats) {
  EXPECT_EQ(testLabSeconds(12.34), "12.3 s");
  // 16.25 lies exactly between two tenths, and the expected text is 16.2, so a formatter that
  // rounds halves up to 16.3 fails here.
  EXPECT_EQ(testLabVoiceLine("Demo — Male", 16.25), "Demo — Male · 16.2 s");
  EXPECT_EQ(testLabSNRCaption(TestLabController::NoiseLevel::light), "SNR ≈ 15 dB");
  EXPECT_EQ(testLabSNRCaption(TestLabController::NoiseLevel::medium), "SNR ≈ 5 dB");
  EXPECT_EQ(testLabSNRCaption(TestLabController::NoiseLevel::heavy), "SNR ≈ 0 dB");
  EXPECT_EQ(title(TestLabController::NoiseKind::airport), "Airport / transit");
  EXPECT_EQ(noiseKindFromRawValue("metro"), TestLabController::NoiseKind::metro);
  // Raw values are matched case-sensitively, and an unknown one gives an empty result, not a
  // default kind.
  EXPECT_FALSE(noiseKindFromRawValue("Metro"));
}

}  // namespace
}  // namespace veyra::nc
