// veyra-driver-install run for real against a temporary plug-in folder, and
// run as root against a second, unprivileged local user.

#include "VeyraNC/Driver/DriverPackage.h"

#include "platform/foundation/SHA256.h"
#include "testsupport/OtherUsers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using veyra::nc::DriverInstallerExit;

namespace {

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

ino_t inodeOf(const fs::path& item) {
  struct stat st {};
  return ::lstat(item.c_str(), &st) == 0 ? st.st_ino : 0;
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testsupport::kOtherUser;
using testsupport::Ran;
using testsupport::runCaptured;
using testsupport::RunOptions;
using testsupport::shellWord;

// Runs a shell command as the other user; answers its exit status.
int asOtherUser(const std::string& command) { return testsupport::runShellAs(kOtherUser, command); }

unsigned modeOf(const fs::path& item) {
  struct stat st {};
  return ::lstat(item.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// One ustar entry: header, content padded to 512.
std::string tarEntry(const std::string& name, char type, const std::string& content = {},
                     const std::string& link = {}) {
  std::array<char, 512> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(&h[100], 8, "%07o", type == '5' ? 0755 : 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011o", static_cast<unsigned>(content.size()));
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(&h[148], 8, "%06o", sum);
  std::string out(h.data(), h.size());
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

std::string tarEnd() { return std::string(1024, '\0'); }

struct DriverInstallerRun : ::testing::Test {
  fs::path root;
  fs::path folder;
  const fs::path builtTar = fs::path(VEYRA_NC_RESOURCES) / veyra::nc::kDriverPackageFileName;
  const fs::path builtManifest = fs::path(VEYRA_NC_RESOURCES) / veyra::nc::kDriverManifestFileName;

  void SetUp() override {
    char pattern[] = "/tmp/veyra-driver-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    folder = root / "Plug-Ins" / "HAL";
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  int install(const fs::path& tar, const fs::path& manifest) {
    return run({VEYRA_DRIVER_INSTALLER, "--plug-in-folder", folder.string(), tar.string(),
                manifest.string()});
  }
  // A package made of the given entries with a manifest that matches it.
  std::pair<fs::path, fs::path> package(const std::string& name, const std::string& tarBytes) {
    const fs::path tar = root / (name + ".tar");
    const fs::path manifest = root / (name + ".json");
    writeFile(tar, tarBytes);
    writeFile(manifest, "{\"version\":\"9.9\",\"sha256\":\"" +
                            platform::foundation::sha256HexOfFile(tar) +
                            "\",\"built_at\":\"2026-01-01T00:00:00Z\"}");
    return {tar, manifest};
  }
  fs::path bundle() const { return folder / veyra::nc::kDriverBundleName; }
  std::string installedVersion() const {
    return veyra::nc::bundleShortVersion(readFile(bundle() / "Contents/Info.plist"))
        .value_or("(none)");
  }
};

std::string infoPlist(const std::string& version) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>";
}

TEST_F(DriverInstallerRun, InstallsTheBuiltPackageThenReinstallsItAsAFreshCopy) {
  ASSERT_TRUE(fs::exists(builtTar)) << builtTar;
  const std::string manifest = readFile(builtManifest);
  EXPECT_NE(manifest.find("\"version\": \"" VEYRA_DRIVER_VERSION "\""), std::string::npos)
      << manifest;
  EXPECT_NE(
      manifest.find("\"sha256\": \"" + platform::foundation::sha256HexOfFile(builtTar) + "\""),
      std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\"built_at\": \""), std::string::npos) << manifest;

  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents/Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents/MacOS/VeyraAudio.so"));
  EXPECT_TRUE((fs::status(bundle() / "Contents/MacOS/VeyraAudio.so").permissions() &
               fs::perms::owner_exec) != fs::perms::none);
  EXPECT_NE(readFile(bundle() / "Contents/Info.plist").find(VEYRA_DRIVER_VERSION),
            std::string::npos);

  // A reinstall of the same version puts a fresh copy in place: a new file
  // number, and nothing left of the old copy or of the unpacking.
  writeFile(bundle() / "stale", "x");
  const ino_t before = inodeOf(bundle());
  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  EXPECT_NE(inodeOf(bundle()), before);
  EXPECT_FALSE(fs::exists(bundle() / "stale"));
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder))
    names.push_back(item.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{veyra::nc::kDriverBundleName});
}

TEST_F(DriverInstallerRun, RefusesABadPackageAndLeavesTheInstalledBundleAsItWas) {
  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  writeFile(bundle() / "marker", "old");
  const ino_t installed = inodeOf(bundle());

  const std::string plist = tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', "<plist/>");
  struct Case {
    const char* name;
    std::string tar;
  };
  const std::vector<Case> cases = {
      {"dotdot", tarEntry("VeyraAudio.driver/", '5') + plist +
                     tarEntry("VeyraAudio.driver/../escaped", '0', "x") + tarEnd()},
      {"absolute", plist + tarEntry("/tmp/veyra-escaped", '0', "x") + tarEnd()},
      {"outside", plist + tarEntry("Other.driver/x", '0', "x") + tarEnd()},
      {"symlink", plist + tarEntry("VeyraAudio.driver/Contents/link", '2', {}, "/etc") + tarEnd()},
      {"hardlink",
       plist + tarEntry("VeyraAudio.driver/Contents/hard", '1', {}, "/etc/passwd") + tarEnd()},
      {"device", plist + tarEntry("VeyraAudio.driver/Contents/fifo", '6') + tarEnd()},
      {"truncated", plist.substr(0, 700)},
      {"no-plist", tarEntry("VeyraAudio.driver/Contents/MacOS/x.so", '0', "x") + tarEnd()},
      {"empty", tarEnd()},
      {"zero-bytes", ""},
      {"garbage", std::string(2048, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [tar, manifest] = package(c.name, c.tar);
    EXPECT_EQ(install(tar, manifest), int(DriverInstallerExit::refused));
    EXPECT_EQ(inodeOf(bundle()), installed);
    EXPECT_EQ(readFile(bundle() / "marker"), "old");
    EXPECT_FALSE(fs::exists(folder / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/veyra-escaped"));
  }

  // The built package with one byte changed, or a manifest that does not
  // fit it, fails its sha256 check.
  std::string tampered = readFile(builtTar);
  tampered[tampered.size() / 2] ^= 0x5a;
  writeFile(root / "tampered.tar", tampered);
  writeFile(root / "bad-manifest.json", "{\"version\":\"1\"}");
  writeFile(root / "not-json.json", "{");
  const std::vector<std::pair<fs::path, fs::path>> mismatched = {
      {root / "tampered.tar", builtManifest}, {builtTar, root / "bad-manifest.json"},
      {builtTar, root / "not-json.json"},     {builtTar, root / "absent.json"},
      {root / "absent.tar", builtManifest},
  };
  for (const auto& [tar, manifest] : mismatched) {
    SCOPED_TRACE(tar.string() + " " + manifest.string());
    EXPECT_EQ(install(tar, manifest), int(DriverInstallerExit::refused));
    EXPECT_EQ(inodeOf(bundle()), installed);
    EXPECT_EQ(readFile(bundle() / "marker"), "old");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);  // no unpacking left behind
}

// The bundle's Info.plist must carry exactly the manifest's version (the
// application waits for that text); anything else is refused untouched.
TEST_F(DriverInstallerRun, RefusesABundleWhoseVersionIsNotTheManifests) {
  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  writeFile(bundle() / "marker", "old");
  const ino_t installed = inodeOf(bundle());
  const auto plist = [](const std::string& dict) {
    return tarEntry(
        "VeyraAudio.driver/Contents/Info.plist", '0',
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dict + "</dict></plist>");
  };
  const auto versioned = [&](const std::string& version) {
    return plist("<key>CFBundleShortVersionString</key><string>" + version + "</string>");
  };
  struct Case {
    const char* name;
    std::string tar;
  };
  const std::vector<Case> cases = {
      {"older", versioned("1.0") + tarEnd()},
      {"same order, other text", versioned("9.9.0") + tarEnd()},
      {"no version", plist("<key>CFBundleVersion</key><string>9.9</string>") + tarEnd()},
      {"version not text",
       plist("<key>CFBundleShortVersionString</key><integer>9</integer>") + tarEnd()},
      {"not a plist", tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', "9.9") + tarEnd()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [tar, manifest] = package("version", c.tar);  // the manifest says 9.9
    EXPECT_EQ(install(tar, manifest), int(DriverInstallerExit::refused));
    EXPECT_EQ(inodeOf(bundle()), installed);
    EXPECT_EQ(readFile(bundle() / "marker"), "old");
  }
  const auto [tar, manifest] = package("matching", versioned("9.9") + tarEnd());
  EXPECT_EQ(install(tar, manifest), int(DriverInstallerExit::installed));
  EXPECT_FALSE(fs::exists(bundle() / "marker"));
}

// A link planted where the bundle goes is replaced as a name: what it points
// to is neither written nor removed.
TEST_F(DriverInstallerRun, ReplacesALinkPlantedAsTheBundleWithoutFollowingIt) {
  const fs::path decoy = root / "decoy";
  fs::create_directories(decoy);
  writeFile(decoy / "marker", "decoy");
  fs::create_directories(folder);
  fs::create_directory_symlink(decoy, bundle());
  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  EXPECT_FALSE(fs::is_symlink(bundle()));
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents/Info.plist"));
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(decoy))
    names.push_back(item.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"marker"});
}

// The bundle is unpacked into a folder whose name cannot be guessed, made
// with mode 0700, and written through its descriptor: a racer that swaps the
// name for a link (possible only for whoever may write the plug-in folder)
// gets nothing written through the link and nothing installed.
TEST_F(DriverInstallerRun, StagesInAFreshPrivateFolderAndWritesOnlyThroughItsDescriptor) {
  const auto input = veyra::nc::DriverPackageInput::read(builtTar, builtManifest);
  const std::string prefix = std::string(".") + veyra::nc::kDriverBundleName + ".new-";
  std::vector<std::string> names;
  veyra::nc::DriverInstallSeams seams;
  seams.stagingMade = [&](const fs::path& staging) {
    names.push_back(staging.filename().string());
    EXPECT_EQ(staging.parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(staging));
  };
  for (int round = 0; round < 2; ++round) {
    const auto outcome = veyra::nc::installDriverPackage(input, folder, seams);
    ASSERT_EQ(outcome.exit, DriverInstallerExit::installed) << outcome.message;
  }
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 6) << name;  // mkdtemp's six random characters
    EXPECT_NE(name, prefix + std::to_string(::getpid()));
  }
  EXPECT_NE(names[0], names[1]);

  const fs::path decoy = root / "decoy";
  const fs::path moved = root / "moved";
  fs::create_directories(decoy);
  seams.stagingMade = [&](const fs::path& staging) {
    fs::rename(staging, moved);
    fs::create_directory_symlink(decoy, staging);
  };
  const ino_t installed = inodeOf(bundle());
  const auto outcome = veyra::nc::installDriverPackage(input, folder, seams);
  EXPECT_EQ(outcome.exit, DriverInstallerExit::failed);
  EXPECT_NE(outcome.message.find("was replaced"), std::string::npos) << outcome.message;
  EXPECT_TRUE(fs::is_empty(decoy));
  EXPECT_TRUE(fs::is_regular_file(moved / "Contents/Info.plist"));  // its own folder got it all
  EXPECT_EQ(inodeOf(bundle()), installed);
  EXPECT_FALSE(fs::is_symlink(bundle()));
}

// The package and the manifest are each read once, through one descriptor:
// what is checked is what is installed, whatever becomes of the files after.
TEST_F(DriverInstallerRun, ThePackageIsReadOnceSoChangingItAfterwardsChangesNothing) {
  const fs::path tar = root / "taken.tar";
  const fs::path manifest = root / "taken.json";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"another package and manifest renamed over them",
       [&] {
         const auto [otherTar, otherManifest] = package(
             "other",
             tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', infoPlist("9.9")) + tarEnd());
         fs::rename(otherTar, tar);
         fs::rename(otherManifest, manifest);
       }},
      {"the same files rewritten in place",
       [&] {
         writeFile(tar, std::string(4096, 'z'));
         writeFile(manifest, "{\"version\":\"9.9\",\"sha256\":\"" +
                                 platform::foundation::sha256HexOfFile(tar) + "\"}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::copy_file(builtTar, tar, fs::copy_options::overwrite_existing);
    fs::copy_file(builtManifest, manifest, fs::copy_options::overwrite_existing);
    const auto input = veyra::nc::DriverPackageInput::read(tar, manifest);
    c.change();
    const auto outcome = veyra::nc::installDriverPackage(input, folder);
    ASSERT_EQ(outcome.exit, DriverInstallerExit::installed) << outcome.message;
    EXPECT_EQ(installedVersion(), VEYRA_DRIVER_VERSION);
    EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents/MacOS/VeyraAudio.so"));
  }
}

TEST_F(DriverInstallerRun, AFolderThatCannotBeMadeFailsAndLeavesNothing) {
  writeFile(root / "Plug-Ins", "a file where the folder should be");
  EXPECT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::failed));
  EXPECT_EQ(readFile(root / "Plug-Ins"), "a file where the folder should be");
}

// A sound package that cannot be unpacked (a file named twice, a file where
// a folder goes) fails halfway: the staging folder goes, the bundle stays.
TEST_F(DriverInstallerRun, AnUnpackingThatFailsHalfwayLeavesTheBundleAndNoStaging) {
  ASSERT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::installed));
  const ino_t installed = inodeOf(bundle());
  const std::string plist =
      tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', infoPlist("9.9"));
  struct Case {
    const char* name;
    std::string tar;
  };
  const std::vector<Case> cases = {
      {"a file named twice", plist + plist + tarEnd()},
      {"a file where a folder goes",
       plist + tarEntry("VeyraAudio.driver/Contents/Info.plist/x", '0', "x") + tarEnd()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [tar, manifest] = package("halfway", c.tar);
    EXPECT_EQ(install(tar, manifest), int(DriverInstallerExit::failed));
    EXPECT_EQ(inodeOf(bundle()), installed);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
      names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{veyra::nc::kDriverBundleName});
  }
}

TEST(DriverInstallerCommandLine, BadArgumentsAreAUsageError) {
  const std::string installer = VEYRA_DRIVER_INSTALLER;
  EXPECT_EQ(run({installer}), int(DriverInstallerExit::usage));
  EXPECT_EQ(run({installer, "a.tar"}), int(DriverInstallerExit::usage));
  EXPECT_EQ(run({installer, "--bogus", "a.tar", "m.json"}), int(DriverInstallerExit::usage));
  EXPECT_EQ(run({installer, "a.tar", "m.json", "extra"}), int(DriverInstallerExit::usage));
  EXPECT_EQ(run({installer, "--plug-in-folder", "", "a.tar", "m.json"}),
            int(DriverInstallerExit::usage));
}

// The program's RUNPATH has no empty entry, which the loader would read as
// the current folder: a libcrypto.so.3 planted there is not loaded.
TEST(DriverInstallerCommandLine, ALibraryPlantedInTheCurrentFolderIsNotLoaded) {
  char pattern[] = "/tmp/veyra-planted-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path here = pattern;
  writeFile(here / "libcrypto.so.3", "not a library");
  const Ran ran = runCaptured({VEYRA_DRIVER_INSTALLER}, {.workingFolder = here});
  EXPECT_EQ(ran.exit, int(DriverInstallerExit::usage)) << ran.output;
  EXPECT_EQ(ran.output.find("libcrypto"), std::string::npos) << ran.output;
  fs::remove_all(here);
}

// Direct on this copy's package where the user may write the plug-in folder;
// otherwise pkexec with the installer alone: no package, no folder, nothing
// the elevated installer would read for the caller.
TEST(DriverInstallerCommandLine, DirectWhenTheFolderIsWritableElsePkexecOnTheSystemFolder) {
  struct Case {
    bool writable;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true,
       {"/opt/v/veyra-driver-install", "--plug-in-folder", "/tmp/p", "--", "/r/a b.tar",
        "/r/m.json"}},
      // pkexec never asks on the terminal the application was started from.
      {false, {"/usr/bin/pkexec", "--disable-internal-agent", "/opt/v/veyra-driver-install"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veyra::nc::driverInstallerCommand("/opt/v/veyra-driver-install", "/r/a b.tar",
                                                "/r/m.json", "/tmp/p", c.writable),
              c.expected);
  }
  char pattern[] = "/tmp/veyra-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path temp = pattern;
  EXPECT_TRUE(veyra::nc::plugInFolderWritable(temp / "not/yet/made"));
  if (::geteuid() != 0) {
    EXPECT_FALSE(veyra::nc::plugInFolderWritable("/proc/1/veyra"));
  }
  fs::remove_all(temp);
}

// As this user: its own timeout and systemctl. As root for the invoking
// user: runuser to that user and env -i with a fixed PATH and that user's
// runtime folder alone, every helper by its absolute path. Before, root ran
// "timeout", "runuser", "env" and "systemctl" found in the caller's PATH,
// with the caller's environment.
TEST(DriverInstallerCommandLine, StartsTheDriverHostServiceAsTheInvokingUser) {
  const auto own = veyra::nc::audioHostServiceCommands();
  EXPECT_EQ(own.isActive,
            (std::vector<std::string>{"timeout", "10", "systemctl", "--user", "is-active",
                                      "--quiet", "veyra-audio-host.service"}));
  EXPECT_EQ(own.enableNow,
            (std::vector<std::string>{"timeout", "10", "systemctl", "--user", "enable", "--now",
                                      "veyra-audio-host.service"}));
  const veyra::nc::RootHelpers helpers{"/usr/bin/timeout", "/usr/sbin/runuser", "/usr/bin/env",
                                       "/bin/systemctl"};
  const auto forAnn = veyra::nc::audioHostServiceCommands({"ann", 1000}, helpers);
  const std::vector<std::string> prefix{"/usr/bin/timeout",
                                        "10",
                                        "/usr/sbin/runuser",
                                        "-u",
                                        "ann",
                                        "--",
                                        "/usr/bin/env",
                                        "-i",
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "XDG_RUNTIME_DIR=/run/user/1000",
                                        "/bin/systemctl",
                                        "--user"};
  auto isActive = prefix, enableNow = prefix;
  isActive.insert(isActive.end(), {"is-active", "--quiet", "veyra-audio-host.service"});
  enableNow.insert(enableNow.end(), {"enable", "--now", "veyra-audio-host.service"});
  EXPECT_EQ(forAnn.isActive, isActive);
  EXPECT_EQ(forAnn.enableNow, enableNow);
}

// The user a root installer works for: pkexec's caller first, else sudo's;
// only a plain decimal uid of an account that is not root's.
TEST(DriverInstallerCommandLine, TheInvokingUserIsPkexecsOrSudosCallerWithAnAccount) {
  const passwd* nobody = ::getpwuid(testsupport::kOtherUser);
  if (nobody == nullptr) GTEST_SKIP() << "no account of uid 65534 here";
  const std::string name = nobody->pw_name;
  struct Case {
    const char* pkexec;
    const char* sudo;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"65534", nullptr, name},
      {nullptr, "65534", name},
      {"65534", "0", name},
      {"0", "65534", std::nullopt},  // pkexec's word stands: root itself
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"65534x", nullptr, std::nullopt},
      {"+65534", nullptr, std::nullopt},
      {"-1", nullptr, std::nullopt},
      {"99999999999999999999", nullptr, std::nullopt},
      {"4000000000", nullptr, std::nullopt},  // no such account
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "(unset)") + " / " +
                 (c.sudo ? c.sudo : "(unset)"));
    const auto user = veyra::nc::invokingUser(c.pkexec, c.sudo);
    EXPECT_EQ(user ? std::optional<std::string>(user->name) : std::nullopt, c.user);
    if (user) EXPECT_EQ(user->uid, testsupport::kOtherUser);
  }
}

