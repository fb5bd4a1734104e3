// Where the audio server delivers work it hands to clients (property listeners).
#include "platform/coreaudio/ServerExecutors.h"

#include "platform/concurrency/Thread.h"

namespace platform::coreaudio {

// Runs posted work in order, either on a thread of its own or when an owner asks for it. Both
// executors take one item at a time from a queue under the mutex and run it with the mutex
// released, so running work may post more. Destroying the threaded one sets quit_, wakes the
// thread and joins it.
SerialThreadExecutor::SerialThreadExecutor(std::string threadName) {
  thread_ = std::thread([this, name = std::move(threadName)] {
    platform::concurrency::setCurrentThreadName(name);
    run();
  });
}

SerialThreadExecutor::~SerialThreadExecutor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialThreadExecutor::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialThreadExecutor::drain() {
  if (isCurrentThread()) return;
  std::mutex m;
  std::condition_variable done;
  bool finished = false;
  post([&] {
    // The notification happens with m held because m and done live on the caller's stack: the
    // waiter cannot return and destroy them until this lock is released.
    std::lock_guard<std::mutex> lock(m);
    finished = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  done.wait(lock, [&] { return finished; });
}

bool SerialThreadExecutor::isCurrentThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void SerialThreadExecutor::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // An empty queue here means quit_ is set, since the wait ended. While items remain the loop
      // goes on, so work queued before the destructor still runs.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    CurrentScope scope(this);
    work();
  }
}

void ManualExecutor::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(work));
}

std::size_t ManualExecutor::runAll() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    CurrentScope scope(this);
    work();
    ++ran;
  }
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace platform::coreaudio
