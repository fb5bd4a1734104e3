// The main actor on Qt's event loop under threads (also run under ThreadSanitizer):
// jobs and timers posted from plain threads, while the GUI thread drains, all
// run once, on the GUI thread, in order per poster.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "VeyraNC/Shell/QtMainRunLoop.h"

namespace veyra::nc::test {
namespace {

using namespace std::chrono_literals;

bool turnEventLoopUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// What the jobs record; touched only on the GUI thread, so plain fields: a
// job that ran elsewhere, or at the same time as another, is a race here.
struct Ledger {
  int ran = 0;
  int offThread = 0;
  int outOfOrder = 0;
  std::vector<int> lastOfPoster;
  QThread* gui = QThread::currentThread();

  explicit Ledger(int posters) : lastOfPoster(static_cast<std::size_t>(posters), -1) {}
  void record(int poster, int index) {
    ++ran;
    if (QThread::currentThread() != gui) ++offThread;
    int& last = lastOfPoster[static_cast<std::size_t>(poster)];
    if (index != last + 1) ++outOfOrder;
    last = index;
  }
};

TEST(QtMainRunLoopThreads, JobsPostedFromThreadsWhileTheGuiThreadDrainsRunOnceEachInOrder) {
  constexpr int kPosters = 4;
  constexpr int kJobs = 3000;
  QtMainRunLoop loop;
  Ledger ledger(kPosters + 1);
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kJobs; ++i) loop.post([&ledger, p, i] { ledger.record(p, i); });
    });
  }
  // The GUI thread posts to itself from inside jobs too (a job's own follow-up).
  int selfPosted = 0;
  std::function<void()> chain = [&] {
    ledger.record(kPosters, selfPosted++);
    if (selfPosted < kJobs) loop.post(chain);
  };
  loop.post(chain);
  go.store(true, std::memory_order_release);
  const int total = kPosters * kJobs + kJobs;
  EXPECT_TRUE(turnEventLoopUntil([&] { return ledger.ran >= total; }))
      << ledger.ran << " of " << total;
  for (auto& t : posters) t.join();
  EXPECT_TRUE(turnEventLoopUntil([&] { return ledger.ran >= total; }));
  EXPECT_EQ(ledger.ran, total);
  EXPECT_EQ(ledger.offThread, 0);
  EXPECT_EQ(ledger.outOfOrder, 0);
  EXPECT_EQ(loop.drain(), 0u) << "nothing left over";
}

TEST(QtMainRunLoopThreads, TimersScheduledFromThreadsFireOnTheGuiThreadAndCancelledOnesDoNot) {
  constexpr int kPosters = 4;
  constexpr int kTimers = 200;
  QtMainRunLoop loop;
  Ledger ledger(kPosters);
  std::atomic<int> cancelledFired{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTimers; ++i) {
        // Equal delays fire in the order they were scheduled.
        loop.postAfter(2ms, [&ledger, p, i] { ledger.record(p, i); });
        loop.postAfter(1ms, [&] { cancelledFired.fetch_add(1); }).cancel();
      }
    });
  }
  for (auto& t : posters) t.join();
  const int total = kPosters * kTimers;
  EXPECT_TRUE(turnEventLoopUntil([&] { return ledger.ran >= total; }))
      << ledger.ran << " of " << total;
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(ledger.ran, total);
  EXPECT_EQ(ledger.offThread, 0);
  EXPECT_EQ(ledger.outOfOrder, 0);
  EXPECT_EQ(cancelledFired.load(), 0);
}

TEST(QtMainRunLoopThreads, ARepeatingTimerTicksOnTheGuiThreadUntilCancelledFromAnotherThread) {
  QtMainRunLoop loop;
  std::atomic<int> ticks{0};
  std::atomic<int> offThread{0};
  QThread* gui = QThread::currentThread();
  auto handle = loop.scheduleRepeating(1ms, [&] {
    ticks.fetch_add(1);
    if (QThread::currentThread() != gui) offThread.fetch_add(1);
  });
  EXPECT_TRUE(turnEventLoopUntil([&] { return ticks.load() >= 5; }));
  std::thread([&] { handle.cancel(); }).join();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // a tick already queued may run
  const int atCancel = ticks.load();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(ticks.load(), atCancel) << "no tick after the cancel was seen";
  EXPECT_EQ(offThread.load(), 0);
}

}  // namespace
}  // namespace veyra::nc::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
