// A worker's priority asked of the system: RealtimeKit on a private bus granting,
// refusing, silent or absent; SCHED_FIFO after it; and, as an ordinary user (the probe
// under setpriv), every way refused, a nice value within RLIMIT_NICE, and RealtimeKit's
// real-time and nice grants. Root is needed for the fake to apply what it grants and
// for setpriv; without it those cases are skipped, loudly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"
#include "platform/concurrency/tests/FakeRealtimeKit.h"
#include "platform/foundation/Log.h"
#include "testsupport/TempDir.h"
#include "testsupport/Scheduling.h"

extern char** environ;

namespace platform::concurrency {

void PrintTo(ThreadPriorityWay way, std::ostream* os) { *os << threadPriorityWayName(way); }

namespace {

using namespace std::chrono_literals;
using platform::foundation::LogEntry;
using platform::foundation::LogLevel;
using testing::FakeRealtimeKit;
using testing::PrivateBus;
using Answer = FakeRealtimeKit::Answer;

// A request that waited on sd-bus's own time-outs (25 s for a call, 90 s for the
// authentication) instead of its 200 ms would take longer than this.
constexpr auto kBounded = 2s;

// Points the system bus at `address` while alive.
class ScopedSystemBus {
 public:
  explicit ScopedSystemBus(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedSystemBus() {
    if (old_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

// RealtimeKit's grant lowers the process's RLIMIT_RTTIME; each test puts it back where
// the process may raise it again (CAP_SYS_RESOURCE).
class ScopedRealtimeRunTimeLimit {
 public:
  ScopedRealtimeRunTimeLimit() { ::getrlimit(RLIMIT_RTTIME, &saved_); }
  ~ScopedRealtimeRunTimeLimit() { ::setrlimit(RLIMIT_RTTIME, &saved_); }

 private:
  rlimit saved_{};
};

// A socket that takes connections into its backlog and never says a word.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "silent").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "silent socket: " << std::strerror(errno);
    address_ = "unix:path=" + path;
  }
  ~SilentSocket() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir dir_{"veyra-silent-bus"};
  int fd_ = -1;
  std::string address_;
};

// What one request on a fresh thread got, and what the kernel says of the thread.
struct Asked {
  ThreadPriorityOutcome outcome;
  pid_t thread = 0;
  int policy = -1;
  int schedPriority = -1;
  std::chrono::steady_clock::duration took{};
  std::vector<LogEntry> log;
};

Asked askOnAThread(const ThreadPriorityRequest& request = {}) {
  platform::foundation::ScopedLogCapture capture;
  Asked asked;
  std::thread([&] {
    setCurrentThreadName("priority-test");
    asked.thread = ::gettid();
    const auto start = std::chrono::steady_clock::now();
    asked.outcome = requestRealtimePriority(request);
    asked.took = std::chrono::steady_clock::now() - start;
    asked.policy = ::sched_getscheduler(0);
    sched_param param{};
    ::sched_getparam(0, &param);
    asked.schedPriority = param.sched_priority;
  }).join();
  asked.log = capture.entries();
  return asked;
}

std::string logLine(const Asked& asked) {
  return "priority-test (thread " + std::to_string(asked.thread) +
         "): " + asked.outcome.description();
}

using testsupport::mayTakeFifo;

constexpr const char* kNeedsFifo =
    "SKIPPED LOUDLY: this process may not set SCHED_FIFO (not root, or no CAP_SYS_NICE)";

// The RLIMIT_RTTIME this process hands its children, "soft:hard" (-1: unlimited).
std::string realtimeRunTimeLimit(rlim_t most = RLIM_INFINITY) {
  rlimit limit{};
  ::getrlimit(RLIMIT_RTTIME, &limit);
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("-1") : std::to_string(v); };
  return text(std::min(limit.rlim_cur, most)) + ":" + text(std::min(limit.rlim_max, most));
}

// ---- RealtimeKit, in this process (the fake applies its grants) ----

TEST(RealtimePriorityRealtimeKit, AGrantRunsTheThreadAtThePriorityClampedToRealtimeKitsMaximum) {
  if (!mayTakeFifo()) GTEST_SKIP() << kNeedsFifo;
  struct Case {
    int maxRealtimePriority;
    int expected;
  };
  for (const Case c : {Case{20, kAudioWorkerRealtimePriority}, Case{3, 3}}) {
    SCOPED_TRACE(c.maxRealtimePriority);
    ScopedRealtimeRunTimeLimit keepLimit;
    PrivateBus bus;
    FakeRealtimeKit kit(bus.address(),
                        {.maxRealtimePriority = c.maxRealtimePriority, .rttimeUSecMax = 150'000});
    ScopedSystemBus system(bus.address());
    const Asked asked = askOnAThread();

    EXPECT_EQ(asked.outcome.way, ThreadPriorityWay::rtkit);
    EXPECT_EQ(asked.outcome.realtimePriority, c.expected);
    EXPECT_TRUE(asked.outcome.refusals.empty()) << asked.outcome.description();
    // RealtimeKit set it: SCHED_RR, and SCHED_RESET_ON_FORK, which it demands.
    EXPECT_EQ(asked.policy, SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(asked.schedPriority, c.expected);
    const auto calls = kit.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "MakeThreadRealtime");
    EXPECT_EQ(calls[0].thread, static_cast<std::uint64_t>(asked.thread));
    EXPECT_EQ(calls[0].caller, ::getpid());
    EXPECT_EQ(calls[0].value, c.expected);
    EXPECT_EQ(calls[0].refusal, "");
    // RLIMIT_RTTIME as RealtimeKit demands (it refuses a process without it).
    EXPECT_EQ(realtimeRunTimeLimit(), "150000:150000");
    EXPECT_EQ(asked.log, (std::vector<LogEntry>{{"platform.concurrency", "realtime", LogLevel::info,
                                                 logLine(asked)}}));
    EXPECT_EQ(asked.outcome.description(),
              "real-time priority " + std::to_string(c.expected) + " through RealtimeKit");
  }
}

TEST(RealtimePriorityRealtimeKit, ARefusedSilentOrAbsentRealtimeKitLeadsToSchedFifoInBoundedTime) {
  if (!mayTakeFifo()) GTEST_SKIP() << kNeedsFifo;
  struct Case {
    const char* name;
    std::optional<FakeRealtimeKit::Config> kit;  // none: the bus without RealtimeKit
    bool noBus = false;                          // no bus at all
    bool silentBus = false;                      // a socket that never answers
    std::string refusal;                         // the start of RealtimeKit's refusal
  };
  const std::string asked = std::to_string(kAudioWorkerRealtimePriority);
  const Case cases[] = {
      {"refuses", FakeRealtimeKit::Config{.realtime = Answer::refuse}, false, false,
       "RealtimeKit real-time " + asked +
           ": org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
      {"never answers", FakeRealtimeKit::Config{.realtime = Answer::silent}, false, false,
       "RealtimeKit real-time " + asked + ": no answer within 200 ms"},
      {"allows no real-time priority", FakeRealtimeKit::Config{.maxRealtimePriority = 0}, false,
       false, "RealtimeKit: allows no real-time priority (MaxRealtimePriority 0)"},
      {"not on the bus", std::nullopt, false, false,
       "RealtimeKit: org.freedesktop.DBus.Error.ServiceUnknown: "},
      {"no bus", std::nullopt, true, false,
       "RealtimeKit: no system bus (No such file or directory)"},
      {"a bus that never answers", std::nullopt, false, true,
       "RealtimeKit: no answer within 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRealtimeRunTimeLimit keepLimit;
    std::optional<PrivateBus> bus;
    std::optional<SilentSocket> silent;
    std::optional<FakeRealtimeKit> kit;
    std::string address = "unix:path=/nonexistent/veyra/system_bus_socket";
    if (c.silentBus) {
      silent.emplace();
      address = silent->address();
    } else if (!c.noBus) {
      bus.emplace();
      address = bus->address();
      if (c.kit) kit.emplace(address, *c.kit);
    }
    ScopedSystemBus system(address);
    const Asked result = askOnAThread();

    EXPECT_EQ(result.outcome.way, ThreadPriorityWay::schedFifo) << result.outcome.description();
    EXPECT_EQ(result.outcome.realtimePriority, kAudioWorkerRealtimePriority);
    EXPECT_EQ(result.policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    // Asked of RealtimeKit, the thread took SCHED_RESET_ON_FORK first (as RealtimeKit
    // demands); the SCHED_FIFO it falls back to keeps it, so that a process it starts never
    // inherits the priority.
    if (c.kit && c.kit->maxRealtimePriority > 0) {
      EXPECT_NE(result.policy & SCHED_RESET_ON_FORK, 0) << "SCHED_RESET_ON_FORK was dropped";
    }
    EXPECT_EQ(result.schedPriority, kAudioWorkerRealtimePriority);
    ASSERT_EQ(result.outcome.refusals.size(), 1u);
    EXPECT_EQ(result.outcome.refusals[0].rfind(c.refusal, 0), 0u) << result.outcome.refusals[0];
    EXPECT_LT(result.took, kBounded);
    if (kit && c.kit->maxRealtimePriority > 0) {
      const auto calls = kit->calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].thread, static_cast<std::uint64_t>(result.thread));
    }
    EXPECT_EQ(result.log, (std::vector<LogEntry>{{"platform.concurrency", "realtime",
                                                  LogLevel::info, logLine(result)}}));
  }
}

TEST(RealtimePriority, AThreadThatHoldsRealtimeKeepsItAndAsksAgainOnceItHasLetItGo) {
  if (!mayTakeFifo()) GTEST_SKIP() << kNeedsFifo;
  ScopedRealtimeRunTimeLimit keepLimit;
  PrivateBus bus;
  FakeRealtimeKit kit(bus.address(), {});
  ScopedSystemBus system(bus.address());
  platform::foundation::ScopedLogCapture capture;
  std::thread([&] {
    setCurrentThreadName("priority-test");
    const auto first = requestRealtimePriority();
    ASSERT_EQ(first.way, ThreadPriorityWay::rtkit);
    // Asked again while it holds real-time scheduling: the same answer, no new request.
    EXPECT_EQ(requestRealtimePriority({.realtimeOnly = true}), first);
    EXPECT_EQ(kit.calls().size(), 1u);
    // Back to the ordinary policy (a worker leaving its workgroup): asked anew.
    revertToStandardPolicy();
    EXPECT_FALSE(isRealtimeThread());
    EXPECT_EQ(requestRealtimePriority({.realtimeOnly = true}).way, ThreadPriorityWay::rtkit);
    EXPECT_TRUE(isRealtimeThread());
    EXPECT_EQ(kit.calls().size(), 2u);
  }).join();
  // One line per thread, however often it asks.
  EXPECT_EQ(capture.entries().size(), 1u);
}

// ---- As an ordinary user: the probe under setpriv ----

struct ProbeRun {
  int status = -1;
  std::map<std::string, std::string> values;
  std::vector<std::string> log;
  std::string output;
};

// Runs the probe as nobody:nogroup with RLIMIT_RTPRIO 0 and RLIMIT_NICE `niceLimit`
// (a default login has both at 0), the system bus at `address`. Nothing when it cannot
// be started, or it runs longer than 10 s (then it is killed).
ProbeRun runProbeAsNobody(const std::string& address, int niceLimit, bool realtimeOnly) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  const std::string uid = "--reuid=" + std::to_string(nobody->pw_uid);
  const std::string gid = "--regid=" + std::to_string(nogroup->gr_gid);
  const std::string nice = "--nice=" + std::to_string(niceLimit) + ":" + std::to_string(niceLimit);
  std::vector<std::string> args = {"prlimit", "--rtprio=0:0",   nice, "setpriv",           uid,
                                   gid,       "--clear-groups", "--", VEYRA_PRIORITY_PROBE};
  if (realtimeOnly) args.push_back("--realtime-only");
  // The probe starts at nice 0, as a login's programs do, also when the tests run under
  // nice (the expected descriptions name the nice value).
  errno = 0;
  const int ownNice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && ownNice != 0)
    args.insert(args.begin(), {"nice", "-n", std::to_string(-ownNice)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProbeRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "log")
      run.log.push_back(line.substr(eq + 1));
    else
      run.values[key] = line.substr(eq + 1);
  }
  return run;
}

TEST(RealtimePriorityUnprivileged, AnOrdinaryUserGetsWhatTheSystemGrantsAndRunsOnWhenRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: setpriv needs root to become nobody";
  if (!mayTakeFifo()) GTEST_SKIP() << kNeedsFifo;
  if (std::system("command -v setpriv >/dev/null 2>&1 && command -v prlimit >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "SKIPPED LOUDLY: setpriv or prlimit (util-linux) is not installed";
  if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr)
    GTEST_SKIP() << "SKIPPED LOUDLY: no user nobody or group nogroup";
  const std::string fifo =
      "SCHED_FIFO " + std::to_string(kAudioWorkerRealtimePriority) + ": Operation not permitted";
  const std::string noBus = "RealtimeKit: no system bus (No such file or directory)";
  const std::string kitRefused = "RealtimeKit real-time " +
                                 std::to_string(kAudioWorkerRealtimePriority) +
                                 ": org.freedesktop.DBus.Error.AccessDenied: refused by the test";
  struct Case {
    const char* name;
    std::optional<FakeRealtimeKit::Config> kit;  // none: no bus at all
    int niceLimit;
    bool realtimeOnly;
    std::string way, priority, nice, policy, description;
    std::vector<std::string> calls;  // the methods the fake was asked, in order
  };
  const std::string p = std::to_string(kAudioWorkerRealtimePriority);
  const Case cases[] = {
      {"every way refused",
       std::nullopt,
       0,
       false,
       "none",
       "0",
       "0",
       "OTHER",
       "ordinary priority (nice 0); refused: " + noBus + "; " + fifo +
           "; nice -11: Permission denied",
       {}},
      {"RLIMIT_NICE allows down to -5",
       std::nullopt,
       25,
       false,
       "nice",
       "0",
       "-5",
       "OTHER",
       "nice -5; refused: " + noBus + "; " + fifo,
       {}},
      {"RealtimeKit grants real-time",
       FakeRealtimeKit::Config{},
       0,
       false,
       "RealtimeKit",
       p,
       "0",
       "RR",
       "real-time priority " + p + " through RealtimeKit",
       {"MakeThreadRealtime"}},
      {"RealtimeKit grants up to 3",
       FakeRealtimeKit::Config{.maxRealtimePriority = 3},
       0,
       false,
       "RealtimeKit",
       "3",
       "0",
       "RR",
       "real-time priority 3 through RealtimeKit",
       {"MakeThreadRealtime"}},
      {"RealtimeKit grants a nice value",
       FakeRealtimeKit::Config{.minNiceLevel = -4, .realtime = Answer::refuse},
       0,
       false,
       "RealtimeKit nice",
       "0",
       "-4",
       "OTHER",
       "nice -4 through RealtimeKit; refused: " + kitRefused + "; " + fifo,
       {"MakeThreadRealtime", "MakeThreadHighPriority"}},
      {"RealtimeKit refuses everything",
       FakeRealtimeKit::Config{.realtime = Answer::refuse, .highPriority = Answer::refuse},
       0,
       false,
       "none",
       "0",
       "0",
       "OTHER",
       "ordinary priority (nice 0); refused: " + kitRefused + "; " + fifo +
           "; RealtimeKit nice -11: org.freedesktop.DBus.Error.AccessDenied: refused by the test"
           "; nice -11: Permission denied",
       {"MakeThreadRealtime", "MakeThreadHighPriority"}},
      {"real-time only",
       FakeRealtimeKit::Config{.realtime = Answer::refuse},
       0,
       true,
       "none",
       "0",
       "0",
       "OTHER",
       "ordinary priority (nice 0); refused: " + kitRefused + "; " + fifo,
       {"MakeThreadRealtime"}},
  };
  // Raising RLIMIT_NICE's hard limit takes CAP_SYS_RESOURCE, which a container's root
  // may lack: the case that needs it runs only where the limit already allows it.
  rlimit niceLimit{};
  ::getrlimit(RLIMIT_NICE, &niceLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (static_cast<rlim_t>(c.niceLimit) > niceLimit.rlim_max) {
      std::printf(
          "SKIPPED LOUDLY: case \"%s\" needs RLIMIT_NICE %d, this process's hard limit "
          "is %llu (no CAP_SYS_RESOURCE to raise it)\n",
          c.name, c.niceLimit, static_cast<unsigned long long>(niceLimit.rlim_max));
      continue;
    }
    std::optional<PrivateBus> bus;
    std::optional<FakeRealtimeKit> kit;
    std::string address = "unix:path=/nonexistent/veyra/system_bus_socket";
    if (c.kit) {
      bus.emplace();
      address = bus->address();
      kit.emplace(address, *c.kit);
    }
    const ProbeRun run = runProbeAsNobody(address, c.niceLimit, c.realtimeOnly);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    auto value = [&](const char* key) {
      const auto it = run.values.find(key);
      return it == run.values.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(value("way"), c.way) << run.output;
    EXPECT_EQ(value("priority"), c.priority);
    EXPECT_EQ(value("nice"), c.nice);
    EXPECT_EQ(value("kernel_nice"), c.nice);
    EXPECT_EQ(value("policy"), c.policy);
    EXPECT_EQ(value("sched_priority"), c.policy == "RR" ? c.priority : "0");
    EXPECT_EQ(value("description"), c.description);
    // The thread ran on after its answer, refused or not.
    EXPECT_EQ(value("passes"), "1000");
    // One line, naming the thread.
    EXPECT_EQ(run.log, (std::vector<std::string>{std::string("platform.concurrency|realtime|") +
                                                 (c.policy == "RR" ? "info" : "notice") +
                                                 "|priority-probe (thread " + value("tid") +
                                                 "): " + c.description}));
    if (kit) {
      std::vector<std::string> methods;
      for (const auto& call : kit->calls()) {
        methods.push_back(call.method);
        EXPECT_EQ(call.thread, std::stoull(value("tid")));
      }
      EXPECT_EQ(methods, c.calls);
      // RealtimeKit's RLIMIT_RTTIME, set by the process itself (never raised).
      EXPECT_EQ(value("rttime"), realtimeRunTimeLimit(200'000));
    } else {
      EXPECT_EQ(value("rttime"), realtimeRunTimeLimit());
    }
  }
}

}  // namespace
}  // namespace platform::concurrency
