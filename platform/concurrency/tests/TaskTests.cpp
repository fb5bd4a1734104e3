// Tests of tasks: spawn, runOn, sleeps, switching executors and cancellation.
#include "platform/concurrency/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/concurrency/WorkerPool.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

// A gate that blocking work waits on, opened by the test.
struct Gate {
  // Starts at zero, so wait() blocks until open(). The count is remembered, so opening first also
  // works, and one open() lets one waiter through.
  std::binary_semaphore semaphore{0};
  void wait() { semaphore.acquire(); }
  void open() { semaphore.release(); }
};

TEST(Task, IsLazyAndPassesValuesAndExceptionsThroughNestedAwaits) {
  int started = 0;
  // A lambda coroutine reaches its captures through the lambda object, not through a copy in its
  // frame, so leaf, middle and voidTask must outlive the tasks they create.
  auto leaf = [&](int v) -> Task<int> {
    ++started;
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 2;
  };
  auto middle = [&](int v) -> Task<std::string> {
    const int doubled = co_await leaf(v);
    co_return std::to_string(doubled);
  };
  auto voidTask = [&](int v) -> Task<> { co_await leaf(v); };

  {
    Task<std::string> unstarted = middle(1);  // destroyed without running
  }
  EXPECT_EQ(started, 0);
  // 21 is doubled by leaf to 42 and turned into text by middle; leaf's body ran once, so started
  // becomes 1.
  EXPECT_EQ(syncWait(middle(21)), "42");
  EXPECT_EQ(started, 1);
  // leaf throws while middle is awaiting it; the exception leaves middle at that co_await and
  // comes out of syncWait() on this thread.
  EXPECT_THROW(syncWait(middle(-1)), std::runtime_error);
  EXPECT_NO_THROW(syncWait(voidTask(1)));
  EXPECT_THROW(syncWait(voidTask(-1)), std::runtime_error);
}

TEST(Task, MoveOnlyResults) {
  auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
  auto outer = [&]() -> Task<int> {
    // A unique_ptr cannot be copied, so the awaited result has to be moved out of the inner task.
    // The spawned case below asks the same of the task handle.
    auto p = co_await make();
    co_return *p;
  };
  EXPECT_EQ(syncWait(outer()), 7);
  VirtualRunLoop loop;
  auto handle = spawn(loop, make());
  loop.runUntilIdle();
  EXPECT_EQ(*handle.get(), 7);
}

TEST(Spawn, RunsOnTheExecutorAndHandlesCanBeAwaited) {
  VirtualRunLoop loop;
  bool onLoop = false;
  auto producer = [&]() -> Task<int> {
    onLoop = loop.isCurrent();
    co_await sleepFor(loop, 1s);
    co_return 5;
  };
  auto first = spawn(loop, producer());
  EXPECT_FALSE(first.isDone());
  // The handle is taken by value so that it lives in the coroutine frame while the consumer is
  // suspended. Awaiting it does not use up the result: the test still reads 5 from first
  // afterwards.
  auto consumer = [&](TaskHandle<int> other) -> Task<int> { co_return 1 + co_await other; };
  auto second = spawn(loop, consumer(first));
  // Starts both tasks but leaves time at zero, so the producer stays in its 1 s sleep and the
  // consumer stays waiting for the producer.
  loop.runUntilIdle();
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(first.isDone());
  EXPECT_FALSE(second.isDone());
  // At 1 s the producer returns 5 and the consumer goes on within the same advance, giving 1 + 5 =
  // 6.
  loop.advance(1s);
  ASSERT_TRUE(second.isDone());
  EXPECT_EQ(first.get(), 5);
  EXPECT_EQ(second.get(), 6);
}

