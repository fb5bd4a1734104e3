// What happens while a start is still loading its models: repeated starts and cancels,
// and a load that never ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

using Leg = EngineFailurePolicy::Leg;

class StartRaceTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    settings_->setMode(NCMode::manual);
    settings_->setEngineID("fe-small");
  }
  // Moves virtual time in 100 ms steps while the run state is `starting` (at most `limit`).
  void whileStarting(cc::Duration limit) {
    const auto began = loop_.elapsed();
    while (controller_->runState().isStarting() && loop_.elapsed() - began < limit)
      loop_.advance(100ms);
    settle();
  }
  static std::string timedOut(int seconds) {
    return "Mic leg: Error Domain=VeyraNC Code=2 \"Model preparation timed out after " +
           std::to_string(seconds) +
           "s — try again (first prewarm compiles the model) or pick a lighter model\"";
  }
};

// Starting and abandoning a start over and over while a slow model loads joins the load
// already under way: one load at a time for an engine and configuration, never one per
// start (the fault piled up 20), and the start that stays gets that load's engine. A
// different configuration of the same engine is a load of its own.
TEST_F(StartRaceTest, RepeatedStartsJoinTheLoadUnderWayInsteadOfPilingUp) {
  struct Case {
    const char* engine;
    Engine::Kind kind;
    bool byStop;              // abandoned with stop, else with cancelStart
    const char* finalEngine;  // the engine of the start that stays
    std::size_t loads;        // loads begun in all
    int peak;                 // loads under way at once
  };
  const Case cases[] = {
      {"dfn-cpu", Engine::Kind::dfn, false, "dfn-cpu", 1, 1},
      {"dfn-cpu", Engine::Kind::dfn, true, "dfn-cpu", 1, 1},
      {"fe-small", Engine::Kind::fastEnhancer, false, "fe-small", 1, 1},
      {"fe-small", Engine::Kind::fastEnhancer, true, "fe-small", 1, 1},
      {"dfn-cpu", Engine::Kind::dfn, false, "dfn-ane", 2, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.engine) + (k.byStop ? " stop" : " cancel") + " then " +
                 k.finalEngine);
    settings_->setEngineID(k.engine);
    loads_->scripts[k.kind].delay = 5s;
    auto c = make();
    for (int i = 0; i < 20; ++i) {
      c->start();
      pump(100ms);
      ASSERT_TRUE(c->runState().isStarting()) << i;
      if (k.byStop) {
        c->stop();
      } else {
        c->cancelStart();
      }
      pump(100ms);
    }
    c->setSelectedEngineID(k.finalEngine);
    c->start();
    pump(10s);
    ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
    EXPECT_EQ(loads_->loaded.size(), k.loads);
    EXPECT_EQ(loads_->peakActive, k.peak);
    EXPECT_EQ(c->policy().runs.at(Leg::mic).engineID, k.finalEngine);
    EXPECT_EQ(loads_->loaded.back(), *c->engineOption(k.finalEngine).engine)
        << "the leg runs the engine it asked for";
    if (k.kind == Engine::Kind::dfn) {
      EXPECT_TRUE(c->outgoingPipeline()->hasAsyncRuntime());
      EXPECT_EQ(loads_->runtimes.size(), k.loads);
      EXPECT_EQ(loads_->liveRuntimes(), 1) << "a runtime nobody took is stopped";
    } else {
      ASSERT_EQ(loads_->engines.size(), k.loads);
      EXPECT_GT(loads_->engines.back().use_count(), 1) << "the leg holds the joined engine";
    }
    discard();
  }
}

// A synchronous engine load that does not end races the load deadline like an
// asynchronous one: the start fails at 240 s; a new start joins the stuck load rather
// than beginning another and meets its own deadline; the engine that finally arrives is
// dropped, also when its controller is gone by then; a later start loads afresh.
TEST_F(StartRaceTest, ASynchronousLoadThatDoesNotEndMeetsTheDeadline) {
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 1000s;
  auto c = make();
  c->start();
  settle();
  const auto began = loop_.elapsed();
  whileStarting(300s);
  EXPECT_EQ(c->runState().text(), NCRunState::failed(timedOut(240)).text());
  const double failedAfter = std::chrono::duration<double>(loop_.elapsed() - began).count();
  EXPECT_GE(failedAfter, 240.0);
  EXPECT_LE(failedAfter, 240.2) << "at the deadline, not when the load ends";
  EXPECT_FALSE(c->loadingStage());

  loop_.advance(10s);
  c->start();
  settle();
  const auto again = loop_.elapsed();
  whileStarting(300s);
  EXPECT_EQ(c->runState().text(), NCRunState::failed(timedOut(240)).text());
  EXPECT_LE(std::chrono::duration<double>(loop_.elapsed() - again).count(), 240.2);
  EXPECT_EQ(loads_->loaded.size(), 1u) << "the second start joined the stuck load";
  EXPECT_EQ(loads_->peakActive, 1);

  loop_.advance(600s);  // the stuck load ends
  settle();
  ASSERT_EQ(loads_->engines.size(), 1u);
  EXPECT_EQ(loads_->engines[0].use_count(), 1) << "nobody holds the late engine but the test";
  EXPECT_TRUE(c->runState().isFailed());
  EXPECT_EQ(c->outgoingPipeline().get(), nullptr);

  loads_->scripts[Engine::Kind::fastEnhancer].delay = 50ms;
  c->start();
  pump(1s);
  ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
  EXPECT_EQ(loads_->loaded.size(), 2u);

  // A load still under way when its controller goes: what arrives later is dropped.
  c->stop();
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 1000s;
  c->start();
  pump(1s);
  ASSERT_TRUE(c->runState().isStarting());
  const auto loads = loads_;
  std::weak_ptr<NCController> gone = c;
  c.reset();
  discard();
  loop_.advance(1000s);
  settle();
  EXPECT_TRUE(gone.expired());
  ASSERT_EQ(loads->engines.size(), 3u);
  EXPECT_EQ(loads->engines[2].use_count(), 1);
}

}  // namespace
}  // namespace veyra::nc::testing
