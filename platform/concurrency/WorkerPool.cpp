// Executors backed by threads of their own: the worker pool and serial queues.
#include "platform/concurrency/WorkerPool.h"

#include <algorithm>

#include "platform/concurrency/Thread.h"

namespace platform::concurrency {

WorkerPool::WorkerPool(std::size_t threadCount, std::string name) {
  threadCount = std::max<std::size_t>(threadCount, 1);
  threads_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this, name] {
      setCurrentThreadName(name);
      workerLoop();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(Job job) {
  // Notifies under the lock so that the poster is done with the executor before
  // the job can run (and its owner possibly destroy the executor).
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void WorkerPool::workerLoop() {
  CurrentScope scope(this);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    runJob(job);
    // The job's captures go before it counts as done.
    job = nullptr;
    std::lock_guard lock(mutex_);
    --running_;
  }
}

bool WorkerPool::idle() {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && running_ == 0;
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a blocking job that outlived its caller (a model load past
  // its deadline) must not hold up the process at exit longer than the process
  // chooses to wait for it (see idle()).
  static WorkerPool* pool =
      new WorkerPool(std::max(2u, std::thread::hardware_concurrency()), "Sonarel.Worker");
  return *pool;
}

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), priority_(priority) {
  thread_ = std::thread([this] {
    setCurrentThreadName(label_);
    if (priority_ == Priority::utility) setCurrentQualityOfService(QualityOfService::utility);
    loop();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void SerialQueue::post(Job job) {
  // Notifies under the lock so that the poster is done with the executor before
  // the job can run (and its owner possibly destroy the executor).
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void SerialQueue::loop() {
  CurrentScope scope(this);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    runJob(job);
  }
}

}  // namespace platform::concurrency
