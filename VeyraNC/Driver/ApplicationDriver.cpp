// The application's NCDriver collaborators: real probes, installer and pauses (main actor).
#include "VeyraNC/Driver/ApplicationDriver.h"

#include <unistd.h>

#include <vector>

#include "VeyraAudio/DriverFolders.h"
#include "VeyraNC/Driver/AudioHostStart.h"
#include "VeyraNC/Driver/DriverPackage.h"
#include "VeyraNC/Driver/DriverProbes.h"
#include "platform/concurrency/Task.h"
#include "platform/foundation/Bundle.h"

namespace veyra::nc {

namespace cc = platform::concurrency;
namespace fs = std::filesystem;

namespace {
// A free coroutine: the loop is a parameter of its own frame, not a capture of
// a closure that may be gone when it resumes.
cc::Task<void> pauseOn(cc::RunLoop& loop, cc::Duration d) {
  // The pause object lives in this coroutine's frame, so it lasts until the await on it is over.
  auto pause = cc::sleepFor(loop, d);
  co_await pause;
}
}  // namespace

std::function<std::vector<std::string>()> manualInstallCommandFor(
    const ApplicationDriverSetup& setup) {
  // Without resources the returned function itself is empty and must not be called. That differs
  // from the empty command below, which means that no manual step is needed.
  if (!setup.resources) return {};
  const fs::path tar = *setup.resources / kDriverPackageFileName;
  const fs::path manifest = *setup.resources / kDriverManifestFileName;
  // Everything is captured by value, so the function may outlive `setup`. The folder is asked
  // about at each call, not once here.
  return [resources = *setup.resources, tar, manifest, folder = setup.plugInFolder,
          installer = setup.installer]() -> std::vector<std::string> {
    if (plugInFolderWritable(folder) || pkexecInstallsPackageIn(resources)) return {};
    return sudoInstallerCommand(installer, tar, manifest);
  };
}

// `setup` is copied piece by piece into the closures and may end after the call. `mainLoop` is
// held by reference and must outlive the collaborators, since each pause runs on it.
NCDriver::Collaborators applicationDriverCollaborators(cc::RunLoop& mainLoop,
                                                       const ApplicationDriverSetup& setup) {
  NCDriver::Collaborators c;
  if (setup.resources) c.package = NCDriver::EmbeddedPackage::fromResources(*setup.resources);
  c.companionPresent = [] { return driverCompanionPresent(); };
  std::vector<fs::path> folders{setup.plugInFolder};
  if (!setup.packagedPlugInFolder.empty()) folders.push_back(setup.packagedPlugInFolder);
  c.installedVersion = [folders]() -> std::optional<std::string> {
    if (const auto choice = driver::chooseDriverFolder(folders)) return choice->version;
    return std::nullopt;
  };
  // Chooses from the same folders as installedVersion, so both speak of the same driver. An empty
  // string means that no driver was found.
  c.driverInUse = [folders, packaged = setup.packagedPlugInFolder] {
    const auto choice = driver::chooseDriverFolder(folders);
    if (!choice) return std::string();
    // The last argument is true only when a packaged folder is set and was the one chosen. An
    // unset folder never counts as the packaged one.
    return driverInUseText(choice->version, choice->folder,
                           !packaged.empty() && choice->folder == packaged);
  };
  c.packageInstaller.openPackage = [installer = setup.installer,
                                    folder = setup.plugInFolder](const fs::path& package) {
    openWithSystemInstaller(installer, package, folder);
  };
  // Reads only the folder the installer writes, so a driver in the packaged folder does not show
  // up in the snapshot.
  c.packageInstaller.installedSnapshot = [folder = setup.plugInFolder] {
    return readInstalledDriverSnapshot(folder);
  };
  c.sleep = [&mainLoop](cc::Duration d) { return pauseOn(mainLoop, d); };
  // Copies the function set just above, so it has to come after it. Earlier, the installer would
  // get an empty function.
  c.packageInstaller.sleep = c.sleep;
  c.packageInstaller.blockingExecutor = setup.blockingExecutor;
  c.installerAsksForAuthentication = [folder = setup.plugInFolder] {
    return !plugInFolderWritable(folder);
  };
  c.manualInstallCommand = manualInstallCommandFor(setup);
  // An empty string means no refusal. An ordinary user with a writable folder gets it at once,
  // while root is checked even though the folder is writable.
  c.installRefusal = [folder = setup.plugInFolder] {
    // Only the installer run as root (pkexec, sudo, or this process's own) holds folders to
    // the rule.
    if (plugInFolderWritable(folder) && ::geteuid() != 0) return std::string();
    return rootInstallRefusal(folder).value_or(std::string());
  };
  // With no host program both functions stay empty, which tells the driver that there is nothing
  // to start or ask.
  if (!setup.audioHostBeside.empty()) {
    c.startHostService = [host = setup.audioHostBeside] {
      return AudioHostStarter::forThisUser(host).start();
    };
    c.hostUnitState = [host = setup.audioHostBeside] {
      return AudioHostStarter::forThisUser(host).unitState();
    };
  }
  c.hostStarts = setup.hostStarts;
  return c;
}

fs::path installerBesideExecutable() {
  // When the executable's folder is unknown, the name is taken relative to the current directory.
  const auto directory = platform::foundation::Bundle::executableDirectory();
  return (directory ? *directory : fs::path(".")) / "veyra-driver-install";
}

fs::path audioHostBesideExecutable() {
  const auto directory = platform::foundation::Bundle::executableDirectory();
  return (directory ? *directory : fs::path(".")) / "veyra-audio-host";
}

}  // namespace veyra::nc
