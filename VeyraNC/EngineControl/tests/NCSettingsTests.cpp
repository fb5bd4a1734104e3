// Tests of the settings store and its change signal.
#include "VeyraNC/EngineControl/NCSettings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

namespace pf = platform::foundation;
namespace fs = std::filesystem;
using veyra::pipeline::PipelineVADModelVariant;
using Field = NCSettings::Field;

// Each test owns a fresh temporary directory. The settings file sits one level down in "app", so
// its parent does not exist until something is written. Each call of store() opens a separate
// UserDefaults on that same path.
class NCSettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "app" / "defaults.json"; }
  std::shared_ptr<pf::UserDefaults> store() { return std::make_shared<pf::UserDefaults>(file()); }
  void writeFile(const std::string& text) {
    pf::files::createDirectories(file().parent_path());
    pf::files::writeAtomically(file(), text);
  }
  // Parses the file from disk on every call, so a check sees what was persisted and not what the
  // settings object holds in memory. Looking up a missing key in the returned temporary yields
  // null, which makes a comparison fail instead of throwing.
  nlohmann::json fileJSON() const { return nlohmann::json::parse(pf::files::readText(file())); }

  testsupport::TempDir dir_;
};

// Records the fields the signal names.
struct Recorder {
  // The callback captures this recorder's address, so the recorder has to stay where it was
  // constructed. Tests create it after the settings object, so it is destroyed, and disconnected,
  // first.
  explicit Recorder(NCSettings& s)
      : connection(s.changed().connect([this](Field f) { fields.push_back(f); })) {}
  std::vector<Field> fields;
  // Declared after fields on purpose: members are built in order and destroyed in reverse, so the
  // vector exists before a signal can arrive and outlives the connection that writes to it.
  Signal<Field>::ScopedConnection connection;
};

// The values that apply when nothing usable is stored, shared by the test of an empty store and
// the test of undecodable files. Dynamics is the one flag that defaults to true. With the language
// and the launch language both absent, no change is pending.
void expectDefaults(const NCSettings& s) {
  EXPECT_EQ(s.engineID(), "dpdfnet2-ane");
  EXPECT_EQ(s.mode(), NCMode::auto_);
  EXPECT_EQ(s.vadAggressiveness(), VADAggressiveness::relaxed);
  EXPECT_EQ(s.vadVariant(), PipelineVADModelVariant::silero32ms);
  EXPECT_TRUE(s.dynamicsEnabled());
  EXPECT_FALSE(s.incomingNCEnabled());
  EXPECT_EQ(s.inputUID(), std::nullopt);
  EXPECT_EQ(s.speakerUID(), std::nullopt);
  EXPECT_FALSE(s.startOnLaunch());
  EXPECT_FALSE(s.hasSeenOnboarding());
  EXPECT_FALSE(s.hideDockIcon());
  EXPECT_EQ(s.language(), std::nullopt);
  EXPECT_EQ(s.launchLanguage(), std::nullopt);
  EXPECT_FALSE(s.languageChangePending());
}

TEST_F(NCSettingsTest, DefaultsFromAnEmptyStoreAndNothingWrittenAtCreation) {
  NCSettings settings(store());
  expectDefaults(settings);
  // Checked after the getters have run, so neither construction nor reading a default may create
  // the file.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(settings.defaults()->keys().empty());
}

