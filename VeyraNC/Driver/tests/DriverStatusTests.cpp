// Driver status: version order, manifest, installed snapshots, the installer's
// wait in virtual time and the status model on a virtual main actor.

#include "VeyraNC/Driver/DriverPackage.h"
#include "VeyraNC/Driver/NCDriver.h"

#include "platform/concurrency/RunLoop.h"
#include "platform/concurrency/Task.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <sys/file.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using veyra::nc::DriverInstallationSnapshot;
using veyra::nc::DriverInstallReason;
using veyra::nc::DriverInstallResult;
using veyra::nc::NCDriver;
using State = NCDriver::State;

namespace {

struct TempRoot {
  fs::path path;
  TempRoot() {
    char pattern[] = "/tmp/veyra-driver-status-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempRoot() { fs::remove_all(path); }
};

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>app.marovel.driver.VeyraAudio</string>\n"
         "<key>CFBundleExecutable</key><string>VeyraAudio</string>\n"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// ------------------------------------------------------------------ version order

TEST(DriverVersionComparator, OrdersDottedVersions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2.0", "1.2.1", -1},
      {"1.10", "1.9", 1},
      {"2", "1.99", 1},
      {"1.-1", "1", 1},
      {"1", "1.-1", -1},
      {"1.a", "1.0", -1},
      {"", "0", -1},
      {"1.x", "1.0", -1},
      {"1.x", "1", -1},
      {"1.a", "1.b", 0},
      {"1..2", "1.0.2", -1},
      {"+1", "1", 0},
      {"-1", "0", -1},
      {"1. 2", "1.2", -1},
      {"+-1", "0", -1},
      {"1.99999999999999999999", "1.0", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"0.5.1", "0.5.1", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veyra::nc::DriverVersionComparator::compare(c.a, c.b), c.expected)
        << c.a << " vs " << c.b;
    EXPECT_EQ(veyra::nc::DriverVersionComparator::compare(c.b, c.a), -c.expected)
        << c.b << " vs " << c.a;
  }
}

// ------------------------------------------------------------------ manifest

TEST(EmbeddedDriverManifest, ReadsThreeTextMembersAndRefusesAnythingElse) {
  TempRoot root;
  const fs::path file = root.path / veyra::nc::kDriverManifestFileName;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(veyra::nc::EmbeddedDriverManifest::load(root.path, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(veyra::nc::EmbeddedDriverManifest::load(root.path, true));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[WARN] [DriverInstall] Missing embedded driver manifest: VeyraAudio-driver.manifest.json\n");

  writeFile(file, R"({"version":"1.2","sha256":"ab","built_at":"2026-01-01T00:00:00Z","extra":1})");
  const auto manifest = veyra::nc::EmbeddedDriverManifest::load(root.path, false);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, (veyra::nc::EmbeddedDriverManifest{"1.2", "ab", "2026-01-01T00:00:00Z"}));

  const char* broken[] = {
      R"({"version":"1.2","built_at":"x"})",                // no sha256
      R"({"version":1.2,"sha256":"ab","built_at":"x"})",    // version not text
      R"({"version":"1.2","sha256":null,"built_at":"x"})",  // null member
      R"(["1.2","ab","x"])",                                // not an object
      R"({"version":"1.2", "sha256":"ab", "built_at":)",    // truncated
      "",                                                   // empty file
      "%s%n%s",                                             // format directives stay text
  };
  for (const char* text : broken) {
    writeFile(file, text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(veyra::nc::EmbeddedDriverManifest::load(root.path, false)) << text;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("[WARN] [DriverInstall] Failed to load embedded driver manifest: ", 0), 0u)
        << log;
  }
  // No package file beside a good manifest: no package.
  writeFile(file, R"({"version":"1.2","sha256":"ab","built_at":"x"})");
  EXPECT_FALSE(NCDriver::EmbeddedPackage::fromResources(root.path));
  writeFile(root.path / veyra::nc::kDriverPackageFileName, "tar");
  EXPECT_EQ(NCDriver::EmbeddedPackage::fromResources(root.path),
            (NCDriver::EmbeddedPackage{root.path / veyra::nc::kDriverPackageFileName, "1.2"}));
}

TEST(EmbeddedDriverManifest, TheBuiltManifestDescribesTheBuiltPackage) {
  const auto package = NCDriver::EmbeddedPackage::fromResources(VEYRA_NC_RESOURCES);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->version, VEYRA_DRIVER_VERSION);
}

// ------------------------------------------------------------------ installed snapshot

TEST(DriverInstallationSnapshot, TellsAFreshCopyOfTheSameVersionFromNoChange) {
  TempRoot root;
  const fs::path bundle = root.path / veyra::nc::kDriverBundleName;
  EXPECT_FALSE(veyra::nc::readInstalledDriverSnapshot(root.path));  // nothing installed

  writeFile(bundle / "Contents/Info.plist", plist("1.2"));
  const auto first = veyra::nc::readInstalledDriverSnapshot(root.path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "1.2");
  EXPECT_EQ(veyra::nc::readInstalledDriverSnapshot(root.path), first);  // no change

  // A fresh copy of the same version put in place by rename: a new file number.
  const fs::path fresh = root.path / "fresh.driver";
  writeFile(fresh / "Contents/Info.plist", plist("1.2"));
  fs::remove_all(bundle);
  fs::rename(fresh, bundle);
  const auto second = veyra::nc::readInstalledDriverSnapshot(root.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, "1.2");
  EXPECT_NE(*second, *first);

  // Only the modification time changes: still a different snapshot.
  fs::last_write_time(bundle, fs::last_write_time(bundle) + 5s);
  const auto third = veyra::nc::readInstalledDriverSnapshot(root.path);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->fileNumber, second->fileNumber);
  EXPECT_NE(*third, *second);

