// Tests of clocks, thread names, quality of service, real-time scheduling and workgroups.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(ThreadName, ShorteningIsDeterministicAndFitsTheKernelLimit) {
  struct Case {
    const char* full;
    const char* expected;
  };
  // Long names lose the tail of their last part to initials: in the first case an eight-character
  // prefix, Async and SD add up to exactly 15. A long dotted prefix shrinks to initials as well,
  // as in a.z.v.a.
  const Case cases[] = {
      {"Sonarel.AsyncStreamingDenoiser", "Sonarel.AsyncSD"},
      {"Sonarel.AsyncDPDFNetEnhancer", "Sonarel.AsynDNE"},
      {"Sonarel.DPDFNet", "Sonarel.DPDFNet"},  // exactly 15: unchanged
      {"worker", "worker"},
      {"app.zelk.veyra.audio.async-runtime-teardown", "a.z.v.a.asyncrt"},
      {"VeyraAudioPipelineWorker", "VeyraAPW"},
      {"Sonarel.Worker", "Sonarel.Worker"},
      {"a.b.ExtraordinarilyLongSingleword", "a.b.ExtraordiLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    const std::string shortName = shortenThreadName(c.full);
    EXPECT_EQ(shortName, c.expected);
    // The Linux kernel keeps 16 bytes for a thread name including the terminating null, which
    // leaves 15 characters.
    EXPECT_LE(shortName.size(), kMaxThreadNameLength);
    // The short form must depend on the full name alone, so a repeated call gives the same text.
    EXPECT_EQ(shortenThreadName(c.full), shortName);
  }
}

TEST(ThreadName, KernelGetsTheShortNameAndCallersTheFullOne) {
  std::string kernel, full;
  // Uses a thread of its own so that the test runner's thread keeps its name.
  std::thread t([&] {
    setCurrentThreadName("Sonarel.AsyncStreamingDenoiser");
    // On Linux pthread_getname_np() fails with a buffer of fewer than 16 bytes.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    kernel = buffer;
    full = currentThreadName();
  });
  t.join();
  EXPECT_EQ(kernel, "Sonarel.AsyncSD");
  EXPECT_EQ(full, "Sonarel.AsyncStreamingDenoiser");
}

TEST(QualityOfService, ReadAndSetForTheCallingThread) {
  std::thread t([] {
    auto initial = currentQualityOfService();
    // Inside the lambda a failed ASSERT returns from the lambda alone, which is enough to protect
    // the dereference that follows.
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->qualityOfService, QualityOfService::unspecified);
    EXPECT_TRUE(setCurrentQualityOfService(QualityOfService::userInteractive, 0));
    EXPECT_EQ(currentQualityOfService()->qualityOfService, QualityOfService::userInteractive);
    EXPECT_TRUE(setCurrentQualityOfService(QualityOfService::userInitiated, -3));
    EXPECT_EQ(currentQualityOfService()->relativePriority, -3);
    // Relative priorities 0 and -3 were accepted, while 1 and -16 are out of range. A refused call
    // must change nothing, so the class stays userInitiated and does not become utility.
    EXPECT_FALSE(setCurrentQualityOfService(QualityOfService::utility, 1));
    EXPECT_FALSE(setCurrentQualityOfService(QualityOfService::utility, -16));
    EXPECT_EQ(currentQualityOfService()->qualityOfService, QualityOfService::userInitiated);
  });
  t.join();
  // Pins the numeric values, 33 and 25, so that reordering the enumerators cannot change them
  // unnoticed.
  EXPECT_EQ(static_cast<std::uint32_t>(QualityOfService::userInteractive), 0x21u);
  EXPECT_EQ(static_cast<std::uint32_t>(QualityOfService::userInitiated), 25u);

  QualityOfService seen = QualityOfService::unspecified;
  std::string name;
  // Name and class must be in place before the body runs, as the body reads both. The plain
  // variables it writes may be read here once join() has returned.
  auto started = startThread("Sonarel.AsyncDPDFNetEnhancer", QualityOfService::userInitiated, [&] {
    seen = currentQualityOfService()->qualityOfService;
    name = currentThreadName();
  });
  started.join();
  EXPECT_EQ(seen, QualityOfService::userInitiated);
  EXPECT_EQ(name, "Sonarel.AsyncDPDFNetEnhancer");
}

TEST(Realtime, PromotionValidatesArgumentsAndFallsBackQuietly) {
  // Promotion applies to the calling thread, so a throwaway thread keeps the test runner's
  // scheduling unchanged.
  std::thread t([] {
    // Computation above the constraint, or a constraint above the period: refused.
    EXPECT_FALSE(tryPromoteToRealtime(10ms, 6ms, 5ms));
    // The arguments are period, computation and constraint: here the 10 ms constraint exceeds the
    // 5 ms period, while above 6 ms of computation exceeded a 5 ms constraint.
    EXPECT_FALSE(tryPromoteToRealtime(5ms, 1ms, 10ms));
    // Zero computation is refused as well, although it breaks neither of the two ordering rules.
    EXPECT_FALSE(tryPromoteToRealtime(10ms, 0ms, 10ms));
    // Valid: granted or not depending on privileges; either way nothing breaks.
    const bool promoted = tryPromoteToRealtime(10ms, 5ms, 10ms);
    // Whichever answer the system gives, the thread's reported state must agree with it.
    EXPECT_EQ(isRealtimeThread(), promoted);
    revertToStandardPolicy();
    EXPECT_FALSE(isRealtimeThread());
  });
  t.join();
}

