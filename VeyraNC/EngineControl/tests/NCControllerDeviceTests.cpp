// Device lists and routing, the input-device watcher and its events, on the simulated
// audio server with the real driver plug-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "VeyraNC/EngineControl/InputDeviceWatcher.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "platform/foundation/Log.h"

namespace veyra::nc::testing {
namespace {

class DeviceTest : public ControllerTest {
 protected:
  bool listed(const std::vector<veyra::pipeline::AudioDeviceInfo>& list, ca::AudioObjectID id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  }
  std::shared_ptr<NCController> runningOn(ca::AudioObjectID mic) {
    auto c = make();
    c->setSelectedInputID(mic);  // the user's pick
    c->start();
    pump(300ms);
    EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    return c;
  }
  platform::foundation::ScopedLogCapture log_;
};

TEST_F(DeviceTest, OwnDevicesAreNeverListed) {
  const auto a = addMicrophone("veyra test mic", "v1");
  const auto b = addSpeakers("My VEYRA Box", "v2");
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = make();
  for (const auto& list : {c->inputDevices(), c->speakerDevices()}) {
    for (const auto& d : list) {
      std::string lower = d.name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(lower.find("veyra"), std::string::npos) << d.name;
    }
  }
  EXPECT_FALSE(listed(c->inputDevices(), a));
  EXPECT_FALSE(listed(c->speakerDevices(), b));
  EXPECT_TRUE(listed(c->inputDevices(), usb));
  EXPECT_TRUE(listed(c->speakerDevices(), builtInSpeakers_));
  EXPECT_GE(driver_->refreshes, 1) << "a refresh asks the driver status to recompute";
}

TEST_F(DeviceTest, FallbackChoiceTable) {
  const auto iphone = addMicrophone("iPhone Microphone", "iphone",
                                    ca::kAudioDeviceTransportTypeContinuityCaptureWireless);
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  using Info = veyra::pipeline::AudioDeviceInfo;
  const Info iphoneInfo{iphone, "iPhone", true, false};
  const Info usbInfo{usb, "USB", true, false};
  const Info builtInInfo{builtInMic_, "Built-in", true, false};
  struct Case {
    const char* what;
    std::vector<Info> list;
    std::optional<std::uint32_t> preferred, defaultDevice, expected;
  };
  const Case cases[] = {
      {"preferred wins even unlisted", {usbInfo}, 999u, usb, 999u},
      {"empty list", {}, std::nullopt, usb, std::nullopt},
      {"listed default", {builtInInfo, usbInfo}, std::nullopt, usb, usb},
      {"Continuity default gives the built-in",
       {iphoneInfo, usbInfo, builtInInfo},
       std::nullopt,
       iphone,
       builtInMic_},
      {"no built-in: first non-Continuity", {iphoneInfo, usbInfo}, std::nullopt, iphone, usb},
      {"only Continuity", {iphoneInfo}, std::nullopt, std::nullopt, iphone},
      {"unlisted default is ignored", {usbInfo, builtInInfo}, std::nullopt, 999u, builtInMic_},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(NCController::pickFallbackInput(k.list, k.preferred, k.defaultDevice), k.expected);
  }
}

TEST_F(DeviceTest, UnpluggedMicrophoneMovesToTheBuiltInAndSwitchesBackAfterItReturns) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = runningOn(usb);
  ASSERT_EQ(settings_->inputUID(), "usb-mic");
  ASSERT_EQ(c->outgoingPipeline()->inputDeviceID(), usb);

  (*server_)->simulated().removeDevice(usb);
  pump(300ms);
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
  EXPECT_TRUE(log_.contains(
      "input reroute: selected input left the device list — falling back to Built-in Microphone"));
  EXPECT_EQ(settings_->inputUID(), "usb-mic") << "the user's microphone stays remembered";
  EXPECT_TRUE(c->inputWasAutoRerouted());
  ASSERT_TRUE(c->runState().isRunning());
  EXPECT_EQ(c->outgoingPipeline()->inputDeviceID(), builtInMic_);

