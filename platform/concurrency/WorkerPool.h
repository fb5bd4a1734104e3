#pragma once
// Executors backed by threads of their own:
// - WorkerPool: a fixed number of threads taking jobs from one FIFO queue; the home
//   of blocking work such as model loads.
// - SerialQueue: one thread running jobs strictly in order (a serial dispatch queue).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/concurrency/Executor.h"

namespace platform::concurrency {

class WorkerPool final : public Executor {
 public:
  // Starts `threadCount` threads (at least one), each named `name`.
  explicit WorkerPool(std::size_t threadCount, std::string name = "Sonarel.Worker");
  // Runs the jobs still queued, then joins every thread.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Job job) override;
  std::size_t threadCount() const noexcept { return threads_.size(); }
  // True when no job is queued or running. A job may hand its result to another
  // executor as it ends, so its owner keeps that executor alive until then.
  bool idle();

  // The process-wide pool (one thread per core, at least two), created on first use
  // and never destroyed.
  static WorkerPool& shared();

 private:
  void workerLoop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class SerialQueue final : public Executor {
 public:
  enum class Priority { default_, utility };

  // `label` names the queue's thread (shortened to the kernel's limit). Utility
  // priority raises the thread's nice value where the system allows it.
  explicit SerialQueue(std::string label, Priority priority = Priority::default_);
  // Runs the jobs still queued, then joins the thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job) override;
  const std::string& label() const noexcept { return label_; }

  // Runs `fn` on the queue and waits for it, returning its result or rethrowing its
  // exception. Called on the queue itself, runs `fn` directly.
  template <class F>
  auto sync(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    post([&task] { task(); });
    return future.get();
  }

 private:
  void loop();
  std::string label_;
  Priority priority_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::concurrency
