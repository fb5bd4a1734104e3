// Counts heap allocations and mutex acquisitions made inside the audio
// server's real-time sections (IO cycles) of this test program.
#pragma once

#include <cstdint>

#include "platform/coreaudio/Realtime.h"

namespace platform::coreaudio::testing {

// Whether lock acquisitions are counted in this build (not under ThreadSanitizer,
// which intercepts the same calls).
bool countsLocks();

inline std::uint64_t realtimeAllocations() { return realtime::counters().allocations.load(); }
inline std::uint64_t realtimeLocks() { return realtime::counters().lockAcquisitions.load(); }

}  // namespace platform::coreaudio::testing
