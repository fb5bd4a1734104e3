// Random sequences of user actions, device changes and wakes in virtual time; after each,
// the controller must hold at most one leg per direction and one timer, and its run state
// must match what really runs on the audio server.
#include <gtest/gtest.h>

#include <random>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "platform/coreaudio/detail/DeviceIO.h"

namespace veyra::nc::testing {
namespace {

// Each seed builds a new simulated audio server, draws random settings and load delays, and fires
// 8 to 19 random actions at one controller with random pauses between them. After a quiet period
// the test compares three views that must agree: the controller's run state and pipelines, the
// procedures running on the simulated devices, and the async runtimes the loader still counts as
// live. The helpers supply the device counts and the timer's tick rate.
class StressTest : public ControllerTest {
 protected:
  // A fresh server with its devices and the driver, for each sequence.
  void freshWorld() {
    discard();
    // The old server is destroyed before the new one is built; a plain assignment would have both
    // alive at once. The controller went first, in discard(), while its server still existed.
    server_.reset();
    server_ = std::make_unique<ca::testing::ScopedServer>(ca::ClockMode::manual);
    driverInstalled_ = false;
    builtInMic_ =
        addMicrophone("Built-in Microphone", "builtin-mic", ca::kAudioDeviceTransportTypeBuiltIn);
    builtInSpeakers_ = addSpeakers("Built-in Speakers", "builtin-speakers");
    usbMic_ = addMicrophone("USB Mic", "usb-mic");
    usbPresent_ = true;
  }
  // Running procedures on every simulated device of a direction.
  int procedures(bool input) {
    int n = 0;
    for (const auto& device : (*server_)->devices()) {
      const auto id = device->deviceID();
      const auto sim = (*server_)->simulated().find(id);
      if (!sim) continue;
      // After an unplug usbMic_ still holds the removed device's number, so it counts as a
      // microphone only while usbPresent_ is true. Every other simulated device counts as output.
      const bool isMic = id == builtInMic_ || (usbPresent_ && id == usbMic_);
      if (isMic != input) continue;
      n += device->io().runningProcedures();
    }
    return n;
  }
  int companionProcedures() {
    const auto companion = companionDeviceObject();
    if (!companion) return 0;
    const auto device = (*server_)->device(*companion);
    return device ? device->io().runningProcedures() : 0;
  }
  // Moves time on by d, so it also changes the state it measures; read the count once and reuse
  // it.
  std::int64_t ticksIn(cc::Duration d) {
    const auto before = countNotifications(Field::micRawHistory);
    pump(d);
    return countNotifications(Field::micRawHistory) - before;
  }

  ca::AudioObjectID usbMic_ = 0;
  bool usbPresent_ = false;
};

TEST_F(StressTest, TwoHundredRandomSequencesEndConsistent) {
  const char* engines[] = {"fe-small", "dfn-cpu", "rnnoise", "passthrough", "dpdfnet2-cpu"};
  const NCMode modes[] = {NCMode::auto_, NCMode::manual, NCMode::off, NCMode::battery};
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Gives 0 to n - 1. The standard fixes the output of mt19937, and a plain remainder adds
    // nothing that varies by library, so a failing seed can be replayed.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    freshWorld();
    pumpStep_ = 100ms;
    settings_->setVADAggressiveness(VADAggressiveness::off);
    settings_->setIncomingNCEnabled(pick(2) == 0);
    settings_->setMode(NCMode::manual);
    settings_->setEngineID(engines[pick(5)]);
    for (const auto kind : {Engine::Kind::dfn, Engine::Kind::dpdfNet, Engine::Kind::fastEnhancer,
                            Engine::Kind::rnnoise})
      loads_->scripts[kind].delay = std::chrono::milliseconds(10 + pick(400));
    auto c = make();
    const int steps = 8 + pick(12);
    for (int step = 0; step < steps; ++step) {
      switch (pick(10)) {
        case 0: c->start(); break;
        case 1: c->stop(); break;
        case 2: c->cancelStart(); break;
        case 3: c->toggle(); break;
        case 4:
          if (usbPresent_) {
            (*server_)->simulated().removeDevice(usbMic_);
            usbPresent_ = false;
          } else {
            // A device plugged in again may get another object number, so the member is updated.
            usbMic_ = addMicrophone("USB Mic", "usb-mic");
            usbPresent_ = true;
          }
          break;
        case 5:
          if (const auto mic = c->selectedInputID())
            (*server_)->simulated().setNominalSampleRate(*mic, pick(2) ? 44100.0 : 48000.0);
          break;
        case 6: c->setSelectedEngineID(engines[pick(5)]); break;
        case 7: c->setMode(modes[pick(4)]); break;
        case 8: wake_->wake(); break;
        case 9:
          if (usbPresent_) c->setSelectedInputID(pick(2) ? usbMic_ : builtInMic_);
          break;
      }
      // Pauses of 0 to 599 ms against load delays of 10 to 409 ms: the next action may land in the
      // middle of a load or well after it.
      pump(std::chrono::milliseconds(pick(600)));
    }
    pump(4s);  // loads, debounces and rechecks settle

    const auto& state = c->runState();
    ASSERT_FALSE(state.isStarting()) << "nothing is left half-started";
    EXPECT_LE(procedures(true), 1) << "at most one outgoing leg records";
    EXPECT_LE(procedures(false), 1) << "at most one incoming leg plays";
    EXPECT_LE(companionProcedures(), 2);
    const auto ticks = ticksIn(1s);
    if (state.isRunning()) {
      EXPECT_NE(c->outgoingPipeline(), nullptr);
      EXPECT_EQ(c->incomingPipeline() != nullptr, c->selectedSpeakerID().has_value())
          << "calls played into Veyra Audio reach the speakers";
      // A run may go on without a microphone: the outgoing pipeline must still exist, but nothing
      // records.
      EXPECT_EQ(procedures(true), c->selectedInputID() ? 1 : 0);
      EXPECT_EQ(procedures(false), c->incomingPipeline() ? 1 : 0);
      EXPECT_TRUE(c->hasStatusTimer());
      // Two timers would give 20 in this second.
      EXPECT_EQ(ticks, 10) << "one 10 Hz timer";
    } else {
      EXPECT_EQ(c->outgoingPipeline(), nullptr) << state.text();
      EXPECT_EQ(c->incomingPipeline(), nullptr) << state.text();
      EXPECT_EQ(procedures(true), 0) << state.text();
      EXPECT_EQ(procedures(false), 0) << state.text();
      EXPECT_EQ(companionProcedures(), 0) << state.text();
      // Cancelling a restart of a running leg keeps the timer, the levels and runningSince
      // (unlike stop); only that path may leave a timer without legs.
      EXPECT_EQ(c->hasStatusTimer(), c->runningSince().has_value()) << state.text();
      EXPECT_EQ(ticks, c->hasStatusTimer() ? 10 : 0) << state.text();
    }
    const std::int64_t asyncLegs =
        (c->outgoingPipeline() && c->outgoingPipeline()->hasAsyncRuntime() ? 1 : 0) +
        (c->incomingPipeline() && c->incomingPipeline()->hasAsyncRuntime() ? 1 : 0);
    // A higher count means that an abandoned load left its runtime running.
    EXPECT_EQ(loads_->liveRuntimes(), asyncLegs) << "every runtime not in a leg was stopped";
    // EXPECT failures do not leave the loop; stopping here keeps the report to the first bad seed.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace veyra::nc::testing
