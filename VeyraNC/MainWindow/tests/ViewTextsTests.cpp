// Tables of the texts the main window and the tray panel derive from a controller snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "VeyraNC/MainWindow/ViewTexts.h"

namespace veyra::nc {
namespace {

using namespace std::chrono_literals;
using DriverKind = NCDriver::State::Kind;

// Feeds hand-built snapshots to the functions that derive the window's and the tray panel's texts
// and compares the answers with fixed strings, mostly row by row from tables. A snapshot starts
// with a tier and a reason and defaults elsewhere; a second helper puts a running state, an
// elapsed time and a cleaning reduction on top, and each test then changes single fields. No
// controller, widget or audio device takes part. "Balanced" and the reason reappear in expected
// titles further down, so changing them here means changing those tables too. Loops name their
// current row with a trace, because all rows share the same expectation lines.
NCViewSnapshot base() {
  NCViewSnapshot s;
  s.effectiveTier = "Balanced";
  s.resolvedReason = "plugged in, balanced choice";
  return s;
}

// The reduction is set along with the run state because the captions are taken from it: a running
// snapshot without one still reads "not running" in the hero.
NCViewSnapshot runningFor(NCDuration d) {
  auto s = base();
  s.runState = NCRunState::running();
  s.runningFor = d;
  s.reduction = ReductionState{ReductionState::Kind::cleaning, 0};
  return s;
}

TEST(ViewTexts, UptimeCountsWholeMinutesFromTheSixtiethSecondAndNeverHours) {
  struct Case {
    NCDuration elapsed;
    const char* text;
  };
  // Minutes are cut, not rounded: 119 s is "1 min" and 330 s, which is 5.5 minutes, is "5 min".
  // 59.9 s still counts as less than a minute, 7200 s stays at 120 minutes, and a negative time
  // reads as a fresh start.
  const Case cases[] = {
      {0s, "just started"}, {59s, "just started"}, {59900ms, "just started"},
      {60s, "1 min"},       {119s, "1 min"},       {330s, "5 min"},
      {3599s, "59 min"},    {7200s, "120 min"},    {-30s, "just started"},
  };
  for (const auto& c : cases) {
    // Traced as fractional seconds, so that the 59.9 s row can be told from the 59 s row.
    SCOPED_TRACE(std::chrono::duration<double>(c.elapsed).count());
    const auto s = runningFor(c.elapsed);
    EXPECT_EQ(uptimeText(s), std::optional<std::string>(c.text));
    // The tray line carries the very same uptime text behind the reduction's text, so both are
    // checked against one column.
    EXPECT_EQ(menuBarStatusLine(s), std::string("cleaning… · ") + c.text);
  }
  // Running without a start time: the footer shows no text, the panel only the caption.
  auto s = base();
  s.runState = NCRunState::running();
  s.reduction = ReductionState{ReductionState::Kind::quiet, 0};
  // The answer is no value rather than an empty string; the tray line then drops the separator as
  // well and leaves the bare "quiet".
  EXPECT_EQ(uptimeText(s), std::nullopt);
  EXPECT_EQ(menuBarStatusLine(s), "quiet");
}

TEST(ViewTexts, LevelsShowAboveMinus95dBOnlyAndBadValuesShowADash) {
  struct Case {
    float db;
    const char* text;
  };
  // The limit applies to the exact value, before rounding: -94.6 lies above -95 and is shown,
  // although it rounds to "-95 dBFS", while -95.0 itself gives the dash. Not-a-number and minus
  // infinity give the dash too; plus infinity reads as 0 dBFS.
  const Case cases[] = {
      {-95.0f, "—"},
      {-94.6f, "-95 dBFS"},
      {-96.0f, "—"},
      {-12.4f, "-12 dBFS"},
      {0.0f, "0 dBFS"},
      {std::numeric_limits<float>::quiet_NaN(), "—"},
      {-std::numeric_limits<float>::infinity(), "—"},
      {std::numeric_limits<float>::infinity(), "0 dBFS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(levelText(c.db), c.text);
  }
  // The strip reads the level only while its leg runs.
  auto s = runningFor(1s);
  s.micLevels.rawDb = -95.0f;
  EXPECT_EQ(micStripTexts(s).rawValue, "—");
  s.micLevels.rawDb = -94.6f;
  EXPECT_EQ(micStripTexts(s).rawValue, "-95 dBFS");
  // The level of -94.6 stays in the snapshot, so the dash below shows that the strip goes by the
  // run state and does not repeat the last level.
  s.runState = NCRunState::stopped();
  EXPECT_EQ(micStripTexts(s).rawValue, "—");
}

// Every run state × driver state × incoming setting: each text follows its own
// inputs only (the driver never changes a run text, the incoming leg never the
// microphone's).
TEST(ViewTexts, EveryRunStateDriverStateAndIncomingSetting) {
  // One row per run state, with the texts that depend on nothing else. Each row must hold for all
  // 20 combinations of the four incoming settings and the five driver states.
  struct Run {
    NCRunState state;
    const char* heroTitle;
    const char* button;
    std::optional<std::string> uptime;
    bool greenDot;
    const char* word;
    const char* statusLine;
    bool toggleOn;
    std::optional<std::string> failure;
  };
  // A start in progress already has its toggle on and a text in the uptime's place, but no green
  // dot. A failure shares the "Start" button and the toggle position with a stopped run and
  // differs in title, word, status line and message.
  const Run runs[] = {
      {NCRunState::stopped(), "Stopped", "Start", std::nullopt, false, "stopped", "off", false,
       std::nullopt},
      {NCRunState::starting(), "Preparing Balanced…", "Cancel", "starting…", false, "starting",
       "starting…", true, std::nullopt},
      {NCRunState::running(), "Listening", "Stop", "2 min", true, "running", "cleaning… · 2 min",
       true, std::nullopt},
      {NCRunState::failed("The microphone went away."), "Stopped after an error", "Start",
       std::nullopt, false, "failed", "failed — open the window", false,
       "The microphone went away."},
  };
  // `enabled` is the user's setting, `leg` tells whether an incoming pipeline exists; the two vary
  // independently.
  struct Incoming {
    bool enabled, leg;
    std::optional<std::string> badge;
    const char* cleanValue;
    bool markActive;
  };
  // The leg decides first: without one the badge is "off" and the clean value a dash, even with
  // the setting on. With a leg but the setting off, the audio counts as passed on as sent. Only
  // both together remove the badge and make the mark active.
  const Incoming incomings[] = {
      {false, false, "off", "—", false},
      {true, false, "off", "—", false},
      {false, true, "thru", "as sent", false},
      {true, true, std::nullopt, "cleaned", true},
  };
  const DriverKind drivers[] = {DriverKind::ready, DriverKind::missing, DriverKind::outdated,
                                DriverKind::installing, DriverKind::failed};
  for (const auto& run : runs)
    for (const auto& in : incomings)
      for (const auto driver : drivers) {
        // The two flags are printed as 0 or 1 side by side, so "incoming 01" means setting off,
        // leg present.
        SCOPED_TRACE(run.state.text() + " incoming " + std::to_string(in.enabled) +
                     std::to_string(in.leg) + " driver " + std::to_string(int(driver)));
        auto s = base();
        s.runState = run.state;
        s.driver = driver;
        s.incomingNCEnabled = in.enabled;
        s.hasIncomingPipeline = in.leg;
        // Both levels are filled in for every combination, so a dash means that the strip held
        // back a level it had.
        s.incomingLevels.rawDb = -20.0f;
        s.micLevels.rawDb = -30.0f;
        if (run.state.isRunning()) {
          // 150 s is two and a half minutes, which the cut to whole minutes turns into the "2 min"
          // of the running row.
          s.runningFor = 150s;
          s.reduction = ReductionState{ReductionState::Kind::cleaning, 0};
        }
        EXPECT_EQ(heroStatusTitle(s), run.heroTitle);
        EXPECT_EQ(primaryButtonTitle(s.runState), run.button);
        EXPECT_EQ(uptimeText(s), run.uptime);
        EXPECT_EQ(uptimeDotIsGreen(s.runState), run.greenDot);
        EXPECT_EQ(menuBarStateWord(s.runState), run.word);
        EXPECT_EQ(menuBarStatusLine(s), run.statusLine);
        EXPECT_EQ(menuBarToggleIsOn(s.runState), run.toggleOn);
        EXPECT_EQ(failureMessage(s), run.failure);
        // The driver decides this expectation alone; the others in the loop must not move with it.
        EXPECT_EQ(showsDriverCard(driver), driver != DriverKind::ready);
        EXPECT_EQ(heroCaption(s), run.state.isRunning() ? "cleaning…" : "not running");

        const auto mic = micStripTexts(s);
        EXPECT_EQ(mic.title, "Your mic");
        EXPECT_EQ(mic.destination, "→ call");
        EXPECT_EQ(mic.badge,
                  run.state.isRunning() ? std::nullopt : std::optional<std::string>("off"));
        EXPECT_EQ(mic.rawValue, run.state.isRunning() ? "-30 dBFS" : "—");
        EXPECT_EQ(mic.cleanValue, run.state.isRunning() ? "voice only" : "—");

        const auto incoming = incomingStripTexts(s);
        EXPECT_EQ(incoming.title, "Incoming");
        EXPECT_EQ(incoming.destination, "→ you");
        EXPECT_EQ(incoming.badge, in.badge);
        EXPECT_EQ(incoming.rawValue, in.leg ? "-20 dBFS" : "—");
        EXPECT_EQ(incoming.cleanValue, in.cleanValue);

        const auto flags = menuBarMarkFlags(s);
        // The second flag follows the setting even without a leg, the third needs both: setting on
        // and no leg gives true, then false.
        EXPECT_EQ(flags, (MenuBarMarkFlags{run.state.isRunning(), in.enabled, in.markActive}));
      }
}

TEST(ViewTexts, HeroTitleAndCaptionWhileRunning) {
  auto s = runningFor(10s);
  // With the reduction gone the caption falls back to "not running" although the run state still
  // says running: the caption goes by the reduction.
  s.reduction.reset();
  EXPECT_EQ(heroCaption(s), "not running");
  struct Case {
    bool hasStatus, ncRunning;
    const char* title;
  };
  // The title speaks of cancelling only when a status exists and that status says so; `ncRunning`
  // without `hasStatus` changes nothing.
  for (const Case c : {Case{false, false, "Listening"}, Case{true, false, "Listening"},
                       Case{true, true, "Cancelling noise"}, Case{false, true, "Listening"}}) {
    s.hasStatus = c.hasStatus;
    s.ncRunning = c.ncRunning;
    EXPECT_EQ(heroStatusTitle(s), c.title);
  }
  struct Caption {
    ReductionState reduction;
    const char* hero;
    const char* panel;
  };
  // The reduction is a positive number shown with one decimal behind a true minus sign, so 12.34
  // becomes "−12.3 dB"; the levels use a plain hyphen instead. The hero gets the longer wording,
  // the panel the short one with the uptime (330 s, "5 min").
  const Caption captions[] = {
      {{ReductionState::Kind::reduced, 12.34f},
       "voice through · noise −12.3 dB",
       "noise −12.3 dB · 5 min"},
      {{ReductionState::Kind::quiet, 0}, "quiet — background held back", "quiet · 5 min"},
      {{ReductionState::Kind::cleaning, 0}, "cleaning…", "cleaning… · 5 min"},
  };
  s.runningFor = 330s;
  for (const auto& c : captions) {
    s.reduction = c.reduction;
    EXPECT_EQ(heroCaption(s), c.hero);
    EXPECT_EQ(menuBarStatusLine(s), c.panel);
  }
}

TEST(ViewTexts, ModelStatusLoadingReadyAndFailed) {
  struct Case {
    NCRunState state;
    std::optional<std::string> prewarm, stage;
    bool prewarmedCurrent;
    ModelStatus status;
  };
  // The rows fix an order of precedence. A prewarm text wins over a stage and over a model already
  // loaded. Next, a starting run shows its stage, or "Loading" without one. In the remaining rows
  // the prewarmed flag picks "Loaded" or "Ready", and a failed run is treated like a stopped one.
  // The flag in the status is true in exactly the rows that report work in progress.
  const Case cases[] = {
      {NCRunState::stopped(), std::nullopt, std::nullopt, false, {"Ready", false}},
      {NCRunState::stopped(), std::nullopt, std::nullopt, true, {"Loaded", false}},
      {NCRunState::stopped(),
       "Prewarming DeepFilterNet 3…",
       std::nullopt,
       true,
       {"Prewarming DeepFilterNet 3…", true}},
      {NCRunState::starting(), std::nullopt, std::nullopt, true, {"Loading", true}},
      {NCRunState::starting(),
       std::nullopt,
       "loading the model…",
       false,
       {"loading the model…", true}},
      {NCRunState::starting(), "Prewarming X…", "ready", false, {"Prewarming X…", true}},
      {NCRunState::running(), std::nullopt, std::nullopt, true, {"Loaded", false}},
      {NCRunState::running(), std::nullopt, std::nullopt, false, {"Ready", false}},
      {NCRunState::failed("boom"), std::nullopt, std::nullopt, false, {"Ready", false}},
      {NCRunState::failed("boom"), std::nullopt, std::nullopt, true, {"Loaded", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.text());
    auto s = base();
    s.runState = c.state;
    s.prewarmState = c.prewarm;
    s.loadingStage = c.stage;
    s.prewarmedEngineCurrent = c.prewarmedCurrent;
    EXPECT_EQ(modelStatus(s), c.status);
  }
  // The panel's status line shows a long stage whole (the view cuts it to one line).
  auto s = base();
  s.runState = NCRunState::starting();
  s.loadingStage = "compiling the model for this computer — once, and it takes a few minutes";
  EXPECT_EQ(menuBarStatusLine(s), *s.loadingStage);
}

// While a start waits for "Veyra Audio" no model loads: the hero, the model
// row and the tray panel's line name the wait; once a model loads they speak
// of it again. Before, the hero said "Preparing Balanced…" for the whole wait.
TEST(ViewTexts, WhileAStartWaitsForTheHostNothingSpeaksOfPreparingAModel) {
  const std::string waiting = hostWaitStageText();
  // An assertion that ends the test, because the first row below is built on this text.
  ASSERT_EQ(waiting, "waiting for “Veyra Audio”…");
  struct Case {
    std::optional<std::string> stage;
    const char* hero;
    const char* modelRow;
    const char* trayLine;
  };
  // The hero shows the wait with a capital letter, the other two repeat the stage as it is.
  // Without a stage each falls back to its own wording; with a loading stage the hero returns to
  // the tier while the model row and the tray line show the stage.
  const Case cases[] = {
      {waiting, "Waiting for “Veyra Audio”…", "waiting for “Veyra Audio”…",
       "waiting for “Veyra Audio”…"},
      {std::nullopt, "Preparing Balanced…", "Loading", "starting…"},
      {"loading the model…", "Preparing Balanced…", "loading the model…", "loading the model…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage.value_or("no stage"));
    auto s = base();
    s.runState = NCRunState::starting();
    s.loadingStage = c.stage;
    EXPECT_EQ(heroStatusTitle(s), c.hero);
    // The busy flag stays true during the wait as well, not only while a model loads.
    EXPECT_EQ(modelStatus(s), (ModelStatus{c.modelRow, true}));
    EXPECT_EQ(menuBarStatusLine(s), c.trayLine);
  }
}

TEST(ViewTexts, SmallTables) {
  // Devices: the selection's name, else "None".
  const std::vector<veyra::pipeline::AudioDeviceInfo> devices{{7, "USB Mic", true, false},
                                                              {9, "Headset", true, true}};
  // The lookup goes by id, not by position: 9 finds the second device. An unknown id, no selection
  // and an empty list all end in "None".
  EXPECT_EQ(deviceName(9, devices), "Headset");
  EXPECT_EQ(deviceName(8, devices), "None");
  EXPECT_EQ(deviceName(std::nullopt, devices), "None");
  EXPECT_EQ(deviceName(7, {}), "None");

  // Model row of the panel: the bare tier in manual mode, else mode title · tier.
  auto s = base();
  // The tier is "Balanced" in every row, so only the mode's part varies; the off mode still names
  // the tier.
  for (const auto& [mode, text] :
       {std::pair{NCMode::auto_, "Auto · Balanced"},
        std::pair{NCMode::quietest, "Quietest · Balanced"},
        std::pair{NCMode::battery, "Battery · Balanced"}, std::pair{NCMode::off, "Off · Balanced"},
        std::pair{NCMode::manual, "Balanced"}}) {
    s.mode = mode;
    EXPECT_EQ(menuBarModelValue(s), text);
  }
  EXPECT_EQ(modelReasonText(s), "· plugged in, balanced choice");

  EXPECT_EQ(vadLevelSummary(VADAggressiveness::off),
            "Noise cancellation runs on every frame, pauses included.");
  EXPECT_EQ(vadLevelSummary(VADAggressiveness::relaxed),
            "Keeps the gate open through natural pauses. Safest for slow speech.");
  EXPECT_EQ(vadLevelSummary(VADAggressiveness::balanced),
            "Middle ground between muting silence and clipping pauses.");
  EXPECT_EQ(vadLevelSummary(VADAggressiveness::strict),
            "Cuts everything between phrases. Good for noisy rooms.");

  // Each half has its own fallback: an empty version becomes 0.0 and an empty build 0, without
  // touching the other half.
  EXPECT_EQ(appVersionText("1.4", "212"), "v1.4 (212)");
  EXPECT_EQ(appVersionText("", "212"), "v0.0 (212)");
  EXPECT_EQ(appVersionText("1.4", ""), "v1.4 (0)");
  // The build's own version changes from release to release, so only the leading "v" is checked;
  // `rfind` from position 0 is a prefix test.
  EXPECT_EQ(appVersionText().rfind("v", 0), 0u);
  EXPECT_NE(appVersionText(), "v0.0 (0)") << "the build's version constant is not passed in";
}

}  // namespace
}  // namespace veyra::nc
