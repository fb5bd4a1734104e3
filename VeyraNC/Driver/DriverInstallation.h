#pragma once

// The pieces the driver status composes: the manifest the application carries,
// the version order, what is installed right now, and the installer that runs
// the system installer (veyra-driver-install) and waits for the new bundle.

#include "platform/concurrency/Task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::nc {

struct EmbeddedDriverManifest {
  std::string version;
  std::string sha256;   // read only; checked by the installer program
  std::string builtAt;  // read only

  // Reads "VeyraAudio-driver.manifest.json" in the resource folder. Absent:
  // nothing (a warning line only when reportMissing). Unreadable or not three
  // text members: nothing, with a warning line.
  static std::optional<EmbeddedDriverManifest> load(const std::filesystem::path& resources,
                                                    bool reportMissing);

  bool operator==(const EmbeddedDriverManifest&) const = default;
};

struct DriverVersionComparator {
  // -1, 0 or 1 as a is lower than, equal to or higher than b (dotted versions,
  // missing pieces count as 0, pieces that are no number are lowest).
  static int compare(std::string_view a, std::string_view b);
};

struct DriverInstallationSnapshot {
  std::string version;
  std::chrono::system_clock::time_point modifiedAt;
  std::uint64_t fileNumber = 0;

  bool operator==(const DriverInstallationSnapshot&) const = default;
};

// The installed bundle "<plugInFolder>/VeyraAudio.driver": the version in its
// Contents/Info.plist and the folder's modification time and file number;
// nothing when any of them cannot be read.
std::optional<DriverInstallationSnapshot> readInstalledDriverSnapshot(
    const std::filesystem::path& plugInFolder);

enum class DriverInstallReason : int {
  success = 0,
  declined = 1,
  helperError = 2,
  coreaudiodHang = 3,
  verifyFailed = 4,
  nonAdmin = 5,
  intel = 6,
  unknown = -1,
};
std::optional<DriverInstallReason> driverInstallReasonFromRawValue(int raw);

struct DriverInstallResult {
  bool succeeded = false;
  std::optional<std::string> message;
  DriverInstallReason reason = DriverInstallReason::unknown;
  std::optional<std::string> installedVersion;

  bool operator==(const DriverInstallResult&) const = default;
};

// What an exit status of the installer program means: 126 (pkexec's
// authorisation dialog dismissed) is `declined`, a refused package
// (DriverInstallerExit::refused) is `verifyFailed`, anything else
// (127: pkexec refused or the program is missing) is `helperError`.
DriverInstallReason driverInstallReasonForInstallerExit(std::int32_t exitCode);

class SystemInstallerLaunchError : public std::runtime_error {
 public:
  // `output`: what the installer (or pkexec) wrote on its error output.
  // `command`: the command line that ran.
  explicit SystemInstallerLaunchError(std::int32_t exitCode, std::string output = {},
                                      std::vector<std::string> command = {});
  std::int32_t exitCode() const noexcept { return exitCode_; }
  const std::string& output() const noexcept { return output_; }
  const std::vector<std::string>& command() const noexcept { return command_; }

 private:
  std::int32_t exitCode_;
  std::string output_;
  std::vector<std::string> command_;
};

// Runs veyra-driver-install on the package (directly, or through pkexec when
// the plug-in folder is not writable) and waits for it; its error output is
// kept (and copied to this process's). Throws std::system_error when it
// cannot be started and SystemInstallerLaunchError when it exits non-zero.
void openWithSystemInstaller(const std::filesystem::path& installer,
                             const std::filesystem::path& package,
                             const std::filesystem::path& plugInFolder);

struct SystemDriverPackageInstaller {
  std::function<void(const std::filesystem::path&)> openPackage;
  std::function<std::optional<DriverInstallationSnapshot>()> installedSnapshot;
  std::function<platform::concurrency::Task<void>(platform::concurrency::Duration)> sleep;
  int pollAttempts = 600;
  platform::concurrency::Duration pollInterval = std::chrono::milliseconds(500);
  // Where openPackage runs (it blocks while the installer runs); inline when null.
  platform::concurrency::Executor* blockingExecutor = nullptr;

  // Never throws: every outcome is a result with a message. The task keeps
  // its own copy of this installer.
  platform::concurrency::Task<DriverInstallResult> install(
      std::filesystem::path package, std::string expectedVersion,
      std::optional<std::string> earlierError) const;
};

}  // namespace veyra::nc
