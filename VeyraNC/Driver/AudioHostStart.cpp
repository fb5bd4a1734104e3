// Starting the driver host service after an install: the service manager, or the host itself,
// detached.
#include "VeyraNC/Driver/AudioHostStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace veyra::nc {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Splits at blanks; quoted words stay whole, a backslash keeps the next character.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < text.size())
        word += text[++i];
      else
        word += c;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(std::move(word));
  return out;
}

std::string homeOrEmpty() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

}  // namespace

std::optional<std::vector<std::string>> execStartOfUnit(std::string_view unitText) {
  std::string logical;
  std::size_t pos = 0;
  while (pos <= unitText.size()) {
    const std::size_t end = std::min(unitText.find('\n', pos), unitText.size());
    std::string line = trimmed(unitText.substr(pos, end - pos));
    pos = end + 1;
    if (!logical.empty() || (!line.empty() && line.front() != '#' && line.front() != ';')) {
      const bool continued = !line.empty() && line.back() == '\\';
      if (continued) line.pop_back();
      logical += line;
      if (continued && pos <= unitText.size()) {
        logical += ' ';
        continue;
      }
    }
    const std::string entry = std::exchange(logical, {});
    const auto eq = entry.find('=');
    if (eq == std::string::npos || trimmed(std::string_view(entry).substr(0, eq)) != "ExecStart")
      continue;
    auto command = words(trimmed(std::string_view(entry).substr(eq + 1)));
    if (command.empty()) return std::nullopt;
    bool ownArgv0 = false;
    std::string& program = command.front();
    while (!program.empty() && std::strchr("-@:+!", program.front()) != nullptr) {
      ownArgv0 = ownArgv0 || program.front() == '@';
      program.erase(0, 1);
    }
    // "@": the second word is only the name the program is shown with.
    if (ownArgv0 && command.size() > 1) command.erase(command.begin() + 1);
    if (program.empty()) return std::nullopt;
    return command;
  }
  return std::nullopt;
}

std::vector<fs::path> userUnitFolders() {
  std::vector<fs::path> folders;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && fs::path(config).is_absolute())
    folders.push_back(fs::path(config) / "systemd/user");
  else if (const std::string home = homeOrEmpty(); !home.empty())
    folders.push_back(fs::path(home) / ".config/systemd/user");
  for (const char* folder :
       {"/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/lib/systemd/user"})
    folders.emplace_back(folder);
  return folders;
}

std::vector<std::string> audioHostCommandLine(const std::vector<fs::path>& unitFolders,
                                              const fs::path& fallbackExecutable) {
  for (const auto& folder : unitFolders) {
    std::ifstream in(folder / kAudioHostUnit, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto command = execStartOfUnit(text)) return *command;
  }
  return {fallbackExecutable.string()};
}