  const char* unreadable[] = {
      "",
      "not xml",
      "<plist version=\"1.0\"><array><string>1.2</string></array></plist>",
      "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.2</string></dict></plist>",
      "<plist "
      "version=\"1.0\"><dict><key>CFBundleShortVersionString</key><integer>12</integer></dict></"
      "plist>",
      "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>1.2</string>",
  };
  for (const char* text : unreadable) {
    writeFile(bundle / "Contents/Info.plist", text);
    EXPECT_FALSE(veyra::nc::readInstalledDriverSnapshot(root.path)) << text;
  }
}

// ------------------------------------------------------------------ the installer's wait, in
// virtual time

struct InstallerWait : ::testing::Test {
  cc::VirtualRunLoop loop;
  std::optional<DriverInstallationSnapshot> installed;
  int snapshots = 0;
  int opens = 0;
  std::function<void()> onOpen;

  veyra::nc::SystemDriverPackageInstaller installer(int attempts = 600) {
    veyra::nc::SystemDriverPackageInstaller i;
    i.openPackage = [this](const fs::path&) {
      ++opens;
      if (onOpen) onOpen();
    };
    i.installedSnapshot = [this] {
      ++snapshots;
      return installed;
    };
    i.sleep = [this](cc::Duration d) -> cc::Task<void> { co_await cc::sleepFor(loop, d); };
    i.pollAttempts = attempts;
    return i;
  }
  cc::TaskHandle<DriverInstallResult> start(const veyra::nc::SystemDriverPackageInstaller& i,
                                            std::optional<std::string> earlier = std::nullopt) {
    return cc::spawn(loop, i.install("/r/VeyraAudio-driver.tar", "1.3", std::move(earlier)));
  }
};

TEST_F(InstallerWait, SixHundredUnchangedChecksEndInDidNotFinishAfter599Pauses) {
  installed = DriverInstallationSnapshot{"1.2", {}, 7};
  const auto i = installer();
  auto task = start(i, "helper said no");
  loop.advance(600s);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.get(), (DriverInstallResult{
                            false,
                            "The system installer did not finish the driver installation. Complete "
                            "or retry the Installer dialog. Original helper error: helper said no",
                            DriverInstallReason::declined, "1.2"}));
  EXPECT_EQ(snapshots, 1 + 600 + 1);
  // It ended at the last check, 599 pauses of 0.5 s in.
  loop.advance(0s);
  auto again = start(installer(600));
  loop.advance(299s);
  EXPECT_FALSE(again.isDone());
  loop.advance(500ms);
  EXPECT_TRUE(again.isDone());
}

TEST_F(InstallerWait, LandsOnlyOnTheExpectedVersionInAFreshCopy) {
  installed = DriverInstallationSnapshot{"1.3", {}, 7};  // the same version already installed
  auto task = start(installer());
  loop.advance(10s);
  EXPECT_FALSE(task.isDone());                           // untouched bundle: not landed
  installed = DriverInstallationSnapshot{"1.4", {}, 8};  // another version: not landed either
  loop.advance(10s);
  EXPECT_FALSE(task.isDone());
  installed = DriverInstallationSnapshot{"1.3", {}, 9};  // a fresh copy of the expected version
  loop.advance(500ms);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.get(), (DriverInstallResult{true, "Driver installed with the system installer.",
                                             DriverInstallReason::success, "1.3"}));
  EXPECT_EQ(opens, 1);

  installed.reset();  // nothing before: the first snapshot with the version lands
  onOpen = [this] { installed = DriverInstallationSnapshot{"1.3", {}, 1}; };
  auto first = start(installer());
  loop.runUntilIdle();
  ASSERT_TRUE(first.isDone());
  EXPECT_TRUE(first.get().succeeded);
}

TEST_F(InstallerWait, OpenFailureCancellationAndTinyBudgets) {
  installed = DriverInstallationSnapshot{"1.2", {}, 7};
  // The installer's exit status decides the reason: a dismissed pkexec dialog
  // is the user declining, a refused package failed its checks, anything
  // else is the helper failing.
  struct ExitCase {
    std::function<void()> open;
    DriverInstallReason reason;
    std::string message;
  };
  const std::string couldNot = "Could not open the system installer: ";
  const auto exitText = [](int code) {
    return "The system Installer could not be opened (exit code " + std::to_string(code) + ").";
  };
  const std::vector<ExitCase> exits{
      {[] { throw veyra::nc::SystemInstallerLaunchError(126); }, DriverInstallReason::declined,
       "The system installer did not finish the driver installation. Complete or retry the "
       "Installer dialog."},
      {[] { throw veyra::nc::SystemInstallerLaunchError(65); }, DriverInstallReason::verifyFailed,
       couldNot + exitText(65)},
      {[] { throw veyra::nc::SystemInstallerLaunchError(127); }, DriverInstallReason::helperError,
       couldNot + exitText(127)},
      {[] { throw veyra::nc::SystemInstallerLaunchError(73); }, DriverInstallReason::helperError,
       couldNot + exitText(73)},
      {[] { throw veyra::nc::SystemInstallerLaunchError(64); }, DriverInstallReason::helperError,
       couldNot + exitText(64)},
      {[] { throw std::system_error(ENOENT, std::generic_category(), "no installer"); },
       DriverInstallReason::helperError,
       couldNot + std::system_error(ENOENT, std::generic_category(), "no installer").what()},
  };
  for (const auto& c : exits) {
    SCOPED_TRACE(c.message);
    onOpen = c.open;
    auto failed = start(installer());
    loop.runUntilIdle();  // at once: no polling after a failed start
    ASSERT_TRUE(failed.isDone());
    EXPECT_EQ(failed.get(), (DriverInstallResult{false, c.message, c.reason, "1.2"}));
  }

  onOpen = nullptr;
  auto cancelled = start(installer());
  loop.advance(3s);
  cancelled.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(cancelled.isDone());
  EXPECT_EQ(cancelled.get(),
            (DriverInstallResult{false, "Waiting for the system installer was cancelled.",
                                 DriverInstallReason::declined, "1.2"}));

  for (int attempts : {0, 1}) {
    snapshots = 0;
    auto quick = start(installer(attempts));
    loop.runUntilIdle();  // no pause at all
    ASSERT_TRUE(quick.isDone()) << attempts;
    EXPECT_EQ(quick.get().reason, DriverInstallReason::declined);
    EXPECT_EQ(snapshots, 2 + attempts);
  }
}