  // It comes back: no switch at once; the recheck 3.2 s later switches back.
  const auto returned = addMicrophone("USB Mic", "usb-mic");
  pump(100ms);
  const auto cameBack = loop_.elapsed();
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
  EXPECT_TRUE(c->rememberedInputSeenAt());
  while (c->selectedInputID() != returned && loop_.elapsed() - cameBack < 10s) pump(100ms);
  const double after = std::chrono::duration<double>(loop_.elapsed() - cameBack).count();
  EXPECT_EQ(c->selectedInputID(), returned);
  EXPECT_NEAR(after, 3.1, 0.15) << "3.2 s after the refresh that first saw it";
  EXPECT_EQ(c->notice(), "USB Mic is back — switched back to it");
  EXPECT_FALSE(c->inputWasAutoRerouted());
  EXPECT_FALSE(c->rememberedInputSeenAt());
  EXPECT_TRUE(log_.contains("input switch-back: USB Mic reappeared — restoring it"));
  EXPECT_TRUE(log_.contains("mic leg restart: input device changed"));
  pump(300ms);
  ASSERT_TRUE(c->runState().isRunning());
  EXPECT_EQ(c->outgoingPipeline()->inputDeviceID(), returned);
}

TEST_F(DeviceTest, AMicrophoneGoneAgainBeforeThreeSecondsIsNotSwitchedBackTo) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = runningOn(usb);
  (*server_)->simulated().removeDevice(usb);
  pump(300ms);
  ASSERT_EQ(c->selectedInputID(), builtInMic_);

  const auto back = addMicrophone("USB Mic", "usb-mic");
  pump(2s);
  EXPECT_TRUE(c->rememberedInputSeenAt());
  (*server_)->simulated().removeDevice(back);
  pump(100ms);
  EXPECT_FALSE(c->rememberedInputSeenAt()) << "leaving clears the stamp";
  pump(5s);
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
  EXPECT_FALSE(log_.contains("input switch-back: USB Mic reappeared — restoring it"));
  EXPECT_TRUE(c->inputWasAutoRerouted());
}

TEST_F(DeviceTest, AnExplicitPickOfTheFallbackBecomesTheRememberedDevice) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = runningOn(usb);
  (*server_)->simulated().removeDevice(usb);
  pump(300ms);
  c->setSelectedInputID(std::nullopt);
  c->setSelectedInputID(builtInMic_);  // the user picks the built-in one explicitly
  EXPECT_EQ(settings_->inputUID(), "builtin-mic");
  EXPECT_FALSE(c->inputWasAutoRerouted());
  addMicrophone("USB Mic", "usb-mic");
  pump(5s);
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
}

TEST_F(DeviceTest, VanishedSpeakersAreReplacedWithANotice) {
  const auto usbSpeakers =
      addSpeakers("USB Speakers", "usb-speakers", ca::kAudioDeviceTransportTypeUSB);
  auto c = make();
  c->setSelectedSpeakerID(usbSpeakers);
  c->start();
  pump(300ms);
  ASSERT_EQ(settings_->speakerUID(), "usb-speakers");
  (*server_)->simulated().removeDevice(usbSpeakers);
  pump(300ms);
  EXPECT_EQ(c->selectedSpeakerID(), builtInSpeakers_);
  EXPECT_EQ(c->notice(), "Speakers disconnected — switched to Built-in Speakers");
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_NE(c->incomingPipeline(), nullptr);
  EXPECT_EQ(settings_->speakerUID(), "usb-speakers");
}

TEST_F(DeviceTest, ThreeRateChangesCauseOneRestart) {
  auto c = runningOn(builtInMic_);
  const auto leg = c->outgoingPipeline();
  for (const double rate : {44100.0, 48000.0, 44100.0}) {
    (*server_)->simulated().setNominalSampleRate(builtInMic_, rate);
    pump(200ms);
  }
  EXPECT_EQ(c->outgoingPipeline(), leg) << "no restart while the burst goes on";
  pump(400ms);
  EXPECT_EQ(log_.count("mic leg restart: input sampleRate changed"), 1u);
  EXPECT_TRUE(std::find(notices_.begin(), notices_.end(),
                        std::optional<std::string>("Microphone format changed — reconnecting")) !=
              notices_.end());
  pump(300ms);
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_NE(c->outgoingPipeline(), leg);
  pump(2s);
  EXPECT_EQ(log_.count("mic leg restart: input sampleRate changed"), 1u);
}

TEST_F(DeviceTest, InputEventsWhileStoppedOnlyStampThePolicy) {
  auto c = make();
  ASSERT_FALSE(c->policy().lastInputDeviceEventAt);
  (*server_)->simulated().setNominalSampleRate(builtInMic_, 44100.0);
  pump(1s);
  EXPECT_TRUE(c->policy().lastInputDeviceEventAt);
  EXPECT_FALSE(c->notice());
  EXPECT_FALSE(log_.contains("mic leg restart: input sampleRate changed"));
}

TEST_F(DeviceTest, ADeathCancelsAPendingFormatRestartAndExplainsItself) {
  auto c = runningOn(builtInMic_);
  (*server_)->simulated().setNominalSampleRate(builtInMic_, 44100.0);
  pump(100ms);
  // The microphone reports not alive but stays listed.
  (*server_)->simulated().setAlive(builtInMic_, false);
  pump(100ms);
  EXPECT_TRUE(log_.contains("input device died — rerouting"));
  EXPECT_EQ(c->selectedInputID(), builtInMic_);
  EXPECT_EQ(c->notice(), "Microphone disconnected — switched to Built-in Microphone");
  pump(1s);
  EXPECT_FALSE(log_.contains("mic leg restart: input sampleRate changed"));
}

