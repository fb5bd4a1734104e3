// Marks the stretches of the IO threads during which the real-time rules hold.
#include "platform/coreaudio/RealtimeSection.h"

namespace platform::coreaudio::realtime {
namespace {
thread_local bool tlsInSection = false;
std::atomic<SectionHook> gHook{nullptr};
std::atomic<std::uint64_t> gSections{0};
}  // namespace

bool inRealtimeSection() noexcept { return tlsInSection; }

void setSectionHook(SectionHook hook) noexcept { gHook.store(hook, std::memory_order_release); }

// outer_ records whether this object opened the section, so a nested one leaves flag, count and
// hook alone.
Section::Section() noexcept : outer_(!tlsInSection) {
  if (!outer_) return;
  tlsInSection = true;
  gSections.fetch_add(1, std::memory_order_relaxed);
  // The flag is already set, so a hook that calls inRealtimeSection() gets true. The acquire load
  // pairs with the release store in setSectionHook.
  if (auto hook = gHook.load(std::memory_order_acquire)) hook(true);
}

Section::~Section() {
  if (!outer_) return;
  // Runs before the flag clears, so the hook still counts as inside the section.
  if (auto hook = gHook.load(std::memory_order_acquire)) hook(false);
  tlsInSection = false;
}

std::uint64_t sectionsEntered() noexcept { return gSections.load(); }
void resetSectionCount() noexcept { gSections.store(0); }

}  // namespace platform::coreaudio::realtime