TEST_F(NCSettingsTest, StoredValuesAreReadAndWronglyTypedOnesCoerced) {
  struct Case {
    const char* json;
    std::function<void(const NCSettings&)> check;
  };
  // Each entry is the whole text of a settings file plus the check to run on settings created from
  // it. A value that cannot be used falls back to that setting's default, without affecting the
  // other keys in the file.
  const Case cases[] = {
      {R"({"nc.engine":"fe-tiny","nc.mode":"manual","nc.vad.level":"strict","nc.vad.variant":"ten-vad",
             "nc.dynamics":false,"nc.incoming":true,"nc.device.input.uid":"mic-1","nc.device.speaker.uid":"spk-2",
             "nc.startOnLaunch":true,"nc.seenOnboarding":true,"nc.hideDockIcon":true,"nc.language":"de"})",
       [](const NCSettings& s) {
         EXPECT_EQ(s.engineID(), "fe-tiny");
         EXPECT_EQ(s.mode(), NCMode::manual);
         EXPECT_EQ(s.vadAggressiveness(), VADAggressiveness::strict);
         EXPECT_EQ(s.vadVariant(), PipelineVADModelVariant::tenVad);
         EXPECT_FALSE(s.dynamicsEnabled());
         EXPECT_TRUE(s.incomingNCEnabled());
         EXPECT_EQ(s.inputUID(), "mic-1");
         EXPECT_EQ(s.speakerUID(), "spk-2");
         EXPECT_TRUE(s.startOnLaunch() && s.hasSeenOnboarding() && s.hideDockIcon());
         EXPECT_EQ(s.language(), "de");
         // The launch language is taken from the store at creation, so right after loading it
         // equals the current language and no change is pending.
         EXPECT_EQ(s.launchLanguage(), "de");
         EXPECT_FALSE(s.languageChangePending());
       }},
      {R"({"nc.vad.variant":"256ms","nc.vad.level":"balanced","nc.mode":"quietest"})",
       [](const NCSettings& s) {
         EXPECT_EQ(s.vadVariant(), PipelineVADModelVariant::silero256ms);
         EXPECT_EQ(s.vadAggressiveness(), VADAggressiveness::balanced);
         EXPECT_EQ(s.mode(), NCMode::quietest);
       }},
      // Only a stored Boolean counts for the object lookups: the text "false" keeps dynamics on.
      {R"({"nc.dynamics":"false","nc.incoming":1,"nc.startOnLaunch":"true"})",
       [](const NCSettings& s) {
         EXPECT_TRUE(s.dynamicsEnabled());
         // The number 1 is not a Boolean for this lookup, so the default false stays. The same 1
         // does turn on nc.hideDockIcon in a later case, because that key is read by a different
         // rule.
         EXPECT_FALSE(s.incomingNCEnabled());
         EXPECT_FALSE(s.startOnLaunch());
       }},
      // Raw values match exactly.
      {R"({"nc.vad.level":"Relaxed","nc.vad.variant":"TEN-VAD","nc.mode":"Auto"})",
       [](const NCSettings& s) {
         EXPECT_EQ(s.vadAggressiveness(), VADAggressiveness::relaxed);
         // "TEN-VAD" is not folded to "ten-vad", so the result is the default silero32ms and not
         // tenVad.
         EXPECT_EQ(s.vadVariant(), PipelineVADModelVariant::silero32ms);
         EXPECT_EQ(s.mode(), NCMode::auto_);
       }},
      {R"({"nc.vad.level":"aggressive","nc.mode":"","nc.vad.variant":["256ms"]})",
       [](const NCSettings& s) {
         EXPECT_EQ(s.vadAggressiveness(), VADAggressiveness::relaxed);
         EXPECT_EQ(s.mode(), NCMode::auto_);
         // A list is not unwrapped: the single element "256ms" would be a valid variant by itself,
         // but inside an array it counts as a wrong type.
         EXPECT_EQ(s.vadVariant(), PipelineVADModelVariant::silero32ms);
       }},
      // The store's own Boolean lookup for setup and the task bar: "YES" and 1 read as true.
      {R"({"nc.seenOnboarding":"YES","nc.hideDockIcon":1})",
       [](const NCSettings& s) { EXPECT_TRUE(s.hasSeenOnboarding() && s.hideDockIcon()); }},
      // Texts the store cannot give as text stay absent; numbers read as their text.
      {R"({"nc.language":["de"],"nc.device.input.uid":{"a":1},"nc.engine":42,"nc.device.speaker.uid":true})",
       [](const NCSettings& s) {
         EXPECT_EQ(s.language(), std::nullopt);
         EXPECT_EQ(s.inputUID(), std::nullopt);
         // The number 42 becomes the text "42" and is accepted although no such engine is named
         // elsewhere here, so reading does not check the identifier against a list. The Boolean
         // given as speaker UID is not turned into text.
         EXPECT_EQ(s.engineID(), "42");
         EXPECT_EQ(s.speakerUID(), std::nullopt);
       }},
      // Huge, negative and non-finite-looking values coerce like any other wrong type.
      {R"({"nc.dynamics":1e308,"nc.incoming":-1,"nc.mode":-1e308,"nc.engine":""})",
       [](const NCSettings& s) {
         EXPECT_TRUE(s.dynamicsEnabled());
         EXPECT_FALSE(s.incomingNCEnabled());
         EXPECT_EQ(s.mode(), NCMode::auto_);
         EXPECT_EQ(s.engineID(), "") << "an empty identifier is stored as it is";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A directory per case, separate from the fixture's, so no case sees the file of the one
    // before.
    testsupport::TempDir dir;
    const auto path = dir / "defaults.json";
    pf::files::writeAtomically(path, c.json);
    auto defaults = std::make_shared<pf::UserDefaults>(path);
    // Read after the store is opened but before the settings exist, so the comparison below covers
    // just the creation of NCSettings and the getters used by the check. Comparing raw text would
    // reveal even a mere reformatting.
    const auto before = pf::files::readText(path);
    NCSettings settings(defaults);
    c.check(settings);
    EXPECT_EQ(pf::files::readText(path), before) << "creation writes nothing";
  }
}

