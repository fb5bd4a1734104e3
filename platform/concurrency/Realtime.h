#pragma once
// Real-time scheduling of the calling thread and audio workgroups.
//
// requestRealtimePriority asks the system for a worker thread's priority the way
// PipeWire's own clients do: real-time scheduling granted by RealtimeKit
// (org.freedesktop.RealtimeKit1 on the system bus), else SCHED_FIFO where the process
// may set it itself, else a raised (negative) nice value, granted by RealtimeKit or set
// by the thread itself, else nothing. It answers which way it got, and why the ways
// before it were refused, and logs that once per thread in one line
// (platform.concurrency, realtime). A refusal is never a failure: the thread runs on at
// the priority it has.
//
// tryPromoteToRealtime asks for a time-constraint schedule (computation within
// constraint, every period) for the audio server's own IO threads. Linux has no such
// policy; the thread gets SCHED_FIFO where the process is permitted to, and otherwise
// stays as it was and the call answers false. Callers treat false as "run with
// ordinary scheduling".
//
// Workgroups and their intervals keep the shape of the platform's calls (create an
// audio work interval under a name, join with a token, open and finish intervals
// with absolute-time deadlines, leave); on Linux they schedule nothing and only
// check that the calls come in a sensible order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/concurrency/Executor.h"

namespace platform::concurrency {

// Real-time priorities the workers ask for. Both stay below the audio server's IO
// threads (10 for the in-process server's, 83 and 88 for PipeWire's), so a worker never
// holds up a device cycle; an engine's worker stays below the threads that carry audio
// between the device rings, so a long inference never holds up a hop's delivery.
// RealtimeKit clamps them to its MaxRealtimePriority (20 unless configured).
inline constexpr int kAudioWorkerRealtimePriority = 8;
inline constexpr int kEngineWorkerRealtimePriority = 7;
// The nice value asked for when real-time scheduling is refused (PipeWire's daemon's).
inline constexpr int kWorkerNiceLevel = -11;
// The longest any one exchange with RealtimeKit may take (connection included).
inline constexpr std::chrono::milliseconds kRealtimeKitTimeout{200};

enum class ThreadPriorityWay : std::uint8_t {
  none,       // every way was refused: the thread keeps its ordinary priority
  nice,       // a raised nice value the thread set itself
  rtkitNice,  // a raised nice value granted by RealtimeKit
  schedFifo,  // SCHED_FIFO the thread set itself
  rtkit,      // real-time scheduling (SCHED_RR) granted by RealtimeKit
};

// "none", "nice", "RealtimeKit nice", "SCHED_FIFO", "RealtimeKit".
std::string_view threadPriorityWayName(ThreadPriorityWay way) noexcept;

struct ThreadPriorityRequest {
  int realtimePriority = kAudioWorkerRealtimePriority;
  int niceLevel = kWorkerNiceLevel;
  // Real-time scheduling or nothing: no nice value is asked for.
  bool realtimeOnly = false;
};

struct ThreadPriorityOutcome {
  ThreadPriorityWay way = ThreadPriorityWay::none;
  // The real-time priority obtained (RealtimeKit, SCHED_FIFO); 0 otherwise.
  int realtimePriority = 0;
  // The thread's nice value after the request.
  int niceLevel = 0;
  // Each way tried before the one obtained, as "way: reason", in the order tried.
  std::vector<std::string> refusals;

  bool realtime() const noexcept {
    return way == ThreadPriorityWay::rtkit || way == ThreadPriorityWay::schedFifo;
  }
  // "real-time priority 8 (SCHED_FIFO); refused: RealtimeKit: no system bus (...)".
  std::string description() const;

  friend bool operator==(const ThreadPriorityOutcome&, const ThreadPriorityOutcome&) = default;
};

// Asks for the calling thread's priority, in this order: RealtimeKit's
// MakeThreadRealtime (the priority clamped to its MaxRealtimePriority, after setting
// RLIMIT_RTTIME to its RTTimeUSecMax as it demands), SCHED_FIFO set by the thread
// itself, RealtimeKit's MakeThreadHighPriority (the nice value clamped to its
// MinNiceLevel), setpriority (the nice value clamped to what RLIMIT_NICE allows). A thread that
// already holds real-time scheduling from an earlier request keeps it, and is answered the same.
// The system bus is DBUS_SYSTEM_BUS_ADDRESS where set. Each exchange with RealtimeKit ends within
// kRealtimeKitTimeout, whatever the bus does. Never throws.
ThreadPriorityOutcome requestRealtimePriority(const ThreadPriorityRequest& request = {}) noexcept;

// Validates period >= constraint >= computation > 0, then tries SCHED_FIFO.
bool tryPromoteToRealtime(Duration period, Duration computation, Duration constraint) noexcept;
// Returns the calling thread to the standard time-sharing policy (keeping
// SCHED_RESET_ON_FORK where set: an unprivileged thread may not clear it).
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
