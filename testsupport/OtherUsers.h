// Programs run with their output captured, as this user or as another local
// user (through setpriv), for the tests that attack as a second user: root
// runs the program under test, the other user acts on folders under a
// root-owned 0755 temporary root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"

namespace testsupport {

// The second local user (nobody): the attacker, or the host under test.
inline constexpr unsigned kOtherUser = 65534;
// A third user, whose files the second one must not trust either.
inline constexpr unsigned kAnotherUser = 65533;

struct Ran {
  int exit = -1;       // -1: ended by a signal (or not run)
  int signal = 0;      // the signal that ended it (SIGALRM: it hung)
  std::string output;  // standard output and error, in the order written
};

struct RunOptions {
  std::optional<mode_t> umask;
  std::filesystem::path workingFolder;
  // Run as this uid and the same gid, with no supplementary groups (setpriv).
  std::optional<unsigned> asUser;
  // NAME=VALUE entries set (or replaced) in the environment.
  std::vector<std::string> environment;
  // The program is killed (SIGALRM, kept across exec) when it has not ended by then.
  unsigned timeoutSeconds = 20;
};

// Runs a program (an absolute path; no shell) and waits for it.
Ran runCaptured(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a shell command as `uid` (setpriv); answers its exit status.
int runShellAs(unsigned uid, const std::string& command);

// A path as one word of a shell command (the tests' paths hold no quote).
std::string shellWord(const std::filesystem::path& path);

// Why programs cannot be run as another user here (not root, or no
// setpriv), for GTEST_SKIP; nothing when they can.
std::optional<std::string> otherUsersUnavailable();

// A temporary folder that root owns with mode 0755 (others may enter, only
// root may change it), removed with everything in it.
class SharedTempRoot {
 public:
  explicit SharedTempRoot(std::string_view prefix);
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return dir_ / child; }

 private:
  TempDir dir_;
};

// Owner and group of a path (not following a final link), set to `uid`
// (group the same) for it and everything under it.
void chownTree(const std::filesystem::path& root, unsigned uid);

}  // namespace testsupport
