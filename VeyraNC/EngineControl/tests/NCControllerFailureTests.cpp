// Pipeline events on the controller: engine failures from a real leg, the restart and
// demotion ladder, post-wake forgiveness, notices and their expiry.
#include <gtest/gtest.h>

#include <algorithm>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

using veyra::pipeline::PipelineNotice;
using Leg = EngineFailurePolicy::Leg;

class FailureTest : public ControllerTest {
 protected:
  // A controller running "fe-small", past the first 900 s after launch.
  std::shared_ptr<NCController> running() {
    settings_->setVADAggressiveness(VADAggressiveness::off);  // the engine sees every hop
    auto c = make();
    loop_.advance(901s);
    settle();
    c->start();
    pump(300ms);
    EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    return c;
  }
  // The outgoing leg's engine throws from now on; the leg reports it once.
  void failOutgoingEngine() {
    ASSERT_FALSE(loads_->engines.empty());
    loads_->engines.back()->beforeProcess = [] { throw std::runtime_error("kaput"); };
    pump(300ms);
  }
  bool noticeWas(const std::string& text) const {
    return std::find(notices_.begin(), notices_.end(), std::optional<std::string>(text)) !=
           notices_.end();
  }
  std::string tier(const std::string& id) const { return controller_->engineOption(id).tier; }
};

// Engine failures 60 s apart walk down the ladder: restart, demote, restart, demote, ...
// and give up after the last rung.
TEST_F(FailureTest, RestartThenDemoteLadderEndsInGivingUp) {
  auto c = running();
  struct Step {
    const char* effectiveBefore;
    const char* demotedTo;  // nullptr: a plain restart
  };
  const Step steps[] = {
      {"fe-small", nullptr}, {"fe-small", "fe-base"}, {"fe-base", nullptr}, {"fe-base", "fe-tiny"},
      {"fe-tiny", nullptr},  {"fe-tiny", "rnnoise"},  {"rnnoise", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.effectiveBefore) + " -> " +
                 (step.demotedTo ? step.demotedTo : "restart"));
    ASSERT_EQ(c->effectiveEngine().id, step.effectiveBefore);
    notices_.clear();
    const auto loadsBefore = loads_->loaded.size();
    failOutgoingEngine();
    EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    ASSERT_EQ(loads_->loaded.size(), loadsBefore + 1) << "the outgoing leg was rebuilt";
    if (step.demotedTo) {
      EXPECT_TRUE(c->policy().demoted.contains(step.effectiveBefore));
      EXPECT_EQ(c->effectiveEngine().id, step.demotedTo);
      EXPECT_TRUE(noticeWas(EngineFailurePolicy::demotionMessage(tier(step.effectiveBefore),
                                                                 tier(step.demotedTo), false)));
    } else {
      EXPECT_TRUE(noticeWas("Mic: NC engine failed (kaput) — restarting"));
    }
    loop_.advance(60s);
    settle();
  }
  // The second failure of the last rung gives up with a full stop.
  failOutgoingEngine();
  EXPECT_EQ(c->runState(),
            NCRunState::failed("NC engine keeps failing (kaput) — try a lighter model"));
  EXPECT_EQ(c->outgoingPipeline(), nullptr);
  EXPECT_EQ(c->incomingPipeline(), nullptr);
  EXPECT_FALSE(c->hasStatusTimer());
}

// The ladder never lands on an engine whose model is missing: "fe-base" is skipped.
TEST_F(FailureTest, DemotionSkipsEnginesWhoseModelIsMissing) {
  missingModels_ = {"fe-base"};
  auto c = running();
  ASSERT_EQ(c->effectiveEngine().id, "fe-small");
  failOutgoingEngine();
  loop_.advance(60s);
  settle();
  notices_.clear();
  failOutgoingEngine();
  EXPECT_TRUE(c->policy().demoted.contains("fe-small"));
  EXPECT_EQ(c->effectiveEngine().id, "fe-tiny");
  EXPECT_EQ(loads_->loaded.back(), *c->engineOption("fe-tiny").engine);
  EXPECT_TRUE(
      noticeWas(EngineFailurePolicy::demotionMessage(tier("fe-small"), tier("fe-tiny"), false)));
}

TEST_F(FailureTest, ManualModeGivesUpInsteadOfDemoting) {
  settings_->setMode(NCMode::manual);
  settings_->setEngineID("fe-small");
  auto c = running();
  failOutgoingEngine();
  EXPECT_TRUE(c->runState().isRunning());
  loop_.advance(60s);
  settle();
  failOutgoingEngine();
  EXPECT_EQ(c->runState(),
            NCRunState::failed("NC engine keeps failing (kaput) — try a lighter model"));
  EXPECT_TRUE(c->policy().demoted.empty());
}

// After a wake, three outgoing failures are forgiven; the fourth takes the counted rule.
TEST_F(FailureTest, AWakeForgivesThreeFailuresAgain) {
  auto c = running();
  const auto before = c->policy();
  wake_->wake();
  settle();
  EXPECT_EQ(c->policy().lastWakeAt, c->now());
  EXPECT_EQ(c->policy().postWakeForgivenFailures, 0);
  EXPECT_TRUE(c->runState().isRunning()) << "a wake changes nothing else";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    notices_.clear();
    failOutgoingEngine();
    EXPECT_TRUE(noticeWas("Recovering after sleep…"));
    EXPECT_EQ(c->policy().postWakeForgivenFailures, i);
  }
  notices_.clear();
  failOutgoingEngine();
  EXPECT_TRUE(noticeWas("Mic: NC engine failed (kaput) — restarting"));
  EXPECT_FALSE(c->policy().lastCountedFailureAt == before.lastCountedFailureAt);

  // A second wake resets the allowance.
  wake_->wake();
  settle();
  EXPECT_EQ(c->policy().postWakeForgivenFailures, 0);
  notices_.clear();
  failOutgoingEngine();
  EXPECT_TRUE(noticeWas("Recovering after sleep…"));
}

