// Stalls of one processor made on purpose, for the live benchmarks: a busy
// loop at real-time priority on the processor a leg's threads are pinned to,
// so that they cannot run for its length while the graph (and the rest of the
// machine) goes on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace testsupport {

class StallHog {
 public:
  // Above a leg's worker (SCHED_FIFO 8) and an engine runtime's worker, below
  // PipeWire's data threads (88) and the stall probe (89).
  static constexpr int kPriority = 50;

  // One stall as it happened: when the busy loop began and ended (CLOCK_MONOTONIC).
  struct Stall {
    std::int64_t beganNs = 0;
    std::int64_t endedNs = 0;
    bool realtime = false;  // false: the loop did not get SCHED_FIFO and proves little
    double ms() const { return static_cast<double>(endedNs - beganNs) / 1e6; }
  };

  explicit StallHog(int cpu) : cpu_(cpu) {}
  // Busy-waits `length` on the processor at kPriority from a thread of its
  // own; returns when the loop has ended.
  Stall stall(std::chrono::microseconds length) const;

 private:
  int cpu_;
};

// The threads of process `pid` and their names (/proc/<pid>/task/<tid>/comm).
std::map<pid_t, std::string> threadsOf(pid_t pid);

// Pins every thread of process `pid` whose name (/proc/<pid>/task/<tid>/comm)
// `matches` to processor `cpu`; answers how many it pinned.
int pinThreads(pid_t pid, const std::function<bool(const std::string&)>& matches, int cpu);

// A leg's own threads: its worker ("veyra-leg") and an engine runtime's worker ("Sonarel.Async…").
bool isLegThread(const std::string& name);

// CLOCK_MONOTONIC in nanoseconds, the clock of the probe and the timelines.
std::int64_t monotonicNs();

}  // namespace testsupport
