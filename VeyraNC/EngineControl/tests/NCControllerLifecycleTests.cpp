// The controller's run lifecycle: start, stop, cancel, toggle, the status tick and the
// model-load deadline, on the virtual-time loop with the real driver plug-in.
#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

using Kind = NCRunState::Kind;

class LifecycleTest : public ControllerTest {
 protected:
  // Ticks of the status timer during `d` (each tick rewrites the histories once).
  std::int64_t ticksDuring(cc::Duration d) {
    const auto before = countNotifications(Field::micRawHistory);
    pump(d);
    return countNotifications(Field::micRawHistory) - before;
  }
  bool everRan() const {
    for (const auto& f : panel_->follows)
      if (f.state.isRunning()) return true;
    return false;
  }
  void useManualEngine(const std::string& id) {
    settings_->setMode(NCMode::manual);
    settings_->setEngineID(id);
  }
};

TEST_F(LifecycleTest, StartReachesRunningWithBothLegsAndATenHertzTick) {
  auto c = make();
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
  EXPECT_EQ(c->selectedSpeakerID(), builtInSpeakers_);
  c->start();
  EXPECT_TRUE(c->runState().isStopped()) << "start only launches the task";
  settle();
  EXPECT_TRUE(c->runState().isStarting());
  pump(200ms);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  ASSERT_NE(c->outgoingPipeline(), nullptr);
  ASSERT_NE(c->incomingPipeline(), nullptr);
  EXPECT_EQ(c->outgoingPipeline()->inputDeviceID(), builtInMic_);
  EXPECT_TRUE(c->runningSince().has_value());
  EXPECT_TRUE(c->hasStatusTimer());
  EXPECT_EQ(c->policy().runs.at(EngineFailurePolicy::Leg::mic).engineID, "fe-small");
  EXPECT_EQ(c->policy().runs.count(EngineFailurePolicy::Leg::speakers), 0u)
      << "a passthrough incoming leg records no run";
  EXPECT_EQ(ticksDuring(1s), 10);
  EXPECT_TRUE(c->status().has_value());

  ASSERT_GE(panel_->follows.size(), 2u);
  EXPECT_TRUE(panel_->follows.front().state.isStarting());
  EXPECT_TRUE(panel_->follows.back().state.isRunning());
  EXPECT_FALSE(panel_->follows.front().restarting);

  // start while running does nothing.
  const auto token = c->startToken();
  c->start();
  settle();
  EXPECT_EQ(c->startToken(), token);
}

TEST_F(LifecycleTest, StopResetsTheDisplayAndLeavesNothingRunning) {
  auto c = make();
  c->start();
  pump(500ms);
  ASSERT_TRUE(c->runState().isRunning());
  c->setNotice("something happened");
  c->stop();
  settle();
  EXPECT_TRUE(c->runState().isStopped());
  EXPECT_EQ(c->outgoingPipeline(), nullptr);
  EXPECT_EQ(c->incomingPipeline(), nullptr);
  EXPECT_FALSE(c->hasStatusTimer());
  EXPECT_EQ(c->micLevels(), LegLevels::idle());
  EXPECT_EQ(c->incomingLevels(), LegLevels::idle());
  EXPECT_EQ(c->micRawHistory(), std::vector<float>(20, -96.0f));
  EXPECT_EQ(c->incomingCleanHistory(), std::vector<float>(20, -96.0f));
  EXPECT_FALSE(c->notice());
  EXPECT_FALSE(c->noticeSetAt());
  EXPECT_FALSE(c->status());
  EXPECT_FALSE(c->runningSince());
  EXPECT_FALSE(c->loadingStage());
  EXPECT_EQ(ticksDuring(1s), 0);
}

TEST_F(LifecycleTest, MissingDriverFailsTheStartWithoutTouchingTheGenerations) {
  driverLoaded_ = false;
  auto c = make();
  c->start();
  pump(100ms);
  EXPECT_EQ(c->runState(),
            NCRunState::failed(
                "Veyra Audio driver is missing or outdated — install/update the driver first"));
  EXPECT_EQ(c->outgoingGeneration(), 0);
  EXPECT_EQ(c->incomingGeneration(), 0);
  EXPECT_FALSE(c->hasStatusTimer());
}

TEST_F(LifecycleTest, ToggleCyclesThroughTheRunStates) {
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
  auto c = make();
  shortcuts_->actions.at("veyranc.toggle")();  // the global shortcut
  settle();
  EXPECT_TRUE(c->runState().isStarting());
  c->toggle();
  EXPECT_TRUE(c->runState().isStopped());
  EXPECT_EQ(c->notice(), "Model load cancelled — preparation may finish in the background");
  pump(3s);
  EXPECT_TRUE(c->runState().isStopped()) << "the abandoned load never completes the start";
  c->toggle();
  pump(3s);
  ASSERT_TRUE(c->runState().isRunning());
  c->toggle();
  EXPECT_TRUE(c->runState().isStopped());
  EXPECT_FALSE(c->notice());
}

TEST_F(LifecycleTest, TwoStartsBeforeTheFirstTaskRanPerformOneStart) {
  auto c = make();
  c->start();
  c->start();
  EXPECT_EQ(c->startToken(), 2);
  pump(300ms);
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_EQ(loads_->engines.size(), 1u) << "one outgoing engine load";
}

