// Where the audio server delivers work it hands to clients (property
// listeners): an executor the caller names, such as the application's main
// run loop, or the server's own notification thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/concurrency/Executor.h"

namespace platform::coreaudio {

// Any executor of platform/concurrency: the main run loop (real or virtual
// time), a serial queue, or the server's notification thread below. An
// executor that someone else owns is passed without ownership as
// std::shared_ptr<Executor>(std::shared_ptr<Executor>{}, &loop).
using Executor = platform::concurrency::Executor;

// An executor of its own thread that runs posted work one item at a time.
class SerialThreadExecutor final : public Executor {
 public:
  explicit SerialThreadExecutor(std::string threadName);
  ~SerialThreadExecutor() override;  // runs what is queued, then joins
  SerialThreadExecutor(const SerialThreadExecutor&) = delete;
  SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

  void post(std::function<void()> work) override;
  // Returns once everything posted before the call has run (from another thread).
  void drain();
  bool isCurrentThread() const;

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

// An executor whose work runs only when its owner calls runAll (tests, and a
// stand-in for a main run loop that someone else drives).
class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override;
  // Runs queued work, including work posted while running; answers how many ran.
  std::size_t runAll();
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace platform::coreaudio