// What the installer does for the host after an install, with the service
// manager and the commands faked: as root only the invoking user's host,
// through helpers found in its folders and run with PATH alone; nothing
// without such a user or without a user service manager, saying what starts
// the host instead. Before, root asked its own user manager (sudo, a root
// shell) and without a manager printed a systemctl command that cannot work.
TEST(DriverInstallerHostService, AsRootOnlyTheInvokingUsersHostThroughHelpersOfItsOwnFolders) {
  testsupport::TempDir helpers("veyra-root-helpers");
  for (const char* name : {"timeout", "runuser", "env", "systemctl"}) {
    writeFile(helpers / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(helpers / name, fs::perms(0755));
  }
  testsupport::TempDir empty("veyra-no-helpers");
  const std::string h = helpers.path().string();
  const std::string unit = "veyra-audio-host.service";
  const std::string rootPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  const std::vector<std::string> annPrefix{h + "/timeout",
                                           "10",
                                           h + "/runuser",
                                           "-u",
                                           "ann",
                                           "--",
                                           h + "/env",
                                           "-i",
                                           rootPath,
                                           "XDG_RUNTIME_DIR=/run/user/1000",
                                           h + "/systemctl",
                                           "--user"};
  const auto with = [](std::vector<std::string> prefix, std::vector<std::string> verbs) {
    prefix.insert(prefix.end(), verbs.begin(), verbs.end());
    return prefix;
  };
  const auto annActive = with(annPrefix, {"is-active", "--quiet", unit});
  const auto annEnable = with(annPrefix, {"enable", "--now", unit});
  const auto ownActive =
      with({"timeout", "10", "systemctl", "--user"}, {"is-active", "--quiet", unit});
  const auto ownEnable = with({"timeout", "10", "systemctl", "--user"}, {"enable", "--now", unit});
  const std::string appStarts =
      "Veyra NC starts veyra-audio-host itself when it finds no “Veyra Audio”";
  struct Case {
    const char* name;
    bool asRoot;
    std::optional<veyra::nc::InvokingUser> user;
    bool managerRuns;
    bool helpersThere;
    int isActive, enableNow;  // exit codes
    std::vector<std::vector<std::string>> ran;
    std::string answer;
  };
  const veyra::nc::InvokingUser ann{"ann", 1000};
  const std::vector<Case> cases = {
      {"root for ann, the unit not running",
       true,
       ann,
       true,
       true,
       3,
       0,
       {annActive, annEnable},
       "enabled and started " + unit},
      {"root for ann, the unit running",
       true,
       ann,
       true,
       true,
       0,
       0,
       {annActive},
       unit + " is running"},
      {"root for ann, enable fails",
       true,
       ann,
       true,
       true,
       3,
       1,
       {annActive, annEnable},
       "could not start " + unit +
           " (exit 1); start it as ann with: systemctl --user enable "
           "--now " +
           unit},
      {"root for ann without her service manager",
       true,
       ann,
       false,
       true,
       0,
       0,
       {},
       "no user service manager runs for ann: " + appStarts},
      {"root for ann, no helpers root alone can change",
       true,
       ann,
       true,
       false,
       0,
       0,
       {},
       "could not start " + unit + " for ann: no timeout that only root can change in " +
           empty.path().string()},
      {"root itself",
       true,
       std::nullopt,
       true,
       true,
       0,
       0,
       {},
       "started no veyra-audio-host: as root the installer starts only the host of the user "
       "who ran it through sudo or pkexec; each user starts theirs with `systemctl --user "
       "enable --now " +
           unit + "`, or " + appStarts},
      {"this user, the unit not running",
       false,
       std::nullopt,
       true,
       true,
       3,
       0,
       {ownActive, ownEnable},
       "enabled and started " + unit},
      {"this user without a service manager",
       false,
       std::nullopt,
       false,
       true,
       0,
       0,
       {},
       "no user service manager runs: " + appStarts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veyra::nc::HostServiceStart how;
    how.asRoot = c.asRoot;
    how.user = c.user;
    how.helperFolders = {c.helpersThere ? helpers.path() : empty.path()};
    how.runtimeFolder = "/run/user/4242";
    std::vector<fs::path> askedIn;
    how.managerRuns = [&](const fs::path& runtime) {
      askedIn.push_back(runtime);
      return c.managerRuns;
    };
    std::vector<std::vector<std::string>> ran;
    how.run = [&](const std::vector<std::string>& command,
                  const std::vector<std::string>* environment) {
      ran.push_back(command);
      // Root's helpers get PATH alone; this user's commands its own environment.
      if (c.asRoot)
        EXPECT_TRUE(environment && *environment == std::vector<std::string>{rootPath});
      else
        EXPECT_EQ(environment, nullptr);
      return command == ran.front() ? c.isActive : c.enableNow;
    };
    EXPECT_EQ(veyra::nc::ensureAudioHostServiceRunning(how), c.answer);
    EXPECT_EQ(ran, c.ran);
    if (c.asRoot && c.user) EXPECT_EQ(askedIn, std::vector<fs::path>{"/run/user/1000"});
    if (!c.asRoot) EXPECT_EQ(askedIn, std::vector<fs::path>{"/run/user/4242"});
  }
}

// A command given an environment runs with exactly that one, by its own
// path: nothing of the caller's (not LD_PRELOAD, not a variable of its own),
// and a bare name is not looked up in any PATH.
TEST(DriverInstallerHostService, AHelperGetsOnlyTheEnvironmentItIsGiven) {
  testsupport::TempDir dir("veyra-helper-env");
  const fs::path seen = dir / "seen";
  const fs::path script = dir / "show-env";
  writeFile(script, "#!/bin/sh\n/usr/bin/env > " + seen.string() + "\n");
  fs::permissions(script, fs::perms(0755));
  ASSERT_EQ(::setenv("VEYRA_CALLERS_OWN", "1", 1), 0);
  const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  EXPECT_EQ(veyra::nc::runCommandQuietly({script.string()}, &environment), 0);
  ::unsetenv("VEYRA_CALLERS_OWN");
  std::istringstream lines(readFile(seen));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(0, line.find('=')));
  std::sort(names.begin(), names.end());
  // The shell itself adds only its working folder.
  EXPECT_EQ(names, (std::vector<std::string>{"PATH", "PWD"})) << readFile(seen);
  EXPECT_NE(readFile(seen).find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  EXPECT_EQ(veyra::nc::runCommandQuietly({"env"}, &environment), -1) << "a bare name was run";
  EXPECT_EQ(veyra::nc::runCommandQuietly({}, &environment), -1);
}

// ------------------------------------------------------------------ against another user

// Which folders a root installer writes through: root's and not writable by
// group or others; a sticky parent (/tmp) is root's too. A folder its group
// may write is open to that group wherever it is, Debian's root:staff 2775
// /usr/local and /usr/local/lib included; the plug-in folder itself, whose
// every bundle the audio host loads, is never open to others.
TEST(DriverInstallerFolders, OnlyRootMayChangeAFolderOnTheWay) {
  constexpr unsigned staff = 50;
  struct Case {
    const char* path;
    veyra::nc::FolderOwnership ownership;
    bool plugInFolder;
    const char* refusal;  // nullptr: safe
  };
  const std::vector<Case> cases = {
      {"/usr/local/lib/veyra/Plug-Ins/HAL", {0, 0, 0755}, true, nullptr},
      {"/usr/local/lib/veyra", {0, 0, 0700}, false, nullptr},
      {"/usr/local/lib/veyra", {1000, 0, 0755}, false, "is owned by uid 1000, not by root"},
      {"/usr/local/lib/veyra", {0, 0, 0775}, false, "is writable by its group"},
      {"/usr/local/lib/veyra", {0, 0, 0757}, false, "is writable by others"},
      {"/tmp", {0, 0, 01777}, false, nullptr},
      {"/tmp", {1000, 0, 01777}, false, "is owned by uid 1000, not by root"},
      {"/tmp/HAL", {0, 0, 01777}, true, "is writable by others"},
      {"/usr/local", {0, staff, 02775}, false, "is writable by its group"},
      {"/usr/local/lib", {0, staff, 02775}, false, "is writable by its group"},
      {"/usr/local", {0, staff, 02777}, false, "is writable by others"},
      {"/usr/local", {0, staff, 02755}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(c.ownership.mode));
    const auto reason = veyra::nc::folderOpenToOthers(c.path, c.ownership, c.plugInFolder);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_EQ(*reason, std::string(c.path) + " " + c.refusal);
    }
  }
}

// veyra-driver-install run as root (as pkexec runs it) on plug-in folders
// built under a root-owned 0755 folder, with a second, unprivileged user
// (uid 65534) acting through setpriv.
struct InstallerAgainstAnotherUser : DriverInstallerRun {
  void SetUp() override {
    if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
    DriverInstallerRun::SetUp();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  }
  Ran installCaptured(const fs::path& tar, const fs::path& manifest, RunOptions options = {}) {
    return runCaptured({VEYRA_DRIVER_INSTALLER, "--plug-in-folder", folder.string(), tar.string(),
                        manifest.string()},
                       options);
  }
  // A folder of the other user's own, beside the plug-in folders.
  fs::path otherUsersFolder() {
    const fs::path own = root / "other";
    fs::create_directories(own);
    EXPECT_EQ(::chown(own.c_str(), kOtherUser, kOtherUser), 0);
    return own;
  }
};

// The caller's umask (pkexec keeps it) decides nothing: under umask 000 every
// folder the installer makes is 0755 and every file 0644 or 0755, and the
// other user can neither replace the plug-in nor move or add a bundle.
TEST_F(InstallerAgainstAnotherUser, UnderUmask000NothingItMakesIsOpenToTheOtherUser) {
  const Ran ran = installCaptured(builtTar, builtManifest, {.umask = 0});
  ASSERT_EQ(ran.exit, int(DriverInstallerExit::installed)) << ran.output;
  const fs::path plugIns = root / "Plug-Ins";
  EXPECT_EQ(modeOf(plugIns), 0755u);
  for (const auto& item : fs::recursive_directory_iterator(plugIns)) {
    SCOPED_TRACE(item.path().string());
    const unsigned mode = modeOf(item.path());
    if (item.is_directory()) {
      EXPECT_EQ(mode, 0755u);
    } else {
      EXPECT_TRUE(mode == 0644u || mode == 0755u) << std::oct << mode;
    }
  }

  const fs::path plugIn = bundle() / "Contents/MacOS/VeyraAudio.so";
  const std::string installed = readFile(plugIn);
  struct Attack {
    const char* name;
    std::string command;
  };
  const std::vector<Attack> attacks = {
      {"replace the plug-in", "echo evil > " + shellWord(plugIn.string() + ".new") + " && mv -f " +
                                  shellWord(plugIn.string() + ".new") + " " + shellWord(plugIn)},
      {"write the plug-in", "echo evil > " + shellWord(plugIn)},
      {"move the bundle away", "mv " + shellWord(bundle()) + " " + shellWord(folder / "moved")},
      {"add a bundle", "mkdir " + shellWord(folder / "Evil.driver")},
      {"move Contents away",
       "mv " + shellWord(bundle() / "Contents") + " " + shellWord(bundle() / "x")},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    EXPECT_NE(asOtherUser(attack.command + " 2>/dev/null"), 0);
  }
  EXPECT_TRUE(readFile(plugIn) == installed) << "the plug-in was changed";
  EXPECT_FALSE(fs::exists(folder / "moved"));
  EXPECT_FALSE(fs::exists(folder / "Evil.driver"));
  EXPECT_FALSE(fs::exists(bundle() / "x"));
}

// A plug-in folder the other user could change (write in, rename, swap for a
// link, or that is theirs) is refused before anything is written or made.
TEST_F(InstallerAgainstAnotherUser, RefusesAPlugInFolderTheOtherUserCouldChange) {
  const fs::path plugIns = root / "Plug-Ins";
  const fs::path elsewhere = root / "elsewhere";
  const auto make = [](const fs::path& dir, mode_t mode) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DriverInstallerExit exit;
    const char* reason;  // in the output, after the path that is refused
  };
  const std::vector<Case> cases = {
      {"the folder is the other user's",
       [&] {
         make(plugIns, 01777);
         ASSERT_EQ(asOtherUser("mkdir -m 755 " + shellWord(folder)), 0);
       },
       DriverInstallerExit::unsafeFolder, " is owned by uid 65534, not by root"},
      {"others may write the folder",
       [&] {
         make(plugIns, 0755);
         make(folder, 0777);
       },
       DriverInstallerExit::unsafeFolder, " is writable by others"},
      {"its group may write the folder",
       [&] {
         make(plugIns, 0755);
         make(folder, 0775);
         ASSERT_EQ(::chown(folder.c_str(), 0, kOtherUser), 0);
       },
       DriverInstallerExit::unsafeFolder, " is writable by its group"},
      {"the folder is sticky",
       [&] {
         make(plugIns, 0755);
         make(folder, 01777);
       },
       DriverInstallerExit::unsafeFolder, " is writable by others"},
      {"others may write a parent",
       [&] {
         make(plugIns, 0777);
         make(folder, 0755);
       },
       DriverInstallerExit::unsafeFolder, " is writable by others"},
      {"a parent is the other user's",
       [&] {
         make(plugIns, 0755);
         make(folder, 0755);
         ASSERT_EQ(::chown(plugIns.c_str(), kOtherUser, kOtherUser), 0);
       },
       DriverInstallerExit::unsafeFolder, " is owned by uid 65534, not by root"},
      {"a parent is a symbolic link",
       [&] {
         make(elsewhere / "HAL", 0755);
         fs::create_directory_symlink(elsewhere, plugIns);
       },
       DriverInstallerExit::unsafeFolder, " is a symbolic link"},
      {"the folder is missing under a parent others may write", [&] { make(plugIns, 0777); },
       DriverInstallerExit::unsafeFolder, " is writable by others"},
      {"a root-owned sticky parent", [&] { make(plugIns, 01777); }, DriverInstallerExit::installed,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugIns);
    fs::remove_all(elsewhere);
    c.arrange();
    const Ran ran = installCaptured(builtTar, builtManifest);
    EXPECT_EQ(ran.exit, int(c.exit)) << ran.output;
    if (c.reason != nullptr) {
      EXPECT_NE(ran.output.find(c.reason), std::string::npos) << ran.output;
      EXPECT_FALSE(fs::exists(fs::symlink_status(bundle()))) << "written into " << folder;
      EXPECT_FALSE(fs::exists(elsewhere / "HAL" / veyra::nc::kDriverBundleName));
    } else {
      EXPECT_EQ(installedVersion(), VEYRA_DRIVER_VERSION);
    }
  }
}

