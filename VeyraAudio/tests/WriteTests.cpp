// Property writes: the answer of every write, what each reports, and the
// configuration-change protocol (sample rate, pitch control).

#include <limits>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"
#include "platform/coreaudio/plugin/SystemLog.h"

using namespace veyra::driver::testing;

namespace {

// Copies the object's raw memory. For a CFStringRef that is the pointer and not the text, so the
// string must outlive the write.
template <typename T>
std::vector<std::uint8_t> bytes(const T& v) {
  auto p = reinterpret_cast<const std::uint8_t*>(&v);
  return {p, p + sizeof(T)};
}

// The expected report for a selector in the global scope on the main element. A report with any
// other scope or element would not compare equal.
Change changed(AudioObjectID object, const char* selector) {
  return {object, code4(selector), kGlobal, kAudioObjectPropertyElementMain};
}

// One write and everything it may cause. The last three lists default to empty and are still
// compared, so a row that leaves them out demands that nothing is reported or requested.
struct WriteCase {
  const char* what;
  AudioObjectID object;
  const char* selector;
  std::vector<std::uint8_t> data;
  OSStatus status;
  std::vector<Change> reported = {};       // reported during the call
  std::vector<Request> requested = {};     // asked of the host from the global queue
  std::vector<Change> reportedLater = {};  // reported from the global queue
};

}  // namespace

