// The floating status panel's transitions, driven in virtual time.

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ShellTestSupport.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/System/WindowHelpers.h"

namespace veyra::nc::test {
namespace {

namespace cc = platform::concurrency;
using RunState = NCStatusHUD::RunState;
using Kind = NCStatusHUDPhase::Kind;

// A panel on a virtual run loop, with the two values its callbacks touch: mainKey, which a test
// sets and the panel reads, and cancels, which counts uses of the cancel callback. Time moves only
// when a test advances the loop, so every delay is exact. The loop is declared before the panel
// because the panel is built on it and must be destroyed first.
struct Fixture {
  cc::VirtualRunLoop loop;
  NCStatusHUD hud{loop};
  bool mainKey = false;
  int cancels = 0;

  // The callback captures this and reads mainKey when it is asked, so a step can flip the flag
  // midway through a case. For the same reason a Fixture must not be copied or moved once built.
  Fixture() {
    hud.setMainWindowIsKey([this] { return mainKey; });
  }
  // The argument order differs from followRunState, which takes the message second; here it comes
  // last because only failures set it.
  void follow(RunState s, std::optional<std::string> stage = std::nullopt, bool restarting = false,
              std::string message = {}) {
    hud.followRunState(s, message, std::move(stage), restarting, [this] { ++cancels; });
  }
  void advance(double s) {
    loop.advance(std::chrono::duration_cast<cc::Duration>(std::chrono::duration<double>(s)));
  }
  // What the panel shows: its title, or "" while hidden.
  std::string shown() const {
    // This check must come first: until something is shown there may be no panel to cast, and a
    // hidden one must read as "".
    if (!hud.isVisible()) return "";
    return dynamic_cast<NCStatusHUDView*>(hud.panel())->titleText().toStdString();
  }
  // Unlike shown(), this has no check for a hidden panel, so call it only after something has been
  // shown.
  std::string detail() const {
    return dynamic_cast<NCStatusHUDView*>(hud.panel())->detailText().toStdString();
  }
};

// One step: an action at a virtual time, then what the panel shows.
struct Step {
  // Seconds since the previous step, not since the start: steps of 0.5, 0.5 and 0.31 look at 0.5,
  // 1.0 and 1.31 s.
  double advanceBefore;
  // Null when the step only lets time pass.
  std::function<void(Fixture&)> act;
  std::string expectShown;  // title, or "" for hidden
};

struct Case {
  // Also becomes part of the test's name, so two cases must still differ once their punctuation
  // and spaces have turned into underscores.
  const char* name;
  std::vector<Step> steps;
};

class StatusHUDTransitions : public ShellTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StatusHUDTransitions, FollowTheTable) {
  Fixture f;
  double t = 0;
  for (const auto& step : GetParam().steps) {
    // Time passes before the action, so a timer due within the interval fires first and the action
    // meets its result. The loop is then run until idle, so that work the action queued is done
    // before the panel is read.
    f.advance(step.advanceBefore);
    t += step.advanceBefore;
    if (step.act) step.act(f);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.shown(), step.expectShown) << GetParam().name << " at t=" << t;
  }
}

// Captures by copy, since the returned action runs long after this call's arguments are gone. It
// is called in the table, as starting(), while running, stopped and failed are actions themselves
// and are listed without parentheses.
const auto starting = [](std::optional<std::string> stage = std::nullopt, bool restarting = false) {
  return [=](Fixture& f) { f.follow(RunState::starting, stage, restarting); };
};
const auto running = [](Fixture& f) { f.follow(RunState::running); };
const auto stopped = [](Fixture& f) { f.follow(RunState::stopped); };
const auto failed = [](Fixture& f) { f.follow(RunState::failed, {}, false, "No microphone"); };

