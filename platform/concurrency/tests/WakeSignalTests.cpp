// WakeSignal: kept notifications, time-outs, wakes across threads, no lost wake-ups.
#include "platform/concurrency/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::concurrency::WakeSignal;
using namespace std::chrono_literals;

namespace {

TEST(WakeSignal, ANotificationGivenBeforeTheWaitIsKeptAndTakenOnce) {
  WakeSignal signal;
  signal.notify();
  signal.notify();  // still one notification
  EXPECT_TRUE(signal.waitFor(10s));
  EXPECT_FALSE(signal.waitFor(1ms));
  EXPECT_EQ(signal.wakeCalls(), 0u);  // nobody slept: no system call
}

TEST(WakeSignal, AWaitWithoutNotificationEndsAfterItsTimeout) {
  WakeSignal signal;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.waitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            15ms);  // an early return is allowed, not this early
  EXPECT_FALSE(signal.waitFor(0ns));
}

TEST(WakeSignal, ANotifyFromAnotherThreadWakesTheSleeper) {
  WakeSignal signal;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // A sleeper woken by the notify returns long before its 30 s time-out.
    while (!signal.waitFor(30s)) {
    }
    woke = true;
  });
  while (signal.wakeCalls() == 0 && !woke) {
    std::this_thread::sleep_for(5ms);
    signal.notify();
  }
  waiter.join();
  EXPECT_TRUE(woke);
}

// A producer publishing work then notifying, a consumer that looks for work
// and waits: every item is seen without relying on a time-out (a lost wake-up
// would leave the consumer asleep for 30 s per item and the test timed out).
TEST(WakeSignal, NoWakeUpIsLostBetweenALookAndTheWait) {
  WakeSignal signal;
  constexpr int kItems = 20000;
  std::atomic<int> published{0};
  std::thread producer([&] {
    for (int k = 1; k <= kItems; ++k) {
      published.store(k, std::memory_order_release);
      signal.notify();
      if (k % 64 == 0) std::this_thread::yield();
    }
  });
  int seen = 0;
  const auto start = std::chrono::steady_clock::now();
  while (seen < kItems) {
    const int now = published.load(std::memory_order_acquire);
    if (now > seen) {
      seen = now;
      continue;
    }
    signal.waitFor(30s);
  }
  producer.join();
  EXPECT_EQ(seen, kItems);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
