#pragma once

// The driver package the application carries: a tar of the VeyraAudio.driver
// bundle and its manifest (version, sha256 of the tar, build time). The
// installer program checks a package and swaps the bundle into the audio
// server's plug-in folder; the application only starts that program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraAudio/DriverIdentity.h"
#include "platform/foundation/FileTrust.h"

namespace veyra::nc {

inline constexpr const char* kDriverBundleName = identity::kDriverBundleName;
inline constexpr const char* kDriverPackageFileName = "VeyraAudio-driver.tar";
inline constexpr const char* kDriverManifestFileName = "VeyraAudio-driver.manifest.json";
// The folder the installer writes (the package's own folder is never written).
inline constexpr const char* kDefaultDriverPlugInFolder = identity::kLocalDriverFolder;
// Where an installed application's resources, and so its driver package,
// lie: "<install prefix>/share/veyra/VeyraNC.bundle" (the Debian package's
// /usr/share/veyra/VeyraNC.bundle), fixed when the installer is built, as
// the polkit action's program is. The only package installed through pkexec.
inline constexpr const char* kShippedDriverPackageFolder = VEYRA_SHIPPED_DRIVER_PACKAGE_FOLDER;

// Exit codes of veyra-driver-install.
enum class DriverInstallerExit : int {
  installed = 0,
  usage = 64,    // bad command line
  refused = 65,  // the package failed its checks; nothing was written
  failed = 73,   // the package was sound but could not be put in place
  // Run as root: the plug-in folder or a folder above it is open to other
  // users (or is reached through a symbolic link); nothing was written.
  unsafeFolder = 77,
  // Through pkexec: the shipped package or manifest is not root's own, in
  // folders only root can change (installShippedDriverPackage); nothing was read.
  untrustedPackage = 78,
};

// The largest package and manifest the installer reads.
inline constexpr std::uint64_t kDriverPackageSizeLimit = std::uint64_t(64) << 20;
inline constexpr std::uint64_t kDriverManifestSizeLimit = std::uint64_t(64) << 10;
// The most entries (folders and files, the bundle's own included), the
// deepest path inside the bundle and the most bytes a package unpacks to.
inline constexpr std::size_t kDriverPackageEntryLimit = 4096;
inline constexpr std::size_t kDriverPackageDepthLimit = 32;
inline constexpr std::uint64_t kDriverUnpackedSizeLimit = kDriverPackageSizeLimit;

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

// The whole content of a file the installer is handed, read through one
// descriptor: a symbolic link is refused, a FIFO or device is never waited on,
// and only a regular file of at most `limit` bytes is read. Refusals name the
// path and the reason, never anything of the file's content.
std::string readHandedFile(const std::filesystem::path& file, std::uint64_t limit);

// Reads every header of the tar's bytes and answers the entries, all under
// "VeyraAudio.driver/". Refuses absolute paths, "..", links, devices, a
// truncated or corrupt archive, any entry outside the bundle, and more
// entries, deeper paths or more bytes than the limits above. Entry names in
// refusals are escaped (escapedForDisplay).
std::vector<DriverPackageEntry> readDriverPackageEntries(std::string_view tar);

// Text from a package shown on a terminal: printable ASCII as it is, a
// backslash doubled, every other byte as \xNN.
std::string escapedForDisplay(std::string_view text);

// A package and its manifest taken in whole (readHandedFile), so that the
// hash, the checks and the unpacking all see the bytes read here, whatever
// happens to the files afterwards.
struct DriverPackageInput {
  std::filesystem::path tar, manifest;
  std::string tarBytes, manifestBytes;
  // Whether refusals may quote what the package and manifest hold (entry
  // names, versions): not when the one who asked could not read them.
  bool contentShown = true;