// A package or manifest the other user links to another file is refused:
// each is opened once without following a link, so no link can be flipped
// between the check and the unpacking.
TEST_F(InstallerAgainstAnotherUser, RefusesAPackageOrManifestThatIsALink) {
  const fs::path tar = root / "package.tar";
  const fs::path manifest = root / "package.json";
  fs::copy_file(builtTar, tar);
  fs::copy_file(builtManifest, manifest);
  const fs::path own = otherUsersFolder();
  ASSERT_EQ(asOtherUser("ln -s " + shellWord(tar) + " " + shellWord(own / "link.tar") +
                        " && ln -s " + shellWord(manifest) + " " + shellWord(own / "link.json")),
            0);
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {own / "link.tar", manifest},
      {tar, own / "link.json"},
  };
  for (const auto& [t, m] : cases) {
    SCOPED_TRACE(t.string() + " " + m.string());
    const Ran ran = installCaptured(t, m);
    EXPECT_EQ(ran.exit, int(DriverInstallerExit::refused)) << ran.output;
    EXPECT_NE(ran.output.find(" is a symbolic link"), std::string::npos) << ran.output;
    EXPECT_FALSE(fs::exists(bundle()));
  }
  EXPECT_EQ(installCaptured(tar, manifest).exit, int(DriverInstallerExit::installed));
}

