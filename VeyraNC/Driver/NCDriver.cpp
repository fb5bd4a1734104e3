// Whether the virtual device's driver is usable, and its installation.
#include "VeyraNC/Driver/NCDriver.h"

#include "VeyraNC/Driver/DriverPackage.h"

#include "platform/foundation/Log.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>

namespace veyra::nc {
namespace fs = std::filesystem;
namespace cc = platform::concurrency;

namespace {
const platform::foundation::Logger& driverLog() {
  static const platform::foundation::Logger log("app.zelk.veyra.nc", "driver");
  return log;
}

// A command as one line a shell reads back as the same words.
std::string shellWords(const std::vector<std::string>& command) { return shellLine(command); }
}  // namespace

// Both halves must be there: a manifest that loads and a regular file with the package's name. The
// version is the manifest's word; the tar itself is not opened here.
std::optional<NCDriver::EmbeddedPackage> NCDriver::EmbeddedPackage::fromResources(
    const fs::path& resources) {
  const auto manifest = EmbeddedDriverManifest::load(resources, false);
  if (!manifest) return std::nullopt;
  const fs::path package = resources / kDriverPackageFileName;
  // With the error_code overload a missing or unreachable file answers false instead of throwing,
  // so it ends as no package.
  std::error_code error;
  if (!fs::is_regular_file(package, error)) return std::nullopt;
  return EmbeddedPackage{package, manifest->version};
}

// Takes the first state from the collaborators at once, before an observer can be registered. The
// executor is kept by reference, so it must outlive this object.
NCDriver::NCDriver(cc::Executor& mainActor, Collaborators collaborators)
    : mainActor_(mainActor), c_(std::move(collaborators)) {
  refresh();
}

// The companion device is asked first: without it the driver is missing whatever the folder holds,
// and the flag passed along tells an installed but unpublished bundle from none. Versions matter
// only once the device is there. With 1.2.0 installed and 1.3.0 in the package the state is
// outdated; an equal, newer or unreadable installed version counts as ready.
NCDriver::State NCDriver::computeState() const {
  if (!c_.companionPresent())
    return State::missing(c_.installedVersion && c_.installedVersion().has_value());
  if (c_.package) {
    if (const auto installed = c_.installedVersion();
        installed && DriverVersionComparator::compare(*installed, c_.package->version) < 0) {
      return State::outdated();
    }
  }
  return State::ready(readyNote_, c_.driverInUse ? c_.driverInUse() : std::string());
}

std::string driverInUseText(const std::string& version, const std::filesystem::path& folder,
                            bool packaged) {
  if (packaged) return "version " + version + " from the Veyra package (" + folder.string() + ")";
  return "version " + version + " in " + folder.string();
}

// Does nothing while a task runs, since the task sets its own states and computes the last one
// itself. Otherwise a failed state is kept for as long as the driver is still missing, so that a
// routine refresh does not wipe the reason off the screen; any other computed state replaces it.
void NCDriver::refresh() {
  if (installTask_) return;
  State computed = computeState();
  // The note tells how the present host was started, so it must not outlive that host's device.
  if (computed.kind() == State::Kind::missing) readyNote_.clear();
  if (state_.kind() == State::Kind::failed && computed.kind() == State::Kind::missing) return;
  setState(std::move(computed));
}

// A second call while a task runs gets that same task, so two installers never run side by side
// from here. The checks go from no package, to a folder the installer would refuse, to a package
// that needs sudo; each of them leaves a failed state with its reason and returns nothing. Past
// them, a task is spawned on the main actor.
std::optional<NCDriver::InstallTask> NCDriver::install() {
  if (installTask_) return installTask_;
  if (!c_.package) {
    driverLog().error("install: the bundle carries no driver pkg");
    setState(
        State::failed("This copy of Veyra NC has no driver to install. Download Veyra NC again."));
    return std::nullopt;
  }
  // Where the installer would refuse the folder as root, neither it nor a command for it is
  // offered.
  if (const std::string refusal = c_.installRefusal ? c_.installRefusal() : std::string();
      !refusal.empty()) {
    driverLog().errorf("install: %s", refusal.c_str());
    setState(State::failed(refusal));
    return std::nullopt;
  }
  if (auto manual = manualInstallState()) {
    driverLog().error("install: this build's package installs only from a terminal with sudo");
    setState(std::move(*manual));
    return std::nullopt;
  }
  // Without the collaborator, or when it answers false, the authentication step is skipped and the
  // row starts at installing.
  const bool asks = c_.installerAsksForAuthentication && c_.installerAsksForAuthentication();
  setState(State::installing(asks ? State::Step::authenticating : State::Step::installing));
  setInstallTask(cc::spawn(mainActor_, runInstallation()));
  return installTask_;
}

// Nothing means the install may go on from here: either no collaborator is set or it answers an
// empty command. Otherwise the state carries the command twice, inside the sentence and on its own
// as one shell line.
std::optional<NCDriver::State> NCDriver::manualInstallState() const {
  if (!c_.manualInstallCommand) return std::nullopt;
  const auto command = c_.manualInstallCommand();
  if (command.empty()) return std::nullopt;
  return State::failedWithCommand(manualInstallText(command), shellWords(command));
}

// Only asks for cancellation. The task clears installTask_ itself when it reaches its end, so
// until then install() still answers the cancelled task.
void NCDriver::cancelInstall() {
  if (installTask_) installTask_->cancel();
}

cc::Task<bool> NCDriver::waitForCompanion() {
  // Wait for the audio server to publish the new driver: at most 20 pauses.
  for (int pause = 0; pause < 20 && !c_.companionPresent(); ++pause) {
    try {
      // 20 pauses of 500 ms make the 10 s that the failure texts below speak of; change them
      // together.
      auto sleeping = c_.sleep(std::chrono::milliseconds(500));
      co_await std::move(sleeping);
    } catch (...) {
      // A cancelled pause still counts as one.
    }
    // The pause may resume on another executor, while the collaborators and the state are used on
    // the main actor.
    if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);
  }
  // Asked once more because the loop can end on its count, right after the last pause, without
  // having looked again.
  co_return c_.companionPresent();
}