  // Throws DriverPackageRefused.
  static DriverPackageInput read(const std::filesystem::path& tar,
                                 const std::filesystem::path& manifest);
};

// Why an installer running as root must not write through a folder: it is
// not root's, or its group or others may write it (one rule with the plug-in
// hosts that load what the installer puts there; see FileTrust.h). The
// plug-in folder itself, whose every bundle the audio host loads, is read as
// the target: no exception.
using platform::foundation::folderOpenToOthers;
using platform::foundation::FolderOwnership;

struct DriverInstallOutcome {
  DriverInstallerExit exit = DriverInstallerExit::installed;
  std::string message;
};

// The "CFBundleShortVersionString" text of an Info.plist's bytes; nothing
// when they are not a property list with that text at the top level.
std::optional<std::string> bundleShortVersion(std::string_view infoPlist);

// Points where a test may step into an install.
struct DriverInstallSeams {
  // Called with the staging folder's path right after it is made, before
  // anything is written into it.
  std::function<void(const std::filesystem::path&)> stagingMade;
};

// Checks the package against the manifest (sha256, and the version in the
// bundle's Info.plist against the manifest's), unpacks it beside the
// installed bundle and swaps it in with one rename. The plug-in folder is
// opened one name at a time from "/", what is missing made with mode 0755;
// run as root, a folder open to other users (folderOpenToOthers) or a
// symbolic link on the way is refused. The bundle is unpacked into a folder
// made by mkdtemp (mode 0700 until the swap) and written only through
// descriptors. On every refusal or failure the installed bundle stays as it was.
DriverInstallOutcome installDriverPackage(const DriverPackageInput& package,
                                          const std::filesystem::path& plugInFolder,
                                          const DriverInstallSeams& seams = {});
DriverInstallOutcome installDriverPackage(const std::filesystem::path& tar,
                                          const std::filesystem::path& manifest,
                                          const std::filesystem::path& plugInFolder);

// The install an elevated installer makes for another user (pkexec), of the
// package in kShippedDriverPackageFolder: only the driver a root-installed
// application ships is taken. The package and the manifest must each be a
// regular file owned by root, writable by neither group nor others, in
// folders only root can change all the way up, any link on the way root's
// (platform::foundation::checkFileTrust); otherwise untrustedPackage, before
// either is opened, with words that depend only on those checks. Refusals
// quote nothing of what they hold unless everyone may read both.
DriverInstallOutcome installShippedDriverPackage(const std::filesystem::path& tar,
                                                 const std::filesystem::path& manifest,
                                                 const std::filesystem::path& plugInFolder);

// The one sentence an elevated installer (pkexec) answers to any argument,
// naming the first one as given (escapedForDisplay): it takes none.
std::string pkexecArgumentRefusal(std::string_view argument);

// Sets the limits the installer runs under, whatever its caller's were: an
// 8 MiB stack, no file size limit (a file cut short would leave a part
// behind) and 1024 descriptors. Where a limit cannot be raised (an installer
// that is not root) it is raised as far as it may.
void setInstallerResourceLimits();

// The command that installs a package from a terminal with root's rights:
// sudo, the installer, "--", the package and its manifest.
std::vector<std::string> sudoInstallerCommand(const std::filesystem::path& installer,
                                              const std::filesystem::path& tar,
                                              const std::filesystem::path& manifest);

// Whether pkexec installs the package of the application whose resource
// folder is `resources`: that folder is `shipped` (the one pkexec's installer
// takes, whatever path leads to it), and the package and manifest there are
// what installShippedDriverPackage takes. Any other copy (a build tree's, of
// its user) is installed only on root's explicit word (sudo).
bool pkexecInstallsPackageIn(const std::filesystem::path& resources,
                             const std::filesystem::path& shipped = kShippedDriverPackageFolder);

// The command line that runs the installer: directly, on this package and
// plug-in folder, when the plug-in folder (or, when it does not exist yet,
// its nearest existing parent) is writable by this user; otherwise through
// pkexec with no argument at all (it installs the shipped package, see
// pkexecInstallsPackageIn). pkexec never falls back to its own prompt on the
// terminal the application was started from (nobody looks there): without
// a desktop authentication agent it fails with 127.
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

// A command as one line a shell reads back as the same words.
std::string shellLine(const std::vector<std::string>& words);

// One sentence that names what lets someone else change `fault.item` and
// the command an administrator mends it with, e.g. "/usr/local is writable
// by its group staff: an administrator can run `chmod g-w /usr/local`".
// `owners`: whom the check trusted (an owner outside them is the fault).
std::string trustFaultText(const platform::foundation::TrustFault& fault,
                           const platform::foundation::TrustedOwners& owners);

// Why veyra-driver-install run as root (through pkexec or sudo) would refuse
// to write `plugInFolder` (exit unsafeFolder), in one sentence with its mend
// (trustFaultText): the folders on the way that exist, walked from "/" as the
// installer walks them, none of them a link. Nothing when it would write there.
std::optional<std::string> rootInstallRefusal(const std::filesystem::path& plugInFolder);

// The folders an installer run as root takes its helper programs from, in
// this order: /usr/bin, /bin, /usr/sbin, /sbin.
const std::vector<std::filesystem::path>& rootHelperFolders();
// The PATH those helpers run with.
inline constexpr const char* kRootHelperPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// `name` in the first of `folders` where it is a file only root can change
// (platform::foundation::checkFileTrust for root alone); nothing when none holds one.
std::optional<std::filesystem::path> rootHelperPath(
    std::string_view name, const std::vector<std::filesystem::path>& folders = rootHelperFolders());

// The programs a root installer runs to start a user's host service, each by
// its absolute path.
struct RootHelpers {
  std::filesystem::path timeout, runuser, env, systemctl;
  // Each one found by rootHelperPath in `folders`; otherwise why not (a sentence).
  static std::optional<RootHelpers> find(const std::vector<std::filesystem::path>& folders,
                                         std::string* missing = nullptr);
};

// The commands that ask whether the unit runs (exit 0: it does) and that
// enable and start it, each bounded by `timeout`.
struct AudioHostServiceCommands {
  std::vector<std::string> isActive;
  std::vector<std::string> enableNow;
};
struct InvokingUser {
  std::string name;
  unsigned uid = 0;
};
// As this process's user, on its own manager: timeout and systemctl found in its PATH.
AudioHostServiceCommands audioHostServiceCommands();
// As root for `user`: runuser to that user, env -i with PATH (kRootHelperPath)
// and that user's XDG_RUNTIME_DIR alone, then systemctl --user; every
// program by its absolute path.
AudioHostServiceCommands audioHostServiceCommands(const InvokingUser& user,
                                                  const RootHelpers& helpers);

// The user a root installer works for: pkexec's caller (`pkexecUid`, set by
// pkexec) or else sudo's (`sudoUid`), when that uid is a decimal number with
// an account other than root's. Nothing for root itself (a root shell).
std::optional<InvokingUser> invokingUser(const char* pkexecUid, const char* sudoUid);

// How the installer starts the driver host service after an install.
struct HostServiceStart {
  // Run as root: only `user`'s host is started (none: nothing is), through
  // RootHelpers found in `helperFolders`, with kRootHelperPath as the
  // helpers' whole environment. Otherwise this user's, as the user's own
  // commands (audioHostServiceCommands()).
  bool asRoot = false;
  std::optional<InvokingUser> user;
  std::vector<std::filesystem::path> helperFolders = rootHelperFolders();
  // The runtime folder of this user (not as root); empty: none.
  std::filesystem::path runtimeFolder;
  // Whether a user service manager answers in a runtime folder
  // (default: its systemd/private exists).
  std::function<bool(const std::filesystem::path&)> managerRuns;
  // Runs a command, its output discarded: `environment` is its whole
  // environment, or null for this process's (then command[0] is searched in
  // PATH). Its exit code, or -1 when it could not run. Default:
  // runCommandQuietly.
  std::function<int(const std::vector<std::string>&, const std::vector<std::string>*)> run;

  // For this process: root or not, this user's runtime folder, the real probes.
  static HostServiceStart forThisProcess(std::optional<InvokingUser> user);
};

// After an install: enables and starts the unit when it is not running.
// Best effort: no systemctl or no user manager is no error. Answers a line
// for the terminal: what it did, or what starts the host instead (without a
// user service manager, Veyra NC starts it itself).
std::string ensureAudioHostServiceRunning(const HostServiceStart& how);

// Runs a command with its output discarded and waits for it; answers its
// exit code, or -1 when it could not run. With `environment`, command[0]
// must be a path, run by execve with exactly that environment; without, it
// is searched in PATH and gets this process's environment.
int runCommandQuietly(const std::vector<std::string>& command,
                      const std::vector<std::string>* environment = nullptr);

}  // namespace veyra::nc