// Root reads what the other user names: a refusal names the path and the
// reason, never the content or hash of the file; a FIFO, a device or a folder
// is refused without being waited on, a file beyond the size cap unread.
TEST_F(InstallerAgainstAnotherUser, RefusalsNameThePathNeverTheContentAndNeverWait) {
  const fs::path secret = root / "root-only";
  const std::string secretText = "\"veyra-secret-4711\x01\"";  // a JSON parser quotes it back
  writeFile(secret, secretText);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path own = otherUsersFolder();
  const fs::path otherManifest = own / "m.json";
  ASSERT_EQ(
      asOtherUser("mkfifo " + shellWord(own / "fifo") + " && printf '%s' " +
                  shellWord("{\"version\":\"1\",\"sha256\":\"" + std::string(64, '0') + "\"}") +
                  " > " + shellWord(otherManifest) + " && truncate -s " +
                  std::to_string(veyra::nc::kDriverPackageSizeLimit + 1) + " " +
                  shellWord(own / "large.tar")),
      0);
  struct Case {
    fs::path tar, manifest;
    fs::path named;      // the path the refusal names
    const char* reason;  // after it
  };
  const std::vector<Case> cases = {
      {secret, otherManifest, secret, " does not match the sha256 in "},
      {builtTar, secret, secret, " is not a manifest"},
      {own / "fifo", otherManifest, own / "fifo", " is not a regular file"},
      {builtTar, own / "fifo", own / "fifo", " is not a regular file"},
      {"/dev/zero", otherManifest, "/dev/zero", " is not a regular file"},
      {own, otherManifest, own, " is not a regular file"},
      {own / "large.tar", otherManifest, own / "large.tar", " is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tar.string() + " " + c.manifest.string());
    const Ran ran = installCaptured(c.tar, c.manifest);
    EXPECT_EQ(ran.exit, int(DriverInstallerExit::refused)) << ran.output;
    EXPECT_NE(ran.output.find(c.named.string() + c.reason), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("veyra-secret"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find(platform::foundation::sha256Hex(secretText)), std::string::npos)
        << ran.output;
  }
  EXPECT_FALSE(fs::exists(bundle()));
}

// ------------------------------------------------------------------ through pkexec

// How the installer is started as pkexec starts it for the other user
// (PKEXEC_UID): in a private mount namespace whose /usr/local/lib is an
// empty root-owned tmpfs (mounted with `localLib`'s options), so the system
// plug-in folder it writes goes with the namespace, and whose shipped
// package folder (kShippedDriverPackageFolder, on a tmpfs of its own) is
// `shipped`, bound there or, when `linkOwner` is set, reached through a link
// that uid owns. A line "test: bundle installed" follows its output when a
// bundle landed in the system plug-in folder.
struct PkexecRun {
  fs::path shipped;
  std::vector<std::string> arguments;
  std::string localLib = "mode=0755";
  std::optional<unsigned> linkOwner;
};

Ran installThroughPkexec(const PkexecRun& run) {
  const std::string place = run.linkOwner ? "ln -s \"$2\" \"$1\" && chown -h " +
                                                std::to_string(*run.linkOwner) + " \"$1\""
                                          : "mkdir \"$1\" && mount --bind \"$2\" \"$1\"";
  const std::string script =
      "umask 022; mount -t tmpfs -o " + run.localLib +
      " tmpfs /usr/local/lib || exit 90\n"
      // A tmpfs where the shipped folder's parent is (or its nearest existing
      // folder, never / or /usr), then the folder itself.
      "at=$(dirname \"$1\"); while [ ! -d \"$at\" ]; do at=$(dirname \"$at\"); done\n"
      "case $at in /|/usr) exit 91;; esac\n"
      "mount -t tmpfs -o mode=0755 tmpfs \"$at\" && mkdir -p \"$(dirname \"$1\")\" || exit 92\n" +
      place +
      " || exit 93\n"
      "shift 2; \"$0\" \"$@\"; rc=$?\n"
      "[ -f /usr/local/lib/veyra/Plug-Ins/HAL/VeyraAudio.driver/Contents/Info.plist ] && "
      "echo 'test: bundle installed'; exit $rc";
  std::vector<std::string> args = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   VEYRA_DRIVER_INSTALLER,
                                   veyra::nc::kShippedDriverPackageFolder,
                                   run.shipped.string()};
  args.insert(args.end(), run.arguments.begin(), run.arguments.end());
  RunOptions options;
  options.environment = {"PKEXEC_UID=" + std::to_string(kOtherUser)};
  return runCaptured(args, options);
}

// When a file was last read: set far back, a read moves it on (relatime).
timespec accessTime(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_atim;
}
void ageAccessTime(const fs::path& file) {
  const timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// The gid of "staff" (Debian's group that may write /usr/local), 50 where there is none.
unsigned staffGroup() {
  const group* staff = ::getgrnam("staff");
  return staff ? static_cast<unsigned>(staff->gr_gid) : 50u;
}

// Through pkexec the installer takes only the package an installed
// application ships, in kShippedDriverPackageFolder, and only when it and its
// manifest are root's own, in folders only root can change all the way up,
// any link on the way root's. Anything else is refused with 78 before either
// file is opened (neither is read: its access time stays where it was set),
// naming the file and why. It writes only through folders only root can
// change: Debian's root:staff 2775 /usr/local/lib is refused with 77.
TEST_F(InstallerAgainstAnotherUser, ThroughPkexecOnlyTheShippedPackageIsTakenNothingElseRead) {
  const fs::path shipped = root / "shipped";  // as /usr/share/veyra/VeyraNC.bundle holds it
  const fs::path fixed = veyra::nc::kShippedDriverPackageFolder;
  const fs::path tar = shipped / veyra::nc::kDriverPackageFileName;
  const fs::path manifest = shipped / veyra::nc::kDriverManifestFileName;
  const fs::path fixedTar = fixed / veyra::nc::kDriverPackageFileName;
  const std::string staffLib = "mode=2775,gid=" + std::to_string(staffGroup());
  struct Case {
    const char* name;
    std::function<void()> arrange;  // on root's package and manifest, files 0644 in a 0755 folder
    PkexecRun run;
    DriverInstallerExit exit;
    std::string reason;  // in the output
  };
  const auto chownBoth = [&](unsigned owner) {
    for (const auto& file : {tar, manifest}) EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
  };
  const std::vector<Case> cases = {
      {"root's package where root put it",
       [] {},
       {shipped},
       DriverInstallerExit::installed,
       "test: bundle installed"},
      {"reached through a link of root's",
       [] {},
       {shipped, {}, "mode=0755", 0u},
       DriverInstallerExit::installed,
       "test: bundle installed"},
      {"the caller's own package and manifest",
       [&] { chownBoth(kOtherUser); },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixedTar.string() + " is owned by uid 65534, not by root"},
      {"root's files in the caller's folder",
       [&] { EXPECT_EQ(::chown(shipped.c_str(), kOtherUser, kOtherUser), 0); },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixed.string() + " is owned by uid 65534, not by root"},
      {"root's files in a folder others may write",
       [&] { EXPECT_EQ(::chmod(shipped.c_str(), 0777), 0); },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixed.string() + " is writable by others"},
      {"root's files in a sticky folder",
       [&] { EXPECT_EQ(::chmod(shipped.c_str(), 01777), 0); },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixed.string() + " is writable by others"},
      {"root's package its group may write",
       [&] { EXPECT_EQ(::chmod(tar.c_str(), 0664), 0); },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixedTar.string() + " is writable by its group"},
      {"reached through a link of the caller's",
       [] {},
       {shipped, {}, "mode=0755", kOtherUser},
       DriverInstallerExit::untrustedPackage,
       fixed.string() + " is owned by uid 65534, not by root"},
      {"a FIFO of root's",
       [&] {
         fs::remove(tar);
         EXPECT_EQ(::mkfifo(tar.c_str(), 0644), 0);
       },
       {shipped},
       DriverInstallerExit::untrustedPackage,
       fixedTar.string() + " is not a regular file"},
      {"a root:staff 2775 /usr/local/lib on the way",
       [] {},
       {shipped, {}, staffLib},
       DriverInstallerExit::unsafeFolder,
       "refused: /usr/local/lib is writable by its group"},
  };
  // Whether a read moves the access time on here (not on a noatime mount).
  const fs::path probe = root / "atime-probe";
  writeFile(probe, "x");
  ageAccessTime(probe);
  (void)readFile(probe);
  const bool readsShow = accessTime(probe).tv_sec != 946684800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shipped);
    fs::create_directories(shipped);
    fs::copy_file(builtTar, tar);
    fs::copy_file(builtManifest, manifest);
    c.arrange();
    for (const auto& file : {tar, manifest})
      if (fs::is_regular_file(file)) ageAccessTime(file);
    const Ran ran = installThroughPkexec(c.run);
    EXPECT_EQ(ran.exit, int(c.exit)) << ran.output;
    EXPECT_NE(ran.output.find(c.reason), std::string::npos) << ran.output;
    if (c.exit == DriverInstallerExit::installed) {
      if (readsShow) {
        EXPECT_NE(accessTime(tar).tv_sec, 946684800) << "not read";
      }
      continue;
    }
    EXPECT_EQ(ran.output.find("test: bundle installed"), std::string::npos) << ran.output;
    if (!readsShow || c.exit != DriverInstallerExit::untrustedPackage) continue;
    for (const auto& file : {tar, manifest}) {
      if (fs::is_regular_file(file)) {
        EXPECT_EQ(accessTime(file).tv_sec, 946684800) << file << " was read";
      }
    }
  }
}