namespace {

// What the installer run ended with, when it did not end well; written on
// the installer's thread, read on the main actor once the run has ended.
struct InstallerEnd {
  // At most one of exit and startFailure is set: exit when the installer ran and ended badly,
  // startFailure when it threw something else. Both stay empty when openPackage returned normally.
  std::optional<SystemInstallerLaunchError> exit;
  std::optional<std::string> startFailure;
  bool pkexecMissing = false;
};

}  // namespace

// Runs the installer, then brings up the host if the device is still absent, and only at the end
// clears the task and sets the final state. The opener is wrapped because the result carries just
// a message, while the texts for the user need the exit code, the command and the output; the
// wrapper notes these in `end` and rethrows, so the installer still sees the failure.
cc::Task<void> NCDriver::runInstallation() {
  SystemDriverPackageInstaller installer = c_.packageInstaller;
  // Shared by this coroutine and the wrapped opener, so it lives as long as either of them.
  auto end = std::make_shared<InstallerEnd>();
  // Once the installer (and pkexec's dialog with it) is gone, the row says so.
  const std::weak_ptr<int> life = life_;
  installer.openPackage = [this, life, end,
                           open = c_.packageInstaller.openPackage](const fs::path& package) {
    const auto ended = [this, life] {
      mainActor_.post([this, life] {
        // The posted step may run after this object is gone, so life is tested before state_ is
        // touched. It also changes nothing unless the row still shows authentication: an install
        // that never asked, or has already moved on, keeps its state.
        if (life.expired() || state_ != State::installing(State::Step::authenticating)) return;
        setState(State::installing(State::Step::installing));
      });
    };
    try {
      open(package);
    } catch (const SystemInstallerLaunchError& error) {
      end->exit = error;
      ended();
      // The rethrow lets install() report the run as failed; swallowing the error here would make
      // it look like a success.
      throw;
    } catch (const std::system_error& error) {
      end->startFailure = error.what();
      // The code alone does not say which program was not found, so the text must name pkexec as
      // well.
      end->pkexecMissing = error.code() == std::errc::no_such_file_or_directory &&
                           std::string_view(error.what()).find("pkexec") != std::string_view::npos;
      ended();
      throw;
    } catch (const std::exception& error) {
      end->startFailure = error.what();
      ended();
      throw;
    }
    ended();
  };
  auto installing = installer.install(c_.package->url, c_.package->version, std::nullopt);
  const DriverInstallResult result = co_await std::move(installing);
  if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);

  std::optional<std::string> failure;
  std::string note;
  if (result.succeeded) {
    // The device may already be there, for instance when a running host picked up the new bundle;
    // then nothing is started or waited for.
    bool present = c_.companionPresent();
    if (!present && c_.startHostService) {
      bool refused = false;
      auto starting = startHost(&refused);
      const AudioHostStart start = co_await std::move(starting);
      // A refused start launched nothing, so waiting up to 10 s for its device would be pointless.
      if (!refused) present = co_await waitForCompanion();
      if (present && start.how == AudioHostStart::How::direct)
        note = hostStartedDirectlyNote(start);
      if (!present) failure = hostServiceFailureText(start, lastLogLine(start.log));
    } else if (!present) {
      present = co_await waitForCompanion();
      if (!present)
        failure = std::string(
                      "The driver is installed, but “Veyra Audio” did not appear. Check its "
                      "host service with: systemctl --user status ") +
                  kAudioHostUnit;
    }
  } else {
    driverLog().errorf("install: %s", result.message.value_or("").c_str());
    // The most precise cause wins: the installer's exit, then a failure to start it, and last the
    // case where it ended normally but the install still did not succeed.
    if (end->exit)
      failure = installerFailureText(*end->exit);
    else if (end->startFailure)
      failure = installerStartFailureText(*end->startFailure, end->pkexecMissing);
    else
      failure =
          "The installer ended, but the new driver did not appear. Choose Install… to try "
          "again.";
  }
  const cc::CancellationToken token = co_await cc::currentCancellationToken();
  // Cleared before the final state is set, so an observer that reacts to that state can already
  // call refresh() or install() again. This call notifies too, with the installing state still
  // showing.
  setInstallTask(std::nullopt);
  readyNote_ = note;
  State computed = computeState();
  // A failure is shown only if the device is still missing now: one that appeared late makes the
  // state ready or outdated instead. After a cancel the computed state stands without a reason.
  if (failure && !token.isCancelled() && computed.kind() == State::Kind::missing) {
    driverLog().errorf("install: %s", failure->c_str());
    // The package is in place when only its host failed: Start, not Install…, mends that.
    computed = result.succeeded ? State::hostFailed(*failure) : State::failed(*failure);
  }
  setState(std::move(computed));
}

