// What happens while a start is still loading its models: user changes, repeated starts
// and cancels, engine failures of a leg that already runs, and a load that never ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

using veyra::pipeline::PipelineNotice;
using Leg = EngineFailurePolicy::Leg;

class StartRaceTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    usbMic_ = addMicrophone("USB Mic", "usb-mic");
    settings_->setMode(NCMode::manual);
    settings_->setEngineID("fe-small");
  }
  bool noticeWas(const std::string& text) const {
    return std::find(notices_.begin(), notices_.end(), std::optional<std::string>(text)) !=
           notices_.end();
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

  ca::AudioObjectID usbMic_ = 0;
};

// A microphone, engine or mode change while the outgoing leg loads hands the start over
// to a restart of that leg; the run then reaches `running` with both legs, whatever the
// incoming clean-up was at the change or became later, and a cleaning incoming leg runs
// the engine in effect.
TEST_F(StartRaceTest, ChangesWhileTheStartLoadsEndRunningWithBothLegs) {
  struct Change {
    const char* what;
    std::function<void(NCController&)> apply;
  };
  const Change changes[] = {
      {"microphone", [this](NCController& c) { c.setSelectedInputID(usbMic_); }},
      {"engine", [](NCController& c) { c.setSelectedEngineID("rnnoise"); }},
      {"mode", [](NCController& c) { c.setMode(NCMode::auto_); }},
  };
  enum class Incoming { off, on, offThenOnWhileStarting, offThenOnWhileRunning };
  struct Cleanup {
    const char* what;
    Incoming incoming;
  };
  const Cleanup cleanups[] = {
      {"incoming clean-up off", Incoming::off},
      {"incoming clean-up on", Incoming::on},
      {"turned on while starting", Incoming::offThenOnWhileStarting},
      {"turned on once running", Incoming::offThenOnWhileRunning},
  };
  for (const auto& change : changes) {
    for (const auto& cleanup : cleanups) {
      SCOPED_TRACE(std::string(change.what) + ", " + cleanup.what);
      settings_->setMode(NCMode::manual);
      settings_->setEngineID("fe-small");
      settings_->setInputUID(std::string("builtin-mic"));
      settings_->setIncomingNCEnabled(cleanup.incoming == Incoming::on);
      loads_->scripts[Engine::Kind::fastEnhancer].delay = 1s;
      loads_->scripts[Engine::Kind::rnnoise].delay = 1s;
      auto c = make();
      c->start();
      pump(300ms);
      ASSERT_TRUE(c->runState().isStarting());
      ASSERT_EQ(c->outgoingPipeline().get(), nullptr) << "the outgoing leg still loads";
      change.apply(*c);
      if (cleanup.incoming == Incoming::offThenOnWhileStarting) {
        pump(300ms);
        ASSERT_TRUE(c->runState().isStarting());
        c->setIncomingNCEnabled(true);
      }
      pump(5s);
      if (cleanup.incoming == Incoming::offThenOnWhileRunning) {
        ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
        c->setIncomingNCEnabled(true);
        pump(5s);
      }
      ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
      EXPECT_NE(c->outgoingPipeline().get(), nullptr);
      EXPECT_NE(c->incomingPipeline().get(), nullptr) << "calls played into Veyra Audio are heard";
      EXPECT_TRUE(c->hasStatusTimer());
      if (c->incomingNCEnabled()) {
        ASSERT_EQ(c->policy().runs.count(Leg::speakers), 1u) << "the incoming leg cleans";
        EXPECT_EQ(c->policy().runs.at(Leg::speakers).engineID, c->effectiveEngine().id);
      } else {
        EXPECT_EQ(c->policy().runs.count(Leg::speakers), 0u) << "a passthrough incoming leg";
      }
      discard();
    }
  }
}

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

// An engine failure of the outgoing leg reported while the incoming leg still loads is
// carried out before the run enters `running`: the policy restarts the leg, or gives up
// and the failure stays on show; the run never shows `running` over the failed engine.
TEST_F(StartRaceTest, AnOutgoingFailureWhileTheIncomingLegLoadsIsNotDropped) {
  struct Case {
    const char* what;
    bool failedRecently;  // a counted failure 60 s before: the policy gives up (manual mode)
  };
  for (const Case& k : {Case{"first failure", false}, Case{"second failure", true}}) {
    SCOPED_TRACE(k.what);
    settings_->setVADAggressiveness(VADAggressiveness::off);  // the engine sees every hop
    settings_->setIncomingNCEnabled(true);
    loads_->scripts[Engine::Kind::fastEnhancer].delay = 1s;
    auto c = make();
    loop_.advance(901s);  // past the grace after launch
    settle();
    if (k.failedRecently) {
      c->start();
      pump(3s);
      ASSERT_TRUE(c->runState().isRunning());
      c->handlePipelineEvent(PipelineNotice::ncEngineFailed("kaput"), "Mic");
      pump(3s);
      ASSERT_TRUE(c->runState().isRunning());
      c->stop();
      loop_.advance(60s);
      settle();
    }
    // The outgoing leg at each entry into `running`.
    std::vector<const veyra::pipeline::UnifiedAudioPipeline*> runningOver;
    auto watch = c->changed().connect([&](Field f) {
      if (f == Field::runState && c->runState().isRunning())
        runningOver.push_back(c->outgoingPipeline().get());
    });
    notices_.clear();
    c->start();
    pump(1300ms);  // the outgoing leg runs, the incoming one loads
    ASSERT_TRUE(c->runState().isStarting());
    // Held, so that the leg built to replace it cannot take its address.
    const auto failedLeg = c->outgoingPipeline();
    const auto* failed = failedLeg.get();
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(c->incomingPipeline().get(), nullptr);
    loads_->engines.back()->beforeProcess = [] { throw std::runtime_error("kaput"); };
    pump(300ms);
    ASSERT_TRUE(c->runState().isStarting()) << "reported while the incoming leg loads";
    pump(5s);
    EXPECT_EQ(std::count(runningOver.begin(), runningOver.end(), failed), 0)
        << "never `running` over the failed engine";
    if (k.failedRecently) {
      EXPECT_EQ(c->runState().text(),
                NCRunState::failed("NC engine keeps failing (kaput) — try a lighter model").text());
      EXPECT_EQ(c->outgoingPipeline().get(), nullptr);
      EXPECT_EQ(c->incomingPipeline().get(), nullptr);
      pump(15s);
      EXPECT_TRUE(c->runState().isFailed()) << "the failure stays on show";
    } else {
      ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
      EXPECT_TRUE(noticeWas("Mic: NC engine failed (kaput) — restarting"));
      EXPECT_NE(c->outgoingPipeline().get(), nullptr);
      EXPECT_NE(c->outgoingPipeline().get(), failed);
      EXPECT_NE(c->incomingPipeline().get(), nullptr);
      pump(15s);
      EXPECT_TRUE(c->runState().isRunning());
      EXPECT_NE(c->outgoingPipeline().get(), failed);
    }
    watch.disconnect();
    discard();
    settings_->setMode(NCMode::manual);
    settings_->setEngineID("fe-small");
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