// Through pkexec any argument is refused at once, with one sentence that
// names it (escaped) and exit 64: whether it names a missing or a root-only
// file, /etc/shadow (and a manifest guessing its sha256, right or wrong), a
// folder a root process holds open, or another plug-in folder. No file-system
// call of the installer names the argument or a path under it (strace), and
// another plug-in folder is not written even where the shipped package is sound.
TEST_F(InstallerAgainstAnotherUser, ThroughPkexecAnyArgumentIsRefusedBeforeAnythingIsOpened) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_FAIL() << "needs /usr/bin/strace (scripts/install-deps.sh installs it)";
  const fs::path secrets = root / "secrets";  // root-only, held open as descriptor 3
  fs::create_directories(secrets);
  ASSERT_EQ(::chmod(secrets.c_str(), 0700), 0);
  writeFile(secrets / "x", "root:$6$veyra-secret:19000:0:99999:7:::\n");
  const fs::path own = otherUsersFolder();
  const auto guess = [&](const std::string& name, const std::string& sha) {
    writeFile(own / name, "{\"version\":\"1\",\"sha256\":\"" + sha + "\",\"built_at\":\"x\"}");
    return (own / name).string();
  };
  std::vector<std::vector<std::string>> cases = {
      {"/root/nonexistent"},
      {"/root/.bashrc"},
      {"/etc/shadow"},
      {"--", "/etc/shadow",
       guess("right.json", platform::foundation::sha256HexOfFile(
                               fs::exists("/etc/shadow") ? "/etc/shadow" : "/etc/hostname"))},
      {"--", "/etc/shadow", guess("wrong.json", std::string(64, '0'))},
      {"/proc/self/fd/3/x"},
      {"--plug-in-folder", (root / "elsewhere").string()},
      {"--plug-in-folder", "/tmp/x"},
      {"\x1b]0;owned\x07", "m.json"},
  };
  const fs::path trace = root / "trace";
  std::string sentence;  // the first answer, its argument replaced by ARG
  for (const auto& arguments : cases) {
    SCOPED_TRACE(veyra::nc::escapedForDisplay(arguments.front()));
    std::vector<std::string> args = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-e",
                                     "trace=%file",
                                     "-o",
                                     trace.string(),
                                     "/bin/sh",
                                     "-c",
                                     "exec 3<\"$1\"; shift; exec \"$0\" \"$@\"",
                                     VEYRA_DRIVER_INSTALLER,
                                     secrets.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const Ran ran =
        runCaptured(args, {.environment = {"PKEXEC_UID=" + std::to_string(kOtherUser)}});
    EXPECT_EQ(ran.exit, int(DriverInstallerExit::usage)) << ran.output;
    const std::string named = veyra::nc::escapedForDisplay(arguments.front());
    std::string answer = ran.output;
    const auto at = answer.find("\"" + named + "\"");
    ASSERT_NE(at, std::string::npos) << "the argument is not named: " << ran.output;
    answer.replace(at + 1, named.size(), "ARG");
    if (sentence.empty()) sentence = answer;
    EXPECT_EQ(answer, sentence);
    EXPECT_EQ(std::count(ran.output.begin(), ran.output.end(), '\n'), 1) << ran.output;
    for (const char c : {'\x1b', '\x07'})
      EXPECT_EQ(ran.output.find(c), std::string::npos) << "a raw control character";
    // Every file-system call but the one that starts the installer.
    const std::string traced = readFile(trace);
    ASSERT_NE(traced.find(std::string("execve(\"") + VEYRA_DRIVER_INSTALLER + "\""),
              std::string::npos)
        << "the installer was not traced: " << traced;
    std::istringstream lines(traced);
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("execve(") != std::string::npos) continue;
      ++calls;
      for (const auto& argument : arguments) {
        if (argument == "--" || argument.starts_with("--plug")) continue;
        EXPECT_EQ(line.find("\"" + argument), std::string::npos) << line;
      }
    }
    EXPECT_GT(calls, 0) << "no file-system call traced at all";
  }
  EXPECT_NE(sentence.find(veyra::nc::kShippedDriverPackageFolder), std::string::npos) << sentence;

  // Where the shipped package would install, another plug-in folder is still refused unwritten.
  const fs::path shipped = root / "shipped";
  fs::create_directories(shipped);
  fs::copy_file(builtTar, shipped / veyra::nc::kDriverPackageFileName);
  fs::copy_file(builtManifest, shipped / veyra::nc::kDriverManifestFileName);
  const Ran pinned =
      installThroughPkexec({shipped, {"--plug-in-folder", (root / "elsewhere").string()}});
  EXPECT_EQ(pinned.exit, int(DriverInstallerExit::usage)) << pinned.output;
  EXPECT_EQ(pinned.output.find("test: bundle installed"), std::string::npos) << pinned.output;
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

