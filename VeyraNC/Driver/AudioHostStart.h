#pragma once

// Starting the driver host service after an install. The service manager
// starts it when a user manager runs; when none runs, or it cannot start the
// unit, the application starts veyra-audio-host itself with the unit's own
// command line, detached in a session of its own, so that it outlives the
// application like the unit would (a call application must never fall back
// to the raw microphone because Veyra NC quit). The service's one-per-user
// lock keeps a later start by the unit from doubling it. Only what root or
// this user alone can change is run or enabled: a unit file, its drop-ins and
// its program in a folder others may write are refused.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/Driver/DriverPackage.h"

namespace veyra::nc {

// The command line of the unit's ExecStart= (the first one, the line
// continued with "\"), split at blanks with "double" and 'single' quoted words
// kept whole and systemd's "-@:+!" prefixes dropped. Nothing when the text
// has no ExecStart= or it is empty.
std::optional<std::vector<std::string>> execStartOfUnit(std::string_view unitText);

// The folders a user's systemd reads user units from, the user's own first:
// $XDG_CONFIG_HOME/systemd/user (~/.config), /etc/systemd/user,
// /usr/local/lib/systemd/user, /usr/lib/systemd/user.
std::vector<std::filesystem::path> userUnitFolders();

// The host's command line from the first unit file found in `unitFolders`,
// when that file and the program its ExecStart names (an absolute path: a
// bare name is not looked up) are both files only root or this user can
// change, in folders only they can change (platform::foundation::checkFileTrust);
// otherwise, or without a unit file, `fallbackExecutable` (veyra-audio-host
// beside the running program) alone, and `notRun` (when given) says why the
// unit's command is not run (empty when it is, or there is none).
std::vector<std::string> audioHostCommandLine(const std::vector<std::filesystem::path>& unitFolders,
                                              const std::filesystem::path& fallbackExecutable,
                                              std::string* notRun = nullptr);

// The service manager's answer to `systemctl --user show -p
// FragmentPath,DropInPaths,ExecStart` for the host's unit: why the unit it
// would start may not be trusted (its file, a drop-in or the program its
// ExecStart runs is not a file only root or this user can change, in
// folders only they can change: a sentence naming the fault and its mend,
// trustFaultText), or nothing when all are.
std::optional<std::string> unitFilesRefusal(std::string_view showOutput);

// The log of one direct start: a new file "start-<UTC time>-<n>.log" in
// `folder` (made when missing), never an existing file nor reached through a
// link; only the newest `keep` such logs stay. Empty when it cannot be made.
inline constexpr std::size_t kKeptHostLogs = 8;
std::filesystem::path newHostLog(const std::filesystem::path& folder,
                                 std::size_t keep = kKeptHostLogs);

// Whether a host's log line is the host telling that another one runs for
// this user (its instance lock is held), and so it ended: that host's process
// id (0 when it is not told).
std::optional<pid_t> anotherHostRuns(std::string_view logLine);

struct DetachedStart {
  pid_t pid = 0;      // the started program's; 0 when it did not start
  std::string error;  // why it did not start; empty when it did
};

// Starts `command` (command[0] a path, no search, no shell) so that it
// outlives this process: a double fork, the program in a session of its own
// (no controlling terminal, not this process's child), stdin from /dev/null,
// stdout and stderr appended to `log` (or /dev/null when it cannot be
// opened), no other descriptor inherited, default signal mask and handlers,
// this process's environment. Answers once the program runs or failed to.
DetachedStart startDetached(const std::vector<std::string>& command,
                            const std::filesystem::path& log);

struct AudioHostStart {
  enum class How {
    alreadyRunning,  // the unit runs
    serviceManager,  // the service manager started the unit
    direct,          // started here, detached (startDetached)
    notStarted,      // nothing could start it
  };
  How how = How::notStarted;
  bool managerRuns = false;          // a user service manager answers
  std::string managerError;          // what the service manager answered when it could not start it
  std::string error;                 // why starting it here failed (How::notStarted)
  std::vector<std::string> command;  // the host's command line
  std::filesystem::path log;         // where a directly started host writes (its own log)
  pid_t pid = 0;                     // of a directly started host
  // Why the unit the service manager would start was not enabled
  // (unitFilesRefusal; nothing was started then); empty otherwise.
  std::string unitRefusal;
  // Without a service manager: why the unit's ExecStart was not run (the
  // host beside the application was); empty otherwise.
  std::string unitNotRun;

  // The command line as one shell word list, for a "start it with" hint.
  std::string commandText() const;
};

// Where a start goes; the defaults are this user's service manager.
struct AudioHostStarter {
  // Whether a user service manager runs ($XDG_RUNTIME_DIR/systemd/private exists).
  std::function<bool()> managerRuns;
  // Runs a command, answering its exit code (-1: did not run).
  std::function<int(const std::vector<std::string>&)> run;
  AudioHostServiceCommands commands;  // as this user
  std::vector<std::string> hostCommand;
  std::string unitNotRun;           // audioHostCommandLine's
  std::filesystem::path logFolder;  // a direct start's log is made here (newHostLog)

  // The defaults, with the host's command line from the installed unit (or
  // `fallbackExecutable`) and its logs under $XDG_STATE_HOME/veyra-audio-host/logs.
  static AudioHostStarter forThisUser(const std::filesystem::path& fallbackExecutable);

  // Blocks up to the service manager's timeouts (10 s each).
  AudioHostStart start() const;

  // What the service manager says of the unit ("active", "activating",
  // "inactive", "failed", ...); empty when no user service manager runs or it
  // did not answer. Blocks up to its timeout (10 s).
  std::string unitState() const;
  // Reads a command's first line of output (-1: did not run; else its exit code).
  std::function<int(const std::vector<std::string>&, std::string&)> read;
  std::vector<std::string> unitStateCommand;  // systemctl --user is-active, as this user
  // Reads a command's whole output (at most 64 KiB; -1: did not run; else its exit code).
  std::function<int(const std::vector<std::string>&, std::string&)> readAll;
  // systemctl --user show -p FragmentPath,DropInPaths,ExecStart, as this user:
  // asked before enable --now (unitFilesRefusal).
  std::vector<std::string> unitFilesCommand;
};

// Host starts end with the application: once closed, or once `quitRequested`
// answers true (a quit signal came in, before the main loop has seen it), no
// start begins, and close() returns only after a start under way has ended,
// its log line written. So no host is started, nor a start logged, after the
// application has said it quits. Any thread.
class HostStartGate {
 public:
  explicit HostStartGate(std::function<bool()> quitRequested = {});
  HostStartGate(const HostStartGate&) = delete;
  HostStartGate& operator=(const HostStartGate&) = delete;

  // Runs `start` unless the gate is closed; false when it did not run.
  bool run(const std::function<void()>& start);
  // Waits for a start under way (as long as the service manager's timeouts at most).
  void close();
  bool isClosed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::function<bool()> quitRequested_;
};

// Whether the process `pid` still exists.
bool processRuns(pid_t pid);

// The last non-empty line of a log file (its last 4 KiB), never through a
// link; empty when none.
std::string lastLogLine(const std::filesystem::path& log);

}  // namespace veyra::nc
