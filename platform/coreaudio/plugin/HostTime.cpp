// The host clock plug-ins read, and its manual stand-in.
#include "platform/coreaudio/plugin/HostTime.h"

#include <atomic>
#include <ctime>

namespace platform::coreaudio::plugin {

namespace {

std::atomic<const HostClock*> installedClock{nullptr};

}  // namespace

std::uint64_t hostTimeNow() {
  // Loaded once, so the null check and the call use the same clock.
  if (const HostClock* clock = installedClock.load(std::memory_order_acquire)) return clock->now();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

HostTimeBase hostTimeBase() {
  if (const HostClock* clock = installedClock.load(std::memory_order_acquire))
    return clock->timeBase();
  return {1, 1};
}

void setHostClock(const HostClock* clock) {
  // Pairs with the acquire loads above, so a reader that sees the pointer also sees the clock as
  // it was built before installation.
  installedClock.store(clock, std::memory_order_release);
}

}  // namespace platform::coreaudio::plugin
