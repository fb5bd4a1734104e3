// Factory, interface queries, reference counting, foreign references,
// initialisation from host storage and loading through the bundle.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "VeyraAudio/tests/DriverFixture.h"

using namespace veyra::driver::testing;

namespace {

// CFUUIDCreateFromString hands over an owned object, so it is released here. The bytes are
// returned by value and stay valid after that.
CFUUIDBytes bytesOf(const char* text) {
  CFUUIDRef u = CFUUIDCreateFromString(nullptr, CFStringMakeConstantString(text));
  CFUUIDBytes b = CFUUIDGetUUIDBytes(u);
  CFRelease(u);
  return b;
}

}  // namespace

TEST(DriverEntry, FactoryAnswersOnlyThePlugInType) {
  Driver d;
  ASSERT_NE(d.factory, nullptr);
  EXPECT_NE(d.ref, nullptr);
  // Asking again gives the pointer that d.ref already holds: there is one shared driver object,
  // not one per call.
  EXPECT_EQ(d.factory(nullptr, kAudioServerPlugInTypeUUID()), d.ref);
  // The factory wants the plug-in type. The driver interface UUID belongs to QueryInterface, so
  // here it yields null, as does a null type.
  EXPECT_EQ(d.factory(nullptr, kAudioServerPlugInDriverInterfaceUUID()), nullptr);
  EXPECT_EQ(d.factory(nullptr, kIUnknownUUID()), nullptr);
  EXPECT_EQ(d.factory(nullptr, nullptr), nullptr);
  // The factory does not count references.
  EXPECT_EQ(d.ops().AddRef(d.ref), 1u);
}

