#pragma once

// Whether the virtual device's driver is usable, and its installation. One
// instance per process, on the main actor (the executor given at
// construction); every read and write of its state happens there.

#include "VeyraNC/Driver/AudioHostStart.h"
#include "VeyraNC/Driver/DriverInstallation.h"

#include "platform/concurrency/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::nc {

class NCDriver {
 public:
  class State {
   public:
    enum class Kind { failed, ready, missing, outdated, installing };
    // What an installation is doing: the installer runs behind the system's
    // authentication dialog (pkexec) or on its own, or the driver's host
    // service is being started.
    enum class Step { installing, authenticating, startingService };
    static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
    // A failure of an installed driver's host to bring the device (bundleInstalled):
    // starting the host again, not installing, is what may mend it.
    static State hostFailed(std::string message) {
      State s(Kind::failed, std::move(message));
      s.bundleInstalled_ = true;
      return s;
    }
    // `note`: how the driver came to work, when the user should know.
    // `inUse`: which installed driver runs (its version and folder), when known.
    static State ready(std::string note = {}, std::string inUse = {}) {
      State s(Kind::ready, std::move(note));
      s.inUse_ = std::move(inUse);
      return s;
    }
    // `bundleInstalled`: a driver bundle is installed, only its host does not publish it.
    static State missing(bool bundleInstalled = false) {
      State s(Kind::missing);
      s.bundleInstalled_ = bundleInstalled;
      return s;
    }
    static State outdated() { return State(Kind::outdated); }
    static State installing(Step step = Step::installing) {
      State s(Kind::installing);
      s.step_ = step;
      return s;
    }

    // A failure the user ends with a command of their own (a build's driver
    // installed with sudo in a terminal): the message says so, `command` is
    // that command as one shell line, for copying.
    static State failedWithCommand(std::string message, std::string command) {
      State s(Kind::failed, std::move(message));
      s.command_ = std::move(command);
      return s;
    }

    Kind kind() const noexcept { return kind_; }
    // The failure message, or a ready driver's note; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    Step step() const noexcept { return step_; }
    // A ready driver's version and folder (empty when unknown).
    const std::string& inUse() const noexcept { return inUse_; }
    // A missing driver's bundle is installed (its host is not running), or a
    // failure is its host's (hostFailed).
    bool bundleInstalled() const noexcept { return bundleInstalled_; }
    // The command a failure asks the user to run (empty when none).
    const std::string& command() const noexcept { return command_; }
    bool operator==(const State&) const = default;

   private:
    explicit State(Kind kind, std::string message = {})
        : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
    Step step_ = Step::installing;
    std::string inUse_;
    bool bundleInstalled_ = false;
    std::string command_;
  };

  struct EmbeddedPackage {
    std::filesystem::path url;
    std::string version;
    // The package and manifest in the application's resource folder;
    // nothing when either is absent or the manifest is unreadable.
    static std::optional<EmbeddedPackage> fromResources(const std::filesystem::path& resources);
    bool operator==(const EmbeddedPackage&) const = default;
  };

  using InstallTask = platform::concurrency::TaskHandle<void>;

  struct Collaborators {
    std::optional<EmbeddedPackage> package;
    std::function<bool()> companionPresent;
    std::function<std::optional<std::string>()> installedVersion;
    // Which installed driver the host runs, in words (see driverInUseText); none when null.
    std::function<std::string()> driverInUse;
    SystemDriverPackageInstaller packageInstaller;
    std::function<platform::concurrency::Task<void>(platform::concurrency::Duration)> sleep;
    // Whether the installer runs behind the system's authentication dialog
    // (pkexec); never when null.
    std::function<bool()> installerAsksForAuthentication;
    // When this application cannot run the installer itself (the plug-in
    // folder is not writable and pkexec would not take its package, as for
    // a build tree's): the command that installs its package in a terminal.
    // Empty, or null: the installer runs.
    std::function<std::vector<std::string>()> manualInstallCommand;
    // Why the installer, which would run as root, would refuse the plug-in
    // folder: one sentence naming the folder at fault and its mend
    // (rootInstallRefusal). Empty, or null: it would not.
    std::function<std::string()> installRefusal;
    // After an install, when the device is not there yet: starts the
    // driver's host service (blocking; on the installer's executor). None:
    // only waited for.
    std::function<AudioHostStart()> startHostService;
    // What the service manager says of the host's unit ("active", "activating",
    // ...; AudioHostStarter::unitState): blocking, on the installer's executor.
    // Null: not asked.
    std::function<std::string()> hostUnitState;
    // Closed when the application quits: no host start begins after that, and
    // a start's log line comes before the close returns. None: never closed.
    std::shared_ptr<HostStartGate> hostStarts;
  };

