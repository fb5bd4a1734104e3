// The user's writes: every property, running or stopped, same or different value ->
// what is persisted, which leg restarts, whether a preparation starts.
#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "platform/foundation/Log.h"

namespace veyra::nc::testing {
namespace {

using SettingsField = NCSettings::Field;
using veyra::pipeline::PipelineVADModelVariant;

// The tests write one property at a time through the controller and compare counters taken just
// before and just after: settings fields written, leg generations, restart lines in the log and
// preparations started. A write that changes the engine in effect should restart the outgoing leg
// of a run, or start a preparation when stopped; other writes restart just the leg they concern or
// do nothing. The last tests cover stored or chosen models that are not installed. Loads and
// preparations are simulated, so each case must let the creation's own preparation end before it
// takes its counts.
class UserChangeTest : public ControllerTest {
 protected:
  // The base fixture comes first because it provides the settings and server used here. Manual
  // mode makes the stored engine the one in effect, so that engine writes matter; the USB devices
  // serve as the "different" values.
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
  // The flag passed to write selects a new value or the one already stored; the remaining members
  // say what a real change should cause.
  struct Row {
    const char* property;
    std::function<void(NCController&, bool different)> write;
    SettingsField persisted;
    const char* micRestartReason;  // nullptr: the outgoing leg is not restarted
    bool incomingRestart;
    bool prewarms;  // when stopped
  };
  // Only mode and engine can change which model runs, so only they prewarm. The speaker and
  // incoming clean-up rows have no reason text: they must leave the outgoing leg alone.
  // dynamicsEnabled starts as true, so "different" turns it off.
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
  // 8 rows, running or stopped, same or different: 32 cases, each with its own controller.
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
        // Connected after the start, so that only the write under test is recorded.
        auto watch = settings_->changed().connect([&](SettingsField f) { persisted.push_back(f); });
        platform::foundation::ScopedLogCapture log;
        // A generation changes with each restart of its leg, so comparing it shows a restart even
        // after the new pipeline has taken the old one's place.
        const auto incomingGeneration = c->incomingGeneration();
        const auto outgoingGeneration = c->outgoingGeneration();
        const auto prewarms = loads_->prewarmStarted.size();
        // Drops what creation and start announced; otherwise the emptiness check below would say
        // nothing about this write.
        notifications_.clear();

        row.write(*c, different);
        settle();

