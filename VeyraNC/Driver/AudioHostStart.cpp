// Starting the driver host service after an install: the service manager, or the host itself,
// detached.
#include "VeyraNC/Driver/AudioHostStart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <utility>

#include "platform/foundation/FileTrust.h"

// The process environment, handed on unchanged to the programs started below, so systemctl and the
// host see the same HOME and XDG variables as this process.
extern char** environ;

namespace veyra::nc {
namespace fs = std::filesystem;

namespace {

// Strips blanks, tabs and carriage returns at both ends, so files with CRLF line ends read the
// same. Newlines are not stripped, as the callers split at them first.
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
  // Kept apart from `word` being empty, so that a quoted empty string still counts as a word.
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

// Returns the program and its arguments from the first ExecStart entry, or nothing when there is
// none or it names no program. Section headers are not looked at. Later ExecStart entries are not
// reached, because the first one decides.
std::optional<std::vector<std::string>> execStartOfUnit(std::string_view unitText) {
  std::string logical;
  std::size_t pos = 0;
  // `<=` lets the text after the last newline, even if empty, pass through once more. A last line
  // without a newline is handled like the others.
  while (pos <= unitText.size()) {
    const std::size_t end = std::min(unitText.find('\n', pos), unitText.size());
    std::string line = trimmed(unitText.substr(pos, end - pos));
    pos = end + 1;
    // Comment and blank lines are dropped only where an entry would begin. Once an entry is being
    // continued, the next line belongs to it whatever it starts with.
    if (!logical.empty() || (!line.empty() && line.front() != '#' && line.front() != ';')) {
      const bool continued = !line.empty() && line.back() == '\\';
      if (continued) line.pop_back();
      logical += line;
      // The backslash becomes a blank. "ExecStart=/usr/bin/x \" followed by "--y" joins into one
      // entry and splits into /usr/bin/x and --y.
      if (continued && pos <= unitText.size()) {
        logical += ' ';
        continue;
      }
    }
    // Takes the joined entry and empties `logical` in one step, so the next line starts a new
    // entry even when this one is skipped.
    const std::string entry = std::exchange(logical, {});
    const auto eq = entry.find('=');
    if (eq == std::string::npos || trimmed(std::string_view(entry).substr(0, eq)) != "ExecStart")
      continue;
    auto command = words(trimmed(std::string_view(entry).substr(eq + 1)));
    if (command.empty()) return std::nullopt;
    bool ownArgv0 = false;
    std::string& program = command.front();
    // Prefix characters are systemd's switches, not part of the path, and can be combined.
    // "-@/usr/bin/x shown --y" loses both, and then the word "shown", which leaves /usr/bin/x and
    // --y.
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

// The order matters: audioHostCommandLine lets the first folder with a usable unit decide, so the
// user's own folder comes before the system ones. A relative XDG_CONFIG_HOME is ignored in favour
// of HOME, and with neither only the system folders remain.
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

namespace {

namespace pf = platform::foundation;

// Why a file failed the folder rule, with its mend where an owner or a mode is at fault.
std::string untrustedText(const pf::FileTrust& trust, const pf::TrustedOwners& owners) {
  return trust.fault ? trustFaultText(*trust.fault, owners) : trust.problem;
}

// A trusted file's text, read through the very file checked (at most 1 MiB).
std::optional<std::string> readTrustedText(const pf::TrustedFile& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link put in place
  // of the resolved file.
  const int fd = ::open(file.resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Device and inode must match those of the check. A file swapped in between the check and the
  // open has another inode and is not read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == file.device &&
      static_cast<std::uint64_t>(st.st_ino) == file.inode && st.st_size <= (1 << 20)) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
      if (text->size() > (1 << 20)) break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// Finds what to run when the host is started directly: the command of the first unit that has an
// ExecStart, else the fallback program without arguments. When a unit is found but turned down,
// the search stops and the fallback is used, with the reason in `notRun`. A later folder is not
// tried, since it could hold a unit the first one was meant to replace.
std::vector<std::string> audioHostCommandLine(const std::vector<fs::path>& unitFolders,
                                              const fs::path& fallbackExecutable,
                                              std::string* notRun) {
  const auto owners = pf::TrustedOwners::rootAndThisUser();
  // Cleared at the start, so an empty text afterwards means that no unit was turned down.
  if (notRun != nullptr) notRun->clear();
  const auto fallback = [&](std::string why) {
    if (notRun != nullptr) *notRun = std::move(why);
    return std::vector<std::string>{fallbackExecutable.string()};
  };
  for (const auto& folder : unitFolders) {
    const fs::path unit = folder / kAudioHostUnit;
    struct stat st {};
    // lstat also finds a link whose target is gone. Such a unit goes on to the check below and is
    // not taken for a missing one.
    if (::lstat(unit.c_str(), &st) != 0) continue;
    // What anyone but root and this user could have written is not run.
    const auto trust = pf::checkFileTrust(unit, owners);
    if (!trust.file)
      return fallback(unit.string() + " is not run: " + untrustedText(trust, owners));
    const auto text = readTrustedText(*trust.file);
    if (!text) return fallback(unit.string() + " is not run: it cannot be read");
    auto command = execStartOfUnit(*text);
    // A unit without a usable ExecStart is passed over without a reason, and the next folder is
    // tried.
    if (!command) continue;
    const std::string& program = command->front();
    // systemd looks a bare name up in folders of its own: no PATH of ours stands in for them.
    if (!fs::path(program).is_absolute())
      return fallback(unit.string() + " is not run: its ExecStart names " + program +
                      ", not a path from /");
    // The unit file passing is not enough: the program it names could still be replaced by someone
    // else, so it is held to the same rule.
    const auto programTrust = pf::checkFileTrust(program, owners);
    if (!programTrust.file)
      return fallback(unit.string() + " is not run: " + untrustedText(programTrust, owners));
    return *command;
  }
  return {fallbackExecutable.string()};
}

// Reads the key=value lines of `systemctl --user show` and returns why the unit must not be
// enabled, or nothing when no objection was found. Lines are gathered first and checked
// afterwards, so the order in which systemctl prints the keys does not matter.
std::optional<std::string> unitFilesRefusal(std::string_view showOutput) {
  const auto owners = pf::TrustedOwners::rootAndThisUser();
  std::vector<std::string> files;     // the fragment and its drop-ins
  std::vector<std::string> programs;  // what each ExecStart runs
  std::size_t pos = 0;
  while (pos < showOutput.size()) {
    const std::size_t end = std::min(showOutput.find('\n', pos), showOutput.size());
    const std::string_view line = showOutput.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "FragmentPath") {
      // An empty FragmentPath names no file, so nothing is added for it.
      if (!trimmed(value).empty()) files.push_back(trimmed(value));
    } else if (key == "DropInPaths") {
      for (auto& word : words(value)) files.push_back(std::move(word));
    } else if (key == "ExecStart" && !trimmed(value).empty()) {
      // "{ path=/usr/bin/x ; argv[]=/usr/bin/x --y ; ... }", one per command.
      std::size_t at = 0;
      bool any = false;
      while ((at = value.find("path=", at)) != std::string_view::npos) {
        // Skips the 5 characters of "path=" and reads up to the next " ;". In the example above
        // this gives /usr/bin/x, and the search then goes on behind it for a further command.
        const std::size_t from = at + 5;
        const std::size_t to = std::min(value.find(" ;", from), value.size());
        std::string program = trimmed(value.substr(from, to - from));
        if (program.empty()) break;  // told nothing
        programs.push_back(std::move(program));
        any = true;
        at = to;
      }
      // An ExecStart that has text but no readable program is a refusal, because a program that is
      // not known cannot be checked.
      if (!any)
        return std::string("the service manager did not tell which program ") + kAudioHostUnit +
               " runs";
    }
  }
  for (const auto& file : files) {
    const auto trust = pf::checkFileTrust(file, owners);
    if (!trust.file) return untrustedText(trust, owners);
  }
  for (const auto& program : programs) {
    if (!fs::path(program).is_absolute())
      return kAudioHostUnit + std::string(" runs ") + program + ", not a path from /";
    const auto trust = pf::checkFileTrust(program, owners);
    if (!trust.file) return untrustedText(trust, owners);
  }
  return std::nullopt;
}

// Makes a new, empty log in `folder`, prunes the old ones and returns its path. An empty path
// means that no log could be made, and startDetached then sends the host's output to /dev/null.
fs::path newHostLog(const fs::path& folder, std::size_t keep) {
  if (folder.empty()) return {};
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // The listing, the new file and the pruning all go through this one descriptor, so they act on
  // the same directory even if the path is changed meanwhile. A folder that is itself a link is
  // refused.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return {};
  const std::string prefix = "start-", suffix = ".log";
  // The logs there: regular files of that pattern (links and other files are left alone).
  std::vector<std::string> older;
  // fdopendir takes over the descriptor and closedir closes it, so the listing gets a copy and
  // `dir` stays usable.
  if (const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0); copy >= 0) {
    if (DIR* listing = ::fdopendir(copy)) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          older.push_back(name);
      }
      ::closedir(listing);
    } else {
      ::close(copy);
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  // UTC with fixed-width fields, so sorting the names as text sorts them by time, with no jump at
  // a change of local clock time.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03ldZ-", now.tv_nsec / 1'000'000);
  const std::string stem = prefix + stamp + millis;
  // Within one millisecond the count goes on past every log of it, so a later
  // start's name sorts after an earlier one's, even one pruned meanwhile.
  int after = 0;
  for (const auto& name : older) {
    if (!name.starts_with(stem)) continue;
    // atoi stops at the dot. With 001 and 003 present for this millisecond, `after` is 3 and the
    // new log gets 004, though 002 is free.
    after = std::max(after, std::atoi(name.c_str() + stem.size()));
  }
  std::string made;
  // Up to 100 numbers are tried, as another process may take one after the listing. The count
  // stops at 999 because a fourth digit would break the sorting by name.
  for (int n = after + 1; n <= after + 100 && n <= 999 && made.empty(); ++n) {
    char count[8];
    std::snprintf(count, sizeof count, "%03d", n);
    const std::string name = stem + count + suffix;
    // O_EXCL: a file or link of that name already there is never opened.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      made = name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (made.empty()) {
    ::close(dir);
    return {};
  }
  // Only the newest logs stay; the one just made whatever the clock did.
  std::erase(older, made);
  std::sort(older.begin(), older.end(), std::greater<>());
  // The new log counts as one of `keep`: with keep 5 the four newest others stay and removal
  // starts at index 4. With keep 0 the new log still stays.
  for (std::size_t i = keep > 0 ? keep - 1 : 0; i < older.size(); ++i)
    ::unlinkat(dir, older[i].c_str(), 0);
  ::close(dir);
  return folder / made;
}

// Tells from a host's log line whether it gave way to another one. Nothing means that it did not,
// 0 that another host runs but its id is not given, and a positive number is that id: "(process
// 4242)" gives 4242.
std::optional<pid_t> anotherHostRuns(std::string_view logLine) {
  // What veyra-audio-host writes when its instance lock is another's.
  constexpr std::string_view said = "veyra-audio-host: another veyra-audio-host runs for this user";
  const std::string line = trimmed(logLine);
  if (!std::string_view(line).starts_with(said)) return std::nullopt;
  constexpr std::string_view process = "(process ";
  const auto at = line.find(process, said.size());
  if (at == std::string::npos) return pid_t{0};
  const long pid = std::strtol(line.c_str() + at + process.size(), nullptr, 10);
  return static_cast<pid_t>(pid > 0 ? pid : 0);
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
    // Without close_range the descriptors are closed one by one. The bound of 65536 keeps the
    // open-ended span from running through the whole unsigned range.
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  // With keep 5 this closes 3 and 4, and the next call closes 6 and up. With keep 3 the first span
  // is 3 to 2 and is skipped.
  closeSpan(3, static_cast<unsigned>(keep) - 1);
  closeSpan(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

// Starts the command so that it outlives this process, and returns its process id, or 0 with an
// error. It forks twice: the middle process opens a new session, forks the program and ends. The
// caller can therefore reap the middle one at once, and the program is no child of this process
// and no session leader that could gain a terminal.
DetachedStart startDetached(const std::vector<std::string>& command, const fs::path& log) {
  if (command.empty() || command.front().empty()) return {0, "no command to start"};
  // Checked before anything is opened or forked, so a missing program gives a plain message and
  // leaves no log folder behind.
  if (::access(command.front().c_str(), X_OK) != 0)
    return {0, command.front() + ": " + std::strerror(errno)};
  // Everything the forked processes need is made here, before the fork.
  std::vector<char*> argv;
  // The pointers lead into the strings of `command`, which has to stay unchanged until the fork
  // has copied the memory.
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
  // A log that cannot be opened does not stop the start; the output is dropped instead. `output`
  // and `devNull` are then the same descriptor, hence the comparisons before each close.
  if (output < 0) output = devNull;
  int pipe[2];
  // O_CLOEXEC turns the pipe into the sign of success: a successful exec closes the last write
  // end, and the caller reads the end of the pipe.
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
    // A blocked mask and ignored signals survive exec. Without this reset the host could start
    // deaf to SIGTERM if this process blocks or ignores it.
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
  // Saved before the closes below, which may overwrite errno.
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
  // Reads to the end of the pipe and not just one report, because "started" only means that the
  // fork worked. An exec failure may arrive before or after it.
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
  // Reaps the middle process, which would otherwise stay behind as a zombie. It has already ended
  // or is about to, so the wait is short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An exec failure outweighs a reported id. After "started 4242" and "execFailed" with ENOENT the
  // result is pid 0 and the text for ENOENT, since process 4242 has ended.
  if (execError != 0) {
    result.pid = 0;
    result.error = command.front() + ": " + std::strerror(execError);
  } else if (result.pid == 0) {
    // ECHILD stands in when the middle process ended without sending a report.
    result.error = std::string("fork: ") + std::strerror(otherError != 0 ? otherError : ECHILD);
  }
  return result;
}

namespace {

// Runs a command (searched in PATH, no shell, stdin and stderr on /dev/null)
// and keeps at most `limit` bytes of its output; its exit code, or -1.
int readOutput(const std::vector<std::string>& command, std::string& output, std::size_t limit) {
  output.clear();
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
  // posix_spawnp returns the error as its result, so errno is not looked at.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit, with the rest thrown away, so that the command never blocks
    // on a full pipe. With limit 4096 and 4000 bytes held, a read of 200 adds 96.
    if (output.size() < limit)
      output.append(buffer, std::min(static_cast<std::size_t>(n), limit - output.size()));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A command ended by a signal has no exit code and gives -1, as one that could not be started
  // does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first line of a command's output (readOutput).
int readFirstLine(const std::vector<std::string>& command, std::string& line) {
  const int code = readOutput(command, line, 4096);
  line = line.substr(0, line.find('\n'));
  return code;
}

}  // namespace

std::string AudioHostStart::commandText() const { return shellLine(command); }

// Fills in the real commands and paths. The environment and the unit files are read here, at the
// time of the call, so a starter that is kept does not notice later changes to them.
AudioHostStarter AudioHostStarter::forThisUser(const fs::path& fallbackExecutable) {
  AudioHostStarter s;
  s.managerRuns = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // Looks for the user manager's socket instead of running systemctl, so a session without
    // systemd costs no process.
    return runtime != nullptr && fs::path(runtime).is_absolute() &&
           fs::exists(fs::path(runtime) / "systemd/private", ignored);
  };
  s.run = [](const std::vector<std::string>& command) { return runCommandQuietly(command); };
  s.read = [](const std::vector<std::string>& command, std::string& line) {
    return readFirstLine(command, line);
  };
  s.readAll = [](const std::vector<std::string>& command, std::string& output) {
    return readOutput(command, output, 64 * 1024);
  };
  s.commands = audioHostServiceCommands();
  // timeout ends a systemctl that hangs, after 10 seconds. Its exit code is then not 0, which
  // start() treats as an unanswered question and not as consent.
  s.unitStateCommand = {"timeout", "10", "systemctl", "--user", "is-active", kAudioHostUnit};
  s.unitFilesCommand = {"timeout",
                        "10",
                        "systemctl",
                        "--user",
                        "show",
                        "-p",
                        "FragmentPath,DropInPaths,ExecStart",
                        kAudioHostUnit};
  s.hostCommand = audioHostCommandLine(userUnitFolders(), fallbackExecutable, &s.unitNotRun);
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path stateFolder;
  if (state != nullptr && fs::path(state).is_absolute())
    stateFolder = state;
  else if (const std::string home = homeOrEmpty(); !home.empty())
    stateFolder = fs::path(home) / ".local/state";
  // With neither XDG_STATE_HOME nor HOME the log folder stays empty, and the host runs without a
  // log.
  if (!stateFolder.empty()) s.logFolder = stateFolder / "veyra-audio-host" / "logs";
  return s;
}

// Tries the service manager first and a direct start second. A running unit ends it at once, and a
// refused unit ends it with nothing started. If the unit's files cannot be learned or enabling
// fails, the reason is kept in `managerError` and the host is started directly, so a result of
// `direct` can still carry a manager error.
AudioHostStart AudioHostStarter::start() const {
  AudioHostStart result;
  result.command = hostCommand;
  result.managerRuns = managerRuns && managerRuns();
  if (result.managerRuns && run) {
    if (run(commands.isActive) == 0) {
      result.how = AudioHostStart::How::alreadyRunning;
      return result;
    }
    // What the service manager would start must be as trusted as what is started here.
    std::string files;
    // -1 stands for "could not ask", both when no reader is set and when the command did not run.
    const int asked = readAll && !unitFilesCommand.empty() ? readAll(unitFilesCommand, files) : -1;
    if (asked == 0) {
      if (auto refusal = unitFilesRefusal(files)) {
        // No direct start follows a refusal; the reason goes into both texts for the caller to
        // show.
        result.how = AudioHostStart::How::notStarted;
        result.unitRefusal = *refusal;
        result.error = *refusal;
        return result;
      }
      const int code = run(commands.enableNow);
      if (code == 0) {
        result.how = AudioHostStart::How::serviceManager;
        return result;
      }
      result.managerError = std::string("systemctl --user enable --now ") + kAudioHostUnit +
                            (code < 0 ? " did not run" : " exited with " + std::to_string(code));
    } else {
      // Not known, so not enabled: the host is started here instead.
      result.managerError = std::string("systemctl --user show ") + kAudioHostUnit +
                            (asked < 0 ? " did not run" : " exited with " + std::to_string(asked));
    }
  }
  // Set only on the way to a direct start, as it explains why `hostCommand` is the fallback and
  // not the unit's own command.
  result.unitNotRun = unitNotRun;
  result.log = newHostLog(logFolder);
  const DetachedStart started = startDetached(hostCommand, result.log);
  if (started.pid != 0) {
    result.how = AudioHostStart::How::direct;
    result.pid = started.pid;
  } else {
    result.how = AudioHostStart::How::notStarted;
    result.error = started.error;
  }
  return result;
}

// The unit's state in systemctl's word, such as "inactive". Empty means that it could not be
// asked: no manager, no reader, or a command that did not run.
std::string AudioHostStarter::unitState() const {
  if (!managerRuns || !managerRuns() || !read || unitStateCommand.empty()) return {};
  std::string line;
  // is-active exits 3 for every state but active; the word says which.
  if (read(unitStateCommand, line) < 0) return {};
  return trimmed(line);
}

HostStartGate::HostStartGate(std::function<bool()> quitRequested)
    : quitRequested_(std::move(quitRequested)) {}

// Runs `start` unless the gate is closed or quitting was requested, and tells whether it ran. The
// lock is held throughout, so close() on another thread waits for a start in progress, and once it
// returns no further start begins.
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
  // A requested quit counts as closed even before close() is called, by the same test as in run().
  return closed_ || (quitRequested_ && quitRequested_());
}

bool processRuns(pid_t pid) {
  // kill gives 0 and negative ids a meaning of their own, as process groups. This also answers
  // false for the 0 that anotherHostRuns returns for an unknown id.
  if (pid <= 0) return false;
  // EPERM means that the process exists but belongs to another user, so it counts as running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie (ended, not yet reaped by its parent) runs no more.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line reads like "4242 (name) S ...". The name may itself hold blanks and brackets, so the
  // last bracket is the one that ends it, and the state letter is two characters on.
  const auto close = stat.rfind(')');
  // When the state cannot be read, the answer from kill stands.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The last line that is not blank, or an empty string when there is none or the log cannot be
// read.
std::string lastLogLine(const fs::path& log) {
  if (log.empty()) return {};
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the last 4096 bytes are read: for a log of 10000 bytes, from 5904 on. A last line
    // longer than that comes back without its beginning.
    const off_t from = st.st_size > 4096 ? st.st_size - 4096 : 0;
    tail.resize(static_cast<std::size_t>(st.st_size - from));
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  std::size_t end = tail.size();
  // Walks backwards line by line. In "a\nb\n" the first round finds the empty text after the last
  // newline, and the second, ending at 3, finds b.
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