TEST_F(DeviceTest, TheWatcherFollowsTheSelection) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = make();
  EXPECT_EQ(c->inputWatcher().deviceID(), builtInMic_);
  EXPECT_EQ(c->inputWatcher().installedCount(), 3u);
  c->setSelectedInputID(usb);
  EXPECT_EQ(c->inputWatcher().deviceID(), usb);
  EXPECT_EQ(c->inputWatcher().installedCount(), 3u);
  const auto stamped = c->policy().lastInputDeviceEventAt;
  (*server_)->simulated().setNominalSampleRate(builtInMic_, 44100.0);  // the old device
  pump(200ms);
  EXPECT_EQ(c->policy().lastInputDeviceEventAt, stamped);
  c->setSelectedInputID(std::nullopt);
  EXPECT_FALSE(c->inputWatcher().deviceID());
  EXPECT_EQ(c->inputWatcher().installedCount(), 0u);
}

TEST_F(DeviceTest, AFailedListenerRegistrationIsLoggedAndTheOthersStillWork) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto c = make();
  ca::AudioFault fault;
  fault.call = "AudioObjectAddPropertyListener";
  fault.object = usb;
  fault.selector = ca::kAudioDevicePropertyStreamConfiguration;
  (*server_)->injectFault(fault);
  c->setSelectedInputID(usb);
  (*server_)->clearFaults();
  EXPECT_EQ(c->inputWatcher().installedCount(), 2u);
  EXPECT_TRUE(log_.contains(platform::foundation::LogLevel::error,
                            "failed to install input-device listener (selector 1936482681, status "
                            "2003329396) — degrading to engine-only recovery"));
  (*server_)->simulated().setNominalSampleRate(usb, 44100.0);
  pump(200ms);
  EXPECT_TRUE(c->policy().lastInputDeviceEventAt);
}