TEST(SleepFor, EndsAtTheVirtualDeadlineOrEarlyOnCancellation) {
  VirtualRunLoop loop;
  std::vector<Duration> wokeAt;
  auto sleeper = [&](Duration d) -> Task<> {
    co_await sleepFor(loop, d);
    wokeAt.push_back(loop.elapsed());
  };
  auto a = spawn(loop, sleeper(240s));
  auto b = spawn(loop, sleeper(500ms));
  loop.advance(239s);
  // Both sleeps start at time zero, so the 500 ms sleeper wakes first although it was spawned
  // second.
  EXPECT_EQ(wokeAt, (std::vector<Duration>{500ms}));
  loop.advance(1s);
  EXPECT_EQ(wokeAt, (std::vector<Duration>{500ms, 240s}));
  EXPECT_NO_THROW(a.get());

  auto c = spawn(loop, sleeper(10s));
  loop.advance(1s);
  // This sleep began at 240 s and would last until 250 s; the clock now stands at 241 s, so the
  // sleeper is cancelled while suspended.
  c.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(c.isDone());
  EXPECT_THROW(c.get(), CancellationError);
  EXPECT_EQ(loop.elapsed(), 241s);  // cancellation did not need time to pass

  // Cancelled before it starts sleeping: throws at once.
  auto d = spawn(loop, sleeper(10s));
  d.cancel();
  loop.runUntilIdle();
  EXPECT_THROW(d.get(), CancellationError);
  // Neither cancelled sleeper got past its co_await to record a time, so the two entries are those
  // of a and b.
  EXPECT_EQ(wokeAt.size(), 2u);
}

TEST(Cancellation, PropagatesToAwaitedChildrenAndCheckCancellationThrows) {
  VirtualRunLoop loop;
  bool childSawCancellation = false;
  int stepsAfterCheck = 0;
  auto child = [&]() -> Task<int> {
    // Fetched before the try block because C++ does not allow co_await inside a catch handler,
    // where the token is needed.
    const CancellationToken token = co_await currentCancellationToken();
    try {
      co_await sleepFor(loop, 60s);
    } catch (const CancellationError&) {
      childSawCancellation = token.isCancelled();
      // Rethrown so that the parent ends too: the error leaves it at its co_await of child(),
      // before stepsAfterCheck can be raised.
      throw;
    }
    co_return 1;
  };
  auto parent = [&]() -> Task<int> {
    const int v = co_await child();
    co_await checkCancellation();
    ++stepsAfterCheck;
    co_return v;
  };
  auto handle = spawn(loop, parent());
  // Lets the child enter its 60 s sleep first, so the cancellation has to travel from the handle
  // through the parent into a suspended child.
  loop.advance(1s);
  handle.cancel();
  EXPECT_TRUE(handle.isCancelled());
  loop.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancellationError);
  EXPECT_TRUE(childSawCancellation);
  EXPECT_EQ(stepsAfterCheck, 0);

  CancellationSource source;
  auto token = source.token();
  EXPECT_NO_THROW(token.checkCancellation());
  source.cancel();
  EXPECT_THROW(token.checkCancellation(), CancellationError);
  // A default-constructed token belongs to no source, so nothing could ever cancel it.
  EXPECT_FALSE(CancellationToken().canBeCancelled());
}

TEST(RunOn, RunsBlockingWorkOnThePoolAndResumesOnTheCallersExecutor) {
  WorkerPool pool(2, "Sonarel.TestPool");
  VirtualRunLoop loop;
  std::thread::id workThread;
  bool workOnPool = false, resumedOnLoop = false, tokenPassed = false;
  auto body = [&]() -> Task<int> {
    const int v = co_await runOn(pool, [&] {
      workThread = std::this_thread::get_id();
      workOnPool = pool.isCurrent();
      return 41;
    });
    resumedOnLoop = loop.isCurrent();
    // A callable that accepts a token receives one tied to the spawned task, hence cancellable
    // although nobody cancels it here. The result is then 41 + 1 = 42; a cancelled token would
    // give 141.
    const bool cancelled = co_await runOn(pool, [&](const CancellationToken& token) {
      tokenPassed = token.canBeCancelled();
      return token.isCancelled();
    });
    co_return v + (cancelled ? 100 : 1);
  };
  auto handle = spawn(loop, body());
  // The loop can be idle while a pool thread is still working, so runUntilIdle() could return too
  // early; runUntil() keeps waiting for the resumptions that the pool posts back.
  ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get(), 42);
  // This thread drives the loop, so work done by the pool must carry a different thread id.
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_TRUE(workOnPool);
  EXPECT_TRUE(resumedOnLoop);
  EXPECT_TRUE(tokenPassed);
}