TEST_F(NCSettingsTest, EveryAssignmentWritesThroughAndOnlyChangesNotify) {
  NCSettings settings(store());
  Recorder recorder(settings);

  // Equal assignment: the key is written, nobody is told.
  settings.setMode(NCMode::auto_);
  // The file is read straight after the setter, so the write must be complete when the setter
  // returns. The key was missing before, since creation does not store defaults.
  EXPECT_EQ(fileJSON()["nc.mode"], "auto");
  settings.setDynamicsEnabled(true);
  EXPECT_EQ(fileJSON()["nc.dynamics"], true);
  settings.setEngineID("dpdfnet2-ane");
  EXPECT_EQ(fileJSON()["nc.engine"], "dpdfnet2-ane");
  settings.setInputUID(std::nullopt);
  // An absent optional is represented by a missing key, not by a JSON null.
  EXPECT_FALSE(fileJSON().contains("nc.device.input.uid"));
  EXPECT_TRUE(recorder.fields.empty());

  settings.setMode(NCMode::battery);
  settings.setEngineID("rnnoise");
  settings.setVADAggressiveness(VADAggressiveness::off);
  settings.setVADVariant(PipelineVADModelVariant::tenVad);
  settings.setDynamicsEnabled(false);
  settings.setIncomingNCEnabled(true);
  settings.setInputUID("BuiltInMicrophoneDevice");
  settings.setSpeakerUID("BuiltInSpeakerDevice");
  settings.setStartOnLaunch(true);
  settings.setHasSeenOnboarding(true);
  settings.setMode(NCMode::battery);  // again: no second notification
  // Eleven setter calls give ten entries, in call order. Each of the first ten moves a setting
  // away from its default, while the repeated battery assignment adds nothing. The equal
  // assignments before them left the list empty.
  EXPECT_EQ(
      recorder.fields,
      (std::vector<Field>{Field::mode, Field::engineID, Field::vadAggressiveness, Field::vadVariant,
                          Field::dynamicsEnabled, Field::incomingNCEnabled, Field::inputUID,
                          Field::speakerUID, Field::startOnLaunch, Field::hasSeenOnboarding}));
  const auto json = fileJSON();
  EXPECT_EQ(json["nc.mode"], "battery");
  EXPECT_EQ(json["nc.engine"], "rnnoise");
  EXPECT_EQ(json["nc.vad.level"], "off");
  EXPECT_EQ(json["nc.vad.variant"], "ten-vad");
  EXPECT_EQ(json["nc.dynamics"], false);
  EXPECT_EQ(json["nc.incoming"], true);
  EXPECT_EQ(json["nc.device.input.uid"], "BuiltInMicrophoneDevice");
  EXPECT_EQ(json["nc.device.speaker.uid"], "BuiltInSpeakerDevice");
  EXPECT_EQ(json["nc.startOnLaunch"], true);
  EXPECT_EQ(json["nc.seenOnboarding"], true);

  // Clearing an optional text removes its key.
  settings.setSpeakerUID(std::nullopt);
  EXPECT_FALSE(fileJSON().contains("nc.device.speaker.uid"));
  // Clearing counts as a change here because a speaker was set before, unlike the input UID above,
  // which was already absent when it was cleared.
  EXPECT_EQ(recorder.fields.back(), Field::speakerUID);
}

