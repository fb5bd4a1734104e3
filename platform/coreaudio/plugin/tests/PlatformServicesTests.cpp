// Tests of the services plug-ins use: the global queue, host time and the system log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "platform/coreaudio/plugin/HostTime.h"
#include "platform/coreaudio/plugin/SystemLog.h"

using namespace platform::coreaudio::plugin;

namespace {

// Checks the clock, log and queue services through their free functions, with a test double
// swapped in for the real clock, log sink or queue executor. The doubles are locals, or lambdas
// holding references to locals, so a test has to take them out again, with a null pointer or an
// empty sink, before it returns. The log tests queue lines, flush so that these have reached the
// sink, uninstall it and then look at what it collected. The queue test uses the real queue first,
// then a recorder that stores the work without running it.
struct FixedClock final : HostClock {
  std::uint64_t now() const override { return ticks; }
  HostTimeBase timeBase() const override { return {125, 3}; }
  std::uint64_t ticks = 12345;
};

}  // namespace

TEST(HostTime, SystemClockIsMonotonicAndAnInstalledClockReplacesIt) {
  auto a = hostTimeNow();
  auto b = hostTimeNow();
  EXPECT_LE(a, b);
  EXPECT_EQ(hostTimeBase().numer, 1u);
  FixedClock clock;
  setHostClock(&clock);
  EXPECT_EQ(hostTimeNow(), 12345u);
  EXPECT_EQ(hostTimeBase().numer, 125u);
  setHostClock(nullptr);
  EXPECT_GE(hostTimeNow(), b);
}

TEST(SystemLog, MessagesFromManyThreadsReachTheSinkInOrderPerThread) {
  std::mutex m;
  std::vector<std::string> lines;
  setSystemLogSink([&](LogPriority p, std::string_view text) {
    std::lock_guard lock(m);
    if (p == LogPriority::notice) lines.emplace_back(text);
  });
  openSystemLog("plugin-tests");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) systemLog(LogPriority::notice, "thread %d line %d", t, i);
    });
  // Joining before the flush means the four threads have handed over their 4 × 40 = 160 lines by
  // the time it runs.
  for (auto& th : threads) th.join();
  systemLog(LogPriority::debug, "not enabled");
  flushSystemLog();
  setSystemLogSink({});
  std::lock_guard lock(m);
  // A line either reaches the sink or is counted as dropped; none may go missing uncounted.
  EXPECT_EQ(lines.size() + systemLogDroppedCount(), 160u);
  int last[4] = {-1, -1, -1, -1};
  for (auto& l : lines) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d", &t, &i), 2) << l;
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

// Queued unformatted and formatted by the writer thread, from a copy of the
// format: a plug-in's string may be gone (unloaded) by then.
TEST(SystemLog, ValuesAreFormattedLaterFromACopyOfTheFormat) {
  std::mutex m;
  std::vector<std::string> lines;
  setSystemLogSink([&](LogPriority, std::string_view text) {
    std::lock_guard lock(m);
    lines.emplace_back(text);
  });
  char format[] = "dev=%llu count=%llu";
  systemLogValues(LogPriority::notice, format, 3, 18446744073709551615ull);
  // Spoils the caller's 19 characters but keeps the terminating zero. A writer that read the
  // original instead of its copy would log x's.
  std::fill(std::begin(format), std::end(format) - 1, 'x');
  systemLogValues(LogPriority::debug, "not enabled %llu", 1);
  flushSystemLog();
  setSystemLogSink({});
  std::lock_guard lock(m);
  EXPECT_EQ(lines, std::vector<std::string>{"dev=3 count=18446744073709551615"});
}

TEST(SystemLog, LongMessagesAreCut) {
  std::string got;
  setSystemLogSink([&](LogPriority, std::string_view text) { got = text; });
  std::string longText(600, 'x');
  // The format itself is short, so it is the formatted text of 600 characters that gets cut to
  // 255.
  systemLog(LogPriority::error, "%s", longText.c_str());
  flushSystemLog();
  setSystemLogSink({});
  EXPECT_EQ(got.size(), 255u);
}

TEST(SystemLog, ANewSinkSeesNothingLoggedBeforeItWasInstalled) {
  std::mutex m;
  std::vector<std::string> first, second;
  setSystemLogSink([&](LogPriority, std::string_view t) {
    std::lock_guard lock(m);
    first.emplace_back(t);
  });
  for (int i = 0; i < 50; ++i) systemLog(LogPriority::notice, "before %d", i);
  // No flush here: installing the next sink must not hand it the queued lines.
  setSystemLogSink([&](LogPriority, std::string_view t) {
    std::lock_guard lock(m);
    second.emplace_back(t);
  });
  systemLog(LogPriority::notice, "after");
  flushSystemLog();
  setSystemLogSink({});
  std::lock_guard lock(m);
  // Installing the second sink must deliver the 50 queued lines to the first one, not discard
  // them.
  EXPECT_EQ(first.size(), 50u);
  EXPECT_EQ(second, std::vector<std::string>{"after"});
}

TEST(GlobalQueue, RunsWorkOnAnotherThreadAfterItsDelay) {
  std::promise<std::thread::id> ran;
  auto start = std::chrono::steady_clock::now();
  dispatchGlobalAfter(std::chrono::milliseconds(20),
                      [&] { ran.set_value(std::this_thread::get_id()); });
  auto id = ran.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  // A lower bound is enough: the start was taken before dispatching, and a slow machine can only
  // lengthen the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  struct Recorder final : GlobalQueueExecutor {
    void async(std::function<void()> w) override { work.emplace_back(0, std::move(w)); }
    void after(std::chrono::nanoseconds d, std::function<void()> w) override {
      work.emplace_back(d.count(), std::move(w));
    }
    std::vector<std::pair<long long, std::function<void()>>> work;
  } recorder;
  setGlobalQueueExecutor(&recorder);
  int n = 0;
  dispatchGlobalAsync([&] { ++n; });
  dispatchGlobalAfter(std::chrono::seconds(2), [&] { n += 10; });
  setGlobalQueueExecutor(nullptr);
  ASSERT_EQ(recorder.work.size(), 2u);
  EXPECT_EQ(recorder.work[1].first, 2000000000LL);
  // The test runs the stored work itself, so the 2 s delay is not waited for: 1 + 10 = 11.
  for (auto& [d, w] : recorder.work) w();
  EXPECT_EQ(n, 11);
}
