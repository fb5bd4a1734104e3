// Tests of the worker pool, serial queues and dispatch groups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/concurrency/Lock.h"
#include "platform/concurrency/Thread.h"
#include "platform/concurrency/WorkerPool.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobOnItsThreadsAndDrainsOnDestruction) {
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<bool> allOnPool{true};
  {
    WorkerPool pool(3, "Sonarel.TestPool");
    EXPECT_EQ(pool.threadCount(), 3u);
    for (int i = 0; i < 200; ++i) {
      pool.post([&] {
        if (!pool.isCurrent()) allOnPool = false;
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        ++done;
      });
    }
  }  // the destructor runs what is still queued
  EXPECT_EQ(done.load(), 200);
  EXPECT_TRUE(allOnPool.load());
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_GE(WorkerPool::shared().threadCount(), 2u);
}

// An ending process waits for the pool to be idle before it takes down what the jobs
// hand their results to: idle means nothing queued, nothing running, and the jobs'
// captures already gone.
TEST(WorkerPool, IsIdleOnlyOnceEveryJobAndItsCapturesAreGone) {
  WorkerPool pool(2, "Sonarel.TestPool");
  EXPECT_TRUE(pool.idle());
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<int> started{0};
  auto owned = std::make_shared<int>(7);
  const auto job = [&, owned] {
    ++started;
    std::lock_guard pass(gate);
  };
  pool.post(job);
  pool.post(job);
  while (started.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pool.idle());  // both running, nothing queued
  pool.post(job);
  EXPECT_FALSE(pool.idle());  // and one queued
  closed.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pool.idle() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.idle());
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(owned.use_count(), 2);  // this test's copy in `job`
}

TEST(SerialQueue, RunsJobsInOrderOnOneNamedThread) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::string name;
  {
    SerialQueue queue("app.zelk.veyra.audio.async-runtime-teardown",
                      SerialQueue::Priority::utility);
    EXPECT_EQ(queue.label(), "app.zelk.veyra.audio.async-runtime-teardown");
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    queue.post([&] { name = currentThreadName(); });
    // sync waits for everything before it.
    EXPECT_EQ(queue.sync([&] { return order.size(); }), 100u);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(name, "app.zelk.veyra.audio.async-runtime-teardown");
}

TEST(SerialQueue, SyncRethrowsAndRunsInlineOnTheQueueItself) {
  SerialQueue queue("Sonarel.TestQueue");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("stop failed"); }),
               std::runtime_error);
  // A nested sync from the queue's own thread must not deadlock.
  const bool nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent(); }); });
  EXPECT_TRUE(nested);
}

TEST(DispatchGroup, WaitReturnsWhenEveryEnterIsMatchedByLeave) {
  DispatchGroup group;
  EXPECT_TRUE(group.waitFor(0ms));
  group.enter();
  group.enter();
  EXPECT_FALSE(group.waitFor(1ms));
  std::thread worker([&] {
    group.leave();
    group.leave();
  });
  group.wait();
  worker.join();
  EXPECT_TRUE(group.waitFor(0ms));
}

}  // namespace
}  // namespace platform::concurrency
