// The service's command line and environment, its systemd user unit, and the
// remembered recorders of "Veyra Audio".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "VeyraAudio/DriverFolders.h"
#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/RecorderMemory.h"
#include "testsupport/TempDir.h"

namespace veyra::audiohost {
namespace {

namespace fs = std::filesystem;

// Sets one environment variable for the life of the object, or removes it when `value` is null,
// then puts the earlier state back. The environment belongs to the whole process, so objects for
// the same name have to nest.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set at all, which the destructor restores differently from
  // one set to an empty text.
  std::optional<std::string> old_;
};

TEST(AudioHostOptions, FoldersComeFromTheCommandLineThenTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Null in either environment field runs the case with that variable removed, whatever the test
    // runner's own environment holds.
    const char* driverEnv;
    const char* stateEnv;
    std::string plugIns, state;
    std::string packaged;  // the package's folder, read beside the other
  };
  const std::string local = "/usr/local/lib/veyra/Plug-Ins/HAL";
  const std::string package = "/usr/lib/veyra/Plug-Ins/HAL";
  // A state folder from the environment gets the service's name appended (/s becomes
  // /s/veyra-audio-host), while one from the command line is taken as it stands (/b). The
  // package's folder is filled in by default only when neither an option nor the environment names
  // a plug-in folder: /env/HAL alone leaves it empty, and /env/HAL with --package-plug-in-folder
  // /p gives both.
  const std::vector<Case> cases = {
      {"defaults", {}, nullptr, "/s", local, "/s/veyra-audio-host", package},
      {"environment", {}, "/env/HAL", "/s", "/env/HAL", "/s/veyra-audio-host", ""},
      {"relative XDG_STATE_HOME is ignored",
       {},
       nullptr,
       "rel",
       local,
       "/home/u/.local/state/veyra-audio-host",
       package},
      {"command line wins",
       {"--plug-in-folder", "/a", "--state-folder", "/b"},
       "/env/HAL",
       "/s",
       "/a",
       "/b",
       ""},
      {"the package's folder named before the other",
       {"--package-plug-in-folder", "/p", "--plug-in-folder", "/a"},
       nullptr,
       "/s",
       "/a",
       "/s/veyra-audio-host",
       "/p"},
      {"the package's folder named alone",
       {"--package-plug-in-folder", "/p"},
       "/env/HAL",
       "/s",
       "/env/HAL",
       "/s/veyra-audio-host",
       "/p"},
  };
  // Fixed so that the case that falls back from a relative XDG_STATE_HOME expects the same path on
  // every machine.
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built inside the loop, so each case's values are undone before the next case sets its own.
    ScopedEnv driver("VEYRA_DRIVER_FOLDER", c.driverEnv);
    ScopedEnv state("XDG_STATE_HOME", c.stateEnv);
    const auto o = parseAudioHostOptions(c.args);
    EXPECT_EQ(o.plugInFolder, c.plugIns);
    EXPECT_EQ(o.stateFolder, c.state);
    EXPECT_EQ(o.packagedPlugInFolder, c.packaged);
  }
  // An option without its value, an empty value, an unknown option and a bare word all throw; main
  // turns that exception into the usage text and exit status 64.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--plug-in-folder"},
                                              {"--state-folder", ""},
                                              {"--what"},
                                              {"x"},
                                              {"--package-plug-in-folder"}})
    EXPECT_THROW(parseAudioHostOptions(bad), std::invalid_argument);
}