TEST(DriverInstallReason, RawValues) {
  EXPECT_EQ(veyra::nc::driverInstallReasonFromRawValue(4), DriverInstallReason::verifyFailed);
  EXPECT_EQ(veyra::nc::driverInstallReasonFromRawValue(-1), DriverInstallReason::unknown);
  EXPECT_FALSE(veyra::nc::driverInstallReasonFromRawValue(7));
  EXPECT_FALSE(veyra::nc::driverInstallReasonFromRawValue(-2));
}

// ------------------------------------------------------------------ the status model

struct DriverStatus : ::testing::Test {
  cc::VirtualRunLoop loop;
  bool companion = true;
  std::optional<std::string> installedVersion = "1.3";
  std::optional<DriverInstallationSnapshot> snapshot = DriverInstallationSnapshot{"1.3", {}, 7};
  int opens = 0;
  std::function<void()> onOpen;
  int changes = 0;

  NCDriver::Collaborators collaborators(std::optional<std::string> packageVersion = "1.3") {
    NCDriver::Collaborators c;
    if (packageVersion)
      c.package = NCDriver::EmbeddedPackage{"/r/VeyraAudio-driver.tar", *packageVersion};
    c.companionPresent = [this] { return companion; };
    c.installedVersion = [this] { return installedVersion; };
    c.packageInstaller.openPackage = [this](const fs::path&) {
      ++opens;
      if (onOpen) onOpen();
    };
    c.packageInstaller.installedSnapshot = [this] { return snapshot; };
    c.packageInstaller.sleep = [this](cc::Duration d) -> cc::Task<void> {
      co_await cc::sleepFor(loop, d);
    };
    c.sleep = c.packageInstaller.sleep;
    return c;
  }
  std::unique_ptr<NCDriver> make(std::optional<std::string> packageVersion = "1.3") {
    auto driver = std::make_unique<NCDriver>(loop, collaborators(packageVersion));
    driver->addObserver([this] { ++changes; });
    return driver;
  }
};

TEST_F(DriverStatus, ComputesTheStateFromCompanionAndVersions) {
  struct Case {
    bool companion;
    std::optional<std::string> installed;
    std::optional<std::string> package;
    State expected;
  };
  const Case cases[] = {
      {true, "1.2", "1.2.0", State::ready()},    {true, "1.2", "1.2.1", State::outdated()},
      {true, "1.10", "1.9", State::ready()},     {false, "1.2", "1.3", State::missing(true)},
      {true, std::nullopt, "9", State::ready()}, {true, "0.1", std::nullopt, State::ready()},
      {true, "1.x", "1.0", State::outdated()},
  };
  for (const auto& c : cases) {
    companion = c.companion;
    installedVersion = c.installed;
    const auto driver = make(c.package);
    EXPECT_EQ(driver->state(), c.expected)
        << c.installed.value_or("-") << " / " << c.package.value_or("-");
  }
}

TEST_F(DriverStatus, TwoInstallCallsShareOneTaskAndARefreshLeavesInstallingInPlace) {
  companion = false;
  const auto driver = make();
  changes = 0;
  const auto first = driver->install();
  const auto second = driver->install();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(driver->state(), State::installing());
  driver->refresh();
  EXPECT_EQ(driver->state(), State::installing());
  loop.runUntilIdle();
  EXPECT_EQ(opens, 1);
  second->cancel();  // the very same task
  EXPECT_TRUE(first->isCancelled());
  loop.runUntilIdle();
  EXPECT_TRUE(first->isDone());
  EXPECT_FALSE(driver->installTask());
}

TEST_F(DriverStatus, CancelEndsInTheComputedStateWithoutAFailureMessage) {
  companion = false;
  installedVersion = std::nullopt;
  const auto driver = make();
  driver->install();
  loop.advance(5s);
  driver->cancelInstall();
  EXPECT_EQ(driver->state(), State::installing());  // until the task has ended
  loop.runUntilIdle();
  EXPECT_FALSE(driver->installTask());
  EXPECT_EQ(driver->state(), State::missing());
  EXPECT_TRUE(driver->state().message().empty());
  EXPECT_LT(loop.elapsed(), 6s);
}

