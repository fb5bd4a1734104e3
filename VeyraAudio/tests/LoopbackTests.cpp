// The loopback rings between the two devices, IO start and stop, the shared
// zero-time-stamp clock and the IO operation counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"
#include "platform/coreaudio/plugin/SystemLog.h"

using namespace veyra::driver::testing;

namespace {

constexpr UInt32 kFrames = 480;
using Block = std::array<float, kFrames * 2>;

// A test signal by absolute sample time: impulses on a quiet ramp, the right
// channel the negated left.
float signalAt(std::int64_t n) {
  if (n == 1000 || n == 65535 || n == 65536 || n == 70001) return 1.0f;
  return static_cast<float>(n % 977) * 1e-4f + 1e-3f;
}

Block blockAt(double sampleTime) {
  Block b{};
  for (UInt32 i = 0; i < kFrames; ++i) {
    float v = signalAt(static_cast<std::int64_t>(sampleTime) + i);
    b[2 * i] = v;
    b[2 * i + 1] = -v;
  }
  return b;
}

bool isSilent(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](float v) { return v == 0.0f; });
}

class Loopback : public DriverTest {
 protected:
  struct Zero {
    Float64 sampleTime = -1;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    bool operator==(const Zero&) const = default;
  };
  void startBoth() {
    ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 1), 0);
    ASSERT_EQ(driver.ops().StartIO(driver.ref, kCompanion, 2), 0);
  }
  void stopBoth() {
    ASSERT_EQ(driver.ops().StopIO(driver.ref, kMain, 1), 0);
    ASSERT_EQ(driver.ops().StopIO(driver.ref, kCompanion, 2), 0);
  }
  Zero zeroTimeStamp(AudioObjectID device) {
    Zero z;
    EXPECT_EQ(
        driver.ops().GetZeroTimeStamp(driver.ref, device, 1, &z.sampleTime, &z.hostTime, &z.seed),
        0);
    return z;
  }
};

}  // namespace

TEST_F(Loopback, AudioCrossesBothWaysWithAConstantDelayAndAcrossTheWrap) {
  startBoth();
  struct Direction {
    AudioObjectID writer, reader;
  };
  for (Direction d : {Direction{kCompanion, kMain}, Direction{kMain, kCompanion}}) {
    SCOPED_TRACE(d.writer);
    // Each cycle k the writer plays block k + 2 ahead of the current time and
    // the reader records block k - 1: every frame is read 3 cycles after it
    // was written, at the sample time it was written for.
    int delivered = 0;
    for (int k = 0; k < 160; ++k) {  // 160 cycles pass sample time 65536
      const double current = k * double{kFrames};
      Block out = blockAt(current + 2 * kFrames);
      ASSERT_EQ(driver.write(d.writer, current + 2 * kFrames, out.data(), current), 0);
      if (k == 0) continue;
      Block in{};
      in.fill(7.0f);
      ASSERT_EQ(driver.read(d.reader, current - kFrames, in.data()), 0);
      if (current - kFrames < 2 * kFrames) {
        EXPECT_TRUE(isSilent(in)) << "cycle " << k << ": nothing was written for this time yet";
      } else {
        ASSERT_EQ(in, blockAt(current - kFrames)) << "cycle " << k;
        ++delivered;
      }
    }
    EXPECT_EQ(delivered, 157);
  }
}