TEST(RunOn, PropagatesExceptionsAndHonoursAnExplicitResumeExecutor) {
  WorkerPool pool(1);
  SerialQueue queue("Sonarel.TestQueue");
  auto failing = [&]() -> Task<> {
    // The exception is thrown on a pool thread, carried back to this co_await and from there
    // through failing() to syncWait().
    co_await runOn(pool, []() -> int { throw std::logic_error("load failed"); });
  };
  EXPECT_THROW(syncWait(failing()), std::logic_error);

  auto moved = [&]() -> Task<bool> {
    // With a second executor given, the coroutine continues there and not where it was before; the
    // next line checks this straight after the resumption.
    co_await runOn(pool, queue, [] {});
    co_return queue.isCurrent();
  };
  EXPECT_TRUE(syncWait(moved()));
}

TEST(SwitchTo, ContinuesOnTheNamedExecutor) {
  VirtualRunLoop loop;
  SerialQueue queue("Sonarel.TestQueue");
  std::atomic<bool> onQueue{false}, backOnLoop{false};
  auto body = [&]() -> Task<> {
    co_await switchTo(queue);
    onQueue = queue.isCurrent();
    co_await switchTo(loop);
    backOnLoop = loop.isCurrent();
    co_await switchTo(loop);  // already there: continues at once
  };
  auto handle = spawn(loop, body());
  // The body leaves for the queue's thread and needs this loop to come back, so the test must keep
  // driving the loop until the task is done.
  ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(onQueue.load());
  EXPECT_TRUE(backOnLoop.load());
}

TEST(WithDeadline, TaskFinishingFirstWinsAndTheTimerIsDisarmed) {
  VirtualRunLoop loop;
  auto quick = [&]() -> Task<int> {
    co_await sleepFor(loop, 10s);
    co_return 3;
  };
  int late = 0;
  // The last argument receives the value of a task that finishes after its deadline. Here the task
  // needs 10 s of the 240 s allowed, so it must not be called.
  auto handle = spawn(loop, withDeadline(loop, 240s, quick(), [&](int) { ++late; }));
  loop.advance(10s);
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get(), 3);
  // Moves the clock to 310 s, past the 240 s mark, where a timer still armed would show itself.
  loop.advance(300s);
  EXPECT_EQ(late, 0);
}

TEST(WithDeadline, TimerFirstThrowsAtTheDeadlineWithoutWaitingForBlockingWork) {
  WorkerPool pool(1);
  VirtualRunLoop loop;
  Gate gate;
  std::atomic<int> lateValue{0};
  std::atomic<bool> loadSawCancellation{false};
  auto load = [&]() -> Task<int> {
    const int v = co_await runOn(pool, [&] {
      gate.wait();  // a model load that cannot be interrupted
      return 9;
    });
    // The time-out cancels the losing task's token but cannot interrupt the blocking call. Once
    // the gate opens, load resumes normally, sees the cancellation and still returns its 9.
    loadSawCancellation = (co_await currentCancellationToken()).isCancelled();
    co_return v;
  };
  // By the time load returns, the caller has already been given TimeoutError, so the 9 can be
  // delivered through this handler alone.
  auto handle = spawn(loop, withDeadline(loop, 240s, load(), [&](int v) { lateValue = v; }));
  loop.advance(239s);
  EXPECT_FALSE(handle.isDone());
  loop.advance(1s);
  ASSERT_TRUE(handle.isDone());  // the load is still blocked on the gate
  try {
    handle.get();
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.deadline(), 240s);
    EXPECT_STREQ(e.what(), "The operation timed out after 240 s.");
  }
  // Opened after the time-out has been checked, which makes the load late for certain, and needed
  // for the pool thread to leave its job.
  gate.open();
  // Zero means not yet delivered, which works because the load yields 9. The loop must be driven,
  // as load resumes on it after the pool's part.
  ASSERT_TRUE(loop.runUntil([&] { return lateValue.load() != 0; }));
  EXPECT_EQ(lateValue.load(), 9);
  EXPECT_TRUE(loadSawCancellation.load());
}

