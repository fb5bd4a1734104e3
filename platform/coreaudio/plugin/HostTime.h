#pragma once
// The host clock: a monotonic tick counter shared by the audio server and its
// plug-ins, with a time base that converts ticks to nanoseconds
// (nanoseconds = ticks * numer / denom). The system clock counts nanoseconds
// ({1, 1}). A test or a simulated audio server may install a clock of its
// own; the installed clock is process-wide. Reading the clock takes no lock
// and allocates nothing.

#include <cstdint>

namespace platform::coreaudio::plugin {

struct HostTimeBase {
  std::uint32_t numer;
  std::uint32_t denom;
};

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual std::uint64_t now() const = 0;
  virtual HostTimeBase timeBase() const = 0;
};

// The current host time in ticks.
std::uint64_t hostTimeNow();
// The time base of the host clock.
HostTimeBase hostTimeBase();
// Installs a clock (not owned; it must outlive its use); null restores the
// system clock.
void setHostClock(const HostClock* clock);

}  // namespace platform::coreaudio::plugin
