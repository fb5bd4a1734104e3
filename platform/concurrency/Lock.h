#pragma once
// Small synchronisation types.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform::concurrency {

// A short-held lock (level meters, statistics records).
using UnfairLock = std::mutex;

// Counts outstanding work: enter() before, leave() after; wait() blocks until the
// count is back to zero (a dispatch group).
class DispatchGroup {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  // False when the count did not reach zero within `timeout`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::size_t count_ = 0;
};

}  // namespace platform::concurrency