namespace {

// Writes why the unit was not run, if known, as its own line before the outcome. A host that was
// already running is logged under the service manager's wording too. The strings built in the call
// live until it returns, so their c_str() stays valid.
void logHostStart(const AudioHostStart& start) {
  if (!start.unitNotRun.empty()) driverLog().noticef("host service: %s", start.unitNotRun.c_str());
  driverLog().noticef("host service %s",
                      start.how == AudioHostStart::How::direct
                          ? ("started directly: " + start.commandText() +
                             (start.log.empty() ? "" : ", its log " + start.log.string()))
                                .c_str()
                      : start.how == AudioHostStart::How::notStarted
                          ? ("not started: " + start.error).c_str()
                          : "started by the service manager");
}

// Starts the host through the gate, its log line inside it; false when the
// application is quitting (nothing was started).
bool startThroughGate(const std::function<AudioHostStart()>& starter,
                      const std::shared_ptr<HostStartGate>& gate, AudioHostStart& start) {
  const auto startAndLog = [&] {
    start = starter();
    logHostStart(start);
  };
  // Without a gate the start goes ahead unconditionally.
  if (!gate) {
    startAndLog();
    return true;
  }
  if (gate->run(startAndLog)) return true;
  // The starter did not run, so the caller gets a blank result whose error says why.
  start = AudioHostStart{};
  start.error = "Veyra NC is quitting";
  driverLog().notice("no host start: Veyra NC is quitting");
  return false;
}

}  // namespace

// Shared by an install and a launch. It shows the step, runs the starter on the blocking executor
// when there is one and inline otherwise, and keeps the result for hostFailureText(). `refused`
// may be null; when given, it must stay valid until the task ends, as a local of the awaiting
// coroutine does.
cc::Task<AudioHostStart> NCDriver::startHost(bool* refused) {
  setState(State::installing(State::Step::startingService));
  // Forgets the previous attempt, so a text asked for while this one runs does not quote the old
  // error.
  lastHostStart_.reset();
  AudioHostStart start;
  bool started = true;
  if (cc::Executor* pool = c_.packageInstaller.blockingExecutor) {
    // The job holds copies of the starter and the gate and not this object, whose members are
    // written only after the switch back to the main actor.
    auto starting = cc::runOn(*pool, [starter = c_.startHostService, gate = c_.hostStarts] {
      AudioHostStart result;
      const bool ran = startThroughGate(starter, gate, result);
      return std::make_pair(ran, result);
    });
    auto [ran, result] = co_await std::move(starting);
    if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);
    started = ran;
    start = std::move(result);
  } else {
    started = startThroughGate(c_.startHostService, c_.hostStarts, start);
  }
  if (refused) *refused = !started;
  lastHostStart_ = start;
  co_return start;
}

