// Clocks.
#include "platform/concurrency/Clock.h"

#include <time.h>

namespace platform::concurrency {
namespace {
std::uint64_t read(clockid_t clock) noexcept {
  timespec ts{};
  // A failed reading comes back as 0; callers get no other error signal.
  if (::clock_gettime(clock, &ts) != 0) return 0;
  // Widening before multiplying keeps the sum in unsigned 64 bits: 3 s and 5 ns give
  // 3'000'000'005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

std::uint64_t uptimeNanoseconds() noexcept { return read(CLOCK_MONOTONIC); }
std::uint64_t continuousNanoseconds() noexcept { return read(CLOCK_BOOTTIME); }

double uptimeSeconds() noexcept { return static_cast<double>(uptimeNanoseconds()) * 1e-9; }

Timebase absoluteTimebase() noexcept { return Timebase{1, 1}; }
std::uint64_t absoluteTime() noexcept { return read(CLOCK_MONOTONIC); }

std::uint64_t nanosecondsToAbsoluteTicks(std::uint64_t nanoseconds, Timebase timebase) noexcept {
  if (timebase.numer == 0) return 0;
  // Multiplying first leaves the rounding down to the end: with a 125/3 timebase, 1000 ns become
  // 3000 / 125 = 24 ticks.
  return nanoseconds * timebase.denom / timebase.numer;
}

std::uint64_t threadCPUTimeNanoseconds() noexcept { return read(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace platform::concurrency
