// The controller's run lifecycle: start, stop, cancel, toggle, the status tick and the
// model-load deadline, on the virtual-time loop with the real driver plug-in.
#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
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
  // A controller whose start finds no "Veyra Audio": its host is starting
  // (the driver answers after `outlookAfter`), and the device comes
  // `deviceAfter` after now (never: it does not); a model takes `load`.
  std::shared_ptr<NCController> waitingForTheHost(cc::Duration outlookAfter,
                                                  std::optional<cc::Duration> deviceAfter,
                                                  cc::Duration load) {
    published_ = false;
    companionDevice_ = [this]() -> std::optional<std::uint32_t> {
      return published_ ? companionDeviceObject() : std::nullopt;
    };
    driver_->outlook = NCHostOutlook::starting;
    driver_->loop = &loop_;
    driver_->outlookAfter = outlookAfter;
    auto c = make();
    loads_->scripts[Engine::Kind::fastEnhancer].delay = load;
    if (deviceAfter) loop_.postAfter(*deviceAfter, [this] { published_ = true; });
    return c;
  }
  bool published_ = false;  // whether the host has published "Veyra Audio"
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

// A start that finds no "Veyra Audio" while the driver's host is being started
// (by the application, or a unit active or activating) waits for the device,
// `starting` all along, for at most 10 s, whether it came on launch, from the
// shortcut or from Start; an installed driver's host that does not run is
// started first. Only then does it fail, with the host's reason; a driver that
// is not installed fails at once. Before, each of these starts failed at once
// with "missing or outdated" while the host published the device a second later.
TEST_F(LifecycleTest, AStartWaitsUpToTenSecondsForTheDeviceOfAHostBeingStarted) {
  const std::string missing =
      "Veyra Audio driver is missing or outdated — install/update the driver first";
  struct Case {
    const char* name;
    NCHostOutlook outlook;
    std::optional<cc::Duration> publishedAfter;  // after the start (of the host, when stopped)
    // The run state leaves `starting` this long after the start, plus at most one look
    // for the device (0.25 s) and the model's load (50 ms).
    cc::Duration endsAfter;
    std::string failure;  // empty: reaches running
    int hostStarts;
  };
  const Case cases[] = {
      {"host being started, publishes after 1 s", NCHostOutlook::starting, 1s, 1s, "", 0},
      {"host not running: started, publishes after 1 s", NCHostOutlook::stopped, 1s, 1s, "", 1},
      {"host being started, never publishes", NCHostOutlook::starting, std::nullopt, 10s,
       driver_->failureText, 0},
      {"host started, never publishes", NCHostOutlook::stopped, std::nullopt, 10s,
       driver_->failureText, 1},
      {"no driver installed", NCHostOutlook::noDriver, std::nullopt, 0s, missing, 0},
  };
  enum class From { launch, shortcut, startButton };
  bool published = false;  // whether the host has published "Veyra Audio"
  companionDevice_ = [&published]() -> std::optional<std::uint32_t> {
    return published ? companionDeviceObject() : std::nullopt;
  };
  for (const auto& c : cases) {
    for (const From from : {From::launch, From::shortcut, From::startButton}) {
      SCOPED_TRACE(std::string(c.name) + (from == From::launch     ? ", on launch"
                                          : from == From::shortcut ? ", from the shortcut"
                                                                   : ", from Start"));
      discard();
      published = false;
      driver_->outlook = c.outlook;
      driver_->hostStarts = 0;
      const auto publish = [&] {
        if (c.publishedAfter)
          loop_.postAfter(*c.publishedAfter, [&published] { published = true; });
      };
      driver_->onStartHost = publish;
      settings_->setStartOnLaunch(from == From::launch);
      const auto began = loop_.elapsed();
      if (c.outlook == NCHostOutlook::starting) publish();
      auto controller = make();
      if (from == From::shortcut) shortcuts_->actions.at("veyranc.toggle")();
      if (from == From::startButton) controller->start();
      settle();
      while (controller->runState().isStarting() && loop_.elapsed() - began < 12s) pump(50ms);
      const auto took = loop_.elapsed() - began;
      EXPECT_GE(took, c.endsAfter);
      EXPECT_LE(took, c.endsAfter + 350ms);
      if (c.failure.empty()) {
        EXPECT_TRUE(controller->runState().isRunning()) << controller->runState().text();
        EXPECT_EQ(controller->legCompanion(), companionDeviceObject());
      } else {
        EXPECT_EQ(controller->runState(), NCRunState::failed(c.failure));
      }
      EXPECT_EQ(driver_->hostStarts, c.hostStarts);
      ASSERT_EQ(panel_->follows.size(), 2u) << "starting, then its end: nothing between";
      EXPECT_TRUE(panel_->follows.front().state.isStarting());
    }
  }
  discard();
  driver_->onStartHost = nullptr;
}

