// The user's writes: every property, running or stopped, same or different value ->
// what is persisted, which leg restarts, whether a preparation starts.
#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "platform/foundation/Log.h"

namespace veyra::nc::testing {
namespace {

using SettingsField = NCSettings::Field;
using veyra::pipeline::PipelineVADModelVariant;

class UserChangeTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    settings_->setMode(NCMode::manual);
    settings_->setEngineID("fe-small");
    usbMic_ = addMicrophone("USB Mic", "usb-mic");
    usbSpeakers_ = addSpeakers("USB Speakers", "usb-speakers", ca::kAudioDeviceTransportTypeUSB);
  }
  ca::AudioObjectID usbMic_ = 0;
  ca::AudioObjectID usbSpeakers_ = 0;
};

TEST_F(UserChangeTest, EveryPropertyRunningOrStoppedSameOrDifferent) {
  struct Row {
    const char* property;
    std::function<void(NCController&, bool different)> write;
    SettingsField persisted;
    const char* micRestartReason;  // nullptr: the outgoing leg is not restarted
    bool incomingRestart;
    bool prewarms;  // when stopped
  };
  const Row rows[] = {
      {"selectedInputID",
       [this](NCController& c, bool d) { c.setSelectedInputID(d ? usbMic_ : builtInMic_); },
       SettingsField::inputUID, "input device changed", false, false},
      {"selectedSpeakerID",
       [this](NCController& c, bool d) {
         c.setSelectedSpeakerID(d ? usbSpeakers_ : builtInSpeakers_);
       },
       SettingsField::speakerUID, nullptr, true, false},
      {"mode", [](NCController& c, bool d) { c.setMode(d ? NCMode::quietest : NCMode::manual); },
       SettingsField::mode, "mode changed", false, true},
      {"selectedEngineID",
       [](NCController& c, bool d) { c.setSelectedEngineID(d ? "fe-base" : "fe-small"); },
       SettingsField::engineID, "engine changed", false, true},
      {"vadAggressiveness",
       [](NCController& c, bool d) {
         c.setVADAggressiveness(d ? VADAggressiveness::strict : VADAggressiveness::relaxed);
       },
       SettingsField::vadAggressiveness, "vad aggressiveness changed", false, false},
      {"vadVariant",
       [](NCController& c, bool d) {
         c.setVADVariant(d ? PipelineVADModelVariant::silero256ms
                           : PipelineVADModelVariant::silero32ms);
       },
       SettingsField::vadVariant, "vad variant changed", false, false},
      {"dynamicsEnabled", [](NCController& c, bool d) { c.setDynamicsEnabled(!d); },
       SettingsField::dynamicsEnabled, "dynamics changed", false, false},
      {"incomingNCEnabled", [](NCController& c, bool d) { c.setIncomingNCEnabled(d); },
       SettingsField::incomingNCEnabled, nullptr, true, false},
  };
  for (const auto& row : rows) {
    for (const bool running : {false, true}) {
      for (const bool different : {false, true}) {
        SCOPED_TRACE(std::string(row.property) + (running ? " running" : " stopped") +
                     (different ? " different" : " same"));
        auto c = make();
        loop_.advance(1s);  // the creation's preparation ends
        settle();
        if (running) {
          c->start();
          pump(300ms);
          ASSERT_TRUE(c->runState().isRunning());
        }
        std::vector<SettingsField> persisted;
        auto watch = settings_->changed().connect([&](SettingsField f) { persisted.push_back(f); });
        platform::foundation::ScopedLogCapture log;
        const auto incomingGeneration = c->incomingGeneration();
        const auto outgoingGeneration = c->outgoingGeneration();
        const auto prewarms = loads_->prewarmStarted.size();
        notifications_.clear();

        row.write(*c, different);
        settle();

        const bool changed = different;
        EXPECT_EQ(std::count(persisted.begin(), persisted.end(), row.persisted), changed ? 1 : 0);
        EXPECT_EQ(notifications_.empty(), !changed) << "observers hear only real changes";
        const bool micRestart = changed && running && row.micRestartReason;
        EXPECT_EQ(c->outgoingGeneration() != outgoingGeneration, micRestart);
        if (micRestart) {
          EXPECT_TRUE(log.contains(std::string("mic leg restart: ") + row.micRestartReason));
        }
        EXPECT_EQ(c->incomingGeneration() != incomingGeneration,
                  changed && running && row.incomingRestart);
        EXPECT_EQ(loads_->prewarmStarted.size() != prewarms, changed && !running && row.prewarms);
        pump(300ms);
        EXPECT_EQ(c->runState().isRunning(), running) << c->runState().text();
        if (running) {
          EXPECT_NE(c->outgoingPipeline(), nullptr);
        }
        watch.disconnect();
        discard();
        // Back to the row's starting point for the next case.
        settings_->setMode(NCMode::manual);
        settings_->setEngineID("fe-small");
        settings_->setInputUID(std::string("builtin-mic"));
        settings_->setSpeakerUID(std::string("builtin-speakers"));
        settings_->setVADAggressiveness(VADAggressiveness::relaxed);
        settings_->setVADVariant(PipelineVADModelVariant::silero32ms);
        settings_->setDynamicsEnabled(true);
        settings_->setIncomingNCEnabled(false);
      }
    }
  }
}

TEST_F(UserChangeTest, NoSpeakersTearsTheIncomingLegDownAndKeepsTheStoredUID) {
  auto c = make();
  c->setSelectedSpeakerID(usbSpeakers_);
  c->start();
  pump(300ms);
  ASSERT_NE(c->incomingPipeline(), nullptr);
  c->setSelectedSpeakerID(std::nullopt);
  pump(300ms);
  EXPECT_EQ(c->incomingPipeline(), nullptr);
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_EQ(settings_->speakerUID(), "usb-speakers");
}

TEST_F(UserChangeTest, UseAnywayOnTheManualChoiceRestartsOnceOtherwiseSwitchesToManual) {
  settings_->setEngineID("fe-base");
  auto c = make();
  c->start();
  pump(300ms);
  {
    platform::foundation::ScopedLogCapture log;
    c->insistOnEngine("fe-base");
    EXPECT_TRUE(log.contains("user insisted on fe-base despite earlier failures"));
    EXPECT_TRUE(log.contains("mic leg restart: user insisted on fe-base"));
    EXPECT_EQ(log.count("mic leg restart: user insisted on fe-base"), 1u);
  }
  pump(300ms);
  c->setMode(NCMode::auto_);
  pump(300ms);
  {
    platform::foundation::ScopedLogCapture log;
    c->insistOnEngine("rnnoise");
    EXPECT_EQ(c->selectedEngineID(), "rnnoise");
    EXPECT_EQ(c->mode(), NCMode::manual);
    EXPECT_TRUE(log.contains("mic leg restart: engine changed"));
    EXPECT_TRUE(log.contains("mic leg restart: mode changed"));
  }
  pump(300ms);
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_EQ(c->policy().runs.at(EngineFailurePolicy::Leg::mic).engineID, "rnnoise");
  EXPECT_EQ(loads_->liveRuntimes(), 0);
}

}  // namespace
}  // namespace veyra::nc::testing