TEST_F(FailureTest, FailureReportsOutsideRunningAreIgnoredButNoticesStillShow) {
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
  auto c = make();
  loop_.advance(901s);
  c->start();
  pump(100ms);
  ASSERT_TRUE(c->runState().isStarting());
  const auto policy = c->policy();
  c->handlePipelineEvent(PipelineNotice::ncEngineFailed("late report"), "Mic");
  EXPECT_EQ(c->policy(), policy);
  EXPECT_FALSE(c->notice());
  c->handlePipelineEvent(PipelineNotice::inputLevelTooLow(0.0f), "Mic");
  EXPECT_EQ(c->notice(),
            "Mic: input level too low (~-96 dBFS) — VAD degrades to an energy gate; raise mic "
            "gain or move closer");
  c->handlePipelineEvent(PipelineNotice::resampleFallback("no converter"), "Speakers");
  EXPECT_EQ(c->notice(), "Speakers: resample fallback — no converter");
  c->handlePipelineEvent(PipelineNotice::vadFailure("model gone"), "Mic");
  EXPECT_EQ(c->notice(), "Mic: VAD failed open — model gone");
}

TEST_F(FailureTest, StallTextDecidesTheFailureKindAndSpeakersRestartAlone) {
  auto c = running();
  const auto outgoing = c->outgoingPipeline();
  const auto incoming = c->incomingPipeline();
  ASSERT_NE(incoming, nullptr);
  // An incoming failure restarts only the incoming leg.
  c->handlePipelineEvent(PipelineNotice::ncEngineFailed("boom"), "Speakers");
  pump(200ms);
  EXPECT_EQ(c->outgoingPipeline(), outgoing);
  EXPECT_NE(c->incomingPipeline(), nullptr);
  EXPECT_NE(c->incomingPipeline(), incoming);
  EXPECT_EQ(c->notice(), "Speakers: NC engine failed (boom) — restarting");

  // The exact stall text is a stall; one more character makes it an engine failure.
  loop_.advance(200s);
  settle();
  const auto& stall = veyra::pipeline::exactSourceStallMessage();
  c->handlePipelineEvent(PipelineNotice::ncEngineFailed(stall), "Mic");
  pump(200ms);
  EXPECT_EQ(c->notice(), "Mic: noise cancellation fell behind — restarting");
  loop_.advance(200s);
  settle();
  c->handlePipelineEvent(PipelineNotice::ncEngineFailed(stall + "!"), "Mic");
  pump(200ms);
  EXPECT_EQ(c->notice(), "Mic: NC engine failed (" + stall + "!) — restarting");
}

TEST_F(FailureTest, ANoticeClearsAtTheFirstTickAfterTenSeconds) {
  auto c = running();
  loop_.advance(35ms);  // off the tick grid
  settle();
  c->setNotice("hello");
  const auto setAt = loop_.elapsed();
  EXPECT_EQ(c->noticeSetAt(), c->now());
  while (c->notice()) loop_.advance(10ms);
  const double after = std::chrono::duration<double>(loop_.elapsed() - setAt).count();
  EXPECT_GT(after, 10.0);
  EXPECT_LE(after, 10.1 + 1e-9);
  EXPECT_FALSE(c->noticeSetAt());

  // Rewriting the same text restarts its ten seconds.
  c->setNotice("again");
  for (int i = 0; i < 4; ++i) {
    loop_.advance(5s);
    c->setNotice("again");
  }
  EXPECT_EQ(c->notice(), "again");
}

// Without the status tick (stopped, failed) a notice still goes 10 s after it was
// written. Before, the cancelled start's notice stayed for as long as the
// application stayed stopped (still there after 33 s).
TEST_F(FailureTest, ANoticeClearsAfterTenSecondsInEveryState) {
  struct Row {
    const char* state;
    std::function<void(NCController&)> reach;  // leaves a notice, no status tick
  };
  const Row rows[] = {
      {"stopped: a cancelled start",
       [this](NCController& c) {
         loads_->scripts[Engine::Kind::fastEnhancer].delay = 5s;
         c.start();
         settle();
         ASSERT_TRUE(c.runState().isStarting());
         c.cancelStart();
         EXPECT_EQ(c.notice(), "Model load cancelled — preparation may finish in the background");
       }},
      {"stopped: a notice while stopped",
       [](NCController& c) { c.setNotice("The TenVAD model is not installed"); }},
      {"failed: the model did not load",
       [this](NCController& c) {
         loads_->scripts[Engine::Kind::fastEnhancer].fails = true;
         c.start();
         pump(300ms);
         EXPECT_TRUE(c.runState().isFailed()) << c.runState().text();
         c.setNotice("written while failed");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    auto c = make();
    row.reach(*c);
    ASSERT_TRUE(c->notice());
    EXPECT_FALSE(c->hasStatusTimer());
    const auto setAt = loop_.elapsed();
    loop_.advance(9900ms);
    settle();
    EXPECT_TRUE(c->notice()) << "not before its 10 s";
    while (c->notice() && loop_.elapsed() - setAt < 60s) loop_.advance(10ms);
    const double after = std::chrono::duration<double>(loop_.elapsed() - setAt).count();
    EXPECT_GT(after, 10.0);
    EXPECT_LE(after, 10.1 + 1e-9);
    EXPECT_FALSE(c->noticeSetAt());
    discard();
    loads_->scripts.clear();
  }
}

}  // namespace
}  // namespace veyra::nc::testing