// Starts the host of a bundle that is already installed, without running the installer. It does
// nothing during another task, without a starter, once the gate is closed, when the device is
// there, or when no installed version can be read.
void NCDriver::startInstalledHost() {
  if (installTask_ || !c_.startHostService || !c_.installedVersion) return;
  if (c_.hostStarts && c_.hostStarts->isClosed()) return;
  if (c_.companionPresent() || !c_.installedVersion()) return;
  setState(State::installing(State::Step::startingService));
  setInstallTask(cc::spawn(mainActor_, runHostStart()));
}

cc::Task<void> NCDriver::runHostStart() {
  bool refused = false;
  auto starting = startHost(&refused);
  const AudioHostStart start = co_await std::move(starting);
  // A refused start gets a single look at the device and no wait.
  const bool present = refused ? c_.companionPresent() : co_await waitForCompanion();
  const cc::CancellationToken token = co_await cc::currentCancellationToken();
  setInstallTask(std::nullopt);
  readyNote_ = present && start.how == AudioHostStart::How::direct ? hostStartedDirectlyNote(start)
                                                                   : std::string();
  State computed = computeState();
  // Unlike a failed start, a refused or cancelled one leaves the plain computed state, with no
  // error shown.
  if (!present && !refused && !token.isCancelled() && computed.kind() == State::Kind::missing) {
    computed = State::hostFailed(hostFailureText());
    driverLog().errorf("launch: %s", computed.message().c_str());
  }
  setState(std::move(computed));
}

// Tells whether the device can be expected to appear. During a task only the step that starts the
// host promises that; in earlier steps the bundle may not be in place yet. With no task, the
// answer rests on the installed version and then on the unit's state, and without a way to ask for
// that state it is stopped.
cc::Task<NCDriver::HostOutlook> NCDriver::hostOutlook() {
  if (c_.companionPresent()) co_return HostOutlook::starting;  // it came meanwhile
  if (installTask_) {
    co_return state_ == State::installing(State::Step::startingService) ? HostOutlook::starting
                                                                        : HostOutlook::noDriver;
  }
  if (!c_.installedVersion || !c_.installedVersion()) co_return HostOutlook::noDriver;
  if (!c_.hostUnitState) co_return HostOutlook::stopped;
  std::string unit;
  if (cc::Executor* pool = c_.packageInstaller.blockingExecutor) {
    auto asking = cc::runOn(*pool, [ask = c_.hostUnitState] { return ask(); });
    unit = co_await std::move(asking);
    if (cc::Executor::current() != &mainActor_) co_await cc::switchTo(mainActor_);
  } else {
    unit = c_.hostUnitState();
  }
  // A unit of Type=simple is active from its fork, before its host publishes anything.
  if (unit != "active" && unit != "activating") co_return HostOutlook::stopped;
  driverLog().noticef("%s is %s: waiting for its device", kAudioHostUnit, unit.c_str());
  // Noted as already running, so that hostFailureText() points to the unit's journal if the device
  // never comes. A task that began while the unit was being asked keeps its own record.
  if (!installTask_) {
    AudioHostStart byManager;
    byManager.how = AudioHostStart::How::alreadyRunning;
    byManager.managerRuns = true;
    lastHostStart_ = byManager;
  }
  co_return HostOutlook::starting;
}

std::string NCDriver::hostFailureText() const {
  // A start still under way has told nothing yet.
  const AudioHostStart start = lastHostStart_.value_or(AudioHostStart{});
  // The log is read only for a host started directly; the other outcomes take their reason from
  // elsewhere.
  return hostNotStartedAtLaunchText(
      start, start.how == AudioHostStart::How::direct ? lastLogLine(start.log) : std::string());
}

// Ids count upwards and are not reused after a removal. The new observer is not called until the
// next change.
NCDriver::ObserverId NCDriver::addObserver(std::function<void()> onChange) {
  observers_.emplace_back(++nextObserver_, std::move(onChange));
  return nextObserver_;
}

void NCDriver::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void NCDriver::notify() {
  // The round runs over this copy, so adding or removing an observer during it takes effect from
  // the next round.
  const auto observers = observers_;  // an observer may remove itself
  for (const auto& [id, onChange] : observers) onChange();
}