TEST_F(Loopback, ReadsOnlyCompletelyWrittenBlocksAndRefusesLateWrites) {
  startBoth();
  Block out = blockAt(96000), in{};
  // A write whose block lies wholly in the past is refused and changes nothing.
  EXPECT_EQ(driver.write(kCompanion, 96000, out.data(), 96000 + kFrames + 1),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(driver.read(kMain, 96000, in.data()), 0);
  EXPECT_TRUE(isSilent(in));
  // Ending exactly at the current time is still in time.
  EXPECT_EQ(driver.write(kCompanion, 96000, out.data(), 96000 + kFrames), 0);
  EXPECT_EQ(driver.read(kMain, 96000, in.data()), 0);
  EXPECT_EQ(in, out);
  // One frame beyond what was written: silence.
  EXPECT_EQ(driver.read(kMain, 96001, in.data()), 0);
  EXPECT_TRUE(isSilent(in));
  // The stale read did not wipe the ring: the written block still reads back.
  EXPECT_EQ(driver.read(kMain, 96000, in.data()), 0);
  EXPECT_EQ(in, out);
  // Before what was written since the clock started: silence.
  EXPECT_EQ(driver.read(kMain, 96000 - 1, in.data()), 0);
  EXPECT_TRUE(isSilent(in));
}

TEST_F(Loopback, AWriterGapSilencesOnlyTheSpanItSkipped) {
  startBoth();
  // The writer misses block 2: blocks 0, 1, 3 and 4 are written.
  for (int k : {0, 1, 3, 4}) {
    Block out = blockAt(k * kFrames);
    ASSERT_EQ(driver.write(kCompanion, k * kFrames, out.data()), 0);
  }
  for (int k = 0; k < 5; ++k) {
    Block in{};
    in.fill(7.0f);
    ASSERT_EQ(driver.read(kMain, k * kFrames, in.data()), 0);
    if (k == 2)
      EXPECT_TRUE(isSilent(in));
    else
      EXPECT_EQ(in, blockAt(k * kFrames))
          << "block " << k << " was written before or after the gap";
  }
  // A block that overlaps the gap is silence as a whole.
  Block in{};
  in.fill(7.0f);
  ASSERT_EQ(driver.read(kMain, 1.5 * kFrames, in.data()), 0);
  EXPECT_TRUE(isSilent(in));
}

TEST_F(Loopback, AfterTheClockRestartsOldAudioIsNeverRead) {
  // The application plays a recording into the companion for a while...
  startBoth();
  for (int k = 0; k < 120; ++k) {  // 57600 frames: less than one ring length
    Block out = blockAt(k * double{kFrames});
    ASSERT_EQ(driver.write(kCompanion, k * double{kFrames}, out.data()), 0);
  }
  Block in{};
  ASSERT_EQ(driver.read(kMain, 480, in.data()), 0);
  ASSERT_EQ(in, blockAt(480));
  stopBoth();

  // ...and later a call application opens "Veyra Audio" while nothing writes:
  // the clock restarts at sample time 0 and it must hear silence.
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 1), 0);
  for (int k = 0; k < 119; ++k) {
    in.fill(7.0f);
    ASSERT_EQ(driver.read(kMain, k * double{kFrames}, in.data()), 0);
    ASSERT_TRUE(isSilent(in)) << "cycle " << k;
  }
  // The companion starts writing again some cycles ahead: only the new audio is heard.
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kCompanion, 2), 0);
  Block fresh{};
  fresh.fill(0.5f);
  ASSERT_EQ(driver.write(kCompanion, 100 * double{kFrames}, fresh.data()), 0);
  ASSERT_EQ(driver.read(kMain, 99 * double{kFrames}, in.data()), 0);
  EXPECT_TRUE(isSilent(in));  // written before the restart only
  ASSERT_EQ(driver.read(kMain, 100 * double{kFrames}, in.data()), 0);
  EXPECT_EQ(in, fresh);
}

