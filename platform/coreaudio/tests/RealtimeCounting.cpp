// Counts allocations and lock acquisitions inside the audio server's real-time sections.
#include "RealtimeCounting.h"

#include <optional>

#include "platform/coreaudio/RealtimeSection.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/LockCounting.h"

namespace platform::coreaudio::testing {
namespace {
testsupport::AllocationCounter gAllocations;
testsupport::LockCounter gLocks;
// Each thread holds its own pair of arms, so a section ending on one thread leaves a section on
// another thread armed.
thread_local std::optional<testsupport::AllocationCounter::Arm> tlsAllocArm;
thread_local std::optional<testsupport::LockCounter::Arm> tlsLockArm;

// Expects entries and exits on the same thread; the arms are released in the reverse of the order
// they were made.
void hook(bool entering) {
  if (entering) {
    tlsAllocArm.emplace(gAllocations);
    tlsLockArm.emplace(gLocks);
  } else {
    tlsLockArm.reset();
    tlsAllocArm.reset();
  }
}
}  // namespace

RealtimeCounting::RealtimeCounting() {
  // The totals are zeroed before the hook goes in, so sections entered from then on count from
  // zero.
  gAllocations.reset();
  gLocks.reset();
  realtime::resetSectionCount();
  realtime::setSectionHook(&hook);
}

RealtimeCounting::~RealtimeCounting() { realtime::setSectionHook(nullptr); }

std::uint64_t RealtimeCounting::allocations() const { return gAllocations.allocations(); }
std::uint64_t RealtimeCounting::lockAcquisitions() const { return gLocks.acquisitions(); }
std::uint64_t RealtimeCounting::sections() const { return realtime::sectionsEntered(); }

}  // namespace platform::coreaudio::testing
