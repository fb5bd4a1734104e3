// Client tracking of the main device and its custom properties 'toci' and 'tocc'.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"

using namespace veyra::driver::testing;

namespace {

const Change kTociChanged{kMain, fourCC("toci"), kAudioObjectPropertyScopeGlobal, 0};

class Clients : public DriverTest {
 protected:
  OSStatus add(AudioObjectID device, UInt32 id, const char* bundle = "com.example.call") {
    CFStringRef b =
        bundle ? CFStringCreateWithCString(nullptr, bundle, kCFStringEncodingUTF8) : nullptr;
    AudioServerPlugInClientInfo info{id, static_cast<pid_t>(1000 + id), true, b};
    OSStatus r = driver.ops().AddDeviceClient(driver.ref, device, &info);
    if (b) CFRelease(b);
    return r;
  }
  OSStatus remove(AudioObjectID device, UInt32 id) {
    AudioServerPlugInClientInfo info{id, static_cast<pid_t>(1000 + id), true, nullptr};
    return driver.ops().RemoveDeviceClient(driver.ref, device, &info);
  }
  int custom(AudioObjectID device, const char* selector) {
    CFNumberRef n = driver.getValue<CFNumberRef>(device, code4(selector));
    std::int32_t v = -1;
    EXPECT_TRUE(n != nullptr && CFNumberGetValue(n, kCFNumberSInt32Type, &v));
    if (n) CFRelease(n);
    return v;
  }
  int toci() { return custom(kMain, "toci"); }
  int tocc() { return custom(kMain, "tocc"); }
};

// One step of a client sequence and what follows from it.
struct Step {
  const char* what;
  enum Op { add, addSelf, remove, start, stop } op;
  UInt32 client;
  int toci, tocc;
  int reports;  // changes of 'toci' reported by the step
};

}  // namespace

TEST_F(Clients, TalkingClientsOverASequenceOfClients) {
  const Step steps[] = {
      {"the application opens the main device", Step::addSelf, 1, 0, 0, 0},
      {"the application plays into it", Step::start, 1, 0, 0, 0},
      {"a call application opens it", Step::add, 2, 0, 0, 0},
      {"a second one opens it", Step::add, 3, 0, 0, 0},
      {"the first call starts IO", Step::start, 2, 1, 1, 1},
      {"the second call starts IO", Step::start, 3, 1, 2, 0},
      {"the first call stops", Step::stop, 2, 1, 1, 0},
      {"the second call stops", Step::stop, 3, 0, 0, 1},
      {"the first call starts again", Step::start, 2, 1, 1, 1},
      {"it is re-added, which clears its IO flag", Step::add, 2, 0, 0, 0},
      {"it starts again", Step::start, 2, 1, 1, 1},
      {"it is removed while doing IO", Step::remove, 2, 0, 0, 1},
      {"an unknown client starts IO", Step::start, 99, 0, 0, 0},
      {"the application stops", Step::stop, 1, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case Step::add: ASSERT_EQ(add(kMain, s.client), 0); break;
      case Step::addSelf: ASSERT_EQ(add(kMain, s.client, "app.marovel.veyra"), 0); break;
      case Step::remove: ASSERT_EQ(remove(kMain, s.client), 0); break;
      case Step::start: ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, s.client), 0); break;
      case Step::stop: ASSERT_EQ(driver.ops().StopIO(driver.ref, kMain, s.client), 0); break;
    }
    EXPECT_EQ(toci(), s.toci);
    EXPECT_EQ(tocc(), s.tocc);
    EXPECT_EQ(host.takeChanges(), std::vector<Change>(s.reports, kTociChanged));
  }
  // The companion tracks nobody and always answers 0.
  ASSERT_EQ(add(kCompanion, 7), 0);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kCompanion, 7), 0);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 7),
            0);  // not recorded on the main device either
  EXPECT_EQ(tocc(), 0);
  EXPECT_EQ(custom(kCompanion, "toci"), 0);
  EXPECT_EQ(custom(kCompanion, "tocc"), 0);
  EXPECT_EQ(remove(kCompanion, 7), 0);

  // Calls that are refused.
  AudioServerPlugInClientInfo info{5, 5, true, nullptr};
  EXPECT_EQ(driver.ops().AddDeviceClient(driver.ref, 2, &info), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver.ops().RemoveDeviceClient(driver.ref, 4, &info), kAudioHardwareBadObjectError);
  EXPECT_EQ(driver.ops().AddDeviceClient(driver.ref, kMain, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver.ops().RemoveDeviceClient(driver.ref, kMain, nullptr),
            kAudioHardwareIllegalOperationError);
  // The custom properties are one 8-byte reference.
  UInt32 small = 0, size = 0;
  EXPECT_EQ(driver.get(kMain, fourCC("toci"), &small, 4, &size),
            kAudioHardwareBadPropertySizeError);
}

TEST_F(Clients, AFullListMakesRoomByDroppingTheOldestIdleClient) {
  for (UInt32 id = 1; id <= 256; ++id) ASSERT_EQ(add(kMain, id), 0);
  // All doing IO except record 10 (client 10) and record 20 (client 20).
  for (UInt32 id = 1; id <= 256; ++id) {
    if (id != 10 && id != 20) {
      ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, id), 0);
    }
  }
  EXPECT_EQ(tocc(), 254);
  ASSERT_EQ(add(kMain, 1000), 0);  // drops client 10, the oldest idle one
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 1000), 0);
  EXPECT_EQ(tocc(), 255);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 10), 0);  // no longer recorded
  EXPECT_EQ(tocc(), 255);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 20), 0);
  EXPECT_EQ(tocc(), 256);
  // Every record doing IO: a new client is not recorded and its IO counts for nothing.
  ASSERT_EQ(add(kMain, 2000), 0);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 2000), 0);
  EXPECT_EQ(tocc(), 256);
  // Client 1000 sits at the end of the list: removing it keeps the others.
  ASSERT_EQ(remove(kMain, 1000), 0);
  EXPECT_EQ(tocc(), 255);
}

TEST_F(Clients, LongBundleIdentifiersAreCutAndStillCounted) {
  std::string longID(400, 'x');
  ASSERT_EQ(add(kMain, 1, longID.c_str()), 0);
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 1), 0);
  EXPECT_EQ(tocc(), 1);
  ASSERT_EQ(add(kMain, 2, nullptr), 0);  // no identifier: not the application
  ASSERT_EQ(driver.ops().StartIO(driver.ref, kMain, 2), 0);
  EXPECT_EQ(tocc(), 2);
}