// Stop while the model loads: the start is abandoned, whichever kind of engine loads.
TEST_F(LifecycleTest, StopDuringTheModelLoadAbandonsTheStart) {
  struct Case {
    const char* engine;
  };
  for (const Case& k : {Case{"fe-small"}, Case{"dfn-cpu"}}) {
    SCOPED_TRACE(k.engine);
    useManualEngine(k.engine);
    loads_->scripts[Engine::Kind::fastEnhancer].delay = 5s;
    loads_->scripts[Engine::Kind::dfn].delay = 5s;
    auto c = make();
    const auto micCycles = (*server_)->simulated().cyclesRun(builtInMic_);
    c->start();
    pump(1s);
    ASSERT_TRUE(c->runState().isStarting());
    c->stop();
    pump(10s);
    EXPECT_TRUE(c->runState().isStopped());
    EXPECT_FALSE(everRan());
    EXPECT_EQ(c->outgoingPipeline(), nullptr);
    EXPECT_EQ(c->incomingPipeline(), nullptr);
    EXPECT_FALSE(c->hasStatusTimer());
    EXPECT_EQ(loads_->liveRuntimes(), 0) << "a runtime that arrived after stop is stopped";
    EXPECT_EQ((*server_)->simulated().cyclesRun(builtInMic_), micCycles)
        << "nothing opened the microphone";
    discard();
  }
}

TEST_F(LifecycleTest, CancelWhileTheIncomingLegLoadsEndsStoppedWithNoLeg) {
  useManualEngine("dfn-cpu");
  settings_->setIncomingNCEnabled(true);
  loads_->scripts[Engine::Kind::dfn].delay = 1s;
  auto c = make();
  c->start();
  pump(1500ms);  // the outgoing leg runs, the incoming one is loading
  ASSERT_TRUE(c->runState().isStarting());
  ASSERT_NE(c->outgoingPipeline(), nullptr);
  c->cancelStart();
  pump(5s);
  EXPECT_TRUE(c->runState().isStopped());
  EXPECT_FALSE(everRan());
  EXPECT_EQ(c->outgoingPipeline(), nullptr);
  EXPECT_EQ(c->incomingPipeline(), nullptr);
  EXPECT_FALSE(c->hasStatusTimer());
  EXPECT_EQ(loads_->liveRuntimes(), 0);
}

TEST_F(LifecycleTest, AFailedRestartLeavesNothingRunningAndTheNextStartHasOneTimer) {
  auto c = make();
  c->start();
  pump(500ms);
  ASSERT_TRUE(c->runState().isRunning());
  ASSERT_NE(c->incomingPipeline(), nullptr);

  loads_->scripts[Engine::Kind::fastEnhancer].fails = true;
  c->setVADAggressiveness(VADAggressiveness::strict);  // restarts the outgoing leg
  pump(500ms);
  EXPECT_EQ(c->runState(), NCRunState::failed("Mic leg: model exploded"));
  EXPECT_EQ(c->incomingPipeline(), nullptr) << "no orphan incoming leg";
  EXPECT_FALSE(c->hasStatusTimer());
  EXPECT_FALSE(c->runningSince());
  EXPECT_EQ(ticksDuring(1s), 0);

  loads_->scripts[Engine::Kind::fastEnhancer].fails = false;
  c->start();
  pump(500ms);
  ASSERT_TRUE(c->runState().isRunning());
  EXPECT_NE(c->incomingPipeline(), nullptr);
  EXPECT_EQ(ticksDuring(1s), 10) << "one 10 Hz timer, not two";
}

// The deadline bounds the wait; a load that finishes later is stopped and dropped.
TEST_F(LifecycleTest, ModelLoadDeadlineTable) {
  struct Case {
    const char* engine;
    Engine::Kind kind;
    std::chrono::seconds load;
    std::optional<std::int64_t> timeoutAt;  // seconds; nothing: reaches running
  };
  const Case cases[] = {
      {"dfn-cpu", Engine::Kind::dfn, 300s, 240},
      {"dpdfnet8", Engine::Kind::dpdfNet, 300s, std::nullopt},
      {"dpdfnet8", Engine::Kind::dpdfNet, 1000s, 900},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.engine) + " " + std::to_string(k.load.count()) + "s");
    useManualEngine(k.engine);
    loads_->scripts[k.kind].delay = k.load;
    auto c = make();
    c->start();
    settle();
    const auto began = loop_.elapsed();
    while (c->runState().isStarting() && loop_.elapsed() - began < k.load + 10s)
      loop_.advance(100ms);
    if (k.timeoutAt) {
      const auto deadline = std::to_string(*k.timeoutAt);
      EXPECT_EQ(c->runState(),
                NCRunState::failed(
                    "Mic leg: Error Domain=VeyraNC Code=2 \"Model preparation timed out after " +
                    deadline +
                    "s — try again (first prewarm compiles the model) or pick a lighter model\""));
      const double after = std::chrono::duration<double>(loop_.elapsed() - began).count();
      EXPECT_GE(after, static_cast<double>(*k.timeoutAt));
      EXPECT_LE(after, static_cast<double>(*k.timeoutAt) + 0.2)
          << "reported at the deadline, not when the load ends";
      loop_.advance(k.load);
      settle();
      ASSERT_EQ(loads_->runtimes.size(), 1u);
      EXPECT_TRUE(loads_->runtimes[0]->stopped) << "the late runtime is stopped";
      EXPECT_EQ(c->outgoingPipeline(), nullptr);
    } else {
      EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    }
    discard();
  }
}

}  // namespace
}  // namespace veyra::nc::testing
