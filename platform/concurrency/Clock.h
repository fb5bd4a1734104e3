#pragma once
// Clocks: monotonic uptime, absolute-time ticks with their timebase, and the calling
// thread's consumed CPU time.
#include <chrono>
#include <cstdint>

namespace platform::concurrency {

// Monotonic time since boot (not counting suspend), in nanoseconds and in seconds.
std::uint64_t uptimeNanoseconds() noexcept;
double uptimeSeconds() noexcept;

// Monotonic time since boot that keeps counting while the system is suspended
// (CLOCK_BOOTTIME): it never steps, so differences are real elapsed time across
// sleep and wall-clock changes alike.
std::uint64_t continuousNanoseconds() noexcept;

// The same as a std::chrono clock.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    return time_point(duration(static_cast<rep>(continuousNanoseconds())));
  }
};

// Absolute-time ticks and the ratio that turns ticks into nanoseconds:
// nanoseconds = ticks * numer / denom. Here a tick is one nanosecond (1/1).
struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};
Timebase absoluteTimebase() noexcept;
std::uint64_t absoluteTime() noexcept;
// ticks = nanoseconds * denom / numer, in unsigned 64-bit arithmetic.
std::uint64_t nanosecondsToAbsoluteTicks(std::uint64_t nanoseconds, Timebase timebase) noexcept;

// CPU time the calling thread has consumed, in nanoseconds.
std::uint64_t threadCPUTimeNanoseconds() noexcept;

}  // namespace platform::concurrency