// Runs a table of writes against one driver and then reads back the state they add up to. Rows
// depend on the ones before them: "pitch beyond 1" reports nothing because the row before it
// already set 1.0, and the second release of the box is silent because the first one took effect.
// Moving or inserting a row can change what later rows should expect.
TEST_F(DriverTest, EveryWriteAnswersAndReportsAsSpecified) {
  // Differs from an accepted format in its sample type alone: the rate is the current one and the
  // size is right, so the refusal must come from the format check. Two channels of 2 bytes make
  // the 4 bytes per frame.
  AudioStreamBasicDescription int16 = format(48000);
  int16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  int16.mBitsPerChannel = 16;
  int16.mBytesPerFrame = int16.mBytesPerPacket = 4;
  CFStringRef newName = CFSTR("Renamed Box");
  // Zero-filled data used mostly for its length, in rows where the size or the selector decides
  // the answer before the value matters.
  const std::vector<std::uint8_t> four = bytes(UInt32{0}), eight = bytes(UInt64{0});
  const OSStatus who = kAudioHardwareUnknownPropertyError,
                 size = kAudioHardwareBadPropertySizeError;

  // Rate and clock source rows expect a request made of a device and an action number. No row
  // performs the request, so the rate stays at 48000 throughout, and "the current rate" and
  // "stream format at the current rate" remain writes without effect.
  const std::vector<WriteCase> cases = {
      {"plug-in has nothing settable", 1, "lmak", eight, who},
      {"box name of 4 bytes", 2, "lnam", four, size},
      {"box name", 2, "lnam", bytes(newName), 0, {changed(2, "lnam")}},
      {"box identify of 2 bytes", 2, "iden", {0, 0}, size},
      {"box identify", 2, "iden", four, 0, {}, {}, {changed(2, "iden")}},
      {"box acquired of 8 bytes", 2, "bxon", eight, size},
      {"box released",
       2,
       "bxon",
       bytes(UInt32{0}),
       0,
       {changed(2, "bxon"), changed(2, "bdv#")},
       {},
       {changed(1, "dev#")}},
      {"box released again", 2, "bxon", bytes(UInt32{0}), 0},
      {"box acquired",
       2,
       "bxon",
       bytes(UInt32{7}),
       0,
       {changed(2, "bxon"), changed(2, "bdv#")},
       {},
       {changed(1, "dev#")}},
      {"box has audio is read-only", 2, "bhau", four, who},
      {"rate of 4 bytes", 3, "nsrt", four, size},
      {"unsupported rate", 3, "nsrt", bytes(22050.0), kAudioHardwareIllegalOperationError},
      {"the current rate", 3, "nsrt", bytes(48000.0), 0},
      {"a new rate on the companion", 12, "nsrt", bytes(44100.0), 0, {}, {{12, 1}}},
      {"device running state is read-only", 3, "goin", four, who},
      {"custom property is read-only", 3, "toci", eight, who},
      {"16-bit stream format", 4, "sfmt", bytes(int16), kAudioDeviceUnsupportedFormatError},
      {"stream format of 39 bytes", 4, "pft ", std::vector<std::uint8_t>(39), size},
      {"stream format at an unsupported rate", 7, "sfmt", bytes(format(22050)),
       kAudioHardwareIllegalOperationError},
      {"companion stream format asks for the main device",
       13,
       "pft ",
       bytes(format(96000)),
       0,
       {},
       {{3, 1}}},
      {"stream format at the current rate", 14, "sfmt", bytes(format(48000)), 0},
      {"stream inactive", 7, "sact", bytes(UInt32{0}), 0, {changed(7, "sact")}},
      {"stream inactive again", 7, "sact", bytes(UInt32{0}), 0},
      {"stream active of 2 bytes", 7, "sact", {1, 0}, size},
      {"stream direction is read-only", 7, "sdir", four, who},
      {"volume scalar value is accepted and ignored", 5, "lcsv", bytes(0.25f), 0},
      {"volume decibel value is accepted and ignored", 8, "lcdv", bytes(-6.0f), 0},
      {"volume value of 8 bytes", 5, "lcsv", eight, size},
      {"volume range is read-only", 5, "lcdr", four, who},
      {"mute value is accepted and ignored", 6, "bcvl", bytes(UInt32{1}), 0},
      {"mute value of 1 byte", 9, "bcvl", {1}, size},
      {"pitch", 10, "spcv", bytes(1.0f), 0, {changed(10, "spcv")}},
      {"pitch beyond 1 is clamped: no change", 10, "spcv", bytes(1.5f), 0},
      {"pitch of 2 bytes", 10, "spcv", {0, 0}, size},
      {"clock source adjustable", 15, "scci", bytes(UInt32{1}), 0, {changed(15, "scci")}, {{3, 2}}},
      {"clock source non-zero is adjustable: no change", 11, "scci", bytes(UInt32{9}), 0},
      {"clock source fixed", 11, "scci", bytes(UInt32{0}), 0, {changed(11, "scci")}, {{3, 3}}},
      {"clock source item list is read-only", 11, "scai", eight, who},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = address(code4(c.selector));
    EXPECT_EQ(driver.ops().SetPropertyData(driver.ref, c.object, 0, &a, 0, nullptr,
                                           static_cast<UInt32>(c.data.size()), c.data.data()),
              c.status);
    // The checks follow the order of events. Changes reported during the call are taken first, so
    // that the second look after the queue has run sees just the deferred ones.
    EXPECT_EQ(host.takeChanges(), c.reported);
    EXPECT_EQ(host.takeRequests(), std::vector<Request>{});  // never on the caller's thread
    // Runs the deferred work here on the test's thread, which makes its reports and requests ready
    // for the next two checks without waiting.
    queue.runAll();
    EXPECT_EQ(host.takeRequests(), c.requested);
    EXPECT_EQ(host.takeChanges(), c.reportedLater);
  }
  // What the writes left behind.
  CFStringRef name = driver.getValue<CFStringRef>(2, fourCC("lnam"));
  EXPECT_TRUE(CFEqual(name, newName));
  CFRelease(name);
  // Still 0 because the later 2-byte write was refused. Stream 4 below keeps its 1: the active
  // state belongs to each stream.
  EXPECT_EQ(driver.getValue<UInt32>(7, fourCC("sact")), 0u);
  EXPECT_EQ(driver.getValue<UInt32>(4, fourCC("sact")), 1u);
  EXPECT_EQ(driver.getValue<float>(10, fourCC("spcv")), 1.0f);
  // The write of 0.25 returned success, yet the volume still reads 1.0.
  EXPECT_EQ(driver.getValue<float>(5, fourCC("lcsv")), 1.0f);
  EXPECT_EQ(driver.getValue<UInt32>(11, fourCC("scci")), 0u);
  EXPECT_EQ(driver.getValue<double>(3, fourCC("nsrt")),
            48000.0);  // nothing changes before the host performs it
}

