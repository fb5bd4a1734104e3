#pragma once

// The driver package the application carries: a tar of the VeyraAudio.driver
// bundle and its manifest (version, sha256 of the tar, build time). The
// installer program checks a package and swaps the bundle into the audio
// server's plug-in folder; the application only starts that program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::nc {

inline constexpr const char* kDriverBundleName = "VeyraAudio.driver";
inline constexpr const char* kDriverPackageFileName = "VeyraAudio-driver.tar";
inline constexpr const char* kDriverManifestFileName = "VeyraAudio-driver.manifest.json";
inline constexpr const char* kDefaultDriverPlugInFolder = "/usr/local/lib/veyra/Plug-Ins/HAL";

// Exit codes of veyra-driver-install.
enum class DriverInstallerExit : int {
  installed = 0,
  usage = 64,    // bad command line
  refused = 65,  // the package failed its checks; nothing was written
  failed = 73,   // the package was sound but could not be put in place
};

struct DriverPackageEntry {
  enum class Kind { directory, file };
  Kind kind = Kind::file;
  std::string path;          // relative to the bundle folder; empty for the bundle itself
  std::uint64_t offset = 0;  // of the content inside the tar
  std::uint64_t size = 0;
  bool executable = false;
};

// Thrown with a one-line reason when a package is refused.
class DriverPackageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads every header of the tar and answers the entries, all under
// "VeyraAudio.driver/". Refuses absolute paths, "..", links, devices, a
// truncated or corrupt archive and any entry outside the bundle.
std::vector<DriverPackageEntry> readDriverPackageEntries(const std::filesystem::path& tar);

struct DriverInstallOutcome {
  DriverInstallerExit exit = DriverInstallerExit::installed;
  std::string message;
};

// The "CFBundleShortVersionString" text of an Info.plist's bytes; nothing
// when they are not a property list with that text at the top level.
std::optional<std::string> bundleShortVersion(std::string_view infoPlist);

// Checks the package against the manifest (sha256, and the version in the
// bundle's Info.plist against the manifest's), unpacks it beside the
// installed bundle and swaps it in with one rename. On every refusal or
// failure the installed bundle stays as it was.
DriverInstallOutcome installDriverPackage(const std::filesystem::path& tar,
                                          const std::filesystem::path& manifest,
                                          const std::filesystem::path& plugInFolder);

// The command line that runs the installer: directly when the plug-in folder
// (or, when it does not exist yet, its nearest existing parent) is writable by
// this user, through pkexec otherwise.
std::vector<std::string> driverInstallerCommand(const std::filesystem::path& installer,
                                                const std::filesystem::path& tar,
                                                const std::filesystem::path& manifest,
                                                const std::filesystem::path& plugInFolder,
                                                bool folderWritable);

// Whether this user may write the folder (or create it under its nearest
// existing parent).
bool plugInFolderWritable(const std::filesystem::path& plugInFolder);

// The driver host service's systemd user unit, which hosts the installed
// driver on PipeWire.
inline constexpr const char* kAudioHostUnit = "veyra-audio-host.service";

// The commands that ask whether the unit runs (exit 0: it does) and that
// enable and start it, each bounded by `timeout`. For an elevated installer
// (`elevatedFor`: the invoking user's name and uid, from pkexec) they run as
// that user on that user's manager; otherwise as this process's user.
struct AudioHostServiceCommands {
  std::vector<std::string> isActive;
  std::vector<std::string> enableNow;
};
struct InvokingUser {
  std::string name;
  unsigned uid = 0;
};
AudioHostServiceCommands audioHostServiceCommands(const std::optional<InvokingUser>& elevatedFor);

// After an install: enables and starts the unit when it is not running. Best
// effort: no systemctl or no user manager is no error. Answers a line for the log.
std::string ensureAudioHostServiceRunning(const std::optional<InvokingUser>& elevatedFor);

}  // namespace veyra::nc
