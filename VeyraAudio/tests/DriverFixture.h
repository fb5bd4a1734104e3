#pragma once
// Test fixture of the driver: loads a fresh copy of the plug-in's shared
// object (each copy has its own process-wide driver state), a fake audio
// server host recording property-change reports and configuration-change
// requests and keeping host storage, a manual host clock and a manual global
// queue that runs deferred work on demand.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreaudio/plugin/AudioServerPlugIn.h"
#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "platform/coreaudio/plugin/HostTime.h"

namespace veyra::driver::testing {

using namespace platform::coreaudio::plugin;
namespace fs = std::filesystem;

// The objects the tests address (the main device and the hidden companion) and
// the global scope.
inline constexpr AudioObjectID kMain = 3, kCompanion = 12;
inline constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;

// The devices' stream format at a sample rate: stereo, packed 32-bit float.
inline AudioStreamBasicDescription format(double rate) {
  return {rate, fourCC("lpcm"), 9, 8, 1, 8, 2, 32, 0};
}

inline fs::path executableDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
inline fs::path driverBundlePath() { return executableDir() / "VeyraAudio.driver"; }
inline fs::path driverLibraryPath() { return driverBundlePath() / "Contents/MacOS/VeyraAudio.so"; }

// A private copy of the driver's shared object per load: the copies stay
// loaded (and their files in place) until the process ends.
inline void* loadFreshDriverLibrary() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/veyra-driver-tests-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  static std::atomic<int> counter{0};
  struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static Cleanup cleanup;
  fs::path copy = dir / ("VeyraAudio-" + std::to_string(counter++) + ".so");
  fs::copy_file(driverLibraryPath(), copy);
  void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) ADD_FAILURE() << "dlopen: " << ::dlerror();
  return handle;
}

// A host clock that moves only when told to. Time base {125, 3}: at 48000 Hz
// one frame is 500 ticks and one 480-frame period 240000 ticks.
class ManualClock final : public HostClock {
 public:
  std::uint64_t now() const override { return ticks.load(); }
  HostTimeBase timeBase() const override { return {125, 3}; }
  std::atomic<std::uint64_t> ticks{1'000'000};
};

// Collects deferred work; tests run it when they choose.
class ManualQueue final : public GlobalQueueExecutor {
 public:
  void async(std::function<void()> work) override {
    after(std::chrono::nanoseconds(0), std::move(work));
  }
  void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex);
    pending.emplace_back(delay, std::move(work));
  }
  // Runs everything queued so far (and whatever that queues); answers the
  // delays of the work that ran.
  std::vector<std::chrono::nanoseconds> runAll() {
    std::vector<std::chrono::nanoseconds> delays;
    for (;;) {
      std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(pending);
      }
      if (batch.empty()) return delays;
      for (auto& [d, w] : batch) {
        delays.push_back(d);
        w();
      }
    }
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return pending.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> pending;
};

struct Change {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  AudioObjectPropertyElement element;
  bool operator==(const Change&) const = default;
};

struct Request {
  AudioObjectID device;
  UInt64 action;
  bool operator==(const Request&) const = default;
};

// The host side of the plug-in interface.
class FakeHost : public AudioServerPlugInHostInterface {
 public:
  FakeHost() : AudioServerPlugInHostInterface{} {
    PropertiesChanged = &propertiesChanged;
    CopyFromStorage = &copyFromStorage;
    WriteToStorage = &writeToStorage;
    DeleteFromStorage = &deleteFromStorage;
    RequestDeviceConfigurationChange = &requestDeviceConfigurationChange;
    storage = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
  }
  ~FakeHost() { CFRelease(storage); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::vector<Change> takeChanges() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, {});
  }
  std::vector<Request> takeRequests() {
    std::lock_guard lock(mutex);
    return std::exchange(requests, {});
  }

  std::mutex mutex;
  std::vector<Change> changes;
  std::vector<Request> requests;
  CFMutableDictionaryRef storage;
  int storageWrites = 0;

 private:
  static FakeHost& self(AudioServerPlugInHostRef host) {
    return *static_cast<FakeHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
  }
  static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 n,
                                    const AudioObjectPropertyAddress* addresses) {
    FakeHost& h = self(host);
    std::lock_guard lock(h.mutex);
    for (UInt32 i = 0; i < n; ++i)
      h.changes.push_back(
          {object, addresses[i].mSelector, addresses[i].mScope, addresses[i].mElement});
    return 0;
  }
  static OSStatus copyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                  CFPropertyListRef* out) {
    FakeHost& h = self(host);
    std::lock_guard lock(h.mutex);
    CFTypeRef v = CFDictionaryGetValue(h.storage, key);
    *out = v == nullptr ? nullptr : CFRetain(v);
    return 0;
  }
  static OSStatus writeToStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                 CFPropertyListRef value) {
    FakeHost& h = self(host);
    std::lock_guard lock(h.mutex);
    CFDictionarySetValue(h.storage, key, value);
    ++h.storageWrites;
    return 0;
  }
  static OSStatus deleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
    FakeHost& h = self(host);
    std::lock_guard lock(h.mutex);
    CFDictionaryRemoveValue(h.storage, key);
    return 0;
  }
  static OSStatus requestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                   AudioObjectID device, UInt64 action, void*) {
    FakeHost& h = self(host);
    std::lock_guard lock(h.mutex);
    h.requests.push_back({device, action});
    return 0;
  }
};