TEST_F(DriverStatus, AFailureStaysWhileTheDriverIsMissing) {
  companion = false;
  const auto driver = make();
  onOpen = [] { throw veyra::nc::SystemInstallerLaunchError(126); };
  driver->install();
  loop.runUntilIdle();
  const State failed = State::failed(
      "The authentication dialog was dismissed, so the driver was not installed. "
      "Choose Install… to try again.");
  EXPECT_EQ(driver->state(), failed);
  changes = 0;
  driver->refresh();
  EXPECT_EQ(driver->state(), failed);
  EXPECT_EQ(changes, 0);  // nothing changed, nothing told
  companion = true;
  driver->refresh();
  EXPECT_EQ(driver->state(), State::ready());
  EXPECT_EQ(changes, 1);

  // A failure with an older driver in place ends in outdated, not failed.
  installedVersion = "1.0";
  driver->install();
  loop.runUntilIdle();
  EXPECT_EQ(driver->state(), State::outdated());
}

TEST_F(DriverStatus, NoPackageRefusesAtOnce) {
  const auto driver = make(std::nullopt);
  EXPECT_FALSE(driver->install());
  EXPECT_EQ(
      driver->state(),
      State::failed("This copy of Veyra NC has no driver to install. Download Veyra NC again."));
  EXPECT_EQ(opens, 0);
}

// Where the installer would run as root and refuse the plug-in folder, Install
// names the folder and its mend and runs nothing, offering no command; once
// mended, Install runs the installer. Before, the row offered a sudo command
// the installer then refused with exit 77.
TEST_F(DriverStatus, AFolderTheInstallerWouldRefuseIsNamedAndNothingRuns) {
  companion = false;
  installedVersion = std::nullopt;
  const std::string refusal =
      "/usr/local is writable by its group staff: an administrator can run `chmod g-w "
      "/usr/local`";
  std::string why = refusal;
  auto collaborators = this->collaborators();
  collaborators.installRefusal = [&] { return why; };
  collaborators.manualInstallCommand = [] {
    return std::vector<std::string>{"sudo", "/b/veyra-driver-install", "--", "/r/p.tar",
                                    "/r/m.json"};
  };
  NCDriver driver(loop, collaborators);
  EXPECT_FALSE(driver.install());
  loop.runUntilIdle();
  EXPECT_EQ(driver.state(), State::failed(refusal));
  EXPECT_EQ(driver.state().command(), "") << "a command the installer would refuse";
  EXPECT_EQ(opens, 0);
  why.clear();  // mended: the build's own command again
  EXPECT_FALSE(driver.install());
  EXPECT_EQ(driver.state().command(), "sudo /b/veyra-driver-install -- /r/p.tar /r/m.json");
  collaborators.manualInstallCommand = nullptr;
  NCDriver installed(loop, collaborators);
  EXPECT_TRUE(installed.install());
  loop.runUntilIdle();
  EXPECT_EQ(opens, 1);
  installed.cancelInstall();
  loop.advance(11s);
}