// A stop (as at quit) or a cancel that comes while the start asks the driver
// whether the host is coming, or while it waits for the device, ends the start:
// no host is started after it, and neither a device that comes later nor the
// end of the 10 s changes the stopped state.
TEST_F(LifecycleTest, AStopBeforeOrDuringTheWaitStartsNoHostAndEndsTheStart) {
  struct Case {
    const char* name;
    NCHostOutlook outlook;
    cc::Duration outlookAfter;  // how long the driver takes to answer
    cc::Duration actAt;
    bool cancel;  // else stop
    int hostStarts;
  };
  const Case cases[] = {
      {"stop while the driver is asked", NCHostOutlook::stopped, 500ms, 200ms, false, 0},
      {"cancel while the driver is asked", NCHostOutlook::stopped, 500ms, 200ms, true, 0},
      {"stop during the wait", NCHostOutlook::stopped, 0ms, 2s, false, 1},
      {"cancel during the wait", NCHostOutlook::starting, 0ms, 2s, true, 0},
  };
  bool published = false;
  companionDevice_ = [&published]() -> std::optional<std::uint32_t> {
    return published ? companionDeviceObject() : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discard();
    published = false;
    driver_->outlook = c.outlook;
    driver_->loop = &loop_;
    driver_->outlookAfter = c.outlookAfter;
    driver_->hostStarts = 0;
    driver_->onStartHost = nullptr;
    auto controller = make();
    controller->start();
    settle();
    ASSERT_TRUE(controller->runState().isStarting());
    pump(c.actAt);
    ASSERT_TRUE(controller->runState().isStarting());
    if (c.cancel)
      controller->cancelStart();
    else
      controller->stop();
    pump(1s);
    published = true;  // the host publishes after all
    pump(11s);
    EXPECT_TRUE(controller->runState().isStopped()) << controller->runState().text();
    EXPECT_EQ(controller->outgoingPipeline(), nullptr);
    EXPECT_EQ(driver_->hostStarts, c.hostStarts);
    EXPECT_FALSE(controller->notice()) << "no model load was cancelled";
  }
  discard();
}

// At quit the application stops the controller and lets it go, and its loop
// turns no more: a start waiting for the host must not keep the controller
// (with its device listeners on the audio server) alive past that. Before, the
// waiting start held it, and the process crashed in its exit handlers.
TEST_F(LifecycleTest, AStartWaitingForTheHostDoesNotKeepTheControllerAlive) {
  driver_->outlook = NCHostOutlook::starting;
  companionDevice_ = []() -> std::optional<std::uint32_t> { return std::nullopt; };
  std::weak_ptr<NCController> weak = make();
  controller_->start();
  pump(1s);
  ASSERT_TRUE(controller_->runState().isStarting());
  discard();  // stopped and let go, the loop not turned after it
  EXPECT_TRUE(weak.expired());
  pump(11s);
  companionDevice_ = nullptr;
}