TEST(DriverEntry, QueryInterfaceAddRefAndRelease) {
  Driver d;
  auto& ops = d.ops();
  void* out = reinterpret_cast<void*>(0x1);
  struct Case {
    const char* uuid;
    HRESULT result;
    ULONG countAfter;
  };
  // All rows run against the same driver, so the counts carry over: IUnknown takes the count from
  // 0 to 1, the driver interface from 1 to 2, and the two refused queries leave it at 2.
  // Reordering rows means recomputing countAfter.
  const Case cases[] = {
      {"00000000-0000-0000-C000-000000000046", kS_OK, 1},  // IUnknown
      {"EEA5773D-CC43-49F1-8E00-8F96E7D23B17", kS_OK, 2},  // driver interface
      {"443ABAB8-E7B3-491A-B985-BEB9187030DB", kE_NOINTERFACE,
       2},  // the plug-in type is no interface
      {"12345678-1234-1234-1234-123456789ABC", kE_NOINTERFACE, 2},
  };
  for (const Case& c : cases) {
    // A non-null marker goes in before each query, so a null afterwards proves that the refused
    // query cleared the pointer itself.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ops.QueryInterface(d.ref, bytesOf(c.uuid), &out), c.result) << c.uuid;
    EXPECT_EQ(out, c.result == kS_OK ? static_cast<void*>(d.ref) : nullptr) << c.uuid;
    // The count can only be seen through return values, so it is raised and lowered again. For the
    // first row AddRef returns 2 and Release returns 1, leaving the count as the query left it.
    EXPECT_EQ(ops.AddRef(d.ref), c.countAfter + 1) << c.uuid;
    EXPECT_EQ(ops.Release(d.ref), c.countAfter) << c.uuid;
  }
  // With nowhere to store the interface the query fails and takes no reference: the count is still
  // 2, so the next Release returns 1.
  EXPECT_EQ(ops.QueryInterface(d.ref, kIUnknownUUIDBytes, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ops.Release(d.ref), 1u);
  EXPECT_EQ(ops.Release(d.ref), 0u);
  EXPECT_EQ(ops.Release(d.ref), 0u);  // saturates at 0
  // Had the extra Release wrapped below zero, this would not return 1. The driver object also
  // stays usable after its count has reached 0.
  EXPECT_EQ(ops.AddRef(d.ref), 1u);
}

TEST(DriverEntry, EveryOperationRefusesAForeignReference) {
  Driver d;
  auto& ops = d.ops();
  AudioServerPlugInDriverInterface* otherTable =
      &ops;  // the same table, reached through another pointer
  // A driver reference is a pointer to a pointer to the table. This one leads to the very same
  // table from a different address, so it is refused only if the driver compares the reference
  // itself and not the table behind it.
  auto foreign = &otherTable;
  FakeHost host;
  AudioObjectPropertyAddress a = address(fourCC("lnam"));
  AudioServerPlugInClientInfo client{1, 1, true, nullptr};
  AudioServerPlugInIOCycleInfo cycle{};
  float buffer[960] = {};
  UInt32 u = 0;
  Float64 f = 0;
  UInt64 h = 0, seed = 0;
  Boolean b = false, b2 = false;
  void* out = nullptr;
  AudioObjectID id = 0;
  const OSStatus bad = kAudioHardwareBadObjectError;
  EXPECT_EQ(ops.QueryInterface(foreign, kIUnknownUUIDBytes, &out), bad);
  // AddRef and Release return a count and have no room for a status, so a refusal shows as 0.
  // HasProperty below likewise can only answer false.
  EXPECT_EQ(ops.AddRef(foreign), 0u);
  EXPECT_EQ(ops.Release(foreign), 0u);
  EXPECT_EQ(ops.Initialize(foreign, &host), bad);
  EXPECT_EQ(ops.CreateDevice(foreign, nullptr, &client, &id), bad);
  EXPECT_EQ(ops.DestroyDevice(foreign, 3), bad);
  EXPECT_EQ(ops.AddDeviceClient(foreign, 3, &client), bad);
  EXPECT_EQ(ops.RemoveDeviceClient(foreign, 3, &client), bad);
  EXPECT_EQ(ops.PerformDeviceConfigurationChange(foreign, 3, 1, nullptr), bad);
  EXPECT_EQ(ops.AbortDeviceConfigurationChange(foreign, 3, 1, nullptr), bad);
  EXPECT_FALSE(ops.HasProperty(foreign, 3, 0, &a));
  EXPECT_EQ(ops.IsPropertySettable(foreign, 3, 0, &a, &b), bad);
  EXPECT_EQ(ops.GetPropertyDataSize(foreign, 3, 0, &a, 0, nullptr, &u), bad);
  EXPECT_EQ(ops.GetPropertyData(foreign, 3, 0, &a, 0, nullptr, 4, &u, buffer), bad);
  EXPECT_EQ(ops.SetPropertyData(foreign, 3, 0, &a, 0, nullptr, 4, buffer), bad);
  // Device 3 and its input stream 4 are the IDs of the driver's main device, so the bad-object
  // results here are not about the IDs.
  EXPECT_EQ(ops.StartIO(foreign, 3, 1), bad);
  EXPECT_EQ(ops.StopIO(foreign, 3, 1), bad);
  EXPECT_EQ(ops.GetZeroTimeStamp(foreign, 3, 1, &f, &h, &seed), bad);
  EXPECT_EQ(ops.WillDoIOOperation(foreign, 3, 1, kAudioServerPlugInIOOperationReadInput, &b, &b2),
            bad);
  EXPECT_EQ(
      ops.BeginIOOperation(foreign, 3, 1, kAudioServerPlugInIOOperationReadInput, 480, &cycle),
      bad);
  EXPECT_EQ(ops.DoIOOperation(foreign, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, 480, &cycle,
                              buffer, nullptr),
            bad);
  EXPECT_EQ(ops.EndIOOperation(foreign, 3, 1, kAudioServerPlugInIOOperationReadInput, 480, &cycle),
            bad);
  // None of it touched the driver.
  EXPECT_EQ(ops.AddRef(d.ref), 1u);
  // The same calls with the real reference fail with a different error. This shows that the
  // reference is checked before the operation is turned down as unsupported.
  EXPECT_EQ(ops.CreateDevice(d.ref, nullptr, &client, &id),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(ops.DestroyDevice(d.ref, 3), kAudioHardwareUnsupportedOperationError);
}

TEST(DriverEntry, BoxAcquiredIsRestoredFromHostStorage) {
  // The two numbers are created once, shared by the cases and released after the loop. The
  // booleans and CFSTR values are constants and need no release.
  std::int32_t zero = 0, five = 5;
  CFNumberRef numberZero = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
  CFNumberRef numberFive = CFNumberCreate(nullptr, kCFNumberSInt32Type, &five);
  struct Case {
    const char* name;
    CFPropertyListRef stored;
    UInt32 acquired;
  };
  // With nothing stored the box counts as acquired, and a value that is neither boolean nor number
  // keeps that default. For numbers, anything but 0 means acquired, so 5 reads back as 1.
  const Case cases[] = {
      {"nothing stored", nullptr, 1}, {"false", kCFBooleanFalse, 0},
      {"true", kCFBooleanTrue, 1},    {"number 0", numberZero, 0},
      {"number 5", numberFive, 1},    {"other type leaves it", CFSTR("no"), 1},
  };
  for (const Case& c : cases) {
    // Each case gets its own queue, host and driver, so no state leaks into the next. The driver
    // is declared last and therefore destroyed first, while the host it was given still exists.
    ManualQueue queue;
    setGlobalQueueExecutor(&queue);
    FakeHost host;
    // The value has to be in storage before initialize, which is where the driver picks it up.
    if (c.stored != nullptr) CFDictionarySetValue(host.storage, CFSTR("box acquired"), c.stored);
    Driver d;
    ASSERT_EQ(d.initialize(host), 0);
    EXPECT_EQ(d.getValue<UInt32>(2, fourCC("bxon")), c.acquired) << c.name;
    // The list holds 4-byte object IDs: both devices make 8 bytes, and an unacquired box publishes
    // none.
    EXPECT_EQ(d.dataSize(1, fourCC("dev#")), c.acquired ? 8u : 0u) << c.name;
    // The executor is a pointer to the local queue, so it is cleared before the queue goes out of
    // scope.
    setGlobalQueueExecutor(nullptr);
  }
  CFRelease(numberZero);
  CFRelease(numberFive);
}

TEST(DriverEntry, UnacquiringTheBoxIsRememberedAcrossALoad) {
  ManualQueue queue;
  setGlobalQueueExecutor(&queue);
  FakeHost host;
  {
    // The inner scope ends the first driver while the host and its storage live on. The second
    // driver can thus learn the box state only from what the first one stored.
    Driver d;
    ASSERT_EQ(d.initialize(host), 0);
    EXPECT_EQ(d.set<UInt32>(2, fourCC("bxon"), 0), 0);
    // Comparing pointers is enough, because kCFBooleanFalse is a single shared object.
    EXPECT_EQ(CFDictionaryGetValue(host.storage, CFSTR("box acquired")), kCFBooleanFalse);
    EXPECT_EQ(d.set<UInt32>(2, fourCC("bxon"), 0), 0);  // no change: nothing written
    EXPECT_EQ(host.storageWrites, 1);
  }
  Driver reloaded;
  ASSERT_EQ(reloaded.initialize(host), 0);
  EXPECT_EQ(reloaded.getValue<UInt32>(2, fourCC("bxon")), 0u);
  EXPECT_EQ(reloaded.getIDs(2, fourCC("bdv#")), std::vector<UInt32>{});
  // Anything still queued runs now, while the host and the driver are alive and before the
  // executor is cleared.
  queue.runAll();
  setGlobalQueueExecutor(nullptr);
}

TEST(DriverEntry, LoadsThroughItsBundleLikeTheAudioServer) {
  CFStringRef path =
      CFStringCreateWithCString(nullptr, driverBundlePath().c_str(), kCFStringEncodingUTF8);
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  ASSERT_NE(bundle, nullptr);
  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), CFSTR("app.marovel.driver.VeyraAudio")));
  EXPECT_TRUE(CFEqual(
      CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), CFSTR("CFBundleShortVersionString")),
      CFSTR("0.5.1")));
  // The plug-in type leads to a factory name, the name to a function in the bundle, and that
  // function to the driver reference. The array is owned here, but the name taken from it is only
  // borrowed, so the array is released after the last use of the name.
  CFArrayRef names = CFBundleCopyFactoryFunctionNamesForType(bundle, kAudioServerPlugInTypeUUID());
  ASSERT_EQ(CFArrayGetCount(names), 1);
  auto name = static_cast<CFStringRef>(CFArrayGetValueAtIndex(names, 0));
  EXPECT_TRUE(CFEqual(name, CFSTR("VeyraAudio_Create")));
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(
      CFBundleGetFunctionPointerForName(bundle, name));
  ASSERT_NE(factory, nullptr);
  auto ref =
      static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID()));
  ASSERT_NE(ref, nullptr);
  void* iface = nullptr;
  EXPECT_EQ((*ref)->QueryInterface(ref, kAudioServerPlugInDriverInterfaceUUIDBytes, &iface), kS_OK);
  EXPECT_EQ(iface, ref);
  CFRelease(names);
  CFRelease(url);
  CFRelease(path);
}

