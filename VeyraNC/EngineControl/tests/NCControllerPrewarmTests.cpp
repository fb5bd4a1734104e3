// Background model preparation: de-duplication, cancellation by a newer choice,
// failure, the start path's wait and the quit path's bounded wait.
#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

// The tests script how long a model preparation takes in virtual time, build a controller, which
// starts a preparation by itself, and then change the mode, start a run or wait. They read the
// result from two sides: the controller's own view of the engine being prepared and the one
// prepared, and the loader's lists of preparations started and ended. Time passes only as a test
// moves the loop, so a test can stop at a chosen point inside a preparation.
class PrewarmTest : public ControllerTest {
 protected:
  double secondsSince(cc::Duration t) const {
    return std::chrono::duration<double>(loop_.elapsed() - t).count();
  }
};

TEST_F(PrewarmTest, OnePreparationPerEngineAndNoneWhileRunning) {
  // One second keeps the creation's preparation under way during the next two calls of prewarm(),
  // so they meet the "already preparing" case; the call after the advance meets "already
  // prepared".
  loads_->prewarm.delay = 1s;
  auto c = make();
  EXPECT_EQ(loads_->prewarmStarted, std::vector<std::string>{"fe-small"}) << "creation prewarms";
  EXPECT_EQ(c->prewarmingEngineID(), "fe-small");
  EXPECT_EQ(c->prewarmState(), "Prewarming FE Small…");
  c->prewarm();
  c->prewarm();
  loop_.advance(2s);
  settle();
  EXPECT_EQ(loads_->prewarmStarted.size(), 1u);
  EXPECT_EQ(c->prewarmedEngineID(), "fe-small");
  EXPECT_FALSE(c->prewarmingEngineID());
  EXPECT_FALSE(c->prewarmState());
  EXPECT_TRUE(c->isPrewarmedEngineCurrent());
  c->prewarm();
  settle();
  EXPECT_EQ(loads_->prewarmStarted.size(), 1u) << "already prepared";

  c->start();
  pump(200ms);
  ASSERT_TRUE(c->runState().isRunning());
  c->setMode(NCMode::quietest);  // restarts the leg; prepares nothing while running
  pump(200ms);
  EXPECT_EQ(loads_->prewarmStarted.size(), 1u);
  // fe-small is still the only engine ever prepared, while Quietest runs dpdfnet8, so the prepared
  // engine is no longer the one in effect.
  EXPECT_FALSE(c->isPrewarmedEngineCurrent());
}

TEST_F(PrewarmTest, ANewerChoiceCancelsTheOlderPreparation) {
  loads_->prewarm.delay = 5s;
  auto c = make();  // prepares fe-small (Auto)
  c->setMode(NCMode::quietest);
  // Read before the loop moves: the newer choice takes over within setMode itself.
  EXPECT_EQ(c->prewarmingEngineID(), "dpdfnet8");
  c->setMode(NCMode::auto_);
  EXPECT_EQ(c->prewarmingEngineID(), "fe-small");
  settle();
  EXPECT_EQ(loads_->prewarmStarted, (std::vector<std::string>{"fe-small", "dpdfnet8", "fe-small"}));
  loop_.advance(6s);
  settle();
  // All three began at the same virtual moment and last 5 s, so 6 s covers them. dpdfnet8 ends
  // too, but its result must not count, as it was cancelled.
  EXPECT_EQ(loads_->prewarmEnded.size(), 3u) << "cancelled preparations still run to their end";
  EXPECT_EQ(c->prewarmedEngineID(), "fe-small");
  EXPECT_FALSE(c->prewarmingEngineID());

  // With fe-small prepared: Quietest prepares dpdfnet8; back to Auto starts nothing and
  // leaves the dpdfnet8 preparation running.
  c->setMode(NCMode::quietest);
  c->setMode(NCMode::auto_);
  EXPECT_EQ(c->prewarmingEngineID(), "dpdfnet8");
  settle();
  EXPECT_EQ(loads_->prewarmStarted.size(), 4u);
  loop_.advance(6s);
  settle();
  EXPECT_EQ(c->prewarmedEngineID(), "dpdfnet8");
  EXPECT_FALSE(c->isPrewarmedEngineCurrent());
}

