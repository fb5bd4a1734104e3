// veyra-driver-install run for real against a temporary plug-in folder.

#include "VeyraNC/Driver/DriverPackage.h"

#include "platform/foundation/SHA256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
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
  void TearDown() override { fs::remove_all(root); }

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
};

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

TEST_F(DriverInstallerRun, AFolderThatCannotBeMadeFailsAndLeavesNothing) {
  writeFile(root / "Plug-Ins", "a file where the folder should be");
  EXPECT_EQ(install(builtTar, builtManifest), int(DriverInstallerExit::failed));
  EXPECT_EQ(readFile(root / "Plug-Ins"), "a file where the folder should be");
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

TEST(DriverInstallerCommandLine, DirectWhenTheFolderIsWritableElsePkexecOnTheSystemFolder) {
  struct Case {
    bool writable;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true,
       {"/opt/v/veyra-driver-install", "--plug-in-folder", "/tmp/p", "--", "/r/a b.tar",
        "/r/m.json"}},
      {false, {"/usr/bin/pkexec", "/opt/v/veyra-driver-install", "--", "/r/a b.tar", "/r/m.json"}},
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

TEST(DriverInstallerCommandLine, StartsTheDriverHostServiceAsTheInvokingUser) {
  struct Case {
    std::optional<veyra::nc::InvokingUser> user;
    std::vector<std::string> isActive, enableNow;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       {"timeout", "10", "systemctl", "--user", "is-active", "--quiet", "veyra-audio-host.service"},
       {"timeout", "10", "systemctl", "--user", "enable", "--now", "veyra-audio-host.service"}},
      {veyra::nc::InvokingUser{"ann", 1000},
       {"timeout", "10", "runuser", "-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
        "systemctl", "--user", "is-active", "--quiet", "veyra-audio-host.service"},
       {"timeout", "10", "runuser", "-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
        "systemctl", "--user", "enable", "--now", "veyra-audio-host.service"}},
  };
  for (const auto& c : cases) {
    const auto commands = veyra::nc::audioHostServiceCommands(c.user);
    EXPECT_EQ(commands.isActive, c.isActive);
    EXPECT_EQ(commands.enableNow, c.enableNow);
  }
  // No user service manager runs here: a message, never a hang or a failure.
  const std::string line = veyra::nc::ensureAudioHostServiceRunning(std::nullopt);
  EXPECT_NE(line.find("veyra-audio-host.service"), std::string::npos) << line;
}

}  // namespace