        const bool changed = different;
        // Counts only the row's own field: exactly one write for a real change, none when the
        // value was already stored.
        EXPECT_EQ(std::count(persisted.begin(), persisted.end(), row.persisted), changed ? 1 : 0);
        EXPECT_EQ(notifications_.empty(), !changed) << "observers hear only real changes";
        // Example: mode to Quietest gives a restart and no preparation while running, and a
        // preparation and no restart while stopped. Writing Manual again gives neither.
        const bool micRestart = changed && running && row.micRestartReason;
        EXPECT_EQ(c->outgoingGeneration() != outgoingGeneration, micRestart);
        if (micRestart) {
          EXPECT_TRUE(log.contains(std::string("mic leg restart: ") + row.micRestartReason));
        }
        EXPECT_EQ(c->incomingGeneration() != incomingGeneration,
                  changed && running && row.incomingRestart);
        EXPECT_EQ(loads_->prewarmStarted.size() != prewarms, changed && !running && row.prewarms);
        pump(300ms);
        // No property write may start or end a run, even when it restarts a leg.
        EXPECT_EQ(c->runState().isRunning(), running) << c->runState().text();
        if (running) {
          EXPECT_NE(c->outgoingPipeline(), nullptr);
        }
        // The handler refers to locals of this pass, and the writes below raise the same signal,
        // so it is disconnected first.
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
  // A value other than the built-in speakers, so the UID checked at the end can only come from
  // this write.
  c->setSelectedSpeakerID(usbSpeakers_);
  c->start();
  pump(300ms);
  ASSERT_NE(c->incomingPipeline(), nullptr);
  // An empty choice takes the incoming leg away but does not end the run or overwrite the stored
  // UID, which still names the last real device.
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
    // Neither engine nor mode changes here, yet the leg must restart. That is the difference from
    // useEngine, which does nothing when the engine in effect stays the same.
    c->insistOnEngine("fe-base");
    EXPECT_TRUE(log.contains("user insisted on fe-base despite earlier failures"));
    EXPECT_TRUE(log.contains("mic leg restart: user insisted on fe-base"));
    EXPECT_EQ(log.count("mic leg restart: user insisted on fe-base"), 1u);
  }
  pump(300ms);
  // Moves the controller out of manual mode, so the next insistOnEngine has to write both the
  // engine and the mode.
  c->setMode(NCMode::auto_);
  pump(300ms);
  {
    // A second capture, so the count below cannot include the restart that the switch to Auto
    // caused.
    platform::foundation::ScopedLogCapture log;
    c->insistOnEngine("rnnoise");
    EXPECT_EQ(c->selectedEngineID(), "rnnoise");
    EXPECT_EQ(c->mode(), NCMode::manual);
    EXPECT_EQ(log.count("mic leg restart: engine changed"), 1u) << "one restart for both writes";
    // Two writes with one restart each would load a model twice; the single restart is logged
    // under the engine's reason.
    EXPECT_FALSE(log.contains("mic leg restart: mode changed"));
  }
  pump(300ms);
  EXPECT_TRUE(c->runState().isRunning());
  EXPECT_EQ(c->policy().runs.at(EngineFailurePolicy::Leg::mic).engineID, "rnnoise");
  EXPECT_EQ(loads_->liveRuntimes(), 0);
}

// "Use" writes engine and mode together and restarts the outgoing leg once, and only
// when the engine in effect changes; a manual pick outside manual mode runs nothing new.
// (Auto in this environment runs "fe-small".)
TEST_F(UserChangeTest, UseRestartsOnlyWhenTheEngineInEffectChanges) {
  struct Row {
    const char* what;
    NCMode mode;           // before
    const char* selected;  // before
    std::function<void(NCController&)> act;
    const char* effectiveAfter;
    int restarts;  // while running; stopped: a preparation instead
  };
  // What counts is the engine in effect before and after, not the stored keys. In the second row
  // both keys change, Auto to manual and fe-base to fe-small, but fe-small was running already: 0
  // restarts. In the last row the stored engine changes while Auto goes on running fe-small: also
  // 0.
  const Row rows[] = {
      {"Use another engine in Auto", NCMode::auto_, "fe-base",
       [](NCController& c) { c.useEngine("rnnoise"); }, "rnnoise", 1},
      {"Use the engine Auto runs", NCMode::auto_, "fe-base",
       [](NCController& c) { c.useEngine("fe-small"); }, "fe-small", 0},
      {"Use the manual choice again", NCMode::manual, "fe-small",
       [](NCController& c) { c.useEngine("fe-small"); }, "fe-small", 0},
      {"Use another engine in manual", NCMode::manual, "fe-small",
       [](NCController& c) { c.useEngine("fe-base"); }, "fe-base", 1},
      {"a manual pick in Auto", NCMode::auto_, "fe-base",
       [](NCController& c) { c.setSelectedEngineID("rnnoise"); }, "fe-small", 0},
  };
  for (const auto& row : rows) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (running ? " running" : " stopped"));
      settings_->setMode(row.mode);
      settings_->setEngineID(row.selected);
      auto c = make();
      // Lets the creation's preparation finish, so that a later change in the count belongs to the
      // action.
      loop_.advance(1s);
      settle();
      if (running) {
        c->start();
        pump(300ms);
        ASSERT_TRUE(c->runState().isRunning());
      }
      const auto generation = c->outgoingGeneration();
      const auto prewarms = loads_->prewarmStarted.size();
      platform::foundation::ScopedLogCapture log;
      row.act(*c);
      settle();
      EXPECT_EQ(c->effectiveEngine().id, row.effectiveAfter);
      const auto entries = log.entries();
      const auto restartLines = std::count_if(entries.begin(), entries.end(), [](const auto& e) {
        // True when the message begins with the prefix, whatever reason follows, so a second
        // restart under another reason is counted too.
        return e.message.rfind("mic leg restart:", 0) == 0;
      });
      EXPECT_EQ(restartLines, running ? row.restarts : 0);
      // The difference must be exact: "Use another engine in Auto" gives 1, where a restart for
      // each of its two writes would give 2.
      EXPECT_EQ(c->outgoingGeneration() - generation, running ? row.restarts : 0);
      // While stopped, the same number stands for preparations: a changed engine is prepared
      // instead of restarted.
      EXPECT_EQ(loads_->prewarmStarted.size() - prewarms,
                !running ? static_cast<std::size_t>(row.restarts) : 0u);
      // What was written is kept: both keys for "Use", the engine for a pick.
      NCSettings reread(settings_->defaults());
      // A second settings object on the same defaults shows what was really stored, not what the
      // controller holds in memory.
      EXPECT_EQ(reread.engineID(), c->selectedEngineID());
      EXPECT_EQ(reread.mode(), c->mode());
      // Matches the rows that call useEngine. The lower-case "a manual pick" row is left out
      // because it stays in Auto.
      if (std::string(row.what).rfind("Use", 0) == 0) {
        EXPECT_EQ(c->mode(), NCMode::manual);
      }
      pump(300ms);
      EXPECT_EQ(c->runState().isRunning(), running) << c->runState().text();
      discard();
    }
  }
}

