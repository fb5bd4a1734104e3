#pragma once
// The application's one NCDriver as the running application makes it: the
// package among the application's resources, the default probes on the
// process's audio server, and the installer program beside the executable,
// run off the main actor. Main actor only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeyraNC/Driver/NCDriver.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

struct ApplicationDriverSetup {
  // The application's resource folder (the package and its manifest); nothing: no package.
  std::optional<std::filesystem::path> resources;
  // The audio server's plug-in folder the installer writes and the version is read from.
  std::filesystem::path plugInFolder;
  // The Debian package's plug-in folder, read beside plugInFolder (empty: none): the
  // installed version is the higher of the two, as the host service loads that one.
  std::filesystem::path packagedPlugInFolder;
  // The installer program (veyra-driver-install).
  std::filesystem::path installer;
  // The driver host program started when no service manager can start its
  // unit and no unit file names it (veyra-audio-host). Empty: nothing is
  // started, the device is only waited for.
  std::filesystem::path audioHostBeside;
  // Where the installer runs while the main actor waits; inline when null.
  platform::concurrency::Executor* blockingExecutor = nullptr;
  // Closed at quit: no host start after it (none: never closed).
  std::shared_ptr<HostStartGate> hostStarts;
};

// The collaborators production uses: companion probe on the current audio
// server, installed version and the driver in use from the two plug-in folders,
// snapshots from `plugInFolder`, pauses on the
// main loop's clock, pkexec when the folder is not writable, and the host
// service started by the user's service manager or, failing that, directly.
NCDriver::Collaborators applicationDriverCollaborators(platform::concurrency::RunLoop& mainLoop,
                                                       const ApplicationDriverSetup& setup);

// The application's manualInstallCommand: none where the installer runs by
// itself or through pkexec (an application whose resources are the shipped
// package's folder, pkexecInstallsPackageIn), else sudo with the installer
// on this copy's package.
std::function<std::vector<std::string>()> manualInstallCommandFor(
    const ApplicationDriverSetup& setup);

// `veyra-driver-install` in the folder of the running executable.
std::filesystem::path installerBesideExecutable();
// `veyra-audio-host` in the folder of the running executable.
std::filesystem::path audioHostBesideExecutable();

}  // namespace veyra::nc