  // What a start of noise cancellation that finds no "Veyra Audio" may wait for.
  enum class HostOutlook {
    noDriver,  // no driver is installed (or one is being installed): waiting brings nothing
    starting,  // installed; its host is being started here, or its unit is active or activating
    stopped,   // installed; nothing runs or starts its host
  };

  // Computes the first state at once (refresh).
  NCDriver(platform::concurrency::Executor& mainActor, Collaborators collaborators);
  NCDriver(const NCDriver&) = delete;
  NCDriver& operator=(const NCDriver&) = delete;

  const State& state() const noexcept { return state_; }
  const std::optional<InstallTask>& installTask() const noexcept { return installTask_; }
  const std::optional<EmbeddedPackage>& package() const noexcept { return c_.package; }
  // Observers are called on the main actor after every real change of state
  // or installTask.
  using ObserverId = int;
  ObserverId addObserver(std::function<void()> onChange);
  void removeObserver(ObserverId id);

  // Never failed or installing.
  State computeState() const;
  // Recomputes the state unless an installation runs; a failure stays while
  // the driver is still missing.
  void refresh();
  // Starts an installation, or answers the one that runs; nothing when the
  // application carries no package.
  std::optional<InstallTask> install();
  void cancelInstall();
  // At launch: when a driver is installed but "Veyra Audio" is missing (no
  // user service manager started its host), starts the installed host as an
  // installation does and waits up to 10 s for the device; failed, with the
  // host's last log line, when it does not come. Nothing while an installation
  // runs, when the device is there, when no driver is installed or when there
  // is no way to start the host.
  void startInstalledHost();
  // For a start that finds no "Veyra Audio": asks the service manager (off
  // the main actor) only when nothing here tells.
  platform::concurrency::Task<HostOutlook> hostOutlook();
  // Why the host did not bring "Veyra Audio" in time (hostNotStartedAtLaunchText
  // of the last start here, or of the service manager's unit).
  std::string hostFailureText() const;

 private:
  platform::concurrency::Task<void> runInstallation();
  platform::concurrency::Task<void> runHostStart();
  // Starts the driver's host service off the main actor (the state says so
  // meanwhile), unless the application is quitting (then `refused`).
  platform::concurrency::Task<AudioHostStart> startHost(bool* refused = nullptr);
  // The failure that shows the user's own command, when the installer cannot run from here.
  std::optional<State> manualInstallState() const;
  platform::concurrency::Task<bool> waitForCompanion();
  void setState(State state);
  void setInstallTask(std::optional<InstallTask> task);

  platform::concurrency::Executor& mainActor_;
  Collaborators c_;
  State state_ = State::ready();
  std::optional<InstallTask> installTask_;
  std::vector<std::pair<ObserverId, std::function<void()>>> observers_;
  ObserverId nextObserver_ = 0;
  // A ready driver's note, kept over refreshes while the device stays.
  std::string readyNote_;
  // How the host was last started, or found started (nothing while a start runs).
  std::optional<AudioHostStart> lastHostStart_;
  // Jobs posted from the installer's thread run only while this lives.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  void notify();
};

// The words the driver row shows for a failed installer run: its exit
// status (pkexec's 126 and 127 among them) and what it wrote on its error
// output, with the command that fixes it where there is one.
std::string installerFailureText(const SystemInstallerLaunchError& failure);
// The words for a package the elevated installer does not take (exit 78),
// naming the package.
std::string untrustedPackageText(const SystemInstallerLaunchError& failure);
// The words that give a build's own install command (manualInstallCommand).
std::string manualInstallText(const std::vector<std::string>& command);
// The words for an installer that could not be started at all.
std::string installerStartFailureText(const std::string& what, bool pkexecMissing);
// The words for a host service that did not bring the device up, with
// `lastLogLine` of a directly started host (of its own log: nothing another
// run wrote). A host that ended because another one runs is "already
// starting"; a unit refused (unitRefusal) is named with its mend.
std::string hostServiceFailureText(const AudioHostStart& start, const std::string& lastLogLine);
// Which of the installed drivers runs: "version V from the Veyra package (FOLDER)"
// for the package's folder, else "version V in FOLDER".
std::string driverInUseText(const std::string& version, const std::filesystem::path& folder,
                            bool packaged);
// The note of a driver that works because the application started its host
// (a sentence for the row's help).
std::string hostStartedDirectlyNote(const AudioHostStart& start);
// The words for an installed driver whose host, started at launch, did not
// publish "Veyra Audio": "Installed, but veyra-audio-host did not start: " and
// why (`lastLogLine` of a directly started host, from its own log), or that
// another host is already starting, or the unit refused and its mend.
std::string hostNotStartedAtLaunchText(const AudioHostStart& start, const std::string& lastLogLine);

}  // namespace veyra::nc
