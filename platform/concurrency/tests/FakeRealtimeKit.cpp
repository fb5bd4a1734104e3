// A private dbus-daemon and a RealtimeKit on it.
#include "platform/concurrency/tests/FakeRealtimeKit.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <stdexcept>

// Starts a throwaway dbus-daemon on a socket in a temporary folder and answers RealtimeKit's calls
// on it from one service thread. PrivateBus must come up first, since its address() is what
// FakeRealtimeKit connects to. Each method call runs from serve() through a handler in Handlers to
// answer(), which finds the caller's process, decides by the Config, applies a grant to the real
// thread and records the call. The service thread and the test share only the recorded calls,
// under a mutex, and the quit flag; the sd-bus objects belong to the service thread until the
// destructor has joined it.
extern char** environ;

namespace platform::concurrency::testing {
namespace {

namespace fs = std::filesystem;

// Only what the tests need: every user may connect, own a name and call anything.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// "Max realtime timeout  <soft>  <hard>  us" of /proc/<pid>/limits; -1 for unlimited.
bool realtimeTimeoutOf(pid_t pid, std::int64_t& soft, std::int64_t& hard) {
  // A process that is gone gives a stream that fails to open, so the loop never runs and the
  // result is false, with soft and hard untouched.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max realtime timeout", 0) != 0) continue;
    // Cutting off the label leaves the two values and the unit. "200000  unlimited  us" gives soft
    // 200000 and hard -1; the unit is never read.
    std::istringstream fields(line.substr(std::strlen("Max realtime timeout")));
    std::string s, h;
    fields >> s >> h;
    soft = s == "unlimited" ? -1 : std::stoll(s);
    hard = h == "unlimited" ? -1 : std::stoll(h);
    return true;
  }
  return false;
}

}  // namespace

PrivateBus::PrivateBus() {
  // Mode 0755: other users need search permission on the folder, or the socket's own mode would
  // not help them.
  fs::permissions(dir_.path(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  const fs::path socket = dir_ / "system_bus_socket";
  std::string config = kConfig;
  // 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  const fs::path configFile = dir_ / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(configFile) << config;

  int pipeFds[2];
  // O_CLOEXEC keeps both original ends out of the daemon; only the copy made by dup2 as its stdout
  // survives the exec. With the parent's write end closed too, a daemon that dies shows up as end
  // of file below.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Its complaints (it cannot raise its file limit in a container) go to a file, shown
  // only when it fails to start.
  const fs::path errors = dir_ / "dbus-daemon.err";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string configArg = "--config-file=" + configFile.string();
  // --nofork keeps the daemon in the spawned process, so daemon_ is the pid to signal and to reap.
  char* args[] = {const_cast<char*>("dbus-daemon"),     const_cast<char*>(configArg.c_str()),
                  const_cast<char*>("--nofork"),        const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address"), nullptr};
  const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ::close(pipeFds[0]);
    daemon_ = -1;
    throw std::runtime_error("cannot start dbus-daemon: " + std::string(std::strerror(spawned)));
  }
  // The daemon prints its address once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string printed;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, at most about 100 ms
    // late.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // No complete line means the daemon exited early or the deadline passed. A throwing constructor
  // gets no destructor call, so the child is killed and reaped here, before its error file is
  // read.
  if (printed.find('\n') == std::string::npos) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    std::ifstream log(errors);
    throw std::runtime_error("dbus-daemon printed no address: " +
                             std::string(std::istreambuf_iterator<char>(log), {}));
  }
  address_ = printed.substr(0, printed.find('\n'));
  // Reachable by an unprivileged user as well.
  fs::permissions(socket, fs::perms::all);
}

PrivateBus::~PrivateBus() {
  // kill() with 0 or -1 would signal a whole group of processes. The wait leaves no zombie and
  // ends the daemon before dir_ is destroyed.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

// Nested in FakeRealtimeKit, so the callbacks can reach its private config_ and record().
struct FakeRealtimeKit::Handlers {
  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                      void* userdata, sd_bus_error*) {
    // config_ is set once, before the service thread starts, so it is read without the mutex.
    const Config& c = static_cast<FakeRealtimeKit*>(userdata)->config_;
    const std::string property = name;
    if (property == "MaxRealtimePriority")
      return sd_bus_message_append(reply, "i", static_cast<std::int32_t>(c.maxRealtimePriority));
    if (property == "MinNiceLevel")
      return sd_bus_message_append(reply, "i", static_cast<std::int32_t>(c.minNiceLevel));
    // The vtable registers three properties with this getter, so what remains here is
    // RTTimeUSecMax, a 64-bit "x".
    return sd_bus_message_append(reply, "x", static_cast<std::int64_t>(c.rttimeUSecMax));
  }

  // Answers a call as the fake is told to, after RealtimeKit's own checks; `apply`
  // grants it (an error text when it cannot). Returns what sd-bus expects of a method
  // handler.
  static int answer(FakeRealtimeKit& fake, sd_bus_message* m, Call call, Answer answer,
                    const std::function<std::string(const Call&)>& apply) {
    sd_bus_creds* creds = nullptr;
    // Asks the bus daemon for the sender's pid. On failure call.caller stays 0, which the check
    // below refuses.
    if (sd_bus_get_name_creds(sd_bus_message_get_bus(m), sd_bus_message_get_sender(m),
                              SD_BUS_CREDS_PID, &creds) >= 0)
      (void)sd_bus_creds_get_pid(creds, &call.caller);
    sd_bus_creds_unref(creds);
    if (answer == Answer::silent) {
      call.refusal = "silent";
      fake.record(std::move(call));
      return 1;  // no reply: the caller waits for one
    }
    std::string refusal;
    if (answer == Answer::refuse) {
      // /proc/<pid>/task lists a process's own threads, so a thread id of another process is not
      // found there.
      refusal = "refused by the test";
    } else if (call.caller <= 0 || !fs::exists("/proc/" + std::to_string(call.caller) + "/task/" +
                                               std::to_string(call.thread))) {
      refusal = "thread " + std::to_string(call.thread) + " is not the caller's";
    } else {
      refusal = apply(call);
    }
    // Copied, not moved: the reply below still needs the text after call has been moved away.
    call.refusal = refusal;
    // Recorded before the reply goes out, so a caller that has its answer already finds the call
    // in calls().
    fake.record(std::move(call));
    if (refusal.empty()) return sd_bus_reply_method_return(m, "");
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "%s", refusal.c_str());
  }

  static int makeRealtime(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& fake = *static_cast<FakeRealtimeKit*>(userdata);
    std::uint64_t thread = 0;
    std::uint32_t priority = 0;
    if (const int r = sd_bus_message_read(m, "tu", &thread, &priority); r < 0) return r;
    const Call call{"MakeThreadRealtime", thread, priority, 0, {}};
    return answer(fake, m, call, fake.config_.realtime, [&](const Call& c) -> std::string {
      std::int64_t soft = -1, hard = -1;
      // An unlimited value reads as -1 and is refused. With a maximum of 200000, 200000:200000
      // passes and 200000:unlimited does not.
      if (!realtimeTimeoutOf(c.caller, soft, hard) || soft < 0 || hard < 0 ||
          soft > fake.config_.rttimeUSecMax || hard > fake.config_.rttimeUSecMax)
        return "RLIMIT_RTTIME not set, or above RTTimeUSecMax";
      if (priority < 1 || static_cast<int>(priority) > fake.config_.maxRealtimePriority)
        return "priority outside 1 ... MaxRealtimePriority";
      sched_param param{};
      param.sched_priority = static_cast<int>(priority);
      // Linux takes a thread id here and changes that thread alone.
      if (::sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK,
                               &param) != 0)
        return std::string("sched_setscheduler: ") + std::strerror(errno);
      return {};
    });
  }

  static int makeHighPriority(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& fake = *static_cast<FakeRealtimeKit*>(userdata);
    std::uint64_t thread = 0;
    std::int32_t nice = 0;
    if (const int r = sd_bus_message_read(m, "ti", &thread, &nice); r < 0) return r;
    const Call call{"MakeThreadHighPriority", thread, nice, 0, {}};
    return answer(fake, m, call, fake.config_.highPriority, [&](const Call&) -> std::string {
      // Lower means more favoured: with a minimum of -15, -15 passes and -16 is refused.
      if (nice < fake.config_.minNiceLevel) return "nice level below MinNiceLevel";
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) != 0)
        return std::string("setpriority: ") + std::strerror(errno);
      return {};
    });
  }

  // sd-bus keeps a pointer to this table, hence the static storage. SD_BUS_VTABLE_UNPRIVILEGED
  // lets ordinary users call the methods; without it sd-bus would deny them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("MaxRealtimePriority", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("MinNiceLevel", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("RTTimeUSecMax", "x", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("MakeThreadRealtime", "tu", "", makeRealtime, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("MakeThreadHighPriority", "ti", "", makeHighPriority,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
};

