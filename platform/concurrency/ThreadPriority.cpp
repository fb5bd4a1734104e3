// A worker thread's priority, asked of the system as PipeWire's clients ask it.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/RealtimeKit.h"
#include "platform/concurrency/Thread.h"
#include "platform/foundation/Log.h"

namespace platform::concurrency {
namespace {

// What this thread obtained from its last request, and whether it was logged.
thread_local std::optional<ThreadPriorityOutcome> tObtained;
thread_local bool tLogged = false;

const platform::foundation::Logger& logger() {
  static const platform::foundation::Logger log("platform.concurrency", "realtime");
  return log;
}

int currentNiceLevel(pid_t thread) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  return errno == 0 ? nice : 0;
}

// The calling thread's policy as the kernel has it, SCHED_RESET_ON_FORK included.
// (pthread_getschedparam answers what glibc remembers of its own calls, and misses
// what RealtimeKit sets.)
int currentPolicy() { return ::sched_getscheduler(0); }

// RealtimeKit hands real-time scheduling only to a process whose real-time threads
// the kernel stops when they run RTTimeUSecMax without blocking: the limit is set
// for the whole process, as PipeWire's clients set it, and never raised.
void limitRealtimeRunTime(std::int64_t usecMax) {
  if (usecMax <= 0) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
  const auto most = static_cast<rlim_t>(usecMax);
  limit.rlim_cur = std::min(limit.rlim_cur, most);
  limit.rlim_max = std::min(limit.rlim_max, most);
  (void)::setrlimit(RLIMIT_RTTIME, &limit);
}

// RealtimeKit demands SCHED_RESET_ON_FORK (a child never inherits the priority); set
// it first, as PipeWire's clients do, on a thread still under the ordinary policy.
void resetOnFork() {
  if (currentPolicy() != SCHED_OTHER) return;
  sched_param param{};
  (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
}

// SCHED_FIFO set by the thread itself: nothing when granted, else why not.
std::optional<std::string> takeFifo(int priority) {
  const int policy = currentPolicy();
  if (policy < 0) return std::strerror(errno);
  sched_param param{};
  param.sched_priority = priority;
  // A thread that has SCHED_RESET_ON_FORK must keep it: an unprivileged thread may
  // not clear it.
  if (::sched_setscheduler(0, SCHED_FIFO | (policy & SCHED_RESET_ON_FORK), &param) != 0)
    return std::strerror(errno);
  return std::nullopt;
}

// The lowest nice value RLIMIT_NICE lets this thread set (20 - the limit).
int lowestPermittedNice() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return 20;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return -20;
  return 20 - static_cast<int>(limit.rlim_cur);
}

// A nice value set by the thread itself: `niceLevel`, else as low as RLIMIT_NICE
// allows when that still raises the thread. Nothing when a raise was set.
std::optional<std::string> takeNice(pid_t thread, int niceLevel) {
  const int before = currentNiceLevel(thread);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), niceLevel) == 0) return std::nullopt;
  const std::string refused =
      "nice " + std::to_string(niceLevel) + ": " + std::string(std::strerror(errno));
  const int permitted = lowestPermittedNice();
  if (permitted > niceLevel && permitted < before &&
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), permitted) == 0)
    return std::nullopt;
  return refused;
}

void logOnce(const ThreadPriorityOutcome& outcome, pid_t thread) {
  if (tLogged) return;
  tLogged = true;
  const std::string line =
      currentThreadName() + " (thread " + std::to_string(thread) + "): " + outcome.description();
  logger().log(outcome.realtime() ? platform::foundation::LogLevel::info
                                  : platform::foundation::LogLevel::notice,
               line);
}