TEST_F(DriverTest, APitchThatIsNotANumberIsRefusedAndTheClockRuns) {
  // The change this reports is discarded on the next line, so the empty check after the loop
  // speaks for the refused writes alone.
  ASSERT_EQ(driver.set(11, fourCC("scci"), UInt32{1}), 0);  // the adjustable clock
  host.takeChanges();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // An infinity is refused here, not clamped as 1.5 is in the write table, and the pitch keeps
    // its starting value of 0.5.
    EXPECT_EQ(driver.set(10, fourCC("spcv"), bad), kAudioHardwareIllegalOperationError) << bad;
    EXPECT_EQ(driver.getValue<float>(10, fourCC("spcv")), 0.5f);
  }
  EXPECT_TRUE(host.takeChanges().empty());
  // The clock still moves one 480-frame period per 240000 ticks.
  ASSERT_EQ(driver.ops().StartIO(driver.ref, 3, 1), 0);
  Float64 t = -1;
  UInt64 h = 0, seed = 0;
  // At 48000 Hz, 480 frames last 10 ms, so 240000 ticks are 500 per frame and land exactly on the
  // first period boundary.
  clock.ticks += 240000;
  ASSERT_EQ(driver.ops().GetZeroTimeStamp(driver.ref, 3, 1, &t, &h, &seed), 0);
  EXPECT_EQ(t, 480.0);
  ASSERT_EQ(driver.ops().StopIO(driver.ref, 3, 1), 0);
}

TEST_F(DriverTest, ABoxNameThatIsNotATextIsRefused) {
  // A CFNumber reference is as large as a CFString reference, so the write passes a size check and
  // must be refused for the object's type.
  std::int32_t n = 7;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
  EXPECT_EQ(driver.set(2, fourCC("lnam"), number), kAudioHardwareIllegalOperationError);
  CFRelease(number);
  CFStringRef name = nullptr;
  UInt32 size = 0;
  ASSERT_EQ(driver.get(2, fourCC("lnam"), &name, sizeof name, &size), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(name, kCFStringEncodingUTF8), "VeyraAudio Box");
  CFRelease(name);
  EXPECT_TRUE(host.takeChanges().empty());
}

TEST_F(DriverTest, BoxWritesWithoutDataAndTheIdentifyLogLine) {
  // Guards the lines because the sink may be called from another thread than the test's.
  std::mutex m;
  std::vector<std::string> lines;
  platform::coreaudio::plugin::setSystemLogSink(
      [&](platform::coreaudio::plugin::LogPriority p, std::string_view t) {
        std::lock_guard lock(m);
        if (p == platform::coreaudio::plugin::LogPriority::notice) lines.emplace_back(t);
      });
  auto name = address(fourCC("lnam"));
  // The size of 8 is right for a string reference, so the null data decides the answer: an illegal
  // operation and not a bad size.
  EXPECT_EQ(driver.ops().SetPropertyData(driver.ref, 2, 0, &name, 0, nullptr, 8, nullptr),
            kAudioHardwareIllegalOperationError);
  std::uint16_t two = 0;
  EXPECT_EQ(driver.set(2, fourCC("iden"), two), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(driver.set(2, fourCC("iden"), UInt32{1}), 0);
  // runAll returns the delay of each job it ran. The one job here comes from the accepted identify
  // write, since the refused 2-byte write must queue nothing.
  auto delays = queue.runAll();
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], std::chrono::seconds(2));
  // Flushed before the sink is replaced, so that lines still on their way are counted. The sink
  // refers to local variables and must be gone before they are.
  platform::coreaudio::plugin::flushSystemLog();
  platform::coreaudio::plugin::setSystemLogSink({});
  const std::string line =
      "The identify property has been set on the Box implemented by the VeyraAudio driver.";
  std::lock_guard lock(m);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
}