TEST(WithDeadline, ErrorsOfTheTaskAndCancellationOfTheCaller) {
  VirtualRunLoop loop;
  auto failing = [&]() -> Task<int> {
    co_await sleepFor(loop, 1s);
    throw std::runtime_error("factory failed");
  };
  auto failed = spawn(loop, withDeadline(loop, 240s, failing()));
  loop.advance(1s);
  // An error raised before the deadline reaches the caller unchanged, not as a time-out.
  EXPECT_THROW(failed.get(), std::runtime_error);

  bool childCancelled = false;
  auto slow = [&]() -> Task<> {
    try {
      co_await sleepFor(loop, 100s);
    } catch (const CancellationError&) {
      childCancelled = true;
      throw;
    }
  };
  auto caller = [&]() -> Task<> { co_await withDeadline(loop, 240s, slow()); };
  auto handle = spawn(loop, caller());
  // Brings slow() into its sleep, so the cancellation must pass through caller() and
  // withDeadline() to reach it.
  loop.advance(5s);
  handle.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancellationError);
  EXPECT_TRUE(childCancelled);

  // A caller cancelled before the race starts never starts the raced task.
  bool started = false;
  auto never = [&]() -> Task<> {
    started = true;
    co_return;
  };
  auto early = spawn(loop, caller());
  early.cancel();
  auto neverCaller = [&]() -> Task<> { co_await withDeadline(loop, 1s, never()); };
  auto early2 = spawn(loop, neverCaller());
  early2.cancel();
  // The loop first runs here, after both cancellations, and goes past the 1 s deadline; the error
  // must still be CancellationError, not TimeoutError.
  loop.advance(2s);
  EXPECT_THROW(early.get(), CancellationError);
  EXPECT_THROW(early2.get(), CancellationError);
  EXPECT_FALSE(started);
}

TEST(WithDeadline, RacesFromRealThreads) {
  // The same race with a real loop on its own thread and work on a pool.
  WorkerPool pool(2);
  RealRunLoop loop;
  loop.start("Sonarel.TestLoop");
  // The work sleeps at least 0, 50, 100, 150 or 200 µs, by r % 5, against a 100 µs deadline, so
  // rounds fall on both sides of it. Either outcome passes, but the value must turn up in get() or
  // in the late handler.
  for (int round = 0; round < 20; ++round) {
    auto work = [&](int r) -> Task<int> {
      co_return co_await runOn(pool, [r] {
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (r % 5)));
        return r;
      });
    };
    // Starts at -1 because 0 is a genuine result in round 0. After a time-out the test waits for
    // the late value, since the unfinished work still refers to variables of this round.
    std::atomic<int> late{-1};
    auto body = [&](int r) -> Task<int> {
      co_return co_await withDeadline(loop, std::chrono::microseconds(100), work(r),
                                      [&](int v) { late = v; });
    };
    auto handle = spawn(loop, body(round));
    try {
      EXPECT_EQ(handle.get(), round);
    } catch (const TimeoutError&) {
      while (late.load() < 0) std::this_thread::sleep_for(50us);
      EXPECT_EQ(late.load(), round);
    }
  }
  loop.join();
}

TEST(Cancellation, RacesWithSleepsAndDeadlinesFromAnotherThread) {
  // Cancels at varying moments while tasks on a real loop start sleeps and races:
  // every task must end (with a value or CancellationError), none may hang.
  RealRunLoop loop;
  loop.start("Sonarel.TestLoop");
  for (int round = 0; round < 200; ++round) {
    auto sleeper = [&]() -> Task<int> {
      co_await sleepFor(loop, std::chrono::microseconds(20));
      co_return 1;
    };
    auto body = [&]() -> Task<int> {
      int sum = 0;
      // Three sleeps of 20 µs run against 1 s deadlines, so an uncancelled task is expected to
      // return 3, not to time out.
      for (int i = 0; i < 3; ++i) sum += co_await withDeadline(loop, 1s, sleeper());
      co_return sum;
    };
    auto handle = spawn(loop, body());
    // Waits at least 0 to 49 µs, so that the cancellation can arrive before the task starts,
    // during a sleep, between two races or after the end.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    handle.cancel();
    try {
      // A task that finished before the cancellation keeps its value. get() also holds the round
      // open until the task has ended, because the task uses sleeper and body by reference.
      EXPECT_EQ(handle.get(), 3);
    } catch (const CancellationError&) {
    }
  }
  loop.join();
}

}  // namespace
}  // namespace platform::concurrency
