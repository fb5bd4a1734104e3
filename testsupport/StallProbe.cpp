/*
 * Measures how late real-time threads wake from a fixed 2 ms rhythm and records the wake-ups that
 * exceed a threshold. start launches the threads, each running run until stop sets the shared flag
 * and joins them. They share only atomics and a preallocated array, so noting a stall takes no
 * lock.
 */
#include "testsupport/StallProbe.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

namespace testsupport {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

StallProbe::StallProbe(std::int64_t thresholdNs, Threads threads)
    : thresholdNs_(thresholdNs), threadsKind_(threads) {}

void StallProbe::start() {
  stop_.store(false);
  if (threadsKind_ == Threads::one) {
    threads_.emplace_back([this] { run(-1); });
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) threads_.emplace_back([this, cpu] { run(cpu); });
}

// The list is cleared after joining, so a second call, such as the destructor's after an explicit
// stop, does nothing.
void StallProbe::stop() {
  stop_.store(true);
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void StallProbe::run(int cpu) {
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  sched_param param{};
  param.sched_priority = 89;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    realtime_.store(false);
    return;
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t due = nanoseconds(now);
  while (!stop_.load(std::memory_order_relaxed)) {
    // Due times are absolute, so small delays do not add up from one period to the next.
    due += kPeriodNs;
    const timespec wake{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t late = nanoseconds(now) - due;
    if (late > thresholdNs_) {
      // fetch_add hands each thread its own slot; past the kept limit a stall is still counted,
      // but its times are dropped.
      const int k = stalls_.fetch_add(1);
      if (static_cast<std::size_t>(k) < kKeptStalls) kept_[k] = {nanoseconds(now), late, cpu};
      // Raises the shared maximum; a failed exchange reloads `worst`, so a larger value from
      // another thread is not overwritten.
      std::int64_t worst = worstNs_.load();
      while (late > worst && !worstNs_.compare_exchange_weak(worst, late)) {
      }
      // Otherwise a wake-up 50 ms late would be followed by others 48, 46 and so on late, and be
      // counted about 18 times at a 15 ms threshold.
      due = nanoseconds(now);  // one stall counts once
    }
  }
}

std::vector<StallProbe::Stall> StallProbe::stallTimes() const {
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(stalls_.load()), kKeptStalls);
  return {kept_.get(), kept_.get() + n};
}

}  // namespace testsupport