TEST_F(Loopback, IOBeforeStartAndInvalidOperations) {
  Block out = blockAt(0), in{};
  in.fill(7.0f);
  // No rings yet: reads are silent and writes go nowhere.
  EXPECT_EQ(driver.write(kCompanion, 0, out.data()), 0);
  EXPECT_EQ(driver.read(kMain, 0, in.data()), 0);
  EXPECT_TRUE(isSilent(in));

  const UInt32 read = kAudioServerPlugInIOOperationReadInput,
               write = kAudioServerPlugInIOOperationWriteMix;
  struct Case {
    AudioObjectID device, stream;
    UInt32 operation;
    OSStatus status;
  };
  const Case cases[] = {
      {5, 4, read, kAudioHardwareBadObjectError},
      {kMain, 13, read, kAudioHardwareBadObjectError},
      {kCompanion, 4, read, kAudioHardwareBadObjectError},
      {kMain, 4, write, kAudioHardwareBadObjectError},
      {kMain, 7, read, kAudioHardwareBadObjectError},
      {kCompanion, 14, kAudioServerPlugInIOOperationConvertMix,
       kAudioHardwareIllegalOperationError},
      {kMain, 4, kAudioServerPlugInIOOperationCycle, kAudioHardwareIllegalOperationError},
      {kCompanion, 13, read, 0},
      {kCompanion, 14, write, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(driver.io(c.device, c.stream, c.operation, 0, 0, in.data()), c.status)
        << c.device << " " << c.stream;

  auto& ops = driver.ops();
  const UInt32 operations[] = {
      kAudioServerPlugInIOOperationThread,       kAudioServerPlugInIOOperationCycle,
      kAudioServerPlugInIOOperationReadInput,    kAudioServerPlugInIOOperationConvertInput,
      kAudioServerPlugInIOOperationProcessInput, kAudioServerPlugInIOOperationProcessOutput,
      kAudioServerPlugInIOOperationMixOutput,    kAudioServerPlugInIOOperationProcessMix,
      kAudioServerPlugInIOOperationConvertMix,   kAudioServerPlugInIOOperationWriteMix};
  for (UInt32 op : operations) {
    Boolean willDo = true, inPlace = false;
    EXPECT_EQ(ops.WillDoIOOperation(driver.ref, kMain, 1, op, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, op == read || op == write);
    EXPECT_TRUE(inPlace);
  }
  EXPECT_EQ(ops.WillDoIOOperation(driver.ref, kCompanion, 1, read, nullptr, nullptr), 0);
  AudioServerPlugInIOCycleInfo cycle{};
  EXPECT_EQ(ops.BeginIOOperation(driver.ref, kCompanion, 1, read, kFrames, &cycle), 0);
  EXPECT_EQ(ops.EndIOOperation(driver.ref, kMain, 1, read, kFrames, &cycle), 0);
  EXPECT_EQ(ops.BeginIOOperation(driver.ref, 2, 1, read, kFrames, &cycle),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(ops.EndIOOperation(driver.ref, 13, 1, read, kFrames, &cycle),
            kAudioHardwareBadObjectError);

  // Start and stop, and the running state they publish.
  EXPECT_EQ(ops.StopIO(driver.ref, kMain, 1), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.StartIO(driver.ref, 4, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(ops.StartIO(driver.ref, kCompanion, 1), 0);
  EXPECT_EQ(ops.StartIO(driver.ref, kCompanion, 2), 0);
  EXPECT_EQ(driver.getValue<UInt32>(kCompanion, fourCC("goin")), 1u);
  EXPECT_EQ(driver.getValue<UInt32>(kMain, fourCC("goin")), 0u);
  EXPECT_EQ(ops.StopIO(driver.ref, kCompanion, 1), 0);
  EXPECT_EQ(driver.getValue<UInt32>(kCompanion, fourCC("goin")), 1u);
  EXPECT_EQ(ops.StopIO(driver.ref, kCompanion, 2), 0);
  EXPECT_EQ(driver.getValue<UInt32>(kCompanion, fourCC("goin")), 0u);
  EXPECT_EQ(ops.StopIO(driver.ref, kCompanion, 2), kAudioHardwareIllegalOperationError);
}

TEST_F(Loopback, ZeroTimeStampsOfTheSharedClock) {
  auto& ops = driver.ops();
  Float64 t;
  UInt64 h, s;
  EXPECT_EQ(ops.GetZeroTimeStamp(driver.ref, 4, 1, &t, &h, &s), kAudioHardwareBadObjectError);

  const UInt64 start = clock.ticks;
  ASSERT_EQ(ops.StartIO(driver.ref, kMain, 1), 0);
  EXPECT_EQ(zeroTimeStamp(kMain), (Zero{0, start, 1}));
  clock.ticks += 239999;  // one 480-frame period at 48000 Hz is 240000 ticks
  EXPECT_EQ(zeroTimeStamp(kMain), (Zero{0, start, 1}));
  clock.ticks += 1;
  EXPECT_EQ(zeroTimeStamp(kMain), (Zero{480, start + 240000, 1}));
  EXPECT_EQ(zeroTimeStamp(kCompanion), (Zero{480, start + 240000, 1}));  // same clock, same period
  // Far behind: the clock moves on by one period per call.
  clock.ticks += 10 * 240000;
  EXPECT_EQ(zeroTimeStamp(kMain).sampleTime, 960);
  EXPECT_EQ(zeroTimeStamp(kCompanion).sampleTime, 1440);

  // Starting the companion while the main device runs keeps the clock.
  ASSERT_EQ(ops.StartIO(driver.ref, kCompanion, 2), 0);
  EXPECT_EQ(zeroTimeStamp(kCompanion).sampleTime, 1920);
  // Stopping both and starting one again restarts it.
  ASSERT_EQ(ops.StopIO(driver.ref, kMain, 1), 0);
  ASSERT_EQ(ops.StopIO(driver.ref, kCompanion, 2), 0);
  const UInt64 restart = clock.ticks;
  ASSERT_EQ(ops.StartIO(driver.ref, kCompanion, 2), 0);
  EXPECT_EQ(zeroTimeStamp(kCompanion), (Zero{0, restart, 1}));

  // The adjustable clock at pitch 1.0 runs 1 % fast: a period of 237600 ticks.
  ASSERT_EQ(driver.set(10, fourCC("spcv"), 1.0f), 0);
  ASSERT_EQ(driver.set(11, fourCC("scci"), UInt32{1}), 0);
  clock.ticks += 237599;
  EXPECT_EQ(zeroTimeStamp(kCompanion).sampleTime, 0);
  clock.ticks += 1;
  EXPECT_EQ(zeroTimeStamp(kCompanion), (Zero{480, restart + 237600, 1}));
  // At pitch 0 it runs 1 % slow.
  ASSERT_EQ(driver.set(10, fourCC("spcv"), 0.0f), 0);
  clock.ticks += 242399;
  EXPECT_EQ(zeroTimeStamp(kCompanion).sampleTime, 480);
  clock.ticks += 1;
  EXPECT_EQ(zeroTimeStamp(kCompanion), (Zero{960, restart + 237600 + 242400, 1}));
}

TEST_F(Loopback, FirstAndEveryThousandthOperationIsLogged) {
  std::mutex m;
  std::vector<std::string> lines;
  setSystemLogSink([&](LogPriority, std::string_view t) {
    std::lock_guard lock(m);
    if (t.starts_with("VeyraAudio IO:")) lines.emplace_back(t);
  });
  startBoth();
  Block b{};
  for (int k = 0; k < 1001; ++k) {
    ASSERT_EQ(driver.write(kCompanion, k * double{kFrames}, b.data()), 0);
    ASSERT_EQ(driver.read(k % 2 ? kCompanion : kMain, k * double{kFrames}, b.data()), 0);
  }
  flushSystemLog();
  setSystemLogSink({});
  std::lock_guard lock(m);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VeyraAudio IO: dev=12 stream=14 op=WRITE count=1",
                       "VeyraAudio IO: dev=3 stream=4 op=READ count=1",
                       "VeyraAudio IO: dev=12 stream=14 op=WRITE count=1001",
                       "VeyraAudio IO: dev=3 stream=4 op=READ count=1001",
                   }));
}

// The two IO threads run concurrently: every block the reader takes is
// either silence (the writer was behind) or exactly what was written.
TEST_F(Loopback, ConcurrentWriterAndReaderNeverTear) {
  startBoth();
  constexpr int kCycles = 3000;
  std::atomic<bool> go{false};
  std::atomic<int> readerAt{0};
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (int k = 0; k < kCycles; ++k) {
      // Stay well within one ring length ahead of the reader.
      while (k - readerAt.load() > 64) std::this_thread::yield();
      Block out = blockAt(k * double{kFrames});
      ASSERT_EQ(driver.write(kCompanion, k * double{kFrames}, out.data()), 0);
    }
  });
  int delivered = 0, silent = 0;
  std::thread reader([&] {
    while (!go) std::this_thread::yield();
    for (int k = 0; k < kCycles; ++k, readerAt.store(k)) {
      Block in{};
      ASSERT_EQ(driver.read(kMain, k * double{kFrames}, in.data()), 0);
      if (isSilent(in)) {
        ++silent;
      } else {
        ASSERT_EQ(in, blockAt(k * double{kFrames})) << "cycle " << k;
        ++delivered;
      }
    }
  });
  go = true;
  writer.join();
  reader.join();
  EXPECT_EQ(delivered + silent, kCycles);
}