TEST(Realtime, SimulatedPermissionAnswersWithoutTouchingTheScheduler) {
  struct Reset {
    // Clears the simulated answer however the test is left, so that later tests meet the real
    // scheduler again.
    ~Reset() { simulateRealtimePermission(std::nullopt); }
  } reset;
  std::thread t([] {
    simulateRealtimePermission(true);
    EXPECT_FALSE(tryPromoteToRealtime(10ms, 11ms, 10ms));  // still validated
    EXPECT_TRUE(tryPromoteToRealtime(10ms, 5ms, 10ms));
    EXPECT_TRUE(isRealtimeThread());
    // Undoes the simulated grant, so that the last check shows the effect of the refusal and not a
    // promotion left from before.
    revertToStandardPolicy();
    EXPECT_FALSE(isRealtimeThread());
    simulateRealtimePermission(false);
    EXPECT_FALSE(tryPromoteToRealtime(10ms, 5ms, 10ms));
    EXPECT_FALSE(isRealtimeThread());
  });
  t.join();
}

TEST(Workgroup, CallsKeepTheirOrderRules) {
  auto group = Workgroup::createAudioWorkInterval("Sonarel.DPDFNet");
  EXPECT_EQ(group->name(), "Sonarel.DPDFNet");
  EXPECT_EQ(group->intervalStart(0, 10), EPERM);  // not a member
  Workgroup::JoinToken token;
  ASSERT_EQ(group->join(token), 0);
  EXPECT_TRUE(group->isMember(std::this_thread::get_id()));
  Workgroup::JoinToken again;
  // A second join by the same thread is refused even with a fresh token, so the membership still
  // belongs to the first one.
  EXPECT_EQ(group->join(again), EALREADY);

  const auto now = absoluteTime();
  const auto period = nanosecondsToAbsoluteTicks(10'000'000, absoluteTimebase());
  EXPECT_EQ(group->intervalStart(now, now + period), 0);
  // One interval may be open at a time. Finishing closes it, and finishing again without a new
  // start gives EINVAL.
  EXPECT_EQ(group->intervalStart(now, now + period), EBUSY);
  EXPECT_EQ(group->intervalFinish(), 0);
  EXPECT_EQ(group->intervalFinish(), EINVAL);
  // The start lies 5 ticks after the end. No interval is open at this point, so the error comes
  // from the times and not from a busy group.
  EXPECT_EQ(group->intervalStart(now + 5, now), EINVAL);

  std::thread other([&] { group->leave(token); });  // a foreign thread's leave is ignored
  other.join();
  EXPECT_TRUE(group->isMember(std::this_thread::get_id()));
  // The ignored call must not have spent the token, since the same token now ends the membership
  // from the thread that joined.
  group->leave(token);
  EXPECT_FALSE(group->isMember(std::this_thread::get_id()));
}

TEST(Clocks, UptimeAbsoluteTimeAndThreadCPUTime) {
  const auto u1 = uptimeNanoseconds();
  const auto a1 = absoluteTime();
  const auto cpu1 = threadCPUTimeNanoseconds();
  // volatile keeps the compiler from dropping the loop, so real CPU time is spent and the strict
  // comparison below can hold.
  volatile double sink = 0;
  for (int i = 0; i < 2'000'000; ++i) sink = sink + i * 0.5;
  EXPECT_GE(uptimeNanoseconds(), u1);
  EXPECT_GE(absoluteTime(), a1);
  EXPECT_GT(threadCPUTimeNanoseconds(), cpu1);
  EXPECT_GT(uptimeSeconds(), 0.0);
  // ticks = ns * denom / numer
  EXPECT_EQ(nanosecondsToAbsoluteTicks(10'000'000, Timebase{125, 3}), 240'000u);
  // One tick equals one nanosecond in the timebase in use, so 10 ms stays 10'000'000, whereas
  // 125/3 above gives 10'000'000 * 3 / 125 = 240'000.
  EXPECT_EQ(nanosecondsToAbsoluteTicks(10'000'000, absoluteTimebase()), 10'000'000u);
}

TEST(Clocks, ContinuousTimeCountsSuspendSoNeverTrailsUptime) {
  // Boot time includes every suspend; uptime leaves them out. Read uptime
  // first so that the later boot-time read can only be larger.
  const auto up = uptimeNanoseconds();
  const auto boot = continuousNanoseconds();
  EXPECT_GE(boot, up);
  const auto t0 = ContinuousClock::now();
  const auto t1 = ContinuousClock::now();
  // Two reads close together may return the same value, so equality is accepted and just a step
  // backwards fails.
  EXPECT_GE(t1, t0);
  EXPECT_GT(t0.time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace platform::concurrency
