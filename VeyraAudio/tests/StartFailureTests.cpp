// Starting IO when the loopback rings cannot be allocated.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "VeyraAudio/tests/DriverFixture.h"

using namespace veyra::driver::testing;

namespace {
// Raised only around the starts that must fail. It is atomic because the replaced operator can be
// called from any thread in the process.
std::atomic<bool> failRingAllocation{false};
// Comes to 524288 bytes with a 4-byte float. The operator below matches this exact size, so if the
// driver asked for another size the allocation would succeed and the failure checks would break.
constexpr std::size_t kRingBytes = 65536 * 2 * sizeof(float);
}  // namespace

// Replaces the allocation the driver makes its rings with (the executable's
// definition takes precedence for the whole process).
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size == kRingBytes && failRingAllocation) return nullptr;
  // malloc(0) may return null, which a nothrow caller would take for a failed allocation, so an
  // empty request gets one byte.
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST_F(DriverTest, AFailedStartLeavesNoClientDoingIO) {
  auto& ops = driver.ops();
  CFStringRef bundle = CFSTR("com.example.call");
  AudioServerPlugInClientInfo info{5, 500, true, bundle};
  ASSERT_EQ(ops.AddDeviceClient(driver.ref, 3, &info), 0);

  failRingAllocation = true;
  struct Case {
    AudioObjectID device;
    UInt32 client;
  };
  for (Case c : {Case{3, 5}, Case{12, 6}}) {
    EXPECT_EQ(ops.StartIO(driver.ref, c.device, c.client), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(driver.getValue<UInt32>(c.device, fourCC("goin")), 0u);
    // A refused stop shows that the failed start left no IO to end.
    EXPECT_EQ(ops.StopIO(driver.ref, c.device, c.client), kAudioHardwareIllegalOperationError);
  }
  CFNumberRef count = driver.getValue<CFNumberRef>(3, fourCC("tocc"));
  // Starts at -1 so that a conversion that stores nothing cannot pass as a count of 0.
  std::int32_t n = -1;
  CFNumberGetValue(count, kCFNumberSInt32Type, &n);
  CFRelease(count);
  EXPECT_EQ(n, 0) << "the client that failed to start must not count as doing IO";
  EXPECT_TRUE(host.takeChanges().empty());

  // A later start tries again.
  failRingAllocation = false;
  EXPECT_EQ(ops.StartIO(driver.ref, 3, 5), 0);
  count = driver.getValue<CFNumberRef>(3, fourCC("tocc"));
  CFNumberGetValue(count, kCFNumberSInt32Type, &n);
  CFRelease(count);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(host.takeChanges().size(), 1u);
}