// The bundle the service loads of two folders: the higher CFBundleShortVersionString
// (compared piece by piece as numbers), the first folder's on a tie; a folder without
// a readable bundle does not count.
TEST(DriverFolders, TheHigherVersionRunsAndTheFirstFolderOnATie) {
  testsupport::TempDir dir("driver-folders");
  const std::filesystem::path first = dir / "local", second = dir / "packaged";
  // The folder is removed first, so no bundle survives from the case before. A null text leaves
  // the folder itself missing, not just empty.
  const auto install = [](const std::filesystem::path& folder, const char* infoPlist) {
    std::filesystem::remove_all(folder);
    if (!infoPlist) return;
    std::filesystem::create_directories(folder / "VeyraAudio.driver/Contents");
    std::ofstream(folder / "VeyraAudio.driver/Contents/Info.plist") << infoPlist;
  };
  // CFBundleVersion is 77 in every bundle: a choice made by that key would see ties only and pick
  // the first folder, which the case with 2.0.0 in the second would catch.
  const auto plist = [](const std::string& version, const std::string& executable = "VeyraAudio") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>77</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable +
           "</string>"
           "<key>CFBundleShortVersionString</key><string>" +
           version + "</string></dict></plist>\n";
  };
  struct Case {
    const char* what;
    std::optional<std::string> first, second;  // Info.plist texts; nothing: no bundle
    std::optional<std::string> chosen;         // "first", "second" or nothing
  };
  const std::vector<Case> cases = {
      {"no bundle anywhere", {}, {}, {}},
      {"only the second", {}, plist("0.5.1"), "second"},
      {"the second is newer", plist("1.0.0"), plist("2.0.0"), "second"},
      {"numbers, not text: 1.10 is above 1.9", plist("1.10"), plist("1.9"), "first"},
      {"a tie", plist("0.5.1"), plist("0.5.1.0"), "first"},
      {"an unreadable Info.plist does not count", "not a plist", plist("0.1"), "second"},
      {"nor one without a short version", plist("9").replace(plist("9").find("Short"), 5, ""),
       plist("0.1"), "second"},
      // A bundle the host would not load: the same choice as the host's.
      {"nor one whose executable leads out of Contents/MacOS", plist("9", "../x"), plist("0.1"),
       "second"},
      {"nor one without an executable", plist("9", ""), plist("0.1"), "second"},
      {"nor an Info.plist over 256 KiB", plist("9") + std::string(256 * 1024, ' '), plist("0.1"),
       "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(first, c.first ? c.first->c_str() : nullptr);
    install(second, c.second ? c.second->c_str() : nullptr);
    // The order of this list is what decides a tie.
    const auto choice = driver::chooseDriverFolder({first, second});
    // Has to stop the test on a mismatch, since `*c.chosen` is read below whenever there is a
    // choice.
    ASSERT_EQ(choice.has_value(), c.chosen.has_value());
    if (!choice) continue;
    const auto& expected = *c.chosen == "first" ? first : second;
    EXPECT_EQ(choice->folder, expected);
    EXPECT_EQ(choice->version, driver::installedDriverBundleVersion(expected));
  }
}

TEST(AudioHostUnit, PassesSystemdAnalyzeVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed; the unit file is not checked";
  // The unit names the installed executable; verify a copy that names the built one.
  testsupport::TempDir dir("audio-host-unit");
  const std::string unit = (dir / "veyra-audio-host.service").string();
  // sed takes | as its delimiter because the paths put into the expression contain slashes.
  const std::string copy = "sed 's|^ExecStart=.*|ExecStart=" + std::string(VEYRA_AUDIO_HOST_EXE) +
                           "|' '" + VEYRA_AUDIO_HOST_UNIT + "' > '" + unit + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  // A user manager's view without one running: its runtime folder is a temporary one.
  std::filesystem::create_directories(dir / "run");
  // Owner-only access (0700), as the XDG base directory specification asks of a runtime folder.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // The exit status is echoed into the same output as the messages, so one string carries both.
  // The semicolon makes the echo run after a failed verify too.
  const std::string verify = "XDG_RUNTIME_DIR='" + (dir / "run").string() +
                             "' systemd-analyze verify --user '" + unit + "' 2>&1; echo rc=$?";
  std::string out;
  // If popen fails, `out` stays empty and the check for rc=0 below fails, so the test cannot pass
  // without a run.
  if (FILE* p = ::popen(verify.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  // Catches complaints about this unit that are printed although the exit status is 0; lines about
  // other units do not fail the test.
  EXPECT_EQ(out.find("veyra-audio-host.service:"), std::string::npos) << out;
}

}  // namespace
}  // namespace veyra::audiohost

