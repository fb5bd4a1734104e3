#pragma once
// The main-actor run loop, in two forms with one interface:
// - RealRunLoop runs on a thread (the caller's with run(), or its own with start())
//   against the steady clock.
// - VirtualRunLoop runs only when a test drives it, in virtual time: runUntilIdle()
//   runs everything runnable now, advance(d) moves the clock and fires every timer
//   that falls due, in order, at its own due time.
// Jobs and timers run one at a time on the loop's thread, with the loop as
// Executor::current().
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/concurrency/Executor.h"

namespace platform::concurrency {

class RunLoop : public Executor {
 public:
  ~RunLoop() override;
  void post(Job job) override;
  // Runs `job` once, `delay` from now. Cancel through the handle.
  TimerHandle postAfter(Duration delay, Job job);
  // Calls `tick` every `interval` (first call one interval from now) until cancelled.
  // Due times are fixed: tick k falls at start + k * interval. A real loop that falls
  // behind skips the ticks it missed instead of bunching them up.
  TimerHandle scheduleRepeating(Duration interval, std::function<void()> tick);
  // The loop's clock: steady time for a real loop, virtual time otherwise.
  virtual TimePoint now() const = 0;

 protected:
  RunLoop() = default;
  // Runs one queued job; false when none was queued.
  bool runOneJob();
  // Fires the earliest timer due at or before `limit`; false when none is due.
  bool fireOneTimer(TimePoint limit);
  // Due time of the earliest live timer, if any (caller holds mutex_).
  bool earliestDueLocked(TimePoint& due);
  bool hasJobsLocked() const noexcept { return !jobs_.empty(); }
  virtual TimePoint nowLocked() const = 0;
  // Called with mutex_ held right after a job was queued or a timer scheduled,
  // on the posting thread. A loop that another event loop drives wakes that
  // loop here; it must not call back into this loop.
  virtual void workQueuedLocked() {}

  mutable std::mutex mutex_;
  std::condition_variable wake_;

 private:
  TimerHandle schedule(Duration delay, Duration interval, std::function<void()> fn);
  std::deque<Job> jobs_;
  std::multimap<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<detail::TimerState>> timers_;
  std::uint64_t nextSequence_ = 0;
};

class RealRunLoop final : public RunLoop {
 public:
  RealRunLoop() = default;
  // Stops the loop and joins its own thread, if started. Jobs still queued are dropped.
  ~RealRunLoop() override;

  // Runs jobs and timers on the calling thread until stop().
  void run();
  // Makes the running (or the next) run() return after its current job.
  void stop();
  // Runs the loop on a thread of its own with the given name.
  void start(std::string threadName);
  // Stops and joins the loop's own thread (no-op when not started).
  void join();

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

 private:
  TimePoint nowLocked() const override { return std::chrono::steady_clock::now(); }
  bool stopRequested_ = false;
  std::thread thread_;
};

class VirtualRunLoop final : public RunLoop {
 public:
  VirtualRunLoop() = default;

  // Runs queued jobs and timers due at the current virtual time until none is left.
  // Returns how many jobs and ticks ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward by `duration`, firing every timer that falls due on
  // the way at its due time (now() reads that time inside the tick), running all
  // jobs in between.
  void advance(Duration duration);
  // Runs the loop (virtual time stands still) until `done` holds, waiting in real
  // time up to `wallTimeout` for jobs posted from other threads. Returns done().
  bool runUntil(const std::function<bool()>& done, Duration wallTimeout = std::chrono::seconds(10));

  TimePoint now() const override;
  // Virtual time elapsed since creation.
  Duration elapsed() const;

 private:
  TimePoint nowLocked() const override { return now_; }
  TimePoint now_{};
};

}  // namespace platform::concurrency
