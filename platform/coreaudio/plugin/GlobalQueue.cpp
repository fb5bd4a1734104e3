// The default global queue plug-ins hand work to, on a pool of its own.
#include "platform/coreaudio/plugin/GlobalQueue.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::coreaudio::plugin {

namespace {

// Two background threads share one queue ordered by due time.
class Pool final : public GlobalQueueExecutor {
 public:
  void async(std::function<void()> work) override {
    after(std::chrono::nanoseconds(0), std::move(work));
  }

  void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    // One lock covers start-up, insertion and wake-up, so two first callers cannot both start the
    // threads.
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      for (int i = 0; i < 2; ++i) std::thread([this] { run(); }).detach();
    }
    // Entries with equal due times run in insertion order, since a multimap adds after its equals.
    queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    wake_.notify_one();
  }

  bool waitIdle(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // Both conditions matter: an item being run has left queue_ but is still counted in running_.
    // Delayed work that is not yet due also keeps the pool busy.
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // A copy, because the other thread may erase this entry while the wait below has released
      // the lock.
      auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        // New work with an earlier due time can end this sleep, so the loop looks at the head
        // again instead of assuming its item is due.
        wake_.wait_until(lock, due);
        continue;
      }
      auto work = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Hands the next entry to the other thread, which runs it or sleeps until it is due while
      // this one is busy.
      if (!queue_.empty()) wake_.notify_one();
      ++running_;
      // Unlocked so that work may itself queue more work without deadlocking.
      lock.unlock();
      work();
      work = nullptr;  // destroyed before the pool counts it done
      lock.lock();
      if (--running_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int running_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool started_ = false;
};

Pool& pool() {
  static auto* p = new Pool();  // its threads live until the process ends
  return *p;
}

std::atomic<GlobalQueueExecutor*> installed{nullptr};

GlobalQueueExecutor& executor() {
  if (GlobalQueueExecutor* e = installed.load(std::memory_order_acquire)) return *e;
  return pool();
}

}  // namespace

void dispatchGlobalAsync(std::function<void()> work) { executor().async(std::move(work)); }

void dispatchGlobalAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  executor().after(delay, std::move(work));
}

bool waitForGlobalQueueIdle(std::chrono::nanoseconds timeout) {
  if (installed.load(std::memory_order_acquire) != nullptr) return true;
  return pool().waitIdle(timeout);
}

void setGlobalQueueExecutor(GlobalQueueExecutor* e) {
  installed.store(e, std::memory_order_release);
}

}  // namespace platform::coreaudio::plugin
