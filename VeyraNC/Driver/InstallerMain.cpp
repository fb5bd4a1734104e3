// veyra-driver-install [--plug-in-folder DIR] [--] PACKAGE.tar MANIFEST.json
// Checks the driver package against its manifest and swaps the bundle into the
// audio server's plug-in folder. Exit codes: DriverInstallerExit.
//
// Run by root itself (a root shell, sudo), root's arguments are honoured as
// they stand. Started through pkexec (PKEXEC_UID, which the caller cannot
// clear), it works for another user: only the system plug-in folder is
// written, and only a package root itself put in place is taken
// (installShippedDriverPackage).

#include "VeyraNC/Driver/DriverPackage.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <vector>

int main(int argc, char** argv) {
  // pkexec keeps the caller's umask: whatever it is, nothing made here is
  // writable by anyone but its owner (every folder and file also gets its mode).
  ::umask(022);
  // Nor do its limits: whatever the caller's were, the install runs to its end.
  veyra::nc::setInstallerResourceLimits();
  using veyra::nc::DriverInstallerExit;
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
  // Started through pkexec it runs as root for another user: only the
  // system plug-in folder may be written then.
  const bool forAnotherUser = std::getenv("PKEXEC_UID") != nullptr;
  if (forAnotherUser && folder != veyra::nc::kDefaultDriverPlugInFolder) {
    std::fprintf(stderr, "veyra-driver-install: refused: an elevated install writes only %s\n",
                 veyra::nc::kDefaultDriverPlugInFolder);
    return static_cast<int>(DriverInstallerExit::usage);
  }
  if (positional.size() != 2 || folder.empty()) {
    std::fprintf(
        stderr,
        "usage: veyra-driver-install [--plug-in-folder DIR] [--] PACKAGE.tar MANIFEST.json\n");
    return static_cast<int>(DriverInstallerExit::usage);
  }
  const auto outcome =
      forAnotherUser ? veyra::nc::installShippedDriverPackage(positional[0], positional[1], folder)
                     : veyra::nc::installDriverPackage(positional[0], positional[1], folder);
  std::fprintf(outcome.exit == DriverInstallerExit::installed ? stdout : stderr,
               "veyra-driver-install: %s\n", outcome.message.c_str());
  if (outcome.exit == DriverInstallerExit::installed) {
    // The driver host service picks the new bundle up itself; start it when it is not running.
    std::optional<veyra::nc::InvokingUser> invoking;
    if (const char* uid = std::getenv("PKEXEC_UID")) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(uid, &end, 10);
      if (end && *end == '\0' && *uid != '\0')
        if (const passwd* user = ::getpwuid(static_cast<uid_t>(n)))
          invoking = veyra::nc::InvokingUser{user->pw_name, static_cast<unsigned>(n)};
    }
    if (std::getenv("PKEXEC_UID") == nullptr || invoking)
      std::printf("veyra-driver-install: %s\n",
                  veyra::nc::ensureAudioHostServiceRunning(invoking).c_str());
  }
  return static_cast<int>(outcome.exit);
}
