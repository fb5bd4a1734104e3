// Asks for a worker thread's priority the way the application's workers do, and prints
// what it got, for the tests that run it as an ordinary user (under setpriv).
//
//   platform_realtime_priority_probe [--realtime-only]
//
// Prints one "key=value" line each: tid, way, priority, nice, description, the
// thread's policy, sched_priority and nice as the kernel has them, the process's
// RLIMIT_RTTIME (soft:hard, -1 for unlimited), how many passes of work the thread ran
// after asking, and each log line ("log=subsystem|category|level|message").
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"
#include "platform/foundation/Log.h"

namespace {

namespace cc = platform::concurrency;

std::string policyName(int policy) {
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_FIFO: return "FIFO";
    case SCHED_RR: return "RR";
    case SCHED_OTHER: return "OTHER";
    default: return std::to_string(policy);
  }
}

long long limitValue(rlim_t value) {
  return value == RLIM_INFINITY ? -1 : static_cast<long long>(value);
}

}  // namespace

int main(int argc, char** argv) {
  cc::ThreadPriorityRequest request;
  for (int k = 1; k < argc; ++k)
    if (std::string_view(argv[k]) == "--realtime-only") request.realtimeOnly = true;

  platform::foundation::ScopedLogCapture log;
  cc::ThreadPriorityOutcome outcome;
  pid_t tid = 0;
  int policy = -1, nice = 0, passes = 0;
  sched_param param{};
  std::thread worker([&] {
    cc::setCurrentThreadName("priority-probe");
    tid = ::gettid();
    outcome = cc::requestRealtimePriority(request);
    policy = ::sched_getscheduler(0);
    (void)::sched_getparam(0, &param);
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // The thread runs on whatever it got.
    for (int k = 0; k < 1000; ++k) ++passes;
  });
  worker.join();

  rlimit rttime{};
  (void)::getrlimit(RLIMIT_RTTIME, &rttime);
  std::printf("tid=%d\n", static_cast<int>(tid));
  std::printf("way=%s\n", std::string(cc::threadPriorityWayName(outcome.way)).c_str());
  std::printf("priority=%d\n", outcome.realtimePriority);
  std::printf("nice=%d\n", outcome.niceLevel);
  std::printf("description=%s\n", outcome.description().c_str());
  std::printf("policy=%s\n", policyName(policy).c_str());
  std::printf("sched_priority=%d\n", param.sched_priority);
  std::printf("kernel_nice=%d\n", nice);
  std::printf("rttime=%lld:%lld\n", limitValue(rttime.rlim_cur), limitValue(rttime.rlim_max));
  std::printf("passes=%d\n", passes);
  for (const auto& entry : log.entries())
    std::printf("log=%s|%s|%s|%s\n", entry.subsystem.c_str(), entry.category.c_str(),
                std::string(platform::foundation::logLevelName(entry.level)).c_str(),
                entry.message.c_str());
  return 0;
}