// A start that stopped waiting for "Veyra Audio" (10 s) does not stay failed
// once the device comes: its failure goes, as a stop leaves it, with no notice.
// The start on launch then starts, as if the host had come in time, unless the
// user took over since (Start, Stop, another device or engine, quit) or the
// device came more than 60 s after the failure; a start of the user's never
// repeats by itself. Before, "Stopped after an error" and the host's reason
// stayed beside a ready driver until the user pressed Start.
TEST_F(LifecycleTest, AStartThatStoppedWaitingForTheHostFollowsTheDeviceOnceItComes) {
  const std::string bundle = VEYRA_AUDIO_DRIVER_BUNDLE;
  auto& plugIns = (*server_)->plugIns();
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  const auto headphones = addSpeakers("Headphones", "headphones", ca::kAudioDeviceTransportTypeUSB);
  using Act = std::function<void(NCController&)>;
  const Act startButton = [](NCController& c) { c.start(); };
  const Act stopButton = [](NCController& c) { c.stop(); };
  const Act quit = [](NCController& c) { c.quitRequested(); };
  const Act microphone = [usb](NCController& c) { c.setSelectedInputID(usb); };
  const Act speakers = [headphones](NCController& c) { c.setSelectedSpeakerID(headphones); };
  const Act mode = [](NCController& c) { c.setMode(NCMode::quietest); };
  const Act engine = [](NCController& c) { c.useEngine("dfn-cpu"); };
  // The selected microphone unplugged: the controller's own reroute, not the user's.
  const Act unplugged = [this, usb](NCController&) { (*server_)->simulated().removeDevice(usb); };
  enum class When { never, whileWaiting, afterTheFailure };
  struct Case {
    const char* name;
    bool onLaunch;
    Act act;  // the user's, or nothing
    When when;
    cc::Duration comesAfter;   // the device, after the failure
    bool runs;                 // else stopped
    bool usbSelected = false;  // the remembered microphone is the USB one
    bool endsTheWait = false;  // the act stops the start
  };
  const Case cases[] = {
      {"a start of the user's, device 2 s after", false, nullptr, When::never, 2s, false},
      {"a start of the user's, device 30 s after", false, nullptr, When::never, 30s, false},
      {"on launch, device 2 s after", true, nullptr, When::never, 2s, true},
      {"on launch, device 59 s after", true, nullptr, When::never, 59s, true},
      {"on launch, device 61 s after", true, nullptr, When::never, 61s, false},
      {"on launch, Start pressed while waiting", true, startButton, When::whileWaiting, 2s, false},
      {"on launch, Stop while waiting", true, stopButton, When::whileWaiting, 2s, false, false,
       true},
      {"on launch, Stop after the failure", true, stopButton, When::afterTheFailure, 2s, false},
      {"on launch, microphone chosen while waiting", true, microphone, When::whileWaiting, 2s,
       false},
      {"on launch, microphone chosen after", true, microphone, When::afterTheFailure, 2s, false},
      {"on launch, speakers chosen after", true, speakers, When::afterTheFailure, 2s, false},
      {"on launch, mode chosen while waiting", true, mode, When::whileWaiting, 2s, false},
      {"on launch, mode chosen after", true, mode, When::afterTheFailure, 2s, false},
      {"on launch, engine used after", true, engine, When::afterTheFailure, 2s, false},
      {"on launch, quit while waiting", true, quit, When::whileWaiting, 2s, false},
      {"on launch, quit after", true, quit, When::afterTheFailure, 2s, false},
      {"on launch, its microphone unplugged after", true, unplugged, When::afterTheFailure, 2s,
       true, true},
  };
  driverLoaded_ = false;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    settings_->setInputUID(k.usbSelected ? std::optional<std::string>("usb-mic") : std::nullopt);
    settings_->setSpeakerUID(std::nullopt);
    settings_->setMode(NCMode::auto_);
    settings_->setStartOnLaunch(k.onLaunch);
    driver_->outlook = NCHostOutlook::starting;
    auto c = make();
    if (!k.onLaunch) c->start();
    settle();
    ASSERT_TRUE(c->runState().isStarting());
    const auto began = loop_.elapsed();
    if (k.when == When::whileWaiting) {
      pump(3s);
      k.act(*c);
      settle();
      EXPECT_EQ(c->runState().isStarting(), !k.endsTheWait) << c->runState().text();
    }
    while (c->runState().isStarting() && loop_.elapsed() - began < 12s) pump(50ms);
    if (k.endsTheWait) {
      ASSERT_TRUE(c->runState().isStopped()) << c->runState().text();
    } else {
      ASSERT_EQ(c->runState(), NCRunState::failed(driver_->failureText));
      EXPECT_GE(loop_.elapsed() - began, 10s) << "a choice while waiting does not end the wait";
    }
    EXPECT_FALSE(c->loadingStage());
    if (k.when == When::afterTheFailure) {
      k.act(*c);
      settle();
    }
    // Nothing needs the audio server's clock while no leg runs.
    loop_.advance(k.comesAfter);
    settle();
    ca::AudioObjectID plugIn = 0;
    ASSERT_EQ(plugIns.loadBundle(bundle, &plugIn), 0) << plugIns.lastError();
    settle();
    pump(300ms);
    if (k.runs) {
      EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
      ASSERT_TRUE(c->outgoingPipeline());
      EXPECT_EQ(c->legCompanion(), companionDeviceObject());
      EXPECT_EQ(c->outgoingPipeline()->inputDeviceID(), builtInMic_);
    } else {
      pump(2s);
      EXPECT_TRUE(c->runState().isStopped()) << c->runState().text();
      EXPECT_FALSE(c->outgoingPipeline());
      EXPECT_TRUE(loads_->loaded.empty()) << "no model loaded for a run";
      EXPECT_FALSE(c->notice());
      EXPECT_FALSE(c->loadingStage());
    }
    discard();
    ASSERT_EQ(plugIns.unloadBundle(bundle), 0);
    settle();
  }
}

