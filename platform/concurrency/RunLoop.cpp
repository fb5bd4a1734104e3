// The main-actor run loop, real and in virtual time.
#include "platform/concurrency/RunLoop.h"

#include "platform/concurrency/Thread.h"

namespace platform::concurrency {

namespace detail {
struct TimerState {
  std::atomic<bool> cancelled{false};
  Duration interval{0};  // zero for a one-shot timer
  std::function<void()> fn;
};
}  // namespace detail

namespace {
thread_local Executor* tCurrentExecutor = nullptr;
}

Executor* Executor::current() noexcept { return tCurrentExecutor; }

Executor::CurrentScope::CurrentScope(Executor* executor) noexcept : previous_(tCurrentExecutor) {
  tCurrentExecutor = executor;
}

Executor::CurrentScope::~CurrentScope() { tCurrentExecutor = previous_; }

void TimerHandle::cancel() const noexcept {
  if (state_) state_->cancelled.store(true, std::memory_order_release);
}

bool TimerHandle::isCancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- RunLoop

RunLoop::~RunLoop() = default;

void RunLoop::post(Job job) {
  // Notifies under the lock: the moment a waiting driver sees the job it may finish
  // and destroy the loop, so the poster must be done with it by then.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  workQueuedLocked();
  wake_.notify_all();
}

TimerHandle RunLoop::postAfter(Duration delay, Job job) {
  return schedule(delay, Duration{0}, std::move(job));
}

TimerHandle RunLoop::scheduleRepeating(Duration interval, std::function<void()> tick) {
  if (interval <= Duration{0}) interval = Duration{1};
  return schedule(interval, interval, std::move(tick));
}

TimerHandle RunLoop::schedule(Duration delay, Duration interval, std::function<void()> fn) {
  auto state = std::make_shared<detail::TimerState>();
  state->interval = interval;
  state->fn = std::move(fn);
  if (delay < Duration{0}) delay = Duration{0};
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(nowLocked() + delay, nextSequence_++), state);
    workQueuedLocked();
    wake_.notify_all();
  }
  return TimerHandle(state);
}

bool RunLoop::runOneJob() {
  Job job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  CurrentScope scope(this);
  runJob(job);
  return true;
}

bool RunLoop::earliestDueLocked(TimePoint& due) {
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->second->cancelled.load(std::memory_order_acquire)) {
      timers_.erase(it);
      continue;
    }
    due = it->first.first;
    return true;
  }
  return false;
}

bool RunLoop::fireOneTimer(TimePoint limit) {
  std::shared_ptr<detail::TimerState> state;
  {
    std::lock_guard lock(mutex_);
    TimePoint due;
    if (!earliestDueLocked(due) || due > limit) return false;
    auto it = timers_.begin();
    state = it->second;
    timers_.erase(it);
    if (state->interval > Duration{0}) {
      // Next tick on the fixed grid, skipping ticks already in the past.
      TimePoint next = due + state->interval;
      const TimePoint now = nowLocked();
      if (next <= now) {
        const auto missed = (now - next) / state->interval + 1;
        next += missed * state->interval;
      }
      timers_.emplace(std::make_pair(next, nextSequence_++), state);
    }
  }
  CurrentScope scope(this);
  state->fn();
  return true;
}

// ---------------------------------------------------------------- RealRunLoop

RealRunLoop::~RealRunLoop() { join(); }

void RealRunLoop::run() {
  for (;;) {
    if (runOneJob()) {
      std::lock_guard lock(mutex_);
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
      continue;
    }
    if (fireOneTimer(now())) {
      std::lock_guard lock(mutex_);
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
      continue;
    }
    std::unique_lock lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    // A job may have been posted since runOneJob looked.
    if (hasJobsLocked()) continue;
    // Nothing runnable: sleep until a post, a stop or the next timer's due time.
    TimePoint due;
    if (earliestDueLocked(due)) {
      if (due > now()) wake_.wait_until(lock, due);
    } else {
      wake_.wait(lock);
    }
  }
}

void RealRunLoop::stop() {
  // Notifies under the lock: once run() sees the flag, the loop may be destroyed.
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wake_.notify_all();
}

void RealRunLoop::start(std::string threadName) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, name = std::move(threadName)] {
    setCurrentThreadName(name);
    run();
  });
}

void RealRunLoop::join() {
  if (!thread_.joinable()) return;
  stop();
  thread_.join();
}

// ---------------------------------------------------------------- VirtualRunLoop

TimePoint VirtualRunLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Duration VirtualRunLoop::elapsed() const { return now() - TimePoint{}; }

std::size_t VirtualRunLoop::runUntilIdle() {
  std::size_t count = 0;
  for (;;) {
    if (runOneJob() || fireOneTimer(now())) {
      ++count;
      continue;
    }
    return count;
  }
}

void VirtualRunLoop::advance(Duration duration) {
  const TimePoint target = now() + (duration > Duration{0} ? duration : Duration{0});
  for (;;) {
    runUntilIdle();
    {
      std::lock_guard lock(mutex_);
      TimePoint due;
      if (!earliestDueLocked(due) || due > target) {
        now_ = target;
        break;
      }
      if (due > now_) now_ = due;
    }
  }
  runUntilIdle();
}

bool VirtualRunLoop::runUntil(const std::function<bool()>& done, Duration wallTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + wallTimeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Wait for work posted from another thread (a timer due now counts too).
    const bool woke = wake_.wait_until(lock, deadline, [&] {
      // Peek only; the lock is released before anything runs.
      TimePoint due;
      return !RunLoop::earliestDueLocked(due) ? hasJobsLocked() : (hasJobsLocked() || due <= now_);
    });
    if (!woke) {
      lock.unlock();
      runUntilIdle();
      return done();
    }
  }
}

}  // namespace platform::concurrency