// The application offers pkexec only when its own resources are the shipped
// package's folder, the one package pkexec's installer takes; for any other
// copy (a build tree's, of its user, or root's copy elsewhere, which pkexec
// would not install) it gives the sudo command, which keeps its paths.
TEST_F(InstallerAgainstAnotherUser, TheApplicationOffersPkexecOnlyFromTheShippedFolder) {
  const fs::path shipped = root / "shipped";
  const fs::path own = otherUsersFolder();
  const fs::path copy = root / "copy";
  const auto place = [&](const fs::path& folder, unsigned owner) {
    fs::create_directories(folder);
    const std::pair<fs::path, fs::path> files[] = {
        {builtTar, folder / veyra::nc::kDriverPackageFileName},
        {builtManifest, folder / veyra::nc::kDriverManifestFileName}};
    for (const auto& [from, to] : files) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      EXPECT_EQ(::chown(to.c_str(), owner, owner), 0);
    }
  };
  fs::create_directories(root / "links");
  fs::create_directory_symlink(shipped, root / "links/resources");
  struct Case {
    const char* name;
    fs::path resources;
    unsigned shippedOwner;  // of the shipped package and manifest
    bool offered;
  };
  const std::vector<Case> cases = {
      {"an installed application's", shipped, 0, true},
      {"an installed application's, reached through a link", root / "links/resources", 0, true},
      {"root's copy elsewhere", copy, 0, false},
      {"a build tree of the user's", own, 0, false},
      {"the shipped folder, holding the user's files", shipped, kOtherUser, false},
  };
  place(copy, 0);
  place(own, kOtherUser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(shipped, c.shippedOwner);
    EXPECT_EQ(veyra::nc::pkexecInstallsPackageIn(c.resources, shipped), c.offered);
    // What pkexec's installer makes of the shipped folder agrees.
    if (c.resources == shipped) {
      const Ran ran = installThroughPkexec({shipped});
      EXPECT_EQ(ran.exit == int(DriverInstallerExit::installed), c.offered) << ran.output;
    }
    const fs::path tar = c.resources / veyra::nc::kDriverPackageFileName;
    const fs::path manifest = c.resources / veyra::nc::kDriverManifestFileName;
    EXPECT_EQ(veyra::nc::sudoInstallerCommand("/b/veyra-driver-install", tar, manifest),
              (std::vector<std::string>{"sudo", "/b/veyra-driver-install", "--", tar.string(),
                                        manifest.string()}));
  }
  // Against the folder the installer was built to take: a temporary copy is never it.
  EXPECT_FALSE(veyra::nc::pkexecInstallsPackageIn(shipped));
}

// Through pkexec nothing of a file the caller could not read is told: the
// shipped package's root-only manifest of the right sha256 but another
// version is refused without its version text. Run by root itself, a
// package's entry names are shown escaped, never raw control characters.
TEST_F(InstallerAgainstAnotherUser, WhatTheCallerCouldNotReadIsNeverShown) {
  const fs::path shipped = root / "shipped";
  fs::create_directories(shipped);
  const fs::path tar = shipped / veyra::nc::kDriverPackageFileName;
  fs::copy_file(builtTar, tar);
  const fs::path manifest = shipped / veyra::nc::kDriverManifestFileName;
  writeFile(manifest, "{\"version\":\"TOPSECRET-42\",\"sha256\":\"" +
                          platform::foundation::sha256HexOfFile(tar) + "\",\"built_at\":\"x\"}");
  ASSERT_EQ(::chmod(manifest.c_str(), 0600), 0);
  const Ran ran = installThroughPkexec({shipped});
  EXPECT_EQ(ran.exit, int(DriverInstallerExit::refused)) << ran.output;
  EXPECT_EQ(ran.output.find("TOPSECRET"), std::string::npos) << ran.output;

  // Entry names with control characters, from root's own shell.
  const std::string plist =
      tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', infoPlist("9.9"));
  const std::vector<std::pair<std::string, std::string>> names = {
      {"VeyraAudio.driver/\x1b[2J\x1b]0;owned\x07/../x", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"Other\r.driver/x", "Other\\x0d.driver/x"},
  };
  for (const auto& [name, shown] : names) {
    const auto [t, m] = package("escapes", plist + tarEntry(name, '0', "x") + tarEnd());
    const Ran escaped = installCaptured(t, m);
    EXPECT_EQ(escaped.exit, int(DriverInstallerExit::refused)) << escaped.output;
    EXPECT_NE(escaped.output.find(shown), std::string::npos) << escaped.output;
    for (const char c : {'\x1b', '\x07', '\r'})
      EXPECT_EQ(escaped.output.find(c), std::string::npos) << "a raw control character";
  }
}

// ------------------------------------------------------------------ bounded work

// A tar of the bundle with `files` files under Contents/Resources beside its
// Info.plist (version 9.9): 4 + files entries in all.
std::string packageOfEntries(std::size_t files) {
  std::string tar = tarEntry("VeyraAudio.driver/", '5') +
                    tarEntry("VeyraAudio.driver/Contents/", '5') +
                    tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', infoPlist("9.9")) +
                    tarEntry("VeyraAudio.driver/Contents/Resources/", '5');
  for (std::size_t i = 0; i < files; ++i)
    tar += tarEntry("VeyraAudio.driver/Contents/Resources/f" + std::to_string(i), '0');
  return tar + tarEnd();
}

// A file `levels` deep inside the bundle (levels - 1 folders, then the file).
std::string packageOfDepth(std::size_t levels) {
  std::string path = "VeyraAudio.driver/";
  for (std::size_t i = 1; i < levels; ++i) path += "d/";
  return tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', infoPlist("9.9")) +
         tarEntry(path + "f", '0', "x") + tarEnd();
}

// An Info.plist with the version at its top and `levels` arrays nested
// under one key, padded with spaces to at least `size` bytes.
std::string packageOfPlist(int levels, std::size_t size = 0) {
  std::string plist =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
      "<string>9.9</string><key>deep</key>";
  for (int i = 0; i < levels; ++i) plist += "<array>";
  for (int i = 0; i < levels; ++i) plist += "</array>";
  if (levels == 0) plist += "<true/>";
  plist += "</dict></plist>";
  if (plist.size() < size) plist += std::string(size - plist.size(), ' ');
  return tarEntry("VeyraAudio.driver/Contents/Info.plist", '0', plist) + tarEnd();
}