// Deadlines are checked from both sides: hidden at 0.79 s and shown at 0.81 s, or a failure still
// there at 4.99 s and gone at 5.01 s. In the re-arming case the second start at 0.5 s moves the
// deadline to 1.3 s, so the panel is still hidden at 1.0 s and shows by 1.31 s.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusHUDTransitions,
    ::testing::Values(
        Case{"quick start shows nothing",
             {{0, starting(), ""}, {0.7, running, ""}, {5, nullptr, ""}}},
        Case{"slow start shows after 0.8 s, then running, gone 1.6 s later",
             {{0, starting(), ""},
              {0.79, nullptr, ""},
              {0.02, nullptr, "Starting Veyra NC"},
              {3, running, "Cancelling noise"},
              {1.59, nullptr, "Cancelling noise"},
              {0.02, nullptr, ""}}},
        Case{"restart from running says so",
             {{0, starting("loading the model…", true), ""},
              {0.8, nullptr, "Restarting noise cancellation"}}},
        Case{"every starting call re-arms the delay",
             {{0, starting(), ""},
              {0.5, starting(), ""},
              {0.5, nullptr, ""},
              {0.31, nullptr, "Starting Veyra NC"}}},
        Case{"start then stop within 0.8 s shows nothing afterwards",
             {{0, starting(), ""}, {0.4, stopped, ""}, {2, nullptr, ""}}},
        Case{"start then cancel within 0.8 s shows nothing afterwards",
             {{0, starting(), ""}, {0.4, stopped, ""}, {0.5, running, ""}}},
        Case{"failure shows for 5 s without a starting panel before",
             {{0, failed, "Could not start"},
              {4.99, nullptr, "Could not start"},
              {0.02, nullptr, ""}}},
        Case{"running leaves a failure on display alone",
             {{0, failed, "Could not start"}, {1, running, "Could not start"}}},
        Case{"running while hidden changes nothing", {{0, running, ""}, {2, nullptr, ""}}},
        Case{"stopped hides a starting panel",
             {{0, starting(), ""}, {0.8, nullptr, "Starting Veyra NC"}, {1, stopped, ""}}},
        Case{"finishing preparation stays and cancels a pending auto-hide",
             {{0, failed, "Could not start"},
              {1,
               [](Fixture& f) {
                 // The failure shown at 0 s would hide at 5 s. This replaces it at 1 s with no
                 // hide delay, so a leftover timer would show up as a hidden panel in the next
                 // step, at 121 s.
                 f.hud.show(NCStatusHUDPhase::finishingPreparation(), std::nullopt);
               },
               "Finishing model preparation"},
              {120, nullptr, "Finishing model preparation"}}},
        Case{"main window key hides and shows nothing",
             {{0, starting(), ""},
              {0.8, nullptr, "Starting Veyra NC"},
              {0,
               [](Fixture& f) {
                 // The flag takes effect when the panel asks for it, so a run state follows at
                 // once. The later steps check that neither elapsed time nor a failure brings the
                 // panel back while the flag stays set.
                 f.mainKey = true;
                 f.follow(RunState::starting);
               },
               ""},
              {2, nullptr, ""},
              {0, failed, ""}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores here, so "0.8 s" becomes "0_8_s".
      // The cast matters because isalnum is undefined for negative char values.
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

class StatusHUD : public ShellTest {};

TEST_F(StatusHUD, StartingDetailFollowsTheNewestStage) {
  Fixture f;
  f.follow(RunState::starting, "getting ready…");
  f.advance(0.5);
  f.hud.setLatestStage("loading the model…");  // a stage report before the panel shows
  // 0.5 + 0.3 reaches the 0.8 s delay counted from the start, so the stage report in between must
  // not re-arm it.
  f.advance(0.3);
  ASSERT_EQ(f.shown(), "Starting Veyra NC");
  EXPECT_EQ(f.detail(), "loading the model…");
  // The controller's refresh on a new stage: shown again, still no auto-hide.
  f.hud.setLatestStage("ready");
  f.hud.show(NCStatusHUDPhase::starting("ready", false), std::nullopt);
  EXPECT_EQ(f.detail(), "ready");
  EXPECT_FALSE(f.hud.hasPendingHide());
  // Without a stage in the phase the detail falls back to the general text, even though "ready"
  // was the latest stage reported.
  f.hud.show(NCStatusHUDPhase::starting(std::nullopt, false), std::nullopt);
  EXPECT_EQ(f.detail(), "preparing the model…");
  f.advance(600);
  EXPECT_EQ(f.shown(), "Starting Veyra NC");
}

TEST_F(StatusHUD, CancelCallsTheControllerThenHides) {
  Fixture f;
  f.follow(RunState::starting);
  f.advance(0.8);
  auto* view = dynamic_cast<NCStatusHUDView*>(f.hud.panel());
  ASSERT_TRUE(view->cancelButton()->isVisible());
  QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(f.cancels, 1);
  // The callback only counts and reports no stopped state, so it is the panel itself that hides
  // and clears its phase.
  EXPECT_EQ(f.shown(), "");
  EXPECT_FALSE(f.hud.phase().has_value());
}

TEST_F(StatusHUD, PhasesTextsAndCancelButton) {
  Fixture f;
  struct Row {
    NCStatusHUDPhase phase;
    const char* title;
    const char* detail;
    bool cancel;
  };
  // All rows go through the same panel, so each must fully replace the one before: the failure,
  // for example, has to take away the cancel button that the starting rows showed.
  const Row rows[] = {
      {NCStatusHUDPhase::starting(std::nullopt, false), "Starting Veyra NC", "preparing the model…",
       true},
      {NCStatusHUDPhase::starting("compiled — loading…", true), "Restarting noise cancellation",
       "compiled — loading…", true},
      // A start waiting for "Veyra Audio": the detail names the wait, not a model.
      {NCStatusHUDPhase::starting("waiting for “Veyra Audio”…", false), "Starting Veyra NC",
       "waiting for “Veyra Audio”…", true},
      {NCStatusHUDPhase::failed("Veyra Audio driver is missing or outdated"), "Could not start",
       "Veyra Audio driver is missing or outdated", false},
      {NCStatusHUDPhase::running(), "Cancelling noise", "your microphone is being cleaned", false},
      {NCStatusHUDPhase::finishingPreparation(), "Finishing model preparation",
       "quitting as soon as it is saved — otherwise the next launch recompiles it", false},
  };
  QWidget* firstPanel = nullptr;
  for (const auto& row : rows) {
    f.hud.show(row.phase, std::nullopt);
    auto* view = dynamic_cast<NCStatusHUDView*>(f.hud.panel());
    EXPECT_EQ(view->titleText().toStdString(), row.title);
    EXPECT_EQ(view->detailText().toStdString(), row.detail);
    EXPECT_EQ(view->cancelButton()->isVisible(), row.cancel) << row.title;
    EXPECT_GE(view->width(), 260);
    EXPECT_EQ(f.hud.phase(), row.phase);
    // One panel for the life of the object.
    if (!firstPanel) firstPanel = f.hud.panel();
    EXPECT_EQ(f.hud.panel(), firstPanel);
  }
}

TEST_F(StatusHUD, AWideDetailGrowsThePanelAndKeepsItCentred) {
  Fixture f;
  f.hud.show(NCStatusHUDPhase::running(), std::nullopt);
  const QRect narrow = f.hud.panel()->geometry();
  f.hud.show(NCStatusHUDPhase::failed(std::string(120, 'x')), std::nullopt);
  const QRect wide = f.hud.panel()->geometry();
  EXPECT_GT(wide.width(), narrow.width());
  EXPECT_GT(wide.width(), 260);
  // QRect::center() rounds to whole pixels, so an odd and an even width around the same middle can
  // differ by one.
  EXPECT_NEAR(wide.center().x(), narrow.center().x(), 1);
}

// Where the compositor places windows (Wayland) the panel is shown where it
// puts it: neither the pointer's screen nor a move is available there.
TEST_F(StatusHUD, WhereTheCompositorPlacesWindowsThePanelIsNotMoved) {
  // Declared before the fixture so that it is in force for the panel's whole life, destruction
  // included.
  ScopedWindowPlacementForTesting wayland(true);
  Fixture f;
  f.hud.show(NCStatusHUDPhase::running(), std::nullopt);
  ASSERT_NE(f.hud.panel(), nullptr);
  EXPECT_TRUE(f.hud.isVisible());
  // Qt sets WA_Moved once a widget is given an explicit position.
  EXPECT_FALSE(f.hud.panel()->testAttribute(Qt::WA_Moved));
}

std::set<QWidget*> topLevelWindows() {
  // Kept in a variable because begin and end must come from the same list; each call to
  // topLevelWidgets() returns a new one.
  const auto list = QApplication::topLevelWidgets();
  return {list.begin(), list.end()};
}

// A panel destroyed while its delayed show (0.8 s) and, once shown, its auto-hide (5 s) are
// pending takes its window with it, and nothing of it runs once their times have passed: a
// delayed show that ran would open a new window, a hide would touch the deleted one, and none
// of the callbacks it was given is called again.
TEST_F(StatusHUD, DestroyedWithTimersPendingDoesNothingLater) {
  struct Row {
    const char* name;
    bool shownBefore;  // a failure on display with its auto-hide pending
  };
  for (const Row row : {Row{"only the delayed show pending", false},
                        Row{"shown, delayed show and auto-hide pending", true}}) {
    SCOPED_TRACE(row.name);
    // The loop and the counters live outside the inner block, so they outlast the panel and a late
    // callback would be counted.
    cc::VirtualRunLoop loop;
    int cancels = 0, keyQueries = 0;
    const auto windowsBefore = topLevelWindows();
    {
      NCStatusHUD hud(loop);
      hud.setMainWindowIsKey([&] {
        ++keyQueries;
        return false;
      });
      hud.followRunState(RunState::starting, {}, "getting ready…", false, [&] { ++cancels; });
      // Showing a failure directly leaves the delayed start pending, which gives this row both
      // timers at once.
      if (row.shownBefore) hud.show(NCStatusHUDPhase::failed("x"), 5.0);
      ASSERT_TRUE(hud.hasPendingShow());
      ASSERT_EQ(hud.hasPendingHide(), row.shownBefore);
      ASSERT_EQ(hud.isVisible(), row.shownBefore);
      ASSERT_EQ(topLevelWindows().size(), windowsBefore.size() + (row.shownBefore ? 1 : 0));
      // The panel may ask about the main window while it lives; from here on only queries during
      // or after its destruction count.
      keyQueries = 0;
    }
    EXPECT_EQ(topLevelWindows(), windowsBefore) << "the window went with the panel";

    loop.advance(std::chrono::seconds(10));  // past both timers' deadlines
    QApplication::processEvents();
    EXPECT_EQ(topLevelWindows(), windowsBefore) << "no window opened later";
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(keyQueries, 0);
  }
}

TEST_F(StatusHUD, DrivenThroughTheControllersPanelService) {
  Fixture f;
  // Wraps the fixture's own panel, so shown() and detail() see what is done through the service.
  NCStatusHUDPanel panel(f.hud);
  // The service takes the controller's run state, which carries its failure text inside, and that
  // text must arrive as the panel's detail.
  panel.followRunState(NCRunState::failed("Microphone disappeared"), std::nullopt, false, [] {});
  EXPECT_EQ(f.shown(), "Could not start");
  EXPECT_EQ(f.detail(), "Microphone disappeared");
  // keepOpen: no auto-hide whatever the delay says.
  panel.show(NCStatusHUDPhase::starting("ready", true), 0, true);
  EXPECT_EQ(panel.phase(), NCStatusHUDPhase::starting("ready", true));
  f.advance(30);
  EXPECT_EQ(f.shown(), "Restarting noise cancellation");
  panel.show(NCStatusHUDPhase::running(), 1.6, false);
  f.advance(1.7);
  EXPECT_EQ(f.shown(), "");
  // The panel is hidden by now; the stage is remembered all the same.
  panel.setLatestStage("loading the model…");
  EXPECT_EQ(panel.latestStage(), "loading the model…");
}

}  // namespace
}  // namespace veyra::nc::test
