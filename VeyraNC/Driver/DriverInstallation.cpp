// The driver status composed from its pieces, and the installation of the driver package.
#include "VeyraNC/Driver/DriverInstallation.h"

#include "VeyraAudio/DriverFolders.h"
#include "VeyraNC/Driver/DriverPackage.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <vector>

// Reads what driver is carried and what is installed, and runs the installer program until the new
// bundle shows up. The install task takes a snapshot of the installed bundle first, then opens the
// package, then polls snapshots until one has the expected version and differs from the first.
// Opening blocks while the child process runs, so it can be moved to an executor of its own.
// Exceptions from opening become result values before they reach the task, and the exit code of
// the child decides which reason the result carries.
extern char** environ;

namespace veyra::nc {
namespace fs = std::filesystem;
namespace cc = platform::concurrency;

namespace {

// Process-log warnings of the installation, written as plain text.
void warn(const std::string& text) {
  // Three separate writes, so lines from other threads can land between the pieces.
  std::fputs("[WARN] [DriverInstall] ", stderr);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

// A missing file and a broken one are told apart: the first may be normal and warns on request,
// the second warns in every case. A member that is absent or not text makes at() or get() throw,
// which ends in the same catch as a parse error.
std::optional<EmbeddedDriverManifest> EmbeddedDriverManifest::load(const fs::path& resources,
                                                                   bool reportMissing) {
  const fs::path file = resources / kDriverManifestFileName;
  std::error_code error;
  // The error_code overload makes an unreadable folder count as missing instead of throwing past
  // the try below.
  if (!fs::is_regular_file(file, error)) {
    if (reportMissing)
      warn(std::string("Missing embedded driver manifest: ") + kDriverManifestFileName);
    return std::nullopt;
  }
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("The file could not be read.");
    const auto json = nlohmann::json::parse(in);
    EmbeddedDriverManifest manifest;
    manifest.version = json.at("version").get<std::string>();
    manifest.sha256 = json.at("sha256").get<std::string>();
    manifest.builtAt = json.at("built_at").get<std::string>();
    return manifest;
  } catch (const std::exception& failure) {
    warn(std::string("Failed to load embedded driver manifest: ") + failure.what());
    return std::nullopt;
  }
}

int DriverVersionComparator::compare(std::string_view a, std::string_view b) {
  return driver::compareDriverVersions(a, b);
}

// Version, modification time and inode together identify one installation. A reinstall of the same
// version still gives a different snapshot, because the installer puts a newly made folder in
// place, and runInstall depends on that difference.
std::optional<DriverInstallationSnapshot> readInstalledDriverSnapshot(
    const fs::path& plugInFolder) {
  const fs::path bundle = plugInFolder / kDriverBundleName;
  const auto plist = driver::readBundleInfoPlist(bundle);
  if (!plist) return std::nullopt;
  const auto version = bundleShortVersion(*plist);
  if (!version) return std::nullopt;
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) return std::nullopt;
  DriverInstallationSnapshot snapshot;
  snapshot.version = *version;
  // Seconds and nanoseconds are added before the cast, so the value keeps as much precision as the
  // system clock's own unit holds.
  snapshot.modifiedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  snapshot.fileNumber = static_cast<std::uint64_t>(st.st_ino);
  return snapshot;
}

std::optional<DriverInstallReason> driverInstallReasonFromRawValue(int raw) {
  // The range mirrors the enum's values: 6 converts, 7 and -2 give nothing. A new reason must
  // widen it, or its raw value is lost here.
  if ((raw >= 0 && raw <= 6) || raw == -1) return static_cast<DriverInstallReason>(raw);
  return std::nullopt;
}

SystemInstallerLaunchError::SystemInstallerLaunchError(std::int32_t exitCode, std::string output,
                                                       std::vector<std::string> command)
    : std::runtime_error("The system Installer could not be opened (exit code " +
                         std::to_string(exitCode) + ")."),
      exitCode_(exitCode),
      output_(std::move(output)),
      command_(std::move(command)) {}

void openWithSystemInstaller(const fs::path& installer, const fs::path& package,
                             const fs::path& plugInFolder) {
  const fs::path manifest = package.parent_path() / kDriverManifestFileName;
  // Tested once and used twice, so the refusal below and the form of the command cannot disagree.
  const bool writable = plugInFolderWritable(plugInFolder);
  // pkexec installs the shipped package, whatever this copy carries: only for that copy.
  if (!writable && !pkexecInstallsPackageIn(package.parent_path()))
    throw std::runtime_error(
        "This copy's driver package installs only from a terminal with sudo: pkexec installs " +
        (fs::path(kShippedDriverPackageFolder) / kDriverPackageFileName).string() + ".");
  const auto command = driverInstallerCommand(installer, package, manifest, plugInFolder, writable);
  std::vector<char*> argv;
  // The pointers borrow the strings in `command`, which must stay unchanged until the spawn has
  // returned.
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Its error output comes through a pipe: pkexec tells there why it refused.
  int pipe[2];
  // Close-on-exec keeps both pipe ends out of the child. The dup2 action gives it descriptor 2
  // without that flag, so the child's error output is its one hold on the pipe.
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "The installer could not be started");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (rc != 0) {
    ::close(pipe[0]);
    // posix_spawn returns its error and does not promise to set errno, so `rc` is what gets
    // reported.
    throw std::system_error(rc, std::generic_category(),
                            "The installer could not be started (" + command.front() + ")");
  }
  std::string output;
  char buffer[1024];
  // Reads to the end before waiting: a child blocked on a full pipe would never exit if waitpid
  // came first. The end is seen only because this process has closed its own write end.
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!::write(2, buffer, static_cast<std::size_t>(n));  // the process log keeps it too
    // The size is tested before appending, so the text can reach 16383 + 1024 = 17407 bytes. Later
    // output is still read and copied, just not kept.
    if (output.size() < 16384) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Death by a signal is mapped the way shells do it: signal 9 gives 137, which later reads as
  // helperError.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) throw SystemInstallerLaunchError(code, std::move(output), command);
}

