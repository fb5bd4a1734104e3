// The Debian package's maintainer scripts, which reach every user's service
// manager, against fake loginctl and systemctl first on PATH, in a private
// mount namespace whose /run/systemd (a tmpfs) holds system/: the scripts see
// systemd running, and nothing of the machine's own is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/OtherUsers.h"
#include "testsupport/TempDir.h"

namespace veyra::audiohost {
namespace {

namespace fs = std::filesystem;

void writeProgram(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Users whose names a shell would split or expand (`*`, `a b`) and one whose
// user manager hangs; the first one's systemctl fails. Each script exits 0
// within 15 s (every call is bounded by 10 s) and calls systemctl once per
// listed name, with that name whole.
TEST(MaintainerScripts, EveryListedUserOnceByTheirWholeNameAndNoneHoldsTheInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the scripts run in a private mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/unshare";
  testsupport::TempDir dir("veyra-maintainer-scripts");
  fs::create_directories(dir / "bin");
  writeProgram(dir / "bin/loginctl", R"(#!/bin/sh
case "$1" in
  list-users) printf '      1001 *\n      1002 a b\n      1003 hang\n' ;;
  show-user)
    case "$2" in 1001) echo '*' ;; 1002) echo 'a b' ;; 1003) echo hang ;; *) exit 1 ;; esac ;;
esac
)");
  writeProgram(dir / "bin/systemctl", R"(#!/bin/sh
line=""
for word in "$@"; do line="$line[$word]"; done
echo "$line" >> "$FAKE_SYSTEMCTL_LOG"
case "$line" in
  *"[--machine=hang@]"*) exec sleep 60 ;;
  *"[--machine=*@]"*) exit 1 ;;
esac
exit 0
)");
  struct Case {
    const char* script;
    std::vector<std::string> arguments;
    const char* perUser;  // what each user's manager is asked
  };
  const std::vector<Case> cases = {
      {"postinst", {"configure"}, "[daemon-reload]"},
      {"prerm", {"remove"}, "[stop][veyra-audio-host.service]"},
  };
  const std::string namespaceSetup =
      "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; else mount -t tmpfs tmpfs "
      "/run; fi && mkdir -p /run/systemd/system || exit 90; exec \"$@\"";
  std::vector<std::future<testsupport::Ran>> runs;
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> args = {
        "/usr/bin/unshare", "-m",
        "--propagation",    "private",
        "/bin/sh",          "-c",
        namespaceSetup,     "sh",
        "/bin/sh",          (fs::path(VEYRA_DEBIAN_DIR) / c.script).string()};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    testsupport::RunOptions options;
    options.environment = {
        "PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "FAKE_SYSTEMCTL_LOG=" + (dir / (std::string(c.script) + ".log")).string()};
    options.timeoutSeconds = 60;
    runs.push_back(std::async(std::launch::async, [args, options, &took, i] {
      const auto start = std::chrono::steady_clock::now();
      auto ran = testsupport::runCaptured(args, options);
      took[i] = std::chrono::steady_clock::now() - start;
      return ran;
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.script);
    const auto ran = runs[i].get();
    EXPECT_EQ(ran.exit, 0) << ran.output;
    EXPECT_LT(took[i], std::chrono::seconds(15));
    std::vector<std::string> perUser;
    for (const auto& line : lines(dir / (std::string(c.script) + ".log")))
      if (line.find("[--machine=") != std::string::npos) perUser.push_back(line);
    const std::vector<std::string> expected = {
        std::string("[--user][--machine=*@]") + c.perUser,
        std::string("[--user][--machine=a b@]") + c.perUser,
        std::string("[--user][--machine=hang@]") + c.perUser,
    };
    EXPECT_EQ(perUser, expected);
  }
}

}  // namespace
}  // namespace veyra::audiohost
