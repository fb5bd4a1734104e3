// Tests of the real and the virtual-time run loop.
#include "platform/concurrency/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(VirtualRunLoop, RunsPostedJobsInOrderIncludingJobsPostedByJobs) {
  VirtualRunLoop loop;
  std::vector<int> order;
  // The first job posts 4 while it is running, by which time 2 and 3 are already queued, so 4
  // lands behind them and the order is 1, 2, 3, 4.
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(4); });
  });
  loop.post([&] { order.push_back(2); });
  loop.post([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());  // nothing runs until the loop is driven
  // The count includes work posted during the drain: three jobs from here plus the one from inside
  // job 1 make 4.
  EXPECT_EQ(loop.runUntilIdle(), 4u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(loop.runUntilIdle(), 0u);
}

TEST(VirtualRunLoop, JobsSeeTheLoopAsCurrentExecutor) {
  VirtualRunLoop loop;
  bool wasCurrent = false;
  loop.post([&] { wasCurrent = loop.isCurrent(); });
  loop.runUntilIdle();
  EXPECT_TRUE(wasCurrent);
  // The loop counts as current while it runs a job, not merely because this thread owns and drives
  // it, so both queries are negative again after the drain.
  EXPECT_FALSE(loop.isCurrent());
  EXPECT_EQ(Executor::current(), nullptr);
}

TEST(VirtualRunLoop, DeadlineAndTenHertzTimerFireExactlyInVirtualTime) {
  VirtualRunLoop loop;
  int ticks = 0;
  std::vector<Duration> tickTimes;
  auto timer = loop.scheduleRepeating(100ms, [&] {
    ++ticks;
    tickTimes.push_back(loop.elapsed());
  });
  int deadlineFired = 0;
  Duration deadlineTime{};
  loop.postAfter(240s, [&] {
    ++deadlineFired;
    deadlineTime = loop.elapsed();
  });

  loop.advance(239s + 999ms);
  EXPECT_EQ(deadlineFired, 0);
  // Ticks fall due at 100 ms, 200 ms and so on, so 239.999 s holds 2399 of them; the 2400th shares
  // the 240 s mark with the deadline.
  EXPECT_EQ(ticks, 2399);
  loop.advance(1ms);
  EXPECT_EQ(deadlineFired, 1);
  EXPECT_EQ(deadlineTime, 240s);
  EXPECT_EQ(ticks, 2400);
  ASSERT_EQ(tickTimes.size(), 2400u);
  for (std::size_t k = 0; k < tickTimes.size(); ++k) {
    // Inside a callback elapsed() must give that tick's own due time, not the target of the
    // running advance(): k = 0 expects 100 ms and k = 2399 expects 240 s.
    ASSERT_EQ(tickTimes[k], Duration(100ms) * static_cast<long>(k + 1)) << k;
  }
  EXPECT_EQ(loop.elapsed(), 240s);

  timer.cancel();
  loop.advance(10s);
  EXPECT_EQ(ticks, 2400);
  EXPECT_EQ(deadlineFired, 1);
}

TEST(VirtualRunLoop, CancelledTimersNeverFire) {
  VirtualRunLoop loop;
  int oneShot = 0, repeating = 0;
  auto a = loop.postAfter(1s, [&] { ++oneShot; });
  // Declared ahead of the call because the callback captures it by reference; the assignment is
  // complete before advance() can deliver the first tick.
  TimerHandle self;
  self = loop.scheduleRepeating(1s, [&] {
    if (++repeating == 3) self.cancel();  // cancelled from its own tick
  });
  a.cancel();
  EXPECT_TRUE(a.isCancelled());
  loop.advance(10s);
  EXPECT_EQ(oneShot, 0);
  // Ticks come at 1, 2 and 3 s; the third cancels the timer, so the other seven seconds add
  // nothing.
  EXPECT_EQ(repeating, 3);
  TimerHandle empty;
  empty.cancel();  // harmless
  EXPECT_FALSE(empty.isValid());
}

TEST(VirtualRunLoop, TimersWithEqualDueTimesFireInSchedulingOrderAndZeroDelayRunsWhenIdle) {
  VirtualRunLoop loop;
  std::vector<int> order;
  loop.postAfter(5s, [&] { order.push_back(1); });
  loop.postAfter(5s, [&] { order.push_back(2); });
  loop.postAfter(2s, [&] {
    order.push_back(0);
    loop.postAfter(3s, [&] { order.push_back(3); });  // due 5 s, scheduled last
  });
  loop.postAfter(0s, [&] { order.push_back(-1); });
  // Draining does not move virtual time, so the zero-delay timer runs while those due at 2 s and 5
  // s stay pending.
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{-1}));
  loop.advance(5s);
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3}));
}

TEST(VirtualRunLoop, RunUntilWaitsForJobsFromOtherThreads) {
  VirtualRunLoop loop;
  std::atomic<int> value{0};
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    loop.post([&] { value = 42; });
  });
  // The queue is empty until the producer posts, so runUntil() has to keep waiting in real time
  // instead of returning once idle.
  EXPECT_TRUE(loop.runUntil([&] { return value.load() == 42; }));
  producer.join();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 1ms));
}

TEST(RealRunLoop, RunsOnCallingThreadUntilStopped) {
  RealRunLoop loop;
  std::vector<int> order;
  std::thread::id jobThread;
  // The producer may post before run() is entered, so early jobs must be kept. The vector needs no
  // lock: the jobs run on the thread inside run(), which reads it afterwards.
  std::thread producer([&] {
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
      order.push_back(2);
      jobThread = std::this_thread::get_id();
    });
    loop.postAfter(2ms, [&] {
      order.push_back(3);
      loop.stop();
    });
  });
  loop.run();
  producer.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(jobThread, std::this_thread::get_id());
}

TEST(RealRunLoop, OwnThreadFiresRepeatingTimerUntilCancelled) {
  RealRunLoop loop;
  loop.start("Sonarel.TestMainLoop");
  std::atomic<int> ticks{0};
  std::atomic<bool> current{false};
  auto timer = loop.scheduleRepeating(1ms, [&] {
    current = loop.isCurrent();
    ++ticks;
  });
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  timer.cancel();
  // No stop() comes first, so join() itself has to end the loop. It must do so before ticks and
  // current go out of scope, as the callback refers to them.
  loop.join();
  EXPECT_TRUE(current.load());
  // More than three is allowed, since another tick can land between the last check and cancel().
  EXPECT_GE(ticks.load(), 3);
}

}  // namespace
}  // namespace platform::concurrency
