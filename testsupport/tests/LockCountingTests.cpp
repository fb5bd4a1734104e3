// Tests of lock counting.
#include "testsupport/LockCounting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

using testsupport::LockCounter;
using testsupport::LockScope;

// The mutexes exist before the scope starts counting on this thread. A guard, a successful
// try_lock, a shared hold and an exclusive hold make four acquisitions, and the timed lock makes
// five; the unlocks add nothing.
TEST(LockCounting, CountsMutexAndReaderWriterAcquisitionsOnArmedThread) {
  std::mutex mutex;
  std::shared_mutex shared;
#if !defined(__SANITIZE_THREAD__)
  std::timed_mutex timed;
#endif
  LockScope scope;
  { std::lock_guard lock(mutex); }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
  { std::shared_lock reader(shared); }
  { std::unique_lock writer(shared); }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not intercept pthread_mutex_clocklock, which
  // std::timed_mutex uses, and would report the unlock as a fault.
  EXPECT_EQ(scope.acquisitions(), 4u);
#else
  EXPECT_TRUE(timed.try_lock_for(std::chrono::milliseconds(1)));
  timed.unlock();
  EXPECT_EQ(scope.acquisitions(), 5u);
#endif
}

TEST(LockCounting, LockFreeCodeCountsZero) {
  std::atomic<int> value{0};
  LockScope scope;
  for (int i = 0; i < 1000; ++i) value.fetch_add(1, std::memory_order_relaxed);
  EXPECT_EQ(scope.acquisitions(), 0u);
  EXPECT_EQ(testsupport::currentLockCounter(), &scope.counter());
}

TEST(LockCounting, ArmedWorkerThreadIsCountedAndCallerIsNot) {
  std::mutex mutex;
  std::condition_variable ready;
  bool go = false;
  LockCounter worker;
  LockScope caller;
  std::thread thread([&] {
    // Arming happens on the thread to be counted, and before the lock, so that its first
    // acquisition lands in `worker`.
    LockCounter::Arm arm(worker);
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return go; });
  });
  // The caller's own locking is counted on the caller's scope only.
  const auto before = caller.acquisitions();
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  ready.notify_all();
  thread.join();
  // If `go` is already set, the wait returns without releasing the mutex and one acquisition is
  // the total. Waking from a real wait takes it again, so only a lower bound holds.
  EXPECT_GE(worker.acquisitions(), 1u);
  EXPECT_EQ(caller.acquisitions(), before + 1);
}