// Caps on what a package may make the installer do, whatever the caller's
// limits: 4096 entries, a path 32 deep in the bundle, an Info.plist of at
// most 256 KiB and 64 nested arrays or dictionaries (one at the top). At
// each limit it installs; one past it, a refusal that says so, never a crash.
TEST_F(InstallerAgainstAnotherUser, ThePackagesWorkIsBoundedWhateverTheCallersLimits) {
  struct Case {
    const char* name;
    std::string tar;
    std::string limits;  // shell ulimit commands before the installer runs
    DriverInstallerExit exit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"4096 entries", packageOfEntries(4092), "", DriverInstallerExit::installed, nullptr},
      {"4097 entries", packageOfEntries(4093), "", DriverInstallerExit::refused,
       "more than 4096 entries"},
      {"a file 32 deep", packageOfDepth(32), "", DriverInstallerExit::installed, nullptr},
      {"a file 33 deep", packageOfDepth(33), "", DriverInstallerExit::refused,
       "deeper than 32 levels"},
      {"an Info.plist 64 deep", packageOfPlist(63), "", DriverInstallerExit::installed, nullptr},
      {"an Info.plist 65 deep", packageOfPlist(64), "", DriverInstallerExit::refused,
       "is not a property list"},
      {"an Info.plist 65 deep on an unlimited stack", packageOfPlist(64), "ulimit -s unlimited",
       DriverInstallerExit::refused, "is not a property list"},
      {"an Info.plist 69,000 deep on an 8 MiB stack", packageOfPlist(69000), "ulimit -s 8192",
       DriverInstallerExit::refused, "is larger than 262144 bytes"},
      {"an Info.plist of 256 KiB", packageOfPlist(0, 256 * 1024), "",
       DriverInstallerExit::installed, nullptr},
      {"an Info.plist of 256 KiB and one byte", packageOfPlist(0, 256 * 1024 + 1), "",
       DriverInstallerExit::refused, "is larger than 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    const auto [tar, manifest] = package("bounded", c.tar);
    const Ran ran =
        runCaptured({"/bin/sh", "-c", c.limits + "\nexec \"$@\"", "sh", VEYRA_DRIVER_INSTALLER,
                     "--plug-in-folder", folder.string(), tar.string(), manifest.string()});
    EXPECT_EQ(ran.signal, 0) << "a crash";
    EXPECT_EQ(ran.exit, int(c.exit)) << ran.output;
    if (c.reason) EXPECT_NE(ran.output.find(c.reason), std::string::npos) << ran.output;
    EXPECT_EQ(fs::exists(bundle()), c.exit == DriverInstallerExit::installed);
  }
}

// The caller's file size and descriptor limits (pkexec passes them on) do
// not cut an install short, and leftovers of installs that never ended (a
// staging folder 1,200 levels deep, deeper than the 1,024 descriptors the
// installer allows itself, and one of 5,000 files) are removed before the
// next one stages.
TEST_F(InstallerAgainstAnotherUser, TheCallersLimitsCutNothingShortAndLeftoversGo) {
  struct Case {
    const char* name;
    std::string limits;
    bool leftovers;
  };
  const std::vector<Case> cases = {
      {"a file size limit of two blocks", "ulimit -S -f 2", false},
      {"six descriptors", "ulimit -S -n 6", false},
      {"leftovers, 1024 descriptors", "ulimit -S -n 1024", true},
  };
  const std::string prefix = std::string(".") + veyra::nc::kDriverBundleName + ".new-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.leftovers) {
      // A chain of folders made one below the other through descriptors.
      const fs::path deep = folder / (prefix + "deep01");
      fs::create_directory(deep);
      int dir = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int level = 0; level < 1200 && dir >= 0; ++level) {
        ::mkdirat(dir, "d", 0755);
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
      }
      ASSERT_GE(dir, 0);
      ::close(dir);
      const fs::path wide = folder / (prefix + "wide01");
      fs::create_directory(wide);
      for (int i = 0; i < 5000; ++i) writeFile(wide / std::to_string(i), "");
    }
    const Ran ran = runCaptured({"/bin/sh", "-c", c.limits + "\nexec \"$@\"", "sh",
                                 VEYRA_DRIVER_INSTALLER, "--plug-in-folder", folder.string(),
                                 builtTar.string(), builtManifest.string()});
    EXPECT_EQ(ran.signal, 0) << "killed";
    EXPECT_EQ(ran.exit, int(DriverInstallerExit::installed)) << ran.output;
    EXPECT_EQ(installedVersion(), VEYRA_DRIVER_VERSION);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
      names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{veyra::nc::kDriverBundleName});
    // Whatever is left (the old installer leaves the deep chain) goes with rm's own walk.
    runCaptured({"/bin/rm", "-rf", folder.string()});
  }
}

// As root the installer's helpers come from the first of its folders where
// the program is one only root can change: a folder its group may write,
// another user's folder, program or link, a program its group may write and
// one that cannot run are passed over, and a name holding a slash is never
// taken. Before, they were looked up in the caller's PATH.
TEST_F(InstallerAgainstAnotherUser, AsRootItsHelpersComeFromFoldersOnlyRootCanChange) {
  const auto program = [&](const std::string& folder, unsigned mode = 0755) {
    fs::create_directories(root / folder);
    writeFile(root / folder / "tool", "#!/bin/sh\n");
    EXPECT_EQ(::chmod((root / folder / "tool").c_str(), mode), 0);
    return root / folder;
  };
  const fs::path good = program("good"), goodToo = program("good-too");
  const fs::path staffs = program("staffs");
  ASSERT_EQ(::chown(staffs.c_str(), 0, staffGroup()), 0);
  ASSERT_EQ(::chmod(staffs.c_str(), 02775), 0);
  const fs::path theirProgram = program("their-program");
  ASSERT_EQ(::chown((theirProgram / "tool").c_str(), kOtherUser, kOtherUser), 0);
  const fs::path theirFolder = program("their-folder");
  ASSERT_EQ(::chown(theirFolder.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path groupProgram = program("group-program", 0775);
  const fs::path notRunnable = program("not-runnable", 0644);
  const fs::path theirLink = root / "their-link";
  fs::create_directories(theirLink);
  fs::create_symlink(good / "tool", theirLink / "tool");
  ASSERT_EQ(::lchown((theirLink / "tool").c_str(), kOtherUser, kOtherUser), 0);
  const fs::path rootsLink = root / "roots-link";
  fs::create_directories(rootsLink);
  fs::create_symlink(good / "tool", rootsLink / "tool");
  const fs::path none = root / "none";
  fs::create_directories(none);
  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"the first good one", {good, goodToo}, good / "tool"},
      {"past a folder its group staff may write", {staffs, good}, good / "tool"},
      {"past another user's program", {theirProgram, good}, good / "tool"},
      {"past another user's folder", {theirFolder, good}, good / "tool"},
      {"past a program its group may write", {groupProgram, good}, good / "tool"},
      {"past a program that cannot run", {notRunnable, good}, good / "tool"},
      {"past another user's link", {theirLink, good}, good / "tool"},
      {"through root's own link", {rootsLink, goodToo}, rootsLink / "tool"},
      {"past a folder without it", {none, goodToo}, goodToo / "tool"},
      {"none to be had", {staffs, theirProgram, theirLink, none}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veyra::nc::rootHelperPath("tool", c.folders), c.found);
  }
  EXPECT_EQ(veyra::nc::rootHelperPath("good/tool", {root}), std::nullopt);
  EXPECT_EQ(veyra::nc::rootHelperPath("", {good}), std::nullopt);
  EXPECT_EQ(veyra::nc::rootHelperFolders(),
            (std::vector<fs::path>{"/usr/bin", "/bin", "/usr/sbin", "/sbin"}));
  // On this system every helper is found there.
  std::string missing;
  const auto helpers = veyra::nc::RootHelpers::find(veyra::nc::rootHelperFolders(), &missing);
  ASSERT_TRUE(helpers) << missing;
  for (const auto& path : {helpers->timeout, helpers->runuser, helpers->env, helpers->systemctl})
    EXPECT_TRUE(path.parent_path() == "/usr/bin" || path.parent_path() == "/bin" ||
                path.parent_path() == "/usr/sbin" || path.parent_path() == "/sbin")
        << path;
  EXPECT_FALSE(veyra::nc::RootHelpers::find({none}, &missing));
  EXPECT_EQ(missing, "no timeout that only root can change in " + none.string());
}

