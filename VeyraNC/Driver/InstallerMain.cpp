// veyra-driver-install [--plug-in-folder DIR] [--] PACKAGE.tar MANIFEST.json
// Checks the driver package against its manifest and swaps the bundle into the
// audio server's plug-in folder. Exit codes: DriverInstallerExit.
//
// Run by root itself (a root shell, sudo), root's arguments are honoured as
// they stand. Started through pkexec (PKEXEC_UID, which the caller can neither
// set nor clear there), it works for another user and takes nothing from
// them: it installs the package an installed application ships
// (kShippedDriverPackageFolder) into the system plug-in folder, and any
// argument is refused before anything is opened (pkexecArgumentRefusal).
//
// As root it starts the driver host service only for the user it works for
// (pkexec's caller, or sudo's: SUDO_UID), through runuser on that user's
// service manager, its helpers by their absolute paths in folders only root
// can change (RootHelpers); run by root itself, it starts none.

#include "VeyraNC/Driver/DriverPackage.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // pkexec keeps the caller's umask: whatever it is, nothing made here is
  // writable by anyone but its owner (every folder and file also gets its mode).
  ::umask(022);
  // Nor do its limits: whatever the caller's were, the install runs to its end.
  veyra::nc::setInstallerResourceLimits();
  using veyra::nc::DriverInstallerExit;
  const bool forAnotherUser = std::getenv("PKEXEC_UID") != nullptr;
  veyra::nc::DriverInstallOutcome outcome;
  if (forAnotherUser) {
    // Nothing the caller names is looked at: not a path, not an option.
    if (argc > 1) {
      std::fprintf(stderr, "veyra-driver-install: %s\n",
                   veyra::nc::pkexecArgumentRefusal(argv[1]).c_str());
      return static_cast<int>(DriverInstallerExit::usage);
    }
    const std::filesystem::path shipped = veyra::nc::kShippedDriverPackageFolder;
    outcome = veyra::nc::installShippedDriverPackage(shipped / veyra::nc::kDriverPackageFileName,
                                                     shipped / veyra::nc::kDriverManifestFileName,
                                                     veyra::nc::kDefaultDriverPlugInFolder);
  } else {
    std::string folder = veyra::nc::kDefaultDriverPlugInFolder;
    std::vector<std::string> positional;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (!optionsDone && arg == "--") {
        optionsDone = true;
      } else if (!optionsDone && arg == "--plug-in-folder" && i + 1 < argc) {
        folder = argv[++i];
      } else if (!optionsDone && arg.starts_with("-")) {
        positional.clear();
        break;
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2 || folder.empty()) {
      std::fprintf(
          stderr,
          "usage: veyra-driver-install [--plug-in-folder DIR] [--] PACKAGE.tar MANIFEST.json\n");
      return static_cast<int>(DriverInstallerExit::usage);
    }
    outcome = veyra::nc::installDriverPackage(positional[0], positional[1], folder);
  }
  std::fprintf(outcome.exit == DriverInstallerExit::installed ? stdout : stderr,
               "veyra-driver-install: %s\n", outcome.message.c_str());
  if (outcome.exit == DriverInstallerExit::installed) {
    // The driver host service picks the new bundle up itself; start it when it is not running.
    // As root, only the invoking user's (pkexec's or sudo's caller), never root's own.
    const auto invoking = forAnotherUser
                              ? veyra::nc::invokingUser(std::getenv("PKEXEC_UID"), nullptr)
                              : veyra::nc::invokingUser(nullptr, std::getenv("SUDO_UID"));
    std::printf("veyra-driver-install: %s\n",
                veyra::nc::ensureAudioHostServiceRunning(
                    veyra::nc::HostServiceStart::forThisProcess(invoking))
                    .c_str());
  }
  return static_cast<int>(outcome.exit);
}
