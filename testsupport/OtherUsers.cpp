// Programs run with their output captured, as this user or another (see OtherUsers.h).
#include "testsupport/OtherUsers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {
// Runs a program in a forked child, under another user through setpriv when asked, and collects
// its output and end through one pipe. The remaining helpers prepare for such runs: a check that
// switching users is possible, a folder others can enter, and a change of owner for a tree.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

Ran runCaptured(const std::vector<std::string>& argsIn, const RunOptions& options) {
  std::vector<std::string> args;
  if (options.asUser) {
    const std::string id = std::to_string(*options.asUser);
    // The "--" ends setpriv's own options, so dashes in the command reach the command.
    args = {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  args.insert(args.end(), argsIn.begin(), argsIn.end());
  int out[2];
  // Close-on-exec drops the pipe's original ends at exec; the dup2 copies on 1 and 2 lack the flag
  // and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (options.umask) ::umask(*options.umask);
    // Runs before setpriv switches users, so with the caller's rights.
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(126);
    for (const auto& entry : options.environment) ::putenv(const_cast<char*>(entry.c_str()));
    ::alarm(options.timeoutSeconds);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran ran;
  std::array<char, 4096> buffer{};
  // Drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A run ended by the alarm gives exit -1 and signal SIGALRM.
  ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ran;
}

int runShellAs(unsigned uid, const std::string& command) {
  RunOptions options;
  options.asUser = uid;
  return runCaptured({"/bin/sh", "-c", command}, options).exit;
}

std::string shellWord(const fs::path& path) { return "'" + path.string() + "'"; }

std::optional<std::string> otherUsersUnavailable() {
  if (::geteuid() != 0)
    return "needs root: the program under test and the other user (through setpriv) are set up "
           "by root";
  if (::access(kSetpriv, X_OK) != 0) return std::string("needs ") + kSetpriv;
  return std::nullopt;
}

SharedTempRoot::SharedTempRoot(std::string_view prefix) : dir_(prefix) {
  if (::chmod(dir_.path().c_str(), 0755) != 0)
    throw std::runtime_error("chmod " + dir_.path().string() + " failed");
}

void chownTree(const fs::path& root, unsigned uid) {
  const auto own = [uid](const fs::path& item) {
    // lchown changes a link itself, not its target; the uid doubles as group, matching --regid.
    if (::lchown(item.c_str(), uid, uid) != 0)
      throw std::runtime_error("lchown " + item.string() + " failed");
  };
  own(root);
  // The iterator leaves out the root, hence the separate call; a root that is a link is not
  // descended into.
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) own(entry.path());
}

}  // namespace testsupport