namespace veyra::audiohost {
namespace {

namespace pw = platform::coreaudio::pipewire;

// A session where the source (node 10) is recorded by two clients, a third
// records the microphone (node 20), and one stream plays into the source's
// sink side; plus the service's own companion stream.
pw::SessionState recordedSession() {
  pw::SessionState s;
  // Ids and serials differ throughout (31 against 301), so code that mixes up the two is caught.
  s.nodes = {{.id = 10, .serial = 100, .name = "veyra-audio-source", .source = true},
             {.id = 20, .serial = 200, .name = "test-mic", .source = true}};
  s.streams = {
      {.id = 31,
       .serial = 301,
       .name = "call",
       .mediaClass = "Stream/Input/Audio",
       .application = "Talk"},
      {.id = 32,
       .serial = 302,
       .name = "parec",
       .mediaClass = "Stream/Input/Audio",
       .application = "parec"},
      {.id = 33,
       .serial = 303,
       .name = "other",
       .mediaClass = "Stream/Input/Audio",
       .application = "Rec"},
      {.id = 34,
       .serial = 304,
       .name = "player",
       .mediaClass = "Stream/Output/Audio",
       .application = "Play"},
      {.id = 35,
       .serial = 305,
       .name = "veyra-companion-in",
       .mediaClass = "Stream/Input/Audio",
       .own = true},
  };
  // Each entry is the link's id, the node it leaves and the node it enters. Stream 31 has two
  // links from the source, and the playback stream 34 has none.
  s.links = {{1, 10, 31}, {2, 10, 31}, {3, 10, 32}, {4, 20, 33}, {5, 10, 35}};
  return s;
}

TEST(RecorderMemory, RemembersOtherClientsRecordingTheSource) {
  const auto s = recordedSession();
  const std::vector<RememberedRecorder> expected = {{301, "call", "Talk"}, {302, "parec", "parec"}};
  // Stream 31 appears once despite its two links; 33 is left out because it records node 20, and
  // 35 because it is the service's own.
  EXPECT_EQ(recordersOf(s, 10), expected);
  EXPECT_TRUE(recordersOf(s, 0).empty()) << "no source node yet";
  EXPECT_TRUE(recordersOf(s, 99).empty());
}

TEST(RecorderMemory, MovesBackOnlyTheSameStreamsThatLeftTheSource) {
  auto fellBack = recordedSession();
  // Node 10 stays in the snapshot but has lost all its links: this is the state a restarted
  // service finds, with its source back and the recorders on the microphone.
  fellBack.links = {{1, 20, 31}, {2, 20, 32}, {3, 20, 33}};  // the service went
  struct Case {
    const char* what;
    std::vector<RememberedRecorder> remembered;
    std::vector<std::uint32_t> moved;
  };
  // Serials go in and registry ids come out: 301 and 302 give 31 and 32. Serial 301 with another
  // application is refused. The player matches in serial, name and application and is not on the
  // source either, so only its being a playback stream keeps it out.
  const std::vector<Case> cases = {
      {"both remembered", {{301, "call", "Talk"}, {302, "parec", "parec"}}, {31, 32}},
      {"nothing remembered", {}, {}},
      {"a serial of another stream now (PipeWire restarted)", {{301, "call", "Other"}}, {}},
      {"a stream that is gone", {{999, "gone", "Gone"}}, {}},
      {"never a playback stream", {{304, "player", "Play"}}, {}},
      {"never the service's own", {{305, "veyra-companion-in", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recordersToMoveBack(fellBack, c.remembered, 10), c.moved);
  }
  // Still on the source: nothing to move.
  EXPECT_TRUE(recordersToMoveBack(recordedSession(), {{301, "call", "Talk"}}, 10).empty());
  // Without a source there is nowhere to move to. Id 0 needs its own answer, since otherwise every
  // remembered recorder would count as not linked to it.
  EXPECT_TRUE(recordersToMoveBack(fellBack, {{301, "call", "Talk"}}, 0).empty());
}

TEST(RecorderMemory, TheFileRoundTripsAndSkipsWhatDoesNotParse) {
  // The serial is the largest 64-bit value, and the empty application leaves a line that ends in a
  // tab; both must survive the round trip.
  const std::vector<RememberedRecorder> recorders = {{301, "call", "Talk"},
                                                     {18446744073709551615ull, "big", ""}};
  EXPECT_EQ(parseRecorders(formatRecorders(recorders)), recorders);
  // Tabs and line breaks in outside names cannot break the lines.
  EXPECT_EQ(formatRecorders({{7, "a\tb\nc", "x\ry"}}), "7\ta b c\tx y\n");
  // In order: an empty line, a lone serial, an empty serial, a serial with a letter, a negative
  // one, one above the 64-bit range, a line with four fields, and a good line. The good one comes
  // last, so parsing has to go on after each bad line.
  const std::string junk =
      "\n12\n\tname\tapp\nx1\tn\ta\n-3\tn\ta\n99999999999999999999\tn\ta\n5\ta\tb\tc\n8\tok\tapp\n";
  const std::vector<RememberedRecorder> parsed = {{8, "ok", "app"}};
  EXPECT_EQ(parseRecorders(junk), parsed);

  testsupport::TempDir dir("recorder-memory");
  const auto file = dir / "recorders";
  EXPECT_TRUE(readRememberedRecorders(file).empty()) << "no file yet";
  ASSERT_TRUE(writeRememberedRecorders(file, recorders));
  EXPECT_EQ(readRememberedRecorders(file), recorders);
  // An empty list must replace the old content, or recorders that have left would still be moved
  // back after a restart.
  ASSERT_TRUE(writeRememberedRecorders(file, {}));
  EXPECT_TRUE(readRememberedRecorders(file).empty());
  // A missing parent folder is not created; the failure comes back as false, not as an exception.
  EXPECT_FALSE(writeRememberedRecorders(dir / "missing/recorders", recorders));
}

// Which applications record "Veyra Audio" is the user's own business: the
// file is its owner's alone (0600) whatever the umask, old or new, and a link
// planted as its temporary is never written through.
TEST(RecorderMemory, TheFileIsItsOwnersAloneWhateverTheUmask) {
  testsupport::TempDir dir("recorder-memory-mode");
  const auto file = dir / "recorders";
  const fs::path decoy = dir / "decoy";
  std::ofstream(decoy) << "decoy";
  struct Case {
    const char* name;
    mode_t umask;
    bool plantLink;
  };
  // The cases share one file, so the first creates it and the later ones replace it. With umask 0
  // nothing is masked, so the 0600 has to come from the writer itself.
  const std::vector<Case> cases = {
      {"umask 022", 022, false},
      {"umask 000", 0, false},
      {"a link as the temporary", 022, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path temporary = file;
    // Must stay the name the writer gives its temporary; under any other name the planted link
    // would not be in its way and the case would prove nothing. += appends to the file name, where
    // / would name a child.
    temporary += ".new";
    if (c.plantLink) fs::create_symlink(decoy, temporary);
    const mode_t previous = ::umask(c.umask);
    // Kept in a variable and asserted only after the umask is restored: a failing ASSERT returns
    // at once and would leave the changed umask to the tests that follow.
    const bool written = writeRememberedRecorders(file, {{301, "call", "Talk"}});
    ::umask(previous);
    ASSERT_TRUE(written);
    struct stat st {};
    // lstat, not stat, which would follow a link left at this path and describe the decoy.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(decoy);
    // The decoy still has its first text, so the write did not go through the link.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "decoy");
  }
}

}  // namespace
}  // namespace veyra::audiohost