// A cancel while the start waits for "Veyra Audio" (asking whether its host
// comes, or waiting for the device) ends in `stopped` with no notice: no
// model was loading. A cancel during the model load keeps its notice. Before,
// every cancel said "Model load cancelled — preparation may finish in the
// background".
TEST_F(LifecycleTest, ACancelSpeaksOfAModelLoadOnlyWhenOneWasCancelled) {
  const std::string loadCancelled =
      "Model load cancelled — preparation may finish in the background";
  struct Case {
    const char* name;
    cc::Duration outlookAfter;                // how long the driver takes to answer
    std::optional<cc::Duration> deviceAfter;  // after the start (never: nothing)
    cc::Duration cancelAt;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"while the driver is asked", 500ms, std::nullopt, 200ms, std::nullopt},
      {"while waiting for the device", 0ms, std::nullopt, 3s, std::nullopt},
      {"during the model load after the device came", 0ms, 1s, 2s, loadCancelled},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = waitingForTheHost(k.outlookAfter, k.deviceAfter, 5s);
    c->start();
    settle();
    pump(k.cancelAt);
    ASSERT_TRUE(c->runState().isStarting());
    ASSERT_EQ(loads_->active, k.notice ? 1 : 0) << "a model loads only once the device came";
    c->cancelStart();
    EXPECT_TRUE(c->runState().isStopped());
    EXPECT_EQ(c->notice(), k.notice);
    EXPECT_FALSE(c->loadingStage());
    EXPECT_FALSE(panel_->stage);
    published_ = true;
    pump(12s);
    EXPECT_TRUE(c->runState().isStopped()) << c->runState().text();
    if (!k.notice) {
      EXPECT_EQ(std::count(notices_.begin(), notices_.end(), loadCancelled), 0);
    }
    discard();
  }
  companionDevice_ = nullptr;
}

// While a start waits for "Veyra Audio" no model loads: the loading stage, and
// with it the status panel's detail and the model row, says what it waits for,
// from the moment no device is found until it comes (then the model's own
// stages follow) or the wait ends. Before, they said "preparing the model…" and
// "Loading" for the whole wait.
TEST_F(LifecycleTest, WhileAStartWaitsForTheHostTheStageSaysSo) {
  const std::string waiting = "waiting for “Veyra Audio”…";
  struct Case {
    const char* name;
    cc::Duration outlookAfter;
    std::optional<cc::Duration> deviceAfter;  // never: the wait runs out
  };
  const Case cases[] = {
      {"the device comes after 2 s", 0ms, 2s},
      {"the driver answers late, then the device comes", 500ms, 2s},
      {"the device never comes", 0ms, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = waitingForTheHost(k.outlookAfter, k.deviceAfter, 3s);
    std::vector<std::optional<std::string>> stages;
    Signal<Field>::ScopedConnection watch = c->changed().connect([&](Field f) {
      if (f == Field::loadingStage) stages.push_back(c->loadingStage());
    });
    c->start();
    settle();
    EXPECT_EQ(c->loadingStage(), waiting) << "from the first look that found no device";
    ASSERT_TRUE(panel_->shown);
    EXPECT_EQ(panel_->shown->stage, waiting);
    EXPECT_EQ(panel_->stage, waiting);
    pump(1500ms);
    EXPECT_EQ(c->loadingStage(), waiting);
    EXPECT_EQ(panel_->shown->stage, waiting);
    EXPECT_EQ(loads_->active, 0);
    // Came, or the wait ran out: the stage no longer speaks of the wait.
    pump(k.deviceAfter ? 1s : 9s);
    EXPECT_NE(c->loadingStage(), waiting);
    EXPECT_NE(panel_->stage, waiting);
    ASSERT_TRUE(panel_->shown);
    EXPECT_NE(panel_->shown->stage, waiting);
    if (k.deviceAfter) {
      EXPECT_TRUE(c->runState().isStarting());
      EXPECT_EQ(loads_->active, 1) << "the model loads now";
      pump(4s);
      EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    } else {
      EXPECT_TRUE(c->runState().isFailed()) << c->runState().text();
    }
    EXPECT_FALSE(c->loadingStage());
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), waiting);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), waiting), 1) << "set once, then left";
    watch.disconnect();
    discard();
  }
  companionDevice_ = nullptr;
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