ThreadPriorityOutcome ask(const ThreadPriorityRequest& request, pid_t thread) {
  ThreadPriorityOutcome outcome;
  auto obtained = [&](ThreadPriorityWay way, int priority) {
    outcome.way = way;
    outcome.realtimePriority = priority;
    outcome.niceLevel = currentNiceLevel(thread);
    return outcome;
  };
  const auto tid = static_cast<std::uint64_t>(thread);

  // 1. RealtimeKit, real-time.
  std::string unreachable;
  auto kit = RealtimeKitConnection::open(kRealtimeKitTimeout, unreachable);
  if (!kit) {
    outcome.refusals.push_back("RealtimeKit: " + unreachable);
  } else if (kit->limits().maxRealtimePriority < 1) {
    outcome.refusals.push_back("RealtimeKit: allows no real-time priority (MaxRealtimePriority " +
                               std::to_string(kit->limits().maxRealtimePriority) + ")");
  } else {
    const int priority = std::clamp(request.realtimePriority, 1, kit->limits().maxRealtimePriority);
    limitRealtimeRunTime(kit->limits().rttimeUSecMax);
    resetOnFork();
    const auto refused =
        kit->makeThreadRealtime(tid, static_cast<std::uint32_t>(priority), kRealtimeKitTimeout);
    if (!refused) return obtained(ThreadPriorityWay::rtkit, priority);
    outcome.refusals.push_back("RealtimeKit real-time " + std::to_string(priority) + ": " +
                               *refused);
  }

  // 2. SCHED_FIFO, where the process may set it.
  const int low = ::sched_get_priority_min(SCHED_FIFO);
  const int high = ::sched_get_priority_max(SCHED_FIFO);
  const int fifoPriority = std::clamp(request.realtimePriority, low, std::max(low, high));
  const auto fifoRefused = takeFifo(fifoPriority);
  if (!fifoRefused) return obtained(ThreadPriorityWay::schedFifo, fifoPriority);
  outcome.refusals.push_back("SCHED_FIFO " + std::to_string(fifoPriority) + ": " + *fifoRefused);
  if (request.realtimeOnly) return obtained(ThreadPriorityWay::none, 0);

  // 3. A raised nice value: RealtimeKit's, then the thread's own. A thread already at
  // the value asked for (or higher) has what it asked for.
  if (currentNiceLevel(thread) <= request.niceLevel) return obtained(ThreadPriorityWay::nice, 0);
  if (kit) {
    const int niceLevel = std::max(request.niceLevel, kit->limits().minNiceLevel);
    const auto refused = kit->makeThreadHighPriority(tid, niceLevel, kRealtimeKitTimeout);
    if (!refused) return obtained(ThreadPriorityWay::rtkitNice, 0);
    outcome.refusals.push_back("RealtimeKit nice " + std::to_string(niceLevel) + ": " + *refused);
  }
  const auto niceRefused = takeNice(thread, request.niceLevel);
  if (!niceRefused) return obtained(ThreadPriorityWay::nice, 0);
  outcome.refusals.push_back(*niceRefused);
  return obtained(ThreadPriorityWay::none, 0);
}

}  // namespace

std::string_view threadPriorityWayName(ThreadPriorityWay way) noexcept {
  switch (way) {
    case ThreadPriorityWay::none: return "none";
    case ThreadPriorityWay::nice: return "nice";
    case ThreadPriorityWay::rtkitNice: return "RealtimeKit nice";
    case ThreadPriorityWay::schedFifo: return "SCHED_FIFO";
    case ThreadPriorityWay::rtkit: return "RealtimeKit";
  }
  return "";
}

std::string ThreadPriorityOutcome::description() const {
  std::string text;
  switch (way) {
    case ThreadPriorityWay::rtkit:
      text = "real-time priority " + std::to_string(realtimePriority) + " through RealtimeKit";
      break;
    case ThreadPriorityWay::schedFifo:
      text = "real-time priority " + std::to_string(realtimePriority) + " (SCHED_FIFO)";
      break;
    case ThreadPriorityWay::rtkitNice:
      text = "nice " + std::to_string(niceLevel) + " through RealtimeKit";
      break;
    case ThreadPriorityWay::nice: text = "nice " + std::to_string(niceLevel); break;
    case ThreadPriorityWay::none:
      text = "ordinary priority (nice " + std::to_string(niceLevel) + ")";
      break;
  }
  for (std::size_t k = 0; k < refusals.size(); ++k)
    text += (k == 0 ? "; refused: " : "; ") + refusals[k];
  return text;
}

ThreadPriorityOutcome requestRealtimePriority(const ThreadPriorityRequest& request) noexcept {
  const pid_t thread = ::gettid();
  try {
    const int policy = currentPolicy() & ~SCHED_RESET_ON_FORK;
    const bool realtimeNow = policy == SCHED_FIFO || policy == SCHED_RR;
    if (tObtained && tObtained->realtime() && realtimeNow) return *tObtained;
    ThreadPriorityOutcome outcome = ask(request, thread);
    tObtained = outcome;
    logOnce(outcome, thread);
    return outcome;
  } catch (...) {
    // Out of memory while describing: the thread runs on as it is.
    ThreadPriorityOutcome outcome;
    outcome.niceLevel = currentNiceLevel(thread);
    return outcome;
  }
}

}  // namespace platform::concurrency