DriverInstallReason driverInstallReasonForInstallerExit(std::int32_t exitCode) {
  switch (exitCode) {
    case 126: return DriverInstallReason::declined;  // pkexec: authorisation dismissed
    case static_cast<std::int32_t>(DriverInstallerExit::refused):
      return DriverInstallReason::verifyFailed;
    default: return DriverInstallReason::helperError;
  }
}

namespace {

struct OpenFailure {
  std::string text;
  DriverInstallReason reason = DriverInstallReason::helperError;
};

// Turns each standard exception into a value, so the result crosses the executor the same way as
// an inline call. The launch error is caught first because it is also a std::exception and carries
// the exit code that picks the reason.
std::optional<OpenFailure> openPackageFailure(
    const std::function<void(const fs::path&)>& openPackage, const fs::path& package) {
  try {
    openPackage(package);
    return std::nullopt;
  } catch (const SystemInstallerLaunchError& error) {
    return OpenFailure{error.what(), driverInstallReasonForInstallerExit(error.exitCode())};
  } catch (const std::exception& error) {
    return OpenFailure{error.what(), DriverInstallReason::helperError};
  }
}

std::string notFinishedMessage(const std::optional<std::string>& earlierError) {
  std::string message =
      "The system installer did not finish the driver installation. Complete or retry the "
      "Installer dialog.";
  if (earlierError) message += " Original helper error: " + *earlierError;
  return message;
}

// The coroutine keeps its own copy of the installer, so a task outlives the
// value it was started from.
cc::Task<DriverInstallResult> runInstall(SystemDriverPackageInstaller self, fs::path package,
                                         std::string expectedVersion,
                                         std::optional<std::string> earlierError) {
  // These references point into `self`, which lives in the coroutine frame and so stays valid
  // across each suspension.
  const auto& installedSnapshot = self.installedSnapshot;
  const auto& openPackage = self.openPackage;
  const auto& sleep = self.sleep;
  const int pollAttempts = self.pollAttempts;
  const cc::Duration pollInterval = self.pollInterval;
  cc::Executor* blockingExecutor = self.blockingExecutor;
  // Must be taken before the package is opened; taken later it could already show the new bundle,
  // and the poll would find no change.
  const auto before = installedSnapshot();
  const auto versionOf =
      [](const std::optional<DriverInstallationSnapshot>& s) -> std::optional<std::string> {
    if (s) return s->version;
    return std::nullopt;
  };

  std::optional<OpenFailure> openFailure;
  if (blockingExecutor != nullptr) {
    // Capturing by reference works because this coroutine stays suspended, with its frame alive,
    // until the work has finished.
    auto open = cc::runOn(*blockingExecutor, [&openPackage, &package]() {
      return openPackageFailure(openPackage, package);
    });
    openFailure = co_await open;
  } else {
    openFailure = openPackageFailure(openPackage, package);
  }
  if (openFailure) {
    // A dismissed authorisation gets the same message as an install that was not finished, and the
    // version is read afresh. Other failures report the version seen before opening.
    if (openFailure->reason == DriverInstallReason::declined)
      co_return DriverInstallResult{false, notFinishedMessage(earlierError),
                                    DriverInstallReason::declined, versionOf(installedSnapshot())};
    co_return DriverInstallResult{false,
                                  "Could not open the system installer: " + openFailure->text,
                                  openFailure->reason, versionOf(before)};
  }

  // The first look comes without a pause. With the default 600 attempts and 500 ms there are 599
  // pauses, about 299.5 seconds in all; with zero attempts the loop is skipped and the result is
  // `declined`.
  for (int attempt = 0; attempt < pollAttempts; ++attempt) {
    const auto now = installedSnapshot();
    // The version alone is not enough: if 1.2 was installed and 1.2 is expected, the old bundle
    // would match at once. The time or inode must have changed too, unless nothing was installed
    // before.
    if (now && now->version == expectedVersion && (!before || *before != *now)) {
      co_return DriverInstallResult{true, "Driver installed with the system installer.",
                                    DriverInstallReason::success, now->version};
    }
    if (attempt + 1 == pollAttempts) break;
    bool cancelled = false;
    // Whatever the sleep throws counts as cancellation, so it becomes a result and does not leave
    // the task as an exception.
    try {
      auto pause = sleep(pollInterval);
      co_await std::move(pause);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) {
      co_return DriverInstallResult{false, "Waiting for the system installer was cancelled.",
                                    DriverInstallReason::declined, versionOf(installedSnapshot())};
    }
  }
  co_return DriverInstallResult{false, notFinishedMessage(earlierError),
                                DriverInstallReason::declined, versionOf(installedSnapshot())};
}

}  // namespace

cc::Task<DriverInstallResult> SystemDriverPackageInstaller::install(
    fs::path package, std::string expectedVersion, std::optional<std::string> earlierError) const {
  // Copies this installer into the coroutine's parameters, so the caller may destroy it while the
  // task runs.
  return runInstall(*this, std::move(package), std::move(expectedVersion), std::move(earlierError));
}

}  // namespace veyra::nc
