#pragma once
// Executors: places where work runs. Run loops (real and virtual time), the worker
// pool and serial queues all implement Executor, so code can take "the executor the
// caller names". Every executor records itself as Executor::current() on the thread
// while it runs a job; awaiting code uses that to resume where it suspended.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace platform::concurrency {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
// A unit of work. Jobs must not throw: an exception escaping a job ends the process.
using Job = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues a job; thread-safe. Jobs posted from one thread run in posting order.
  virtual void post(Job job) = 0;

  // The executor whose job is running on the calling thread, or nullptr.
  static Executor* current() noexcept;
  bool isCurrent() const noexcept { return current() == this; }

 protected:
  // Marks `executor` as current on this thread for the scope's lifetime.
  class CurrentScope {
   public:
    explicit CurrentScope(Executor* executor) noexcept;
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Executor* previous_;
  };
  static void runJob(Job& job) noexcept { job(); }
};

namespace detail {
struct TimerState;
}

// Handle of a scheduled timer (one-shot or repeating). Copies share the timer.
// A default-constructed handle refers to nothing; cancel() on it does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  // Thread-safe; a cancelled timer never fires again (a tick already running finishes).
  void cancel() const noexcept;
  bool isCancelled() const noexcept;
  bool isValid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace platform::concurrency
