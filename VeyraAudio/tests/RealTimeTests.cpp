// The IO operations run on the audio server's real-time threads: they never
// allocate, never lock (the zero time stamp takes only the clock mutex) and
// never format text (the logged operation counts are formatted on the log's
// own thread).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"
#include "platform/coreaudio/plugin/SystemLog.h"
#include "testsupport/AllocationCounting.h"
#include "testsupport/LockCounting.h"

using namespace veyra::driver::testing;

// The printf family's formatting entry points, counted on the thread that
// arms the count (the executable exports them, so the loaded plug-in's calls
// land here first), then run as the C library's.
namespace {
thread_local bool tCountFormats = false;
std::atomic<std::uint64_t> gFormats{0};
using VsnprintfFn = int (*)(char*, std::size_t, const char*, va_list);
using VsnprintfChkFn = int (*)(char*, std::size_t, int, std::size_t, const char*, va_list);
}  // namespace

extern "C" int vsnprintf(char* out, std::size_t size, const char* format, va_list args) {
  static auto real = reinterpret_cast<VsnprintfFn>(::dlsym(RTLD_NEXT, "vsnprintf"));
  if (tCountFormats) gFormats.fetch_add(1, std::memory_order_relaxed);
  return real(out, size, format, args);
}
extern "C" int __vsnprintf_chk(char* out, std::size_t size, int flag, std::size_t slen,
                               const char* format, va_list args) {
  static auto real = reinterpret_cast<VsnprintfChkFn>(::dlsym(RTLD_NEXT, "__vsnprintf_chk"));
  if (tCountFormats) gFormats.fetch_add(1, std::memory_order_relaxed);
  return real(out, size, flag, slen, format, args);
}

TEST_F(DriverTest, IOOperationsNeitherAllocateNorLockNorFormat) {
  using namespace platform::coreaudio::plugin;
  std::mutex m;
  std::vector<std::string> lines;
  setSystemLogSink([&](LogPriority, std::string_view t) {
    std::lock_guard lock(m);
    if (t.starts_with("VeyraAudio IO:")) lines.emplace_back(t);
  });
  // The counter sees the log's formatting on the caller's thread at all
  // (else its zero below would say nothing).
  tCountFormats = true;
  systemLog(LogPriority::notice, "probe %d", 1);
  tCountFormats = false;
  ASSERT_GE(gFormats.exchange(0), 1u) << "vsnprintf is not interposed";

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
  tCountFormats = true;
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
  tCountFormats = false;
  EXPECT_EQ(allocations.allocations(), 0u);
  EXPECT_EQ(locks.acquisitions(), clockLocks);
  EXPECT_EQ(clockLocks, 2100u);  // the clock mutex, once per zero time stamp
  EXPECT_EQ(gFormats.load(), 0u) << "the IO path formatted text";
  // The counts were logged all the same, by the log's thread: the first and
  // every thousandth of the 4200 reads and the 8400 writes (the refused late
  // ones too), 5 + 9 lines.
  flushSystemLog();
  setSystemLogSink({});
  std::lock_guard lock(m);
  EXPECT_EQ(lines.size(), 14u) << ::testing::PrintToString(lines);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "VeyraAudio IO: dev=3 stream=4 op=READ count=2001"),
      lines.end())
      << ::testing::PrintToString(lines);
}