// A four-character code from a text of four characters.
inline UInt32 code4(const char* s) {
  return (static_cast<UInt32>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(s[3]));
}

inline AudioObjectPropertyAddress address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// A loaded driver, its factory and convenience calls through its table.
class Driver {
 public:
  Driver() {
    handle_ = loadFreshDriverLibrary();
    factory =
        reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(handle_, "VeyraAudio_Create"));
    if (factory != nullptr)
      ref = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID()));
  }
  AudioServerPlugInDriverInterface& ops() const { return **ref; }

  OSStatus initialize(FakeHost& host) { return ops().Initialize(ref, &host); }

  OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, void* data, UInt32 size,
               UInt32* outSize, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
               UInt32 qualifierSize = 0, const void* qualifier = nullptr) const {
    auto a = address(selector, scope);
    return ops().GetPropertyData(ref, object, 0, &a, qualifierSize, qualifier, size, outSize, data);
  }
  template <typename T>
  T getValue(AudioObjectID object, AudioObjectPropertySelector selector,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    T v{};
    UInt32 size = 0;
    EXPECT_EQ(get(object, selector, &v, sizeof v, &size, scope), 0);
    EXPECT_EQ(size, sizeof v);
    return v;
  }
  std::vector<UInt32> getIDs(
      AudioObjectID object, AudioObjectPropertySelector selector,
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    std::vector<UInt32> ids(32);
    UInt32 size = 0;
    EXPECT_EQ(get(object, selector, ids.data(), 128, &size, scope), 0);
    ids.resize(size / 4);
    return ids;
  }
  UInt32 dataSize(AudioObjectID object, AudioObjectPropertySelector selector,
                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    auto a = address(selector, scope);
    UInt32 size = 0;
    EXPECT_EQ(ops().GetPropertyDataSize(ref, object, 0, &a, 0, nullptr, &size), 0);
    return size;
  }
  template <typename T>
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
               UInt32 size = sizeof(T)) {
    auto a = address(selector);
    return ops().SetPropertyData(ref, object, 0, &a, 0, nullptr, size, &value);
  }

  // One IO operation of a cycle whose current time is currentTime; the
  // operation's input or output time is sampleTime.
  OSStatus io(AudioObjectID device, AudioObjectID stream, UInt32 operation, double sampleTime,
              double currentTime, float* buffer, UInt32 frames = 480) const {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mNominalIOBufferFrameSize = frames;
    cycle.mCurrentTime.mSampleTime = currentTime;
    cycle.mInputTime.mSampleTime = sampleTime;
    cycle.mOutputTime.mSampleTime = sampleTime;
    return ops().DoIOOperation(ref, device, stream, 1, operation, frames, &cycle, buffer, nullptr);
  }
  OSStatus write(AudioObjectID device, double outputTime, const float* buffer,
                 double currentTime = -1e9) const {
    AudioObjectID stream = device == 3 ? 7 : 14;
    return io(device, stream, kAudioServerPlugInIOOperationWriteMix, outputTime, currentTime,
              const_cast<float*>(buffer));
  }
  OSStatus read(AudioObjectID device, double inputTime, float* buffer) const {
    AudioObjectID stream = device == 3 ? 4 : 13;
    return io(device, stream, kAudioServerPlugInIOOperationReadInput, inputTime, inputTime, buffer);
  }

  AudioServerPlugInFactoryFunction factory = nullptr;
  AudioServerPlugInDriverRef ref = nullptr;

 private:
  void* handle_ = nullptr;
};

// Installs the manual clock and queue for one test and loads an initialised driver.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setHostClock(&clock);
    setGlobalQueueExecutor(&queue);
    ASSERT_NE(driver.ref, nullptr);
    ASSERT_EQ(driver.initialize(host), 0);
  }
  void TearDown() override {
    queue.runAll();
    setGlobalQueueExecutor(nullptr);
    setHostClock(nullptr);
  }

  ManualClock clock;
  ManualQueue queue;
  FakeHost host;
  Driver driver;
};

}  // namespace veyra::driver::testing
