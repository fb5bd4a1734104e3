// Marks the stretches of the audio server's IO threads during which the
// real-time rules hold (no allocation, no lock, no blocking): every IO cycle,
// with the IO procedures and audio-unit callbacks it calls. Test builds count
// allocations and lock acquisitions made inside these stretches.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::coreaudio::realtime {

// True on a thread that is inside an IO cycle.
bool inRealtimeSection() noexcept;

class Section {
public:
    Section() noexcept;
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    bool outer_;
};

// Counters that a test's allocation and lock hooks feed (see the tests'
// RealtimeCounters); reset between measurements.
struct Counters {
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> lockAcquisitions{0};
    std::atomic<std::uint64_t> sections{0};
};
Counters& counters() noexcept;
void resetCounters() noexcept;

}  // namespace platform::coreaudio::realtime