TEST_F(NCSettingsTest, LanguageWritesAppleLanguagesAndTracksThePendingChange) {
  // The file has to be written before the settings are created, because "fr" becomes the launch
  // language at that moment and later assignments do not move it.
  writeFile(R"({"nc.language":"fr"})");
  NCSettings settings(store());
  Recorder recorder(settings);
  EXPECT_FALSE(settings.languageChangePending());

  settings.setLanguage("de");
  EXPECT_EQ(fileJSON()["nc.language"], "de");
  // AppleLanguages holds a list, so a single choice is stored as an array of one. It is written
  // and removed together with nc.language.
  EXPECT_EQ(fileJSON()["AppleLanguages"], nlohmann::json::array({"de"}));
  EXPECT_TRUE(settings.languageChangePending());
  EXPECT_EQ(settings.launchLanguage(), "fr");

  settings.setLanguage(std::nullopt);
  EXPECT_FALSE(fileJSON().contains("nc.language"));
  EXPECT_FALSE(fileJSON().contains("AppleLanguages"));
  EXPECT_TRUE(settings.languageChangePending()) << "absent differs from the launch value";

  settings.setLanguage("fr");
  // Pending is a comparison of the current language with the launch language, not a flag that
  // sticks: after "de" and absent, returning to "fr" clears it.
  EXPECT_FALSE(settings.languageChangePending());
  // Notification compares with the previous value, not the launch value. Going fr, de, absent, fr
  // makes three changes, so the last step notifies although it ends the pending state.
  EXPECT_EQ(recorder.fields,
            (std::vector<Field>{Field::language, Field::language, Field::language}));

  // Two absent values are equal.
  testsupport::TempDir other;
  NCSettings fresh(std::make_shared<pf::UserDefaults>(other / "d.json"));
  fresh.setLanguage(std::nullopt);
  EXPECT_FALSE(fresh.languageChangePending());
}

TEST_F(NCSettingsTest, HidingTheDockIconSwitchesTheActivationPolicyAtOnce) {
  NCSettings settings(store());
  settings.setHideDockIcon(true);  // no handler installed yet: stored, nothing applied
  std::vector<NCSettings::ActivationPolicy> applied;
  settings.setActivationPolicyHandler(
      [&](NCSettings::ActivationPolicy p) { applied.push_back(p); });
  // False applies regular and true applies accessory. The expected list starts with regular, which
  // also shows that installing the handler does not replay the value stored earlier.
  settings.setHideDockIcon(false);
  settings.setHideDockIcon(true);
  EXPECT_EQ(applied,
            (std::vector<NCSettings::ActivationPolicy>{NCSettings::ActivationPolicy::regular,
                                                       NCSettings::ActivationPolicy::accessory}));
  EXPECT_EQ(fileJSON()["nc.hideDockIcon"], true);
}

