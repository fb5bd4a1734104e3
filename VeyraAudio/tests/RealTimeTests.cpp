// The IO operations run on the audio server's real-time threads: they never
// allocate and never lock (the zero time stamp takes only the clock mutex).

#include <gtest/gtest.h>

#include <array>

#include "VeyraAudio/tests/DriverFixture.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/LockCounting.h"

using namespace veyra::driver::testing;

TEST_F(DriverTest, IOOperationsNeitherAllocateNorLock) {
  auto& ops = driver.ops();
  ASSERT_EQ(ops.AddDeviceClient(driver.ref, 3, nullptr), kAudioHardwareIllegalOperationError);
  std::array<float, 960> buffer{};
  std::uint64_t clockLocks = 0;
  testsupport::AllocationScope allocations;
  testsupport::LockScope locks;
  // The counters see into the plug-in: starting IO locks and allocates the rings.
  ASSERT_EQ(ops.StartIO(driver.ref, 3, 1), 0);
  ASSERT_EQ(ops.StartIO(driver.ref, 12, 2), 0);
  EXPECT_GE(allocations.allocations(), 2u);
  EXPECT_GE(locks.acquisitions(), 2u);
  allocations.reset();
  locks.reset();
  for (int k = 0; k < 2100; ++k) {  // passes the logged first and 1001st operations
    const double now = k * 480.0;
    for (AudioObjectID device : {3u, 12u}) {
      AudioServerPlugInIOCycleInfo cycle{};
      cycle.mCurrentTime.mSampleTime = now;
      cycle.mInputTime.mSampleTime = now - 480;
      cycle.mOutputTime.mSampleTime = now + 480;
      const AudioObjectID input = device == 3 ? 4 : 13, output = device == 3 ? 7 : 14;
      Boolean willDo = false, inPlace = false;
      for (UInt32 op :
           {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
        ASSERT_EQ(ops.WillDoIOOperation(driver.ref, device, 1, op, &willDo, &inPlace), 0);
        ASSERT_EQ(ops.BeginIOOperation(driver.ref, device, 1, op, 480, &cycle), 0);
        AudioObjectID stream = op == kAudioServerPlugInIOOperationReadInput ? input : output;
        ASSERT_EQ(ops.DoIOOperation(driver.ref, device, stream, 1, op, 480, &cycle, buffer.data(),
                                    nullptr),
                  0);
        ASSERT_EQ(ops.EndIOOperation(driver.ref, device, 1, op, 480, &cycle), 0);
      }
      // A late write is refused without allocating or locking either.
      cycle.mCurrentTime.mSampleTime = now + 2000;
      ASSERT_EQ(
          ops.DoIOOperation(driver.ref, device, output, 1, kAudioServerPlugInIOOperationWriteMix,
                            480, &cycle, buffer.data(), nullptr),
          kAudioHardwareUnspecifiedError);
    }
    Float64 sampleTime;
    UInt64 hostTime, seed;
    std::uint64_t before = locks.acquisitions();
    ASSERT_EQ(ops.GetZeroTimeStamp(driver.ref, 3, 1, &sampleTime, &hostTime, &seed), 0);
    clockLocks += locks.acquisitions() - before;
    clock.ticks += 240000;
  }
  EXPECT_EQ(allocations.allocations(), 0u);
  EXPECT_EQ(locks.acquisitions(), clockLocks);
  EXPECT_EQ(clockLocks, 2100u);  // the clock mutex, once per zero time stamp
}
