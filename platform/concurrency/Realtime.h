#pragma once
// Real-time scheduling of the calling thread and audio workgroups.
//
// tryPromoteToRealtime asks for a time-constraint schedule (computation within
// constraint, every period). Linux has no such policy; the thread gets SCHED_FIFO
// where the process is permitted to, and otherwise stays as it was and the call
// answers false. Callers treat false as "run with ordinary scheduling".
//
// Workgroups and their intervals keep the shape of the platform's calls (create an
// audio work interval under a name, join with a token, open and finish intervals
// with absolute-time deadlines, leave); on Linux they schedule nothing and only
// check that the calls come in a sensible order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/concurrency/Executor.h"

namespace platform::concurrency {

// Validates period >= constraint >= computation > 0, then tries SCHED_FIFO.
bool tryPromoteToRealtime(Duration period, Duration computation, Duration constraint) noexcept;
// Returns the calling thread to the standard time-sharing policy.
void revertToStandardPolicy() noexcept;
// True while the calling thread runs under SCHED_FIFO or SCHED_RR (or, while a
// simulation is set, after a simulated promotion).
bool isRealtimeThread() noexcept;

// For tests of code that reacts to promotion: with a value set, tryPromoteToRealtime
// validates its arguments as usual and then answers that value without touching the
// scheduler; std::nullopt returns to real scheduling. Process-wide.
void simulateRealtimePermission(std::optional<bool> granted) noexcept;

class Workgroup final {
 public:
  struct JoinToken {
    std::uint64_t id = 0;
    std::thread::id thread;
  };

  // An audio work interval (a workgroup with intervals on the absolute-time clock).
  static std::shared_ptr<Workgroup> createAudioWorkInterval(std::string name);

  const std::string& name() const noexcept { return name_; }

  // Makes the calling thread a member. 0 on success, EALREADY when it already is one.
  int join(JoinToken& token);
  // Ends the membership the token stands for (ignored for a stale or foreign token).
  void leave(const JoinToken& token);
  bool isMember(std::thread::id thread) const;

  // Opens an interval [start, deadline] in absolute-time ticks: 0 when opened, EINVAL
  // when the deadline precedes the start, EBUSY while another interval is open,
  // EPERM when the calling thread is not a member.
  int intervalStart(std::uint64_t startTicks, std::uint64_t deadlineTicks);
  // Closes the open interval: 0, or EINVAL when none is open.
  int intervalFinish();

 private:
  explicit Workgroup(std::string name) : name_(std::move(name)) {}
  std::string name_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> members_;
  std::uint64_t nextToken_ = 1;
  bool intervalOpen_ = false;
};

}  // namespace platform::concurrency