// Setting a rate merely queues a request to the host; the new rate applies when the host calls
// PerformDeviceConfigurationChange with the same action. Performing with no pending rate is an
// error, while aborting on a device then is not. Object 7 is a stream, so both calls refuse it.
TEST_F(DriverTest, SampleRateChangeFollowsTheConfigurationChangeProtocol) {
  auto& ops = driver.ops();
  // No valid pending rate yet.
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver.ref, 3, 1, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver.ref, 7, 1, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(ops.AbortDeviceConfigurationChange(driver.ref, 7, 1, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(ops.AbortDeviceConfigurationChange(driver.ref, 12, 1, nullptr), 0);
  EXPECT_EQ(driver.getValue<double>(3, fourCC("nsrt")), 48000.0);

  // toldDevice is the one of the two devices that was not written. Both change rate together, but
  // the change is reported for this one alone.
  struct Case {
    AudioObjectID written;
    double rate;
    AudioObjectID toldDevice;
  };
  // The second case starts from the 44100 left by the first and ends at 96000, the rate the clock
  // check after the loop relies on.
  for (Case c : {Case{3, 44100, 12}, Case{12, 96000, 3}}) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(driver.set(c.written, fourCC("nsrt"), c.rate), 0);
    queue.runAll();
    ASSERT_EQ(host.takeRequests(), (std::vector<Request>{{c.written, 1}}));
    // The host stops IO and performs the change it was asked for.
    ASSERT_EQ(ops.PerformDeviceConfigurationChange(driver.ref, c.written, 1, nullptr), 0);
    EXPECT_EQ(driver.getValue<double>(3, fourCC("nsrt")), c.rate);
    EXPECT_EQ(driver.getValue<double>(12, fourCC("nsrt")), c.rate);
    EXPECT_EQ(driver.getValue<AudioStreamBasicDescription>(14, fourCC("sfmt")).mSampleRate, c.rate);
    EXPECT_EQ(host.takeChanges(), (std::vector<Change>{changed(c.toldDevice, "nsrt")}));
  }

  // The clock follows the rate: a 480-frame period at 96000 Hz is 120000 ticks.
  ASSERT_EQ(ops.StartIO(driver.ref, 12, 1), 0);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0, seed = 0;
  // One tick short of the period, so the time stamp must still be the starting one. The single
  // tick added next reaches the boundary, which is why the host time then equals the current
  // ticks.
  clock.ticks += 119999;
  ASSERT_EQ(ops.GetZeroTimeStamp(driver.ref, 12, 1, &sampleTime, &hostTime, &seed), 0);
  EXPECT_EQ(sampleTime, 0.0);
  clock.ticks += 1;
  ASSERT_EQ(ops.GetZeroTimeStamp(driver.ref, 12, 1, &sampleTime, &hostTime, &seed), 0);
  EXPECT_EQ(sampleTime, 480.0);
  EXPECT_EQ(hostTime, clock.ticks.load());
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(ops.StopIO(driver.ref, 12, 1), 0);
}

// Writes the clock source through control 11, performs the requested action and checks which
// controls device 3 lists. Item 1 asks for action 2, which lists control 10; item 0 asks for
// action 3, which drops it.
TEST_F(DriverTest, ClockSourceShowsAndHidesThePitchControl) {
  auto& ops = driver.ops();
  struct Case {
    UInt32 item;
    UInt64 action;
    std::vector<UInt32> global, output;
  };
  const Case cases[] = {
      {1, 2, {5, 6, 8, 9, 10, 11}, {8, 9, 10}},
      {0, 3, {5, 6, 8, 9, 11}, {8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_EQ(driver.set(11, fourCC("scci"), c.item), 0);
    queue.runAll();
    auto requests = host.takeRequests();
    ASSERT_EQ(requests, (std::vector<Request>{{3, c.action}}));
    ASSERT_EQ(ops.PerformDeviceConfigurationChange(driver.ref, 3, c.action, nullptr), 0);
    EXPECT_EQ(driver.getIDs(3, fourCC("ctrl")), c.global);
    // Four bytes per ID: 24 for the six controls of the first case and 20 for the five of the
    // second. The reported size must follow the list or callers would allocate wrongly.
    EXPECT_EQ(driver.dataSize(3, fourCC("ctrl")), 4 * c.global.size());
    EXPECT_EQ(driver.getIDs(3, fourCC("ctrl"), kAudioObjectPropertyScopeOutput), c.output);
    // The owned objects stay the same in both cases: control 10 remains owned by the device even
    // while the control list leaves it out.
    EXPECT_EQ(driver.getIDs(3, fourCC("ownd")), (std::vector<UInt32>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(driver.getValue<UInt32>(15, fourCC("scci")),
              c.item);  // one item shared by both clock sources
  }
  // Unknown actions do nothing.
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver.ref, 12, 9, nullptr), 0);
  // Five is the list without control 10, as the second case left it.
  EXPECT_EQ(driver.getIDs(3, fourCC("ctrl")).size(), 5u);
}