// Stored choices whose model is not installed (the fixture marks it missing): the
// controller starts on what Auto would choose (engine) or Silero (voice detection),
// says so in a notice, and keeps the stored choice for when the model appears.
TEST_F(UserChangeTest, StoredChoicesOfMissingModelsFallBackWithANotice) {
  using V = PipelineVADModelVariant;
  // engine and vad are the stored choices; the two effective members are what should run in their
  // place.
  struct Row {
    const char* what;
    const char* engine;
    V vad;
    bool modelsMissing;
    const char* effectiveEngine;
    V effectiveVAD;
    std::optional<std::string> notice;
  };
  // modelsMissing marks both dpdfnet8 and TenVAD as missing, but each row stores only one of them,
  // so one notice is expected: a missing model that nobody chose is not mentioned.
  const Row rows[] = {
      {"engine missing", "dpdfnet8", V::silero32ms, true, "fe-small", V::silero32ms,
       "Strongest (DPDFNet8) is not installed — Light (FE Small) runs in its place, as Auto "
       "would choose"},
      {"TenVAD missing", "fe-base", V::tenVad, true, "fe-base", V::silero32ms,
       "The TenVAD model is not installed — voice detection uses Silero"},
      {"both installed", "dpdfnet8", V::tenVad, false, "dpdfnet8", V::tenVad, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    discard();
    missingModels_.clear();
    missingVADModels_.clear();
    if (row.modelsMissing) {
      // Set before make(), because the fallback and its notice are expected as soon as the
      // controller exists.
      missingModels_ = {"dpdfnet8"};
      missingVADModels_ = {V::tenVad};
    }
    settings_->setMode(NCMode::manual);
    settings_->setEngineID(row.engine);
    // With voice detection off the configuration would carry no variant to check.
    settings_->setVADAggressiveness(VADAggressiveness::relaxed);
    settings_->setVADVariant(row.vad);
    auto c = make();
    EXPECT_EQ(c->effectiveEngine().id, row.effectiveEngine);
    EXPECT_EQ(c->effectiveVADVariant(), row.effectiveVAD);
    EXPECT_EQ(c->notice(), row.notice);
    // The leg is built from this configuration, so the fallback must show here and not just in the
    // getter.
    const auto config = c->outgoingConfiguration(c->effectiveEngine(), 0);
    // Stops the test if detection is off, since the next line reads through enabledValue.
    ASSERT_TRUE(config.vad.isEnabled());
    EXPECT_EQ(config.vad.enabledValue->variant, row.effectiveVAD);
    // The stored choices stay as they were.
    EXPECT_EQ(c->selectedEngineID(), row.engine);
    EXPECT_EQ(c->vadVariant(), row.vad);
    EXPECT_EQ(settings_->engineID(), row.engine);
    // The row with both models installed ends here; the start below proves only the fallback.
    if (!row.modelsMissing) continue;
    c->start();
    pump(300ms);
    EXPECT_TRUE(c->runState().isRunning()) << c->runState().text();
    ASSERT_FALSE(loads_->loaded.empty());
    // The last load must be the substitute's engine, which shows that the missing model was not
    // asked for last.
    EXPECT_EQ(loads_->loaded.back(), *c->engineOption(row.effectiveEngine).engine);
  }

  // Choosing a missing model later (a stale menu, a script) says so too and runs Auto's pick.
  discard();
  // Neither of the choices stored below is missing, so creation gives no notice and the later ones
  // come from the writes.
  missingModels_ = {"dpdfnet2-cpu"};
  missingVADModels_ = {V::tenVad};
  settings_->setEngineID("fe-base");
  settings_->setVADVariant(V::silero256ms);
  auto c = make();
  EXPECT_EQ(c->notice(), std::nullopt);
  c->useEngine("dpdfnet2-cpu");
  // The substitute is what Auto picks, not fe-base, the manual choice that was in effect a moment
  // before.
  EXPECT_EQ(c->effectiveEngine().id, "fe-small");
  EXPECT_EQ(c->notice(),
            "Balanced (DPDFNet2 (CPU)) is not installed — Light (FE Small) runs in "
            "its place, as Auto would choose");
  c->setVADVariant(V::tenVad);
  // Likewise the fallback is the 32 ms Silero model, although the 256 ms one was chosen until now.
  EXPECT_EQ(c->effectiveVADVariant(), V::silero32ms);
  // One notice is held at a time: this one replaces the engine's, though that model is still
  // missing.
  EXPECT_EQ(c->notice(), "The TenVAD model is not installed — voice detection uses Silero");
}

}  // namespace
}  // namespace veyra::nc::testing