// The installer run as root after sudo, through pkexec, or by root itself,
// each with a PATH led by a folder of fake timeout, runuser, env and
// systemctl that leave a mark: none of them runs, and every program it
// starts (strace) lies in /usr/bin, /bin, /usr/sbin or /sbin. Through sudo
// and pkexec it starts the invoking user's host on that user's manager (a
// private /run/user says one runs for uid 65534; it does not answer, so the
// start fails); by root itself it starts none. Before, the fake timeout ran as root.
TEST_F(InstallerAgainstAnotherUser, AsRootNoHelperIsTakenFromThePathOfItsCaller) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_FAIL() << "needs /usr/bin/strace (scripts/install-deps.sh installs it)";
  if (!fs::is_directory("/run/user")) GTEST_SKIP() << "no /run/user to mount over";
  const passwd* other = ::getpwuid(kOtherUser);
  ASSERT_NE(other, nullptr);
  const fs::path fake = root / "fake-bin", mark = root / "marks";
  fs::create_directories(fake);
  for (const char* name : {"timeout", "runuser", "env", "systemctl"}) {
    writeFile(fake / name, "#!/bin/sh\necho \"$0 $*\" >> " + mark.string() + "\nexit 0\n");
    ASSERT_EQ(::chmod((fake / name).c_str(), 0755), 0);
  }
  const fs::path shipped = root / "shipped";
  fs::create_directories(shipped);
  fs::copy_file(builtTar, shipped / veyra::nc::kDriverPackageFileName);
  fs::copy_file(builtManifest, shipped / veyra::nc::kDriverManifestFileName);
  enum class As { sudo, pkexec, rootItself };
  for (const As as : {As::sudo, As::pkexec, As::rootItself}) {
    const char* name = as == As::sudo ? "sudo" : as == As::pkexec ? "pkexec" : "root itself";
    SCOPED_TRACE(name);
    fs::remove(mark);
    const fs::path trace = root / (std::string("trace-") + name);
    std::string script =
        "umask 022; mount -t tmpfs -o mode=0755 tmpfs /usr/local/lib || exit 90\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run/user || exit 91\n"
        "mkdir -p /run/user/" +
        std::to_string(kOtherUser) + "/systemd && : > /run/user/" + std::to_string(kOtherUser) +
        "/systemd/private || exit 92\n";
    std::vector<std::string> installerArguments;
    if (as == As::pkexec) {
      // The shipped folder, as installThroughPkexec places it.
      script +=
          "at=$(dirname \"$1\"); while [ ! -d \"$at\" ]; do at=$(dirname \"$at\"); done\n"
          "case $at in /|/usr) exit 93;; esac\n"
          "mount -t tmpfs -o mode=0755 tmpfs \"$at\" && mkdir -p \"$(dirname \"$1\")\" && "
          "mkdir \"$1\" && mount --bind \"$2\" \"$1\" || exit 94\n";
    } else {
      installerArguments = {"--plug-in-folder", "/usr/local/lib/veyra/Plug-Ins/HAL", "--",
                            builtTar.string(), builtManifest.string()};
    }
    script += "shift 2; PATH=\"" + fake.string() +
              ":$PATH\" exec /usr/bin/strace -f -qq -e trace=execve -o \"" + trace.string() +
              "\" \"$0\" \"$@\"";
    std::vector<std::string> args = {"/usr/bin/unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     script,
                                     VEYRA_DRIVER_INSTALLER,
                                     veyra::nc::kShippedDriverPackageFolder,
                                     shipped.string()};
    args.insert(args.end(), installerArguments.begin(), installerArguments.end());
    RunOptions options;
    options.timeoutSeconds = 60;
    if (as == As::sudo) options.environment = {"SUDO_UID=" + std::to_string(kOtherUser)};
    if (as == As::pkexec) options.environment = {"PKEXEC_UID=" + std::to_string(kOtherUser)};
    const Ran ran = runCaptured(args, options);
    EXPECT_EQ(ran.exit, int(DriverInstallerExit::installed)) << ran.output;
    EXPECT_FALSE(fs::exists(mark)) << "a helper from the caller's PATH ran: " << readFile(mark);
    if (as == As::rootItself) {
      EXPECT_NE(ran.output.find("veyra-driver-install: started no veyra-audio-host: as root the "
                                "installer starts only the host of the user who ran it"),
                std::string::npos)
          << ran.output;
    } else {
      EXPECT_NE(ran.output.find("veyra-driver-install: could not start veyra-audio-host.service"),
                std::string::npos)
          << ran.output;
      EXPECT_NE(ran.output.find(std::string("start it as ") + other->pw_name + " with:"),
                std::string::npos)
          << ran.output;
    }
    // Every program started, the installer aside.
    std::istringstream lines(readFile(trace));
    std::set<std::string> started;
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("execve(\"");
      if (at == std::string::npos) continue;
      const std::string path = line.substr(at + 8, line.find('"', at + 8) - at - 8);
      if (path == VEYRA_DRIVER_INSTALLER) continue;
      const fs::path folder = fs::path(path).parent_path();
      EXPECT_TRUE(folder == "/usr/bin" || folder == "/bin" || folder == "/usr/sbin" ||
                  folder == "/sbin")
          << line;
      started.insert(fs::path(path).filename().string());
    }
    const std::set<std::string> helpers =
        as == As::rootItself ? std::set<std::string>{}
                             : std::set<std::string>{"env", "runuser", "systemctl", "timeout"};
    EXPECT_EQ(started, helpers) << readFile(trace);
  }
}

// A folder the installer run as root would refuse (exit 77) is named before
// anything runs, with its mend in one sentence: Debian's root:staff 2775
// /usr/local/lib, another user's folder, a link on the way. Folders that do
// not exist yet are the installer's to make. Before, the application offered
// the sudo command that the installer then refused.
TEST_F(InstallerAgainstAnotherUser, AFolderTheRootInstallerWouldRefuseIsNamedWithItsMend) {
  const group* staff = ::getgrgid(staffGroup());
  const std::string staffName = staff ? staff->gr_name : "gid " + std::to_string(staffGroup());
  const fs::path theirs = otherUsersFolder();
  const fs::path staffs = root / "staffs";
  fs::create_directories(staffs);
  ASSERT_EQ(::chown(staffs.c_str(), 0, staffGroup()), 0);
  ASSERT_EQ(::chmod(staffs.c_str(), 02775), 0);
  const fs::path open = root / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  const passwd* nobody = ::getpwuid(kOtherUser);
  const std::string nobodyName = nobody ? nobody->pw_name : "uid 65534";
  struct Case {
    fs::path folder;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {root / "new/veyra/HAL", std::nullopt},
      {staffs / "veyra/HAL", staffs.string() + " is writable by its group " + staffName +
                                 ": an administrator can run `chmod g-w " + staffs.string() + "`"},
      {open / "HAL", open.string() +
                         " is writable by its group root and by others: an "
                         "administrator can run `chmod go-w " +
                         open.string() + "`"},
      {theirs / "HAL", theirs.string() + " belongs to " + nobodyName +
                           ", not to root: an administrator can run `chown root " +
                           theirs.string() + "`"},
      {root / "link/HAL",
       (root / "link").string() + " is a symbolic link, and the installer writes through no link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(veyra::nc::rootInstallRefusal(c.folder), c.refusal);
    // The installer as root agrees: refused with 77 exactly where a refusal was named.
    const Ran ran = runCaptured({VEYRA_DRIVER_INSTALLER, "--plug-in-folder", c.folder.string(),
                                 builtTar.string(), builtManifest.string()});
    EXPECT_EQ(ran.exit,
              int(c.refusal ? DriverInstallerExit::unsafeFolder : DriverInstallerExit::installed))
        << ran.output;
  }
}

// The mend of each fault in one sentence: the group by name, the chmod or
// chown an administrator runs (a link's own owner with -h), nothing to run
// for a shared sticky folder; a path with blanks quoted for the shell.
TEST(DriverInstallerFolders, EachFaultIsNamedWithTheCommandThatMendsIt) {
  namespace pf = platform::foundation;
  const passwd* nobody = ::getpwuid(testsupport::kOtherUser);
  const std::string nobodyName = nobody ? nobody->pw_name : "uid 65534";
  const group* rootGroup = ::getgrgid(0);
  const std::string rootGroupName = rootGroup ? rootGroup->gr_name : "gid 0";
  struct Case {
    pf::TrustFault fault;
    pf::TrustedOwners owners;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"/usr/local", {0, 0, 02775}},
       pf::TrustedOwners::rootOnly(),
       "/usr/local is writable by its group " + rootGroupName +
           ": an administrator can run `chmod g-w /usr/local`"},
      {{"/opt/a b", {0, 0, 0757}},
       pf::TrustedOwners::rootOnly(),
       "/opt/a b is writable by others: an administrator can run `chmod o-w '/opt/a b'`"},
      {{"/srv/x", {0, 0, 0777}},
       pf::TrustedOwners::rootOnly(),
       "/srv/x is writable by its group " + rootGroupName +
           " and by others: an administrator can run `chmod go-w /srv/x`"},
      {{"/tmp", {0, 0, 01777}},
       pf::TrustedOwners::rootOnly(),
       "/tmp is a shared folder everyone may write"},
      {{"/opt/v", {testsupport::kOtherUser, 0, 0755}},
       pf::TrustedOwners::rootOnly(),
       "/opt/v belongs to " + nobodyName +
           ", not to root: an administrator can run `chown root "
           "/opt/v`"},
      {{"/opt/v/l", {testsupport::kOtherUser, 0, 0777}, true},
       pf::TrustedOwners::rootOnly(),
       "/opt/v/l belongs to " + nobodyName +
           ", not to root: an administrator can run `chown -h root /opt/v/l`"},
      {{"/home/x", {4000000000u, 0, 0755}},
       pf::TrustedOwners{testsupport::kOtherUser},
       "/home/x belongs to uid 4000000000, not to root or " + nobodyName +
           ": an administrator can run `chown root /home/x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.item.string());
    EXPECT_EQ(veyra::nc::trustFaultText(c.fault, c.owners), c.text);
  }
}

}  // namespace