void NCDriver::setState(State state) {
  // An equal state is dropped without a call; a new one is stored first, so observers already read
  // it when they are told.
  if (state == state_) return;
  state_ = std::move(state);
  notify();
}

void NCDriver::setInstallTask(std::optional<InstallTask> task) {
  // False only when there was no task and still is none. Setting a task notifies even if it
  // replaces another.
  const bool changed = task.has_value() != installTask_.has_value() || task.has_value();
  installTask_ = std::move(task);
  if (changed) notify();
}

namespace {

// Walks back from the end, one line at a time, and returns the last one that is not blank, without
// its trailing white space. For "a\nb \n\n" the two empty tails are passed over and "b" comes
// back; text with nothing but white space gives an empty string.
std::string lastLine(const std::string& output) {
  std::size_t end = output.size();
  while (end > 0) {
    const std::size_t start = output.rfind('\n', end - 1);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    std::string line = output.substr(first, end - first);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

// " (exit code N): <its last line>" or " (exit code N)".
std::string exitWords(const SystemInstallerLaunchError& failure) {
  const std::string line = lastLine(failure.output());
  return " (exit code " + std::to_string(failure.exitCode()) + ")" +
         (line.empty() ? std::string() : ": " + line);
}

}  // namespace

// The order of the tests matters: pkexec's own codes 126 and 127 are sorted out first, and what is
// left is read as an exit code of the installer.
std::string installerFailureText(const SystemInstallerLaunchError& failure) {
  const auto& command = failure.command();
  const bool pkexec =
      !command.empty() && std::filesystem::path(command.front()).filename() == "pkexec";
  // Lowered so that the search below finds the agent message however it is capitalised.
  std::string lowered = failure.output();
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only pkexec answers 126, and only it speaks of an authentication agent.
  if (failure.exitCode() == 126)
    return "The authentication dialog was dismissed, so the driver was not installed. Choose "
           "Install… to try again.";
  if (failure.exitCode() == 127 && lowered.find("no authentication agent") != std::string::npos) {
    // In a terminal pkexec asks for the password itself.
    std::vector<std::string> inTerminal;
    // Without that option pkexec may prompt on the terminal itself, which is what the user is told
    // to rely on here.
    std::copy_if(command.begin(), command.end(), std::back_inserter(inTerminal),
                 [](const std::string& word) { return word != "--disable-internal-agent"; });
    return "No authentication agent runs on this desktop, so the system cannot ask for the "
           "administrator password. Start your desktop's authentication agent (polkit) and "
           "choose Install… again, or install in a terminal: " +
           shellWords(inTerminal);
  }
  if (pkexec && failure.exitCode() == 127)
    return "The system did not authorise the installation" + exitWords(failure) +
           ". The driver was not installed.";
  switch (failure.exitCode()) {
    case static_cast<int>(DriverInstallerExit::refused):
      return "The installer refused the driver package" + exitWords(failure) +
             ". Download Veyra NC again.";
    case static_cast<int>(DriverInstallerExit::untrustedPackage):
      return untrustedPackageText(failure);
    case static_cast<int>(DriverInstallerExit::unsafeFolder):
      return "The installer refused the plug-in folder" + exitWords(failure) +
             ". It and the folders above it must belong to root and be writable by nobody else.";
    case static_cast<int>(DriverInstallerExit::failed):
      return "The installer could not put the driver in place" + exitWords(failure) + ".";
    // Also takes 64, the installer's bad command line, and a 127 from a run without pkexec.
    default:
      return "The installer stopped" + exitWords(failure) + ". The driver was not installed.";
  }
}

std::string untrustedPackageText(const SystemInstallerLaunchError& failure) {
  // The package is the word after "--" in the installer's command line.
  const auto& command = failure.command();
  const auto dashes = std::find(command.begin(), command.end(), "--");
  // A command without "--", such as pkexec's with no arguments, or one that ends in it names no
  // package, so general words stand in. For "sudo installer -- a.tar a.json" the answer is a.tar.
  const std::string package = dashes != command.end() && std::next(dashes) != command.end()
                                  ? *std::next(dashes)
                                  : std::string("this copy's driver package");
  return "The system installer takes only a driver package that belongs to root, in folders "
         "only root can change; " +
         package + " is not one" + exitWords(failure) +
         ". Install Veyra NC from its Debian package, or this driver in a terminal with sudo.";
}

std::string manualInstallText(const std::vector<std::string>& command) {
  return "This copy of Veyra NC runs from a build folder, so the system's password dialog does "
         "not install its driver. Install it in a terminal: " +
         shellWords(command);
}

std::string installerStartFailureText(const std::string& what, bool pkexecMissing) {
  if (pkexecMissing)
    return "pkexec is not installed, so the system cannot ask for the administrator password. "
           "Install it with: sudo apt install pkexec";
  return what + ". The driver was not installed.";
}

namespace {

// "veyra-audio-host is already starting (process N)" when the host started
// here ended because another one runs; empty otherwise.
std::string anotherHostStartingWords(const AudioHostStart& start, const std::string& lastLogLine) {
  // The log line belongs to a host started from here, so for other outcomes it proves nothing.
  if (start.how != AudioHostStart::How::direct) return {};
  const auto holder = anotherHostRuns(lastLogLine);
  if (!holder) return {};
  // A holder of 0 means another host was recognised without a usable process number, so the
  // parentheses are left out; 4321 gives "(process 4321)".
  return "veyra-audio-host is already starting" +
         (*holder > 0 ? " (process " + std::to_string(*holder) + ")" : std::string());
}

}  // namespace

// Builds the sentence shown when an install succeeded but no device appeared. A refused unit goes
// first and another starting host second, as both explain more than the way the start was tried;
// only then does `how` choose the text.
std::string hostServiceFailureText(const AudioHostStart& start, const std::string& lastLogLine) {
  using How = AudioHostStart::How;
  const std::string unit = kAudioHostUnit;
  if (!start.unitRefusal.empty())
    return "The driver is installed, but " + unit + " was not started, as " + start.unitRefusal;
  if (const std::string another = anotherHostStartingWords(start, lastLogLine); !another.empty())
    return "The driver is installed and " + another +
           ", but “Veyra Audio” did not appear within 10 s";
  switch (start.how) {
    case How::notStarted:
      // Without a manager there is no unit to inspect, so the user gets a command that starts the
      // host by hand; with one, both errors and systemctl status are given.
      if (!start.managerRuns)
        return "The driver is installed, but no user service manager runs and veyra-audio-host "
               "could not be started: " +
               start.error + ". Start it with: setsid -f " + start.commandText();
      return "The driver is installed, but its host service did not start (" + start.managerError +
             "; starting it here failed: " + start.error +
             "). See why with: systemctl --user status " + unit;
    case How::direct:
      return std::string(start.managerRuns
                             ? "The service manager could not start the driver's host service"
                             : "No user service manager runs") +
             "; Veyra NC started veyra-audio-host, but “Veyra Audio” did not appear" +
             (lastLogLine.empty() ? std::string() : ": " + lastLogLine) +
             (start.log.empty() ? std::string() : ". Its log: " + start.log.string());
    case How::serviceManager:
    // The service manager has the host in these two cases, so its journal, named below the switch,
    // is where to look.
    case How::alreadyRunning: break;
  }
  return "The driver is installed, but its host service did not publish “Veyra Audio”. See why "
         "with: journalctl --user -u " +
         unit;
}

// Meant for a direct start whose device did appear. managerRuns picks the reason: a manager that
// failed, or none at all.
std::string hostStartedDirectlyNote(const AudioHostStart& start) {
  return start.managerRuns ? "The service manager could not start the driver's host, so Veyra NC "
                             "started veyra-audio-host."
                           : "No user service manager runs, so Veyra NC started "
                             "veyra-audio-host; it keeps running after Veyra NC quits.";
}

// The shorter counterpart of hostServiceFailureText() for a start without an install, with the
// same precedence: refused unit, another host, then the reason by `how`.
std::string hostNotStartedAtLaunchText(const AudioHostStart& start,
                                       const std::string& lastLogLine) {
  if (!start.unitRefusal.empty())
    return std::string("Installed, but ") + kAudioHostUnit + " was not started, as " +
           start.unitRefusal;
  if (const std::string another = anotherHostStartingWords(start, lastLogLine); !another.empty())
    return "Installed, and " + another + ", but “Veyra Audio” did not appear within 10 s";
  std::string why;
  switch (start.how) {
    case AudioHostStart::How::notStarted: why = start.error; break;
    case AudioHostStart::How::direct: why = lastLogLine; break;
    case AudioHostStart::How::serviceManager:
    case AudioHostStart::How::alreadyRunning:
      why = std::string("see journalctl --user -u ") + kAudioHostUnit;
      break;
  }
  // An empty reason, such as a direct start with an empty log, leaves out the colon as well.
  return "Installed, but veyra-audio-host did not start" + (why.empty() ? "" : ": " + why);
}

}  // namespace veyra::nc
