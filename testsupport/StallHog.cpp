/*
 * Occupies one processor with a busy loop for a given time, and finds and pins the threads that
 * are to suffer from it. pinThreads picks threads by name from the list threadsOf reads in /proc,
 * and isLegThread can serve as its name test. Pin the threads to the same processor the StallHog
 * was given before calling stall, or the loop does not hold them up.
 */
#include "testsupport/StallHog.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

std::int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

StallHog::Stall StallHog::stall(std::chrono::microseconds length) const {
  Stall out;
  // Affinity and priority are set on a short-lived thread, so the caller keeps its own. The join
  // also makes `out` complete before it is returned.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sched_param param{};
    param.sched_priority = kPriority;
    out.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    // On the processor now (a real-time thread runs at once where it may).
    sched_yield();
    out.beganNs = monotonicNs();
    const auto until = out.beganNs + std::chrono::nanoseconds(length).count();
    while (monotonicNs() < until) {
    }
    out.endedNs = monotonicNs();
  }).join();
  return out;
}

std::map<pid_t, std::string> threadsOf(pid_t pid) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::string> out;
  std::error_code ec;
  // With the error code, a process that cannot be listed gives an empty map instead of an
  // exception here.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (tid > 0) out[tid] = name;
  }
  return out;
}

int pinThreads(pid_t pid, const std::function<bool(const std::string&)>& matches, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  int pinned = 0;
  // A thread that ended after it was listed makes the call fail and is not counted.
  for (const auto& [tid, name] : threadsOf(pid))
    if (matches(name) && sched_setaffinity(tid, sizeof one, &one) == 0) ++pinned;
  return pinned;
}

bool isLegThread(const std::string& name) {
  // rfind from position 0 is a prefix test, so any suffix after it matches too.
  return name == "veyra-leg" || name.rfind("Sonarel.Async", 0) == 0;
}

}  // namespace testsupport