TEST(DriverEntry, TheBundleFindsItsLibrariesInsideItselfWhereverItIsInstalled) {
  // An installed copy, far from the build tree.
  char tmpl[] = "/tmp/veyra-driver-install-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array and
  // not a string literal.
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path installed = root / "Plug-Ins/HAL/VeyraAudio.driver";
  // Only the parent directories are made; the recursive copy creates the bundle directory itself.
  fs::create_directories(installed.parent_path());
  fs::copy(driverBundlePath(), installed, fs::copy_options::recursive);
  const fs::path object = installed / "Contents/MacOS/VeyraAudio.so";
  // What the loader resolves for the copy, in a process of its own.
  std::string resolved;
  // Libraries already loaded into this test cannot influence a separate process. Error output is
  // merged in so that it appears in the failure messages. If the pipe cannot be opened, the text
  // stays empty and the first check below fails.
  if (FILE* pipe = ::popen(("ldd '" + object.string() + "' 2>&1").c_str(), "r")) {
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) resolved += line;
    ::pclose(pipe);
  }
  // Found inside the installed bundle (Contents/MacOS/../Frameworks).
  EXPECT_NE(
      resolved.find("libplatform_coreaudio_plugin.so => " + installed.string() + "/Contents/"),
      std::string::npos)
      << resolved;
  EXPECT_EQ(resolved.find("not found"), std::string::npos) << resolved;
  // A path into the build's own lib directory would mean that the copy works only while the build
  // tree exists.
  EXPECT_EQ(resolved.find(executableDir().parent_path().string() + "/lib"), std::string::npos)
      << resolved;
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up does not fail the test.
  fs::remove_all(root, ec);
}