namespace {

// One report from the forked processes to the caller.
struct Report {
  enum Kind : int { started = 0, forkFailed = 1, execFailed = 2 };
  int kind = started;
  int value = 0;  // the program's process id, or errno
};

// Runs in the forked processes: only async-signal-safe calls.
void send(int fd, Report::Kind kind, int value) {
  const Report report{kind, value};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

void closeAllBut(int keep) {
  // Everything from 3 up except `keep`; close_range where the kernel has it.
  const auto closeSpan = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  closeSpan(3, static_cast<unsigned>(keep) - 1);
  closeSpan(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

DetachedStart startDetached(const std::vector<std::string>& command, const fs::path& log) {
  if (command.empty() || command.front().empty()) return {0, "no command to start"};
  if (::access(command.front().c_str(), X_OK) != 0)
    return {0, command.front() + ": " + std::strerror(errno)};
  // Everything the forked processes need is made here, before the fork.
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return {0, std::string("/dev/null: ") + std::strerror(errno)};
  int output = -1;
  if (!log.empty()) {
    std::error_code ignored;
    fs::create_directories(log.parent_path(), ignored);
    output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (output < 0) output = devNull;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    if (output != devNull) ::close(output);
    ::close(devNull);
    return {0, std::string("pipe: ") + std::strerror(error)};
  }

  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    if (::setsid() < 0) {
      send(pipe[1], Report::forkFailed, errno);
      ::_exit(1);
    }
    const pid_t program = ::fork();
    if (program != 0) {
      // The middle process: tells the program's id and leaves it to init.
      if (program < 0)
        send(pipe[1], Report::forkFailed, errno);
      else
        send(pipe[1], Report::started, static_cast<int>(program));
      ::_exit(program < 0 ? 1 : 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
    ::dup2(devNull, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::chdir("/");
    closeAllBut(pipe[1]);  // that one closes itself at exec (O_CLOEXEC)
    ::execve(argv[0], argv.data(), environ);
    send(pipe[1], Report::execFailed, errno);
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(pipe[1]);
  if (output != devNull) ::close(output);
  ::close(devNull);
  if (child < 0) {
    ::close(pipe[0]);
    return {0, std::string("fork: ") + std::strerror(forkError)};
  }
  DetachedStart result;
  int execError = 0;
  int otherError = 0;
  Report report;
  for (;;) {
    const ssize_t n = ::read(pipe[0], &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;  // end: the program runs, or all failed
    if (report.kind == Report::started) result.pid = static_cast<pid_t>(report.value);
    if (report.kind == Report::execFailed) execError = report.value;
    if (report.kind == Report::forkFailed) otherError = report.value;
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (execError != 0) {
    result.pid = 0;
    result.error = command.front() + ": " + std::strerror(execError);
  } else if (result.pid == 0) {
    result.error = std::string("fork: ") + std::strerror(otherError != 0 ? otherError : ECHILD);
  }
  return result;
}

namespace {

// Runs a command (searched in PATH, no shell, stdin and stderr on /dev/null)
// and keeps the first line of its output; its exit code, or -1.
int readFirstLine(const std::vector<std::string>& command, std::string& line) {
  line.clear();
  if (command.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return -1;
  }
  std::string output;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  line = output.substr(0, output.find('\n'));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string AudioHostStart::commandText() const {
  std::string text;
  for (const auto& word : command) {
    if (!text.empty()) text += ' ';
    if (!word.empty() && word.find_first_of(" \t'\"\\$`*?;&|<>()") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

AudioHostStarter AudioHostStarter::forThisUser(const fs::path& fallbackExecutable) {
  AudioHostStarter s;
  s.managerRuns = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime != nullptr && fs::path(runtime).is_absolute() &&
           fs::exists(fs::path(runtime) / "systemd/private", ignored);
  };
  s.run = [](const std::vector<std::string>& command) { return runCommandQuietly(command); };
  s.read = [](const std::vector<std::string>& command, std::string& line) {
    return readFirstLine(command, line);
  };
  s.commands = audioHostServiceCommands();
  s.unitStateCommand = {"timeout", "10", "systemctl", "--user", "is-active", kAudioHostUnit};
  s.hostCommand = audioHostCommandLine(userUnitFolders(), fallbackExecutable);
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path stateFolder;
  if (state != nullptr && fs::path(state).is_absolute())
    stateFolder = state;
  else if (const std::string home = homeOrEmpty(); !home.empty())
    stateFolder = fs::path(home) / ".local/state";
  if (!stateFolder.empty()) s.log = stateFolder / "veyra-audio-host" / "veyra-audio-host.log";
  return s;
}

AudioHostStart AudioHostStarter::start() const {
  AudioHostStart result;
  result.command = hostCommand;
  result.log = log;
  result.managerRuns = managerRuns && managerRuns();
  if (result.managerRuns && run) {
    if (run(commands.isActive) == 0) {
      result.how = AudioHostStart::How::alreadyRunning;
      return result;
    }
    const int code = run(commands.enableNow);
    if (code == 0) {
      result.how = AudioHostStart::How::serviceManager;
      return result;
    }
    result.managerError = std::string("systemctl --user enable --now ") + kAudioHostUnit +
                          (code < 0 ? " did not run" : " exited with " + std::to_string(code));
  }
  const DetachedStart started = startDetached(hostCommand, log);
  if (started.pid != 0) {
    result.how = AudioHostStart::How::direct;
    result.pid = started.pid;
  } else {
    result.how = AudioHostStart::How::notStarted;
    result.error = started.error;
  }
  return result;
}

std::string AudioHostStarter::unitState() const {
  if (!managerRuns || !managerRuns() || !read || unitStateCommand.empty()) return {};
  std::string line;
  // is-active exits 3 for every state but active; the word says which.
  if (read(unitStateCommand, line) < 0) return {};
  return trimmed(line);
}

HostStartGate::HostStartGate(std::function<bool()> quitRequested)
    : quitRequested_(std::move(quitRequested)) {}

bool HostStartGate::run(const std::function<void()>& start) {
  std::lock_guard lock(mutex_);
  if (closed_ || (quitRequested_ && quitRequested_())) return false;
  start();
  return true;
}

void HostStartGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool HostStartGate::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_ || (quitRequested_ && quitRequested_());
}

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie (ended, not yet reaped by its parent) runs no more.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string lastLogLine(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t start = tail.rfind('\n', end - 1);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    std::string line = trimmed(std::string_view(tail).substr(first, end - first));
    if (!line.empty()) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

}  // namespace veyra::nc