FakeRealtimeKit::FakeRealtimeKit(const std::string& address, Config config) : config_(config) {
  sd_bus* bus = nullptr;
  auto fail = [&](const char* what, int r) {
    sd_bus_close_unref(bus);
    throw std::runtime_error(std::string("fake RealtimeKit: ") + what + ": " + std::strerror(-r));
  };
  if (int r = sd_bus_new(&bus); r < 0) fail("sd_bus_new", r);
  if (int r = sd_bus_set_address(bus, address.c_str()); r < 0) fail("address", r);
  // Makes the connection register with the daemon, which owning a name requires.
  if (int r = sd_bus_set_bus_client(bus, 1); r < 0) fail("bus client", r);
  if (int r = sd_bus_start(bus); r < 0) fail("connect", r);
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/RealtimeKit1",
                                       "org.freedesktop.RealtimeKit1", Handlers::kVtable, this);
      r < 0)
    fail("object", r);
  // With flags 0 a name that is already owned is an error rather than a place in a queue.
  if (int r = sd_bus_request_name(bus, "org.freedesktop.RealtimeKit1", 0); r < 0) {
    sd_bus_slot_unref(slot);
    fail("name", r);
  }
  bus_ = bus;
  slot_ = slot;
  // Started last: serve() reads bus_, and the connection must not be used from two threads at
  // once.
  thread_ = std::thread([this] { serve(); });
}

FakeRealtimeKit::~FakeRealtimeKit() {
  // The thread has to be joined before the slot and the bus it works on are released.
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
  sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot_));
  sd_bus_close_unref(static_cast<sd_bus*>(bus_));
}

void FakeRealtimeKit::serve() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (!quit_.load()) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // Waits only when nothing is pending, and at most 20 ms, so quit_ is noticed soon on an idle
    // bus.
    if (r == 0) (void)sd_bus_wait(bus, 20'000);
  }
}

void FakeRealtimeKit::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy, so the test can read it while the service thread goes on recording.
std::vector<FakeRealtimeKit::Call> FakeRealtimeKit::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform::concurrency::testing