TEST_F(PrewarmTest, AFailedPreparationKeepsTheEarlierPreparedEngine) {
  loads_->prewarm.delay = 1s;
  auto c = make();
  loop_.advance(2s);
  settle();
  ASSERT_EQ(c->prewarmedEngineID(), "fe-small");
  // Set only after the first success, so that there is an earlier prepared engine to lose.
  loads_->prewarm.fails = true;
  c->setMode(NCMode::quietest);
  loop_.advance(2s);
  settle();
  EXPECT_EQ(c->prewarmedEngineID(), "fe-small");
  EXPECT_FALSE(c->prewarmState());
  EXPECT_FALSE(c->prewarmingEngineID());
  EXPECT_FALSE(c->isPrewarmedEngineCurrent());
  EXPECT_TRUE(c->runState().isStopped()) << "a failed preparation shows nothing else";
  EXPECT_FALSE(c->notice());
}

TEST_F(PrewarmTest, StartWaitsForThePreparationOfTheSameEngine) {
  loads_->prewarm.delay = 2s;
  auto c = make();
  c->start();
  pump(1s);
  EXPECT_TRUE(loads_->loaded.empty()) << "no second load beside the preparation";
  EXPECT_TRUE(c->runState().isStarting());
  // 2.5 s after the start, the 2 s preparation is over and half a second was left for the load
  // itself.
  pump(1500ms);
  EXPECT_EQ(loads_->loaded.size(), 1u);
  EXPECT_TRUE(c->runState().isRunning());
}

TEST_F(PrewarmTest, WaitForPrewarmReturnsWithinAFifthOfASecondOfTheEnd) {
  struct Case {
    const char* what;
    std::optional<cc::Duration> preparation;  // nothing: none running
    cc::Duration limit;
    double expectedEnd;  // seconds after the wait began
  };
  const Case cases[] = {
      {"nothing prepared", std::nullopt, 60s, 0.0},
      {"preparation ends after 3 s", 3s, 60s, 3.0},
      {"preparation outlasts the limit", 30s, 5s, 5.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    loads_->prewarm.delay = k.preparation.value_or(0s);
    auto c = make();
    // Creation prepares here too, with no delay; it has to be over before the wait begins, or the
    // case would measure it.
    if (!k.preparation) {
      loop_.advance(1s);
      settle();
    }
    const auto began = loop_.elapsed();
    const auto wait = cc::spawn(loop_, c->waitForPrewarm(k.limit));
    settle();
    while (!wait.isDone()) loop_.advance(10ms);
    const double took = secondsSince(began);
    EXPECT_GE(took, k.expectedEnd);
    // A 3 s preparation may be noticed between 3.0 and 3.2 s; the last term absorbs floating-point
    // rounding.
    EXPECT_LE(took, k.expectedEnd + 0.2 + 1e-6);
    // In the third case the 30 s preparation outlives the 5 s wait, so it is run to its end before
    // the next case.
    loop_.advance(k.preparation.value_or(0s));
    discard();
  }
}

// The production preparation of engines that compile nothing marks them prepared at once.
TEST_F(PrewarmTest, EnginesWithoutCompilationArePreparedAtOnce) {
  for (const char* id : {"fe-small", "rnnoise", "passthrough"}) {
    SCOPED_TRACE(id);
    settings_->setMode(NCMode::manual);
    settings_->setEngineID(id);
    NCControllerDependencies deps;
    deps.mainLoop = &loop_;
    deps.clock = std::make_shared<LoopClock>(loop_);
    deps.settings = settings_.get();
    auto c = NCController::create(std::move(deps));
    settle();
    EXPECT_EQ(c->prewarmedEngineID(), id);
    EXPECT_FALSE(c->prewarmingEngineID());
  }
}

}  // namespace
}  // namespace veyra::nc::testing