// The words of a host that did not bring "Veyra Audio", at launch and after
// an install: its own log's last line, nothing when it wrote none; a host
// that ended because another one runs says a host is already starting; a
// unit refused names its folder and mend.
TEST(DriverHostTexts, EachHostFailureInWords) {
  using How = veyra::nc::AudioHostStart::How;
  const std::string another =
      "veyra-audio-host: another veyra-audio-host runs for this user (process 4242); this one "
      "exits";
  const std::string staff =
      "/usr/local/lib is writable by its group staff: an administrator can run `chmod g-w "
      "/usr/local/lib`";
  struct Case {
    const char* name;
    How how;
    std::string lastLine;
    std::string unitRefusal;
    std::string atLaunch, afterInstall;
  };
  const std::vector<Case> cases = {
      {"its host wrote nothing", How::direct, "", "",
       "Installed, but veyra-audio-host did not start",
       "No user service manager runs; Veyra NC started veyra-audio-host, but “Veyra Audio” did "
       "not appear. Its log: /s/logs/start-1.log"},
      {"its host's own line", How::direct, "veyra-audio-host: cannot load the driver", "",
       "Installed, but veyra-audio-host did not start: veyra-audio-host: cannot load the driver",
       "No user service manager runs; Veyra NC started veyra-audio-host, but “Veyra Audio” did "
       "not appear: veyra-audio-host: cannot load the driver. Its log: /s/logs/start-1.log"},
      {"another host runs", How::direct, another, "",
       "Installed, and veyra-audio-host is already starting (process 4242), but “Veyra Audio” did "
       "not appear within 10 s",
       "The driver is installed and veyra-audio-host is already starting (process 4242), but "
       "“Veyra Audio” did not appear within 10 s"},
      {"the service manager's host", How::serviceManager, another, "",
       "Installed, but veyra-audio-host did not start: see journalctl --user -u "
       "veyra-audio-host.service",
       "The driver is installed, but its host service did not publish “Veyra Audio”. See why "
       "with: journalctl --user -u veyra-audio-host.service"},
      {"its unit refused", How::notStarted, "", staff,
       "Installed, but veyra-audio-host.service was not started, as " + staff,
       "The driver is installed, but veyra-audio-host.service was not started, as " + staff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veyra::nc::AudioHostStart start;
    start.how = c.how;
    start.log = "/s/logs/start-1.log";
    start.unitRefusal = c.unitRefusal;
    start.error = c.unitRefusal;
    start.managerRuns = !c.unitRefusal.empty();
    EXPECT_EQ(veyra::nc::hostNotStartedAtLaunchText(start, c.lastLine), c.atLaunch);
    EXPECT_EQ(veyra::nc::hostServiceFailureText(start, c.lastLine), c.afterInstall);
  }
}

// The real host, started while another holds the one-per-user lock, ends at
// once; the launch's failure, when "Veyra Audio" has not come within the 10 s,
// says a host is already starting, not a line an earlier run left.
TEST(DriverHostTexts, AHostThatMeetsAnotherOneSaysOneIsAlreadyStarting) {
  TempRoot root;
  const fs::path runtime = root.path / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700));
  const int lock = ::open((runtime / "veyra-audio-host.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string holder = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::pwrite(lock, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // An earlier run's log beside, as the old single log held it.
  writeFile(root.path / "logs/start-00000000T000000.000Z-01.log",
            "veyra-audio-host: plug-in folder /p, driver loaded from /p\n");

  cc::VirtualRunLoop loop;
  NCDriver::Collaborators c;
  c.companionPresent = [] { return false; };
  c.installedVersion = [] { return std::optional<std::string>("1.3"); };
  c.sleep = [&loop](cc::Duration d) -> cc::Task<void> { co_await cc::sleepFor(loop, d); };
  c.packageInstaller.sleep = c.sleep;
  veyra::nc::AudioHostStart started;
  c.startHostService = [&] {
    veyra::nc::AudioHostStarter starter;
    starter.managerRuns = [] { return false; };
    starter.hostCommand = {VEYRA_AUDIO_HOST_EXE, "--plug-in-folder", (root.path / "HAL").string(),
                           "--state-folder", (root.path / "state").string()};
    starter.logFolder = root.path / "logs";
    started = starter.start();
    return started;
  };
  NCDriver driver(loop, c);
  driver.startInstalledHost();
  loop.runUntilIdle();
  ASSERT_EQ(started.how, veyra::nc::AudioHostStart::How::direct) << started.error;
  // It ends at once; a hang would be the failure the 20 s bound shows.
  for (int i = 0; i < 2000 && veyra::nc::processRuns(started.pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(veyra::nc::processRuns(started.pid)) << "the second host still runs";
  loop.advance(10s);
  const std::string expected = "Installed, and veyra-audio-host is already starting (process " +
                               std::to_string(::getpid()) +
                               "), but “Veyra Audio” did not appear within 10 s";
  EXPECT_EQ(driver.state(), State::hostFailed(expected)) << driver.state().message();
  EXPECT_EQ(driver.hostFailureText(), expected);
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  ::close(lock);
}

TEST_F(DriverStatus, ASuccessWaitsUpToTwentyPausesForTheDevice) {
  companion = false;
  installedVersion = std::nullopt;
  snapshot.reset();
  onOpen = [this] { snapshot = DriverInstallationSnapshot{"1.3", {}, 1}; };
  const auto driver = make();
  driver->install();
  loop.runUntilIdle();
  loop.advance(1500ms);
  EXPECT_EQ(driver->state(), State::installing());
  companion = true;
  loop.advance(500ms);
  EXPECT_EQ(driver->state(), State::ready());
  EXPECT_FALSE(driver->installTask());

  // The device never comes: failed after 20 pauses, saying how to look at the service.
  companion = false;
  snapshot = DriverInstallationSnapshot{"1.3", {}, 1};
  onOpen = [this] { snapshot = DriverInstallationSnapshot{"1.3", {}, 2}; };
  driver->install();
  loop.advance(9500ms);
  EXPECT_EQ(driver->state(), State::installing());
  loop.advance(500ms);
  EXPECT_EQ(driver->state(), State::hostFailed("The driver is installed, but “Veyra Audio” did not "
                                               "appear. Check its host service with: systemctl "
                                               "--user status veyra-audio-host.service"));
}

// ------------------------------------------------------------------ with the real installer
// program

// At launch an installed driver whose device is missing (no service manager
// started its host) gets its host started, as after an installation; ready
// when the device comes within the 20 pauses of 0.5 s, else failed with the
// host's last log line, Start offered. "Required" (missing) only where no
// driver is installed. Before, the row said "Required" over an installed
// driver and nothing started its host.
TEST_F(DriverStatus, AtLaunchAnInstalledDriverWithoutItsDeviceHasItsHostStarted) {
  TempRoot root;
  const fs::path log = root.path / "veyra-audio-host.log";
  writeFile(log, "veyra-audio-host: started\nveyra-audio-host: cannot load the driver\n\n");
  using How = veyra::nc::AudioHostStart::How;
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    bool companionAtLaunch;
    std::optional<How> how;                      // nothing: no host start expected
    std::optional<cc::Duration> publishedAfter;  // nothing: the device never comes
    State expected;
  };
  const Case cases[] = {
      {"published after 2 s", "1.3", false, How::direct, 2s,
       State::ready(
           "No user service manager runs, so Veyra NC started veyra-audio-host; it keeps running "
           "after Veyra NC quits.")},
      {"never published", "1.3", false, How::direct, std::nullopt,
       State::hostFailed(
           "Installed, but veyra-audio-host did not start: veyra-audio-host: cannot load the "
           "driver")},
      {"could not be started", "1.3", false, How::notStarted, std::nullopt,
       State::hostFailed("Installed, but veyra-audio-host did not start: /x/veyra-audio-host: "
                         "No such file or directory")},
      {"the service manager started it", "1.3", false, How::serviceManager, 1s, State::ready()},
      {"nothing installed", std::nullopt, false, std::nullopt, std::nullopt, State::missing()},
      {"already published", "1.3", true, std::nullopt, std::nullopt, State::ready()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion = c.companionAtLaunch;
    installedVersion = c.installed;
    int starts = 0;
    auto collaborators = this->collaborators();
    collaborators.startHostService = [&] {
      ++starts;
      veyra::nc::AudioHostStart start;
      start.how = c.how.value_or(How::direct);
      start.log = log;
      start.command = {"/x/veyra-audio-host"};
      if (start.how == How::notStarted)
        start.error = "/x/veyra-audio-host: No such file or directory";
      if (c.publishedAfter) loop.postAfter(*c.publishedAfter, [this] { companion = true; });
      return start;
    };
    NCDriver driver(loop, collaborators);
    driver.startInstalledHost();
    loop.runUntilIdle();
    if (c.how) {
      EXPECT_EQ(driver.state(), State::installing(State::Step::startingService));
      EXPECT_TRUE(driver.installTask());
      driver.refresh();  // the controller's device refresh meanwhile changes nothing
      EXPECT_EQ(driver.state(), State::installing(State::Step::startingService));
      loop.advance(9500ms);
      if (!c.publishedAfter)
        EXPECT_EQ(driver.state().kind(), State::Kind::installing) << "10 s are given";
      loop.advance(500ms);
    }
    EXPECT_EQ(starts, c.how ? 1 : 0);
    EXPECT_EQ(driver.state(), c.expected) << driver.state().message();
    EXPECT_FALSE(driver.installTask());
    driver.refresh();
    EXPECT_EQ(driver.state(), c.expected) << "a failure stays while the device is missing";
  }
  // Installed, its host not running: the state tells it from a driver not installed.
  companion = false;
  installedVersion = "1.3";
  EXPECT_EQ(make()->state(), State::missing(true));
  installedVersion = std::nullopt;
  EXPECT_EQ(make()->state(), State::missing(false));
}

// A start of noise cancellation that finds no "Veyra Audio" asks whether it
// is coming: not when no driver is installed (or one is being installed);
// yes while this application starts the host or the service manager has its
// unit active or activating (a unit of Type=simple is active before its host
// publishes); else the host is not running. The service manager is asked
// only when nothing here tells, and its unit is what the failure then names.
TEST_F(DriverStatus, AStartThatFindsNoDeviceLearnsWhetherItsHostIsComing) {
  using Outlook = NCDriver::HostOutlook;
  enum class Doing { nothing, installing, startingHost };
  struct Case {
    const char* name;
    bool companion;
    std::optional<std::string> installed;
    Doing doing;
    std::string unit;  // the service manager's word ("": none runs)
    Outlook expected;
    bool unitAsked;
    std::string failure;  // hostFailureText afterwards ("": not looked at)
  };
  const std::string journal =
      "Installed, but veyra-audio-host did not start: see journalctl --user -u "
      "veyra-audio-host.service";
  const Case cases[] = {
      {"the device came meanwhile", true, "1.3", Doing::nothing, "", Outlook::starting, false, ""},
      {"no driver installed", false, std::nullopt, Doing::nothing, "active", Outlook::noDriver,
       false, ""},
      {"a driver being installed", false, std::nullopt, Doing::installing, "", Outlook::noDriver,
       false, ""},
      {"its host being started here", false, "1.3", Doing::startingHost, "inactive",
       Outlook::starting, false, "Installed, but veyra-audio-host did not start"},
      {"its unit active", false, "1.3", Doing::nothing, "active", Outlook::starting, true, journal},
      {"its unit activating", false, "1.3", Doing::nothing, "activating", Outlook::starting, true,
       journal},
      {"its unit inactive", false, "1.3", Doing::nothing, "inactive", Outlook::stopped, true, ""},
      {"its unit failed", false, "1.3", Doing::nothing, "failed", Outlook::stopped, true, ""},
      {"no service manager", false, "1.3", Doing::nothing, "", Outlook::stopped, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion = c.companion;
    installedVersion = c.installed;
    snapshot.reset();
    auto collaborators = this->collaborators();
    int asked = 0;
    collaborators.hostUnitState = [&] {
      ++asked;
      return c.unit;
    };
    collaborators.startHostService = [] {
      veyra::nc::AudioHostStart start;
      start.how = veyra::nc::AudioHostStart::How::direct;
      return start;
    };
    NCDriver driver(loop, collaborators);
    if (c.doing == Doing::installing) driver.install();
    if (c.doing == Doing::startingHost) driver.startInstalledHost();
    loop.runUntilIdle();
    auto answer = cc::spawn(loop, driver.hostOutlook());
    loop.runUntilIdle();
    ASSERT_TRUE(answer.isDone());
    EXPECT_EQ(answer.get(), c.expected);
    EXPECT_EQ(asked, c.unitAsked ? 1 : 0);
    if (!c.failure.empty()) EXPECT_EQ(driver.hostFailureText(), c.failure);
    driver.cancelInstall();
    loop.advance(11s);
  }
}

// The application quits between asking for a host start and the installer's
// thread starting it (the gate closed at quit, or a quit signal come in): no
// host is started, nothing says one was, the row is not left failed or waiting
// 10 s, and no later call starts one.
TEST_F(DriverStatus, AQuitBeforeTheHostStartStartsNoHost) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "a quit signal came in" : "the gate was closed");
    companion = false;
    installedVersion = "1.3";
    cc::VirtualRunLoop installerThread;
    bool signalled = false;
    auto gate = std::make_shared<veyra::nc::HostStartGate>([&signalled] { return signalled; });
    auto collaborators = this->collaborators();
    collaborators.packageInstaller.blockingExecutor = &installerThread;
    collaborators.hostStarts = gate;
    int starts = 0;
    collaborators.startHostService = [&] {
      ++starts;
      veyra::nc::AudioHostStart start;
      start.how = veyra::nc::AudioHostStart::How::direct;
      return start;
    };
    NCDriver driver(loop, collaborators);
    driver.startInstalledHost();
    loop.runUntilIdle();
    ASSERT_EQ(driver.state(), State::installing(State::Step::startingService));
    platform::foundation::ScopedLogCapture logs;
    if (bySignal)
      signalled = true;
    else
      gate->close();
    installerThread.runUntilIdle();
    loop.runUntilIdle();
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(logs.containsSubstring("host service started")) << "a start was logged";
    EXPECT_FALSE(driver.installTask()) << "no wait for a host that was not started";
    EXPECT_EQ(driver.state(), State::missing(true));
    driver.startInstalledHost();
    installerThread.runUntilIdle();
    loop.runUntilIdle();
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(driver.installTask());
  }
}

// close() returns only once a start under way has ended (its log line with
// it), so nothing of a start follows the application's word that it quits;
// every start after it is refused.
TEST(HostStartGate, CloseWaitsForAStartUnderWayAndRefusesEveryLaterOne) {
  veyra::nc::HostStartGate gate;
  std::promise<void> entered, release;
  std::atomic<bool> startEnded{false};
  auto starting = std::async(std::launch::async, [&] {
    return gate.run([&] {
      entered.set_value();
      release.get_future().wait();
      startEnded = true;
    });
  });
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  auto closing = std::async(std::launch::async, [&] {
    gate.close();
    closed = true;
    return startEnded.load();
  });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout)
      << "close() returned while a start was under way";
  release.set_value();
  EXPECT_TRUE(starting.get());
  EXPECT_TRUE(closing.get()) << "the start had not ended when close() returned";
  EXPECT_TRUE(closed);
  bool ran = false;
  EXPECT_FALSE(gate.run([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(gate.isClosed());
}

TEST(DriverStatusWithTheInstaller, InstallingThePackageMakesTheDriverReady) {
  TempRoot root;
  const fs::path folder = root.path / "HAL";
  cc::VirtualRunLoop loop;
  NCDriver::Collaborators c;
  c.package = NCDriver::EmbeddedPackage::fromResources(VEYRA_NC_RESOURCES);
  ASSERT_TRUE(c.package);
  c.companionPresent = [&] { return fs::exists(folder / veyra::nc::kDriverBundleName); };
  c.installedVersion = [&]() -> std::optional<std::string> {
    if (auto s = veyra::nc::readInstalledDriverSnapshot(folder)) return s->version;
    return std::nullopt;
  };
  c.packageInstaller.openPackage = [&](const fs::path& package) {
    veyra::nc::openWithSystemInstaller(VEYRA_DRIVER_INSTALLER, package, folder);
  };
  c.packageInstaller.installedSnapshot = [&] {
    return veyra::nc::readInstalledDriverSnapshot(folder);
  };
  c.packageInstaller.sleep = [&](cc::Duration d) -> cc::Task<void> {
    co_await cc::sleepFor(loop, d);
  };
  c.sleep = c.packageInstaller.sleep;
  NCDriver driver(loop, c);
  EXPECT_EQ(driver.state(), State::missing());

  for (int round = 0; round < 2; ++round) {  // install, then reinstall the same version
    const auto before = veyra::nc::readInstalledDriverSnapshot(folder);
    driver.install();
    loop.runUntilIdle();
    EXPECT_EQ(driver.state(), State::ready()) << round;
    const auto after = veyra::nc::readInstalledDriverSnapshot(folder);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, VEYRA_DRIVER_VERSION);
    EXPECT_NE(before, after);
  }
}

// A FIFO where the package should be is refused by the installer without
// being waited on, so the thread that runs the installer is not held either.
TEST(DriverStatusWithTheInstaller, AFifoAsThePackageIsRefusedWithoutHoldingTheInstallerThread) {
  TempRoot root;
  const fs::path package = root.path / veyra::nc::kDriverPackageFileName;
  ASSERT_EQ(::mkfifo(package.c_str(), 0644), 0);
  fs::copy_file(fs::path(VEYRA_NC_RESOURCES) / veyra::nc::kDriverManifestFileName,
                root.path / veyra::nc::kDriverManifestFileName);
  auto opened = std::async(std::launch::async, [&]() -> std::optional<int> {
    try {
      veyra::nc::openWithSystemInstaller(VEYRA_DRIVER_INSTALLER, package, root.path / "HAL");
    } catch (const veyra::nc::SystemInstallerLaunchError& error) {
      return error.exitCode();
    }
    return std::nullopt;
  });
  // 20 s: the refusal takes milliseconds, a wait on the FIFO lasts until it
  // gets a writer. Then one is opened and closed so that the thread ends.
  if (opened.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the installer waited on the FIFO";
    const int writer = ::open(package.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  const auto exitCode = opened.get();
  ASSERT_TRUE(exitCode);
  EXPECT_EQ(*exitCode, int(veyra::nc::DriverInstallerExit::refused));
  EXPECT_EQ(veyra::nc::driverInstallReasonForInstallerExit(*exitCode),
            DriverInstallReason::verifyFailed);
  EXPECT_FALSE(fs::exists(root.path / "HAL" / veyra::nc::kDriverBundleName));
}

}  // namespace

// ------------------------------------------------------------------ against the audio server

#include "VeyraNC/Driver/DriverProbes.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"

namespace {

TEST(DriverStatusInTheAudioServer, TheCompanionProbeFollowsTheHostLoadingTheInstalledDriver) {
  namespace ca = platform::coreaudio;
  TempRoot root;
  const fs::path folder = root.path / "HAL";
  auto server = ca::AudioServer::create({ca::ClockMode::manual});
  auto previous = ca::AudioServer::setCurrent(server);

  cc::VirtualRunLoop loop;
  NCDriver::Collaborators c;
  c.package = NCDriver::EmbeddedPackage::fromResources(VEYRA_NC_RESOURCES);
  ASSERT_TRUE(c.package);
  c.companionPresent = [] { return veyra::nc::driverCompanionPresent(); };
  c.installedVersion = [&] { return veyra::nc::installedDriverVersion(folder); };
  c.packageInstaller.openPackage = [&](const fs::path& package) {
    veyra::nc::openWithSystemInstaller(VEYRA_DRIVER_INSTALLER, package, folder);
  };
  c.packageInstaller.installedSnapshot = [&] {
    return veyra::nc::readInstalledDriverSnapshot(folder);
  };
  c.packageInstaller.sleep = [&](cc::Duration d) -> cc::Task<void> {
    co_await cc::sleepFor(loop, d);
  };
  c.sleep = c.packageInstaller.sleep;
  NCDriver driver(loop, c);
  EXPECT_EQ(driver.state(), State::missing());

  driver.install();
  loop.runUntilIdle();
  ASSERT_TRUE(fs::exists(folder / veyra::nc::kDriverBundleName));
  loop.advance(1s);
  EXPECT_EQ(driver.state(), State::installing());  // waiting for the device
  // The host loads the new bundle; the next check finds the companion.
  ca::AudioObjectID plugIn = 0;
  ASSERT_EQ(server->plugIns().loadBundle((folder / veyra::nc::kDriverBundleName).string(), &plugIn),
            0)
      << server->plugIns().lastError();
  loop.advance(500ms);
  EXPECT_EQ(driver.state(), State::ready());
  EXPECT_TRUE(veyra::nc::driverCompanionPresent());

  server->plugIns().stop();
  ca::AudioServer::setCurrent(previous);
}

}  // namespace

// ------------------------------------------------------------------ the two plug-in folders

#include "VeyraNC/Driver/ApplicationDriver.h"

namespace {

// The package's folder and the installer's: the installed version is the higher
// of the two (the one the host service loads, the installer's on a tie), and a
// ready driver says which one runs.
TEST(DriverStatusWithTwoFolders, TheHigherVersionCountsAndTheRowSaysWhichRuns) {
  TempRoot root;
  const fs::path local = root.path / "local";
  const fs::path packaged = root.path / "packaged";
  const std::string shipped = VEYRA_DRIVER_VERSION;  // the application's own package
  struct Case {
    const char* what;
    const char* localVersion;     // nullptr: no bundle
    const char* packagedVersion;  // nullptr: no bundle
    State::Kind kind;
    std::string inUse;
  };
  const auto fromLocal = [&](const std::string& v) {
    return veyra::nc::driverInUseText(v, local, false);
  };
  const auto fromPackage = [&](const std::string& v) {
    return veyra::nc::driverInUseText(v, packaged, true);
  };
  const Case cases[] = {
      {"the package's only", nullptr, shipped.c_str(), State::Kind::ready, fromPackage(shipped)},
      {"the installer's only", shipped.c_str(), nullptr, State::Kind::ready, fromLocal(shipped)},
      {"an old local one under the package's", "0.0.1", shipped.c_str(), State::Kind::ready,
       fromPackage(shipped)},
      {"a newer local one over the package's", "99.0", shipped.c_str(), State::Kind::ready,
       fromLocal("99.0")},
      {"a tie runs the installer's", shipped.c_str(), shipped.c_str(), State::Kind::ready,
       fromLocal(shipped)},
      {"both older than the application's", "0.0.1", "0.0.2", State::Kind::outdated, ""},
  };
  cc::VirtualRunLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local);
    fs::remove_all(packaged);
    if (c.localVersion)
      writeFile(local / veyra::nc::kDriverBundleName / "Contents/Info.plist",
                plist(c.localVersion));
    if (c.packagedVersion)
      writeFile(packaged / veyra::nc::kDriverBundleName / "Contents/Info.plist",
                plist(c.packagedVersion));
    veyra::nc::ApplicationDriverSetup setup;
    setup.resources = VEYRA_NC_RESOURCES;
    setup.plugInFolder = local;
    setup.packagedPlugInFolder = packaged;
    auto collaborators = veyra::nc::applicationDriverCollaborators(loop, setup);
    collaborators.companionPresent = [] { return true; };
    NCDriver driver(loop, collaborators);
    EXPECT_EQ(driver.state().kind(), c.kind);
    EXPECT_EQ(driver.state().inUse(), c.inUse);
  }
}

// The application's driver, run as root or with a plug-in folder it may not
// write, names a folder the installer would refuse before it runs anything:
// no folder made, no command offered.
TEST(DriverStatusWithTwoFolders, TheApplicationNamesAFolderTheInstallerWouldRefuse) {
  // A non-root user's installer writes its own folders without the rule.
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as this user here, not as root";
  TempRoot root;
  const fs::path shared = root.path / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  cc::VirtualRunLoop loop;
  veyra::nc::ApplicationDriverSetup setup;
  setup.resources = VEYRA_NC_RESOURCES;
  setup.plugInFolder = shared / "veyra/Plug-Ins/HAL";
  setup.installer = VEYRA_DRIVER_INSTALLER;
  auto collaborators = veyra::nc::applicationDriverCollaborators(loop, setup);
  collaborators.companionPresent = [] { return false; };
  NCDriver driver(loop, collaborators);
  EXPECT_FALSE(driver.install());
  loop.runUntilIdle();
  const group* g = ::getgrgid(::getegid());
  EXPECT_EQ(driver.state(),
            State::failed(shared.string() + " is writable by its group " + g->gr_name +
                          ": an administrator can run `chmod g-w " + shared.string() + "`"));
  EXPECT_EQ(driver.state().command(), "");
  EXPECT_FALSE(fs::exists(shared / "veyra")) << "the installer ran";
}

}  // namespace