// "Veyra Audio"'s companion going away under a running leg (its host service died, the
// driver was removed or reloaded): the run leaves `running` at once with no leg writing to a
// dead device, and rebuilds both legs on the companion once one is listed again; a
// companion that stays away for the 2 s grace fails the run with a message.
TEST_F(DeviceTest, ARunFollowsTheCompanionThroughADriverRemovalOrReload) {
  const std::string bundle = VEYRA_AUDIO_DRIVER_BUNDLE;
  auto& plugIns = (*server_)->plugIns();
  struct Case {
    const char* what;
    bool reload;                            // unloaded and loaded again in one step
    std::optional<cc::Duration> backAfter;  // when the driver is loaded again (never: nothing)
  };
  const Case cases[] = {
      {"removed and back after 1.5 s", false, 1500ms},
      {"reloaded (new objects at once)", true, 0ms},
      {"removed and not back within 2 s", false, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = make();
    c->start();
    pump(300ms);
    ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
    ASSERT_TRUE(c->incomingPipeline());
    const auto before = companionDeviceObject();
    ASSERT_TRUE(before);
    EXPECT_EQ(c->legCompanion(), before);
    const auto oldOutgoing = c->outgoingPipeline();
    const auto oldIncoming = c->incomingPipeline();

    if (k.reload) {
      ca::AudioObjectID plugIn = 0;
      ASSERT_EQ(plugIns.reloadBundle(bundle, &plugIn), 0) << plugIns.lastError();
      settle();
    } else {
      ASSERT_EQ(plugIns.unloadBundle(bundle), 0);
      settle();
      // Nothing reaches "Veyra Audio" now: the run does not claim to be running, and no leg
      // writes to the dead companion.
      EXPECT_TRUE(c->runState().isStarting()) << c->runState().text();
      EXPECT_FALSE(c->outgoingPipeline());
      EXPECT_FALSE(c->incomingPipeline());
      EXPECT_TRUE(c->notice().has_value());
      if (k.backAfter) {
        pump(*k.backAfter);
        EXPECT_TRUE(c->runState().isStarting()) << "failed before the grace ended";
        ca::AudioObjectID plugIn = 0;
        ASSERT_EQ(plugIns.loadBundle(bundle, &plugIn), 0) << plugIns.lastError();
        settle();
      }
    }

    if (k.backAfter) {
      pump(500ms);
      const auto after = companionDeviceObject();
      ASSERT_TRUE(after);
      EXPECT_NE(after, before) << "the companion comes back as a new device";
      EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
      EXPECT_EQ(c->legCompanion(), after);
      EXPECT_TRUE(c->outgoingPipeline() && c->outgoingPipeline() != oldOutgoing);
      EXPECT_TRUE(c->incomingPipeline() && c->incomingPipeline() != oldIncoming);
      EXPECT_TRUE(c->hasStatusTimer());
      // Nothing more happens once it runs on the new companion.
      const auto outgoing = c->outgoingPipeline();
      pump(3s);
      EXPECT_EQ(c->outgoingPipeline(), outgoing);
      EXPECT_TRUE(c->runState().isRunning());
    } else {
      pump(1900ms);
      EXPECT_TRUE(c->runState().isStarting()) << c->runState().text();
      pump(200ms);
      ASSERT_TRUE(c->runState().isFailed()) << c->runState().text();
      EXPECT_NE(c->runState().message().find("Veyra Audio"), std::string::npos);
      EXPECT_FALSE(c->outgoingPipeline());
      EXPECT_FALSE(c->incomingPipeline());
      EXPECT_FALSE(c->hasStatusTimer());
      EXPECT_FALSE(c->runningSince());
      // The driver back later restarts nothing by itself: the user starts again.
      ca::AudioObjectID plugIn = 0;
      ASSERT_EQ(plugIns.loadBundle(bundle, &plugIn), 0) << plugIns.lastError();
      pump(500ms);
      EXPECT_TRUE(c->runState().isFailed());
      EXPECT_FALSE(c->outgoingPipeline());
      c->start();
      pump(300ms);
      EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
      EXPECT_EQ(c->legCompanion(), companionDeviceObject());
    }
    discard();
  }
}

// A run whose "Veyra Audio" went away and stayed away fails with words that
// say what brings it back: where the driver is installed and only its host
// ended (the driver row offers Start), Start, which starts the host, and no
// reinstall. Before, it always said "reinstall the driver if it does not
// return", beside a row that offered Start.
TEST_F(DeviceTest, ARunWhoseHostEndedSaysWhatBringsItBack) {
  const std::string bundle = VEYRA_AUDIO_DRIVER_BUNDLE;
  auto& plugIns = (*server_)->plugIns();
  struct Case {
    const char* what;
    bool rowOffersStart;
    std::string message;
  };
  const Case cases[] = {
      {"the driver row offers Start", true,
       "Veyra Audio went away — its host service stopped. Press Start to bring it back"},
      {"the driver row offers an install", false,
       "Veyra Audio went away — its service stopped or the driver was removed. Start again once "
       "it is back (reinstall the driver if it does not return)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    driver_->offersStart = k.rowOffersStart;
    auto c = make();
    c->start();
    pump(300ms);
    ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
    ASSERT_EQ(plugIns.unloadBundle(bundle), 0);
    settle();
    pump(2100ms);
    EXPECT_EQ(c->runState(), NCRunState::failed(k.message));
    ca::AudioObjectID plugIn = 0;
    ASSERT_EQ(plugIns.loadBundle(bundle, &plugIn), 0) << plugIns.lastError();
    discard();
  }
}

// The companion may come back as the very device it was (a backend that keeps
// the device's object for the host service's new nodes): while the run waits
// for it, seeing it listed again restarts the legs on it, as a new device
// does; and a companion that is back when the grace period ends, though no
// device-list change told of it, is looked up once more and run on rather
// than given up for.
TEST_F(DeviceTest, ARunWaitingForTheCompanionTakesItBackUnderTheSameDevice) {
  struct Case {
    const char* what;
    bool listChangeTells;  // the device list changes as it comes back
  };
  for (const Case k : {Case{"a device-list change tells", true},
                       Case{"nothing tells until the grace ends", false}}) {
    SCOPED_TRACE(k.what);
    std::optional<std::uint32_t> listed;
    companionDevice_ = [&listed] { return listed; };
    auto c = make();
    listed = companionDeviceObject();
    ASSERT_TRUE(listed);
    c->start();
    pump(300ms);
    ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
    const auto companion = *listed;
    const auto oldOutgoing = c->outgoingPipeline();
    // Gone: the next look at the devices finds no companion.
    listed.reset();
    addMicrophone(std::string("Gone ") + k.what, std::string("gone-") + k.what);
    settle();
    EXPECT_TRUE(c->runState().isStarting()) << c->runState().text();
    EXPECT_FALSE(c->outgoingPipeline());
    pump(1s);
    // Back, as the same device.
    listed = companion;
    if (k.listChangeTells) {
      addMicrophone(std::string("Back ") + k.what, std::string("back-") + k.what);
      settle();
      pump(300ms);
    } else {
      pump(1500ms);  // past the 2 s grace
    }
    EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    EXPECT_EQ(c->legCompanion(), companion);
    EXPECT_TRUE(c->outgoingPipeline() && c->outgoingPipeline() != oldOutgoing);
    discard();
    companionDevice_ = nullptr;
  }
}

}  // namespace
}  // namespace veyra::nc::testing
