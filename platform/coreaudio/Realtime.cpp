/*
 * Tracks per thread whether a section is open, so nested Section objects fold into the outermost
 * one, which alone sets and clears the flag and adds one to the process-wide section counter.
 */
#include "platform/coreaudio/Realtime.h"

namespace platform::coreaudio::realtime {
namespace {
thread_local bool tlsInSection = false;
Counters gCounters;
}  // namespace

bool inRealtimeSection() noexcept { return tlsInSection; }

Section::Section() noexcept : outer_(!tlsInSection) {
    if (outer_) {
        tlsInSection = true;
        gCounters.sections.fetch_add(1, std::memory_order_relaxed);
    }
}

Section::~Section() {
    if (outer_) tlsInSection = false;
}

Counters& counters() noexcept { return gCounters; }

void resetCounters() noexcept {
    gCounters.allocations.store(0);
    gCounters.lockAcquisitions.store(0);
    gCounters.sections.store(0);
}

}  // namespace platform::coreaudio::realtime
