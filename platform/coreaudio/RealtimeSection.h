// Marks the stretches of the audio server's IO threads during which the
// real-time rules hold (no allocation, no lock, no blocking): every IO cycle,
// with the IO procedures and audio-unit callbacks it calls. A test installs a
// section hook to count allocations and lock acquisitions made inside them.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::coreaudio::realtime {

// True on a thread that is inside an IO cycle.
bool inRealtimeSection() noexcept;

// Called on the section's own thread when an outermost section begins
// (entering = true) and ends. Must itself follow the real-time rules.
using SectionHook = void (*)(bool entering);
void setSectionHook(SectionHook hook) noexcept;  // null removes it

class Section {
 public:
  Section() noexcept;
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  bool outer_;
};

// Outermost sections entered since the last reset, on any thread.
std::uint64_t sectionsEntered() noexcept;
void resetSectionCount() noexcept;

}  // namespace platform::coreaudio::realtime