TEST_F(NCSettingsTest, WriteThroughSurvivesANewProcessReadingTheSameFile) {
  // The override must come before the resets, so that the standard store created afterwards
  // resolves its path inside the temporary directory and not in the user's own configuration.
  const pf::ScopedUserDirectoryOverride config(pf::UserDirectory::config, dir_.path());
  pf::UserDefaults::resetStandard();
  NCSettings::resetShared();
  {
    NCSettings settings(pf::UserDefaults::standard());
    settings.setMode(NCMode::manual);
    settings.setEngineID("fe-small");
    settings.setDynamicsEnabled(false);
    settings.setVADVariant(PipelineVADModelVariant::silero256ms);
    settings.setInputUID("usb-mic");
    settings.setLanguage("ja");
  }
  // A child process opens the standard store afresh and reads what this one wrote.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // In the fast style the child is a fork that inherits the directory override and the parent's
  // existing singletons, hence the resets inside. Failed expectations in a child do not reach the
  // parent, so all checks are folded into one exit code. The launch language is "ja" there because
  // the child's settings are created after it was stored.
  EXPECT_EXIT(
      {
        pf::UserDefaults::resetStandard();
        NCSettings::resetShared();
        const auto& s = NCSettings::shared();
        const bool ok =
            s.mode() == NCMode::manual && s.engineID() == "fe-small" && !s.dynamicsEnabled() &&
            s.vadVariant() == PipelineVADModelVariant::silero256ms && s.inputUID() == "usb-mic" &&
            s.language() == "ja" && s.launchLanguage() == "ja" && !s.languageChangePending();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Drops the store bound to this test's directory while the override is still active, so later
  // tests do not inherit it.
  pf::UserDefaults::resetStandard();
}

TEST_F(NCSettingsTest, AFileThatDoesNotDecodeIsSetAsideAndTheDefaultsApply) {
  // The third text carries an explicit length of 5 because it contains a zero byte, at which
  // construction from a plain literal would stop.
  const std::string cases[] = {
      R"({"nc.mode":"quietest","nc.dynamics":fal)",  // truncated
      "[\"nc.mode\", \"quietest\"]",                 // not an object
      std::string("\xff\xfe{\x00\"", 5),             // not text at all
      "",                                            // empty
  };
  for (const auto& corrupt : cases) {
    SCOPED_TRACE(corrupt);
    testsupport::TempDir dir;
    const auto path = dir / "defaults.json";
    pf::files::writeAtomically(path, corrupt);
    NCSettings settings(std::make_shared<pf::UserDefaults>(path));
    // Nothing is salvaged from a damaged file: the truncated case still contains a complete
    // "quietest" mode, yet the mode must be auto_.
    expectDefaults(settings);
    // The unreadable file is kept beside, byte for byte; nothing took its place.
    EXPECT_FALSE(fs::exists(path));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) aside.push_back(entry.path());
    // Fatal on purpose, since aside[0] is used next and would be out of range if no copy had been
    // kept.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(aside[0].filename().string().find("defaults.json.corrupt-"), std::string::npos);
    EXPECT_EQ(pf::files::readText(aside[0]), corrupt);
    // The next assignment starts a new file; the set-aside copy stays as it was.
    settings.setMode(NCMode::off);
    EXPECT_EQ(nlohmann::json::parse(pf::files::readText(path))["nc.mode"], "off");
    EXPECT_EQ(pf::files::readText(aside[0]), corrupt);
  }
}

TEST(Signal, ObserversConnectAndDisconnectWhileNotified) {
  Signal<int> signal;
  std::vector<std::string> calls;
  // Declared ahead of the first observer, whose callback captures it by reference, and assigned
  // only after that observer is connected. Observers run in connection order, so the first can
  // remove the second before its turn.
  Signal<int>::Connection second;
  auto first = signal.connect([&](int v) {
    calls.push_back("first " + std::to_string(v));
    second.disconnect();  // removed before its turn in this very emit
    signal.connect([&](int w) { calls.push_back("late " + std::to_string(w)); });
  });
  second = signal.connect([&](int v) { calls.push_back("second " + std::to_string(v)); });
  signal.emit(1);
  // The observer added during this emit is not called by it. Its connection object is discarded at
  // once, yet it answers the next emit with "late 2", so dropping a plain Connection does not
  // disconnect.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1"}));
  first.disconnect();
  calls.clear();
  signal.emit(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"late 2"}));
  {
    Signal<int>::ScopedConnection scoped = signal.connect([&](int) { calls.push_back("scoped"); });
    // Two observers: the late one and the scoped one. Leaving the block removes just the scoped
    // one, which leaves a count of 1.
    EXPECT_EQ(signal.observerCount(), 2u);
  }
  EXPECT_EQ(signal.observerCount(), 1u);
  Signal<int>::Connection dangling;
  {
    Signal<int> shortLived;
    dangling = shortLived.connect([](int) {});
  }
  EXPECT_FALSE(dangling.connected());
  dangling.disconnect();  // harmless after the signal is gone
}

}  // namespace
}  // namespace veyra::nc
