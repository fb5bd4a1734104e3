// Entry points of the VeyraAudio driver plug-in: the factory, the driver
// interface table, reference counting, initialisation and configuration
// changes.

#include "VeyraAudio/Driver.h"

#include <algorithm>
#include <limits>

#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "platform/coreaudio/plugin/HostTime.h"
#include "platform/coreaudio/plugin/SystemLog.h"

namespace veyra::driver {

namespace {

// Gives the host one static driver object and handles its reference count, start-up and
// configuration changes. The factory hands out the address of gInterfacePointer, and the entry
// points here compare their driver argument with that address before they touch gState. initialize
// stores the host and computes the first clock rates; notifications and change requests then go
// out through that stored host. A configuration change takes two steps: a request is queued for
// the host, and performDeviceConfigurationChange later applies it under stateMutex.
HRESULT queryInterface(void* driver, CFUUIDBytes interfaceUUID, void** outInterface);
ULONG addRef(void* driver);
ULONG release(void* driver);
OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus createDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef,
                      const AudioServerPlugInClientInfo*, AudioObjectID*);
OSStatus destroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID);
OSStatus performDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                          UInt64 action, void* info);
OSStatus abortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                        UInt64 action, void* info);

// Filled by position, so the entries must follow the member order of
// AudioServerPlugInDriverInterface; the first is the reserved slot.
AudioServerPlugInDriverInterface gInterface{
    nullptr,
    queryInterface,
    addRef,
    release,
    initialize,
    createDevice,
    destroyDevice,
    addDeviceClient,
    removeDeviceClient,
    performDeviceConfigurationChange,
    abortDeviceConfigurationChange,
    hasProperty,
    isPropertySettable,
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    startIO,
    stopIO,
    getZeroTimeStamp,
    willDoIOOperation,
    beginIOOperation,
    doIOOperation,
    endIOOperation,
};
// A driver reference is a pointer to this pointer, so the address of this variable serves as the
// driver's identity.
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;

DriverState gState;

// IUnknown and the driver interface are answered with the same reference, and each success counts
// one more. For another interface the output becomes null and the count stays.
HRESULT queryInterface(void* driver, CFUUIDBytes interfaceUUID, void** outInterface) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, interfaceUUID);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;
  bool known = CFEqual(requested, kIUnknownUUID()) ||
               CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID());
  CFRelease(requested);
  if (!known) {
    *outInterface = nullptr;
    return kE_NOINTERFACE;
  }
  {
    std::lock_guard lock(gState.stateMutex);
    if (gState.refCount < std::numeric_limits<UInt32>::max()) ++gState.refCount;
  }
  *outInterface = driverRef();
  return kS_OK;
}

ULONG addRef(void* driver) {
  if (!isDriver(driver)) return 0;
  std::lock_guard lock(gState.stateMutex);
  // Stops at the largest UInt32 instead of wrapping to 0.
  if (gState.refCount < std::numeric_limits<UInt32>::max()) ++gState.refCount;
  return gState.refCount;
}

ULONG release(void* driver) {
  if (!isDriver(driver)) return 0;
  std::lock_guard lock(gState.stateMutex);
  // An extra release leaves the count at 0 instead of wrapping to the maximum.
  if (gState.refCount > 0) --gState.refCount;
  return gState.refCount;  // nothing is freed: the driver lives as long as the process
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  openSystemLog("VeyraAudio");
  DriverState& s = gState;
  // Release order pairs with the acquire load in currentHost, so a thread that sees the host also
  // sees what was written before it.
  s.host.store(host, std::memory_order_release);
  CFPropertyListRef stored = nullptr;
  // The host is called before stateMutex is taken, so a call back into the driver cannot block on
  // it. If nothing comes back, boxAcquired keeps its value, initially true.
  if (host != nullptr && host->CopyFromStorage != nullptr)
    host->CopyFromStorage(host, CFSTR("box acquired"), &stored);
  std::lock_guard lock(s.stateMutex);
  if (stored != nullptr) {
    // A boolean is taken as it is, and a number counts as true unless it is 0; another type
    // changes nothing.
    if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
      s.boxAcquired = CFBooleanGetValue(static_cast<CFBooleanRef>(stored));
    } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
      std::int32_t value = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
      s.boxAcquired = value != 0;
    }
    CFRelease(stored);
  }
  // A name that is already set survives a second initialize call.
  if (s.boxName == nullptr) s.boxName = CFSTR("VeyraAudio Box");
  // The tick rates start at 0 and need real values before the clock uses them.
  recomputeClockRatesLocked(s);
  return kAudioHardwareNoError;
}

OSStatus createDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef,
                      const AudioServerPlugInClientInfo*, AudioObjectID*) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus destroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

// Action 1 applies the pending sample rate, 2 shows the pitch control and 3 hides it; another
// action succeeds without effect.
OSStatus performDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                          UInt64 action, void*) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (device != kObjectDevice && device != kObjectCompanion) return kAudioHardwareBadObjectError;
  DriverState& s = gState;
  switch (action) {
    case 1: {
      {
        std::lock_guard lock(s.stateMutex);
        // pendingSampleRate starts at 0, which is not a supported rate, so action 1 with no rate
        // set fails and the current rate stays.
        if (!isSupportedSampleRate(s.pendingSampleRate)) return kAudioHardwareBadObjectError;
        s.sampleRate = s.pendingSampleRate;
        recomputeClockRatesLocked(s);
      }
      // One rate serves both devices, so a change made through one is announced for the other. The
      // lock is released first, so the host can read the new value in response.
      reportPropertyChanged(device == kObjectDevice ? kObjectCompanion : kObjectDevice,
                            fourCC("nsrt"));
      break;
    }
    case 2: {
      std::lock_guard lock(s.stateMutex);
      s.pitchControlVisible = true;
      break;
    }
    case 3: {
      std::lock_guard lock(s.stateMutex);
      s.pitchControlVisible = false;
      break;
    }
    default: break;
  }
  return kAudioHardwareNoError;
}

// Nothing has been applied at this point, so there is nothing to undo; pendingSampleRate keeps its
// value.
OSStatus abortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                        UInt64, void*) {
  if (!isDriver(driver)) return kAudioHardwareBadObjectError;
  if (device != kObjectDevice && device != kObjectCompanion) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace

DriverState& state() { return gState; }
AudioServerPlugInDriverRef driverRef() { return &gInterfacePointer; }
bool isDriver(const void* driver) {
  return driver != nullptr && driver == static_cast<const void*>(&gInterfacePointer);
}

// Compares doubles exactly: 44100 is found, 44100.5 and NaN are not.
bool isSupportedSampleRate(double rate) {
  return std::find(kSupportedSampleRates.begin(), kSupportedSampleRates.end(), rate) !=
         kSupportedSampleRates.end();
}

AudioStreamBasicDescription streamFormat(double sampleRate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Two interleaved channels of 4 bytes make 8 bytes a frame, and a packet is one frame. These
  // sizes are written out, so they must change together with kChannels.
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = kChannels;
  f.mBitsPerChannel = 32;
  return f;
}

void recomputeClockRatesLocked(DriverState& s) {
  HostTimeBase base = hostTimeBase();
  // Host ticks per second, denom / numer * 1e9, divided by the frames per second. With numer 125,
  // denom 3 and 48000 Hz this is 24,000,000 / 48000 = 500 ticks per frame.
  double ticks =
      (static_cast<double>(base.denom) / static_cast<double>(base.numer)) * 1e9 / s.sampleRate;
  s.hostTicksPerFrame.store(ticks, std::memory_order_relaxed);
  // Pitch 0.5 leaves the rate alone, 1.0 takes off 1 percent and 0.0 adds 1 percent, so 500 ticks
  // become 495 or 505. Fewer ticks per frame mean a faster clock.
  s.adjustedHostTicksPerFrame.store(
      ticks + (ticks / 100.0) * (-2.0) * (static_cast<double>(s.pitch) - 0.5),
      std::memory_order_relaxed);
}

namespace {

AudioServerPlugInHostRef currentHost() { return gState.host.load(std::memory_order_acquire); }

}  // namespace

void reportPropertiesChanged(AudioObjectID object,
                             std::initializer_list<AudioObjectPropertySelector> selectors) {
  AudioServerPlugInHostRef host = currentHost();
  if (host == nullptr || host->PropertiesChanged == nullptr) return;
  // Room for four selectors; further ones are dropped without notice.
  std::array<AudioObjectPropertyAddress, 4> addresses{};
  UInt32 n = 0;
  for (auto selector : selectors)
    if (n < addresses.size())
      addresses[n++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  host->PropertiesChanged(host, object, n, addresses.data());
}

void reportPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector) {
  reportPropertiesChanged(object, {selector});
}

void requestConfigurationChangeAsync(AudioObjectID device, UInt64 action) {
  // Queued, so the host is not called from within the caller, which may itself be serving a host
  // call. The host pointer is loaded when the block runs, not when it is queued.
  dispatchGlobalAsync([device, action] {
    AudioServerPlugInHostRef host = currentHost();
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr)
      host->RequestDeviceConfigurationChange(host, device, action, nullptr);
  });
}

}  // namespace veyra::driver

// The factory the bundle's Info.plist registers for the plug-in type.
extern "C" __attribute__((visibility("default"))) void* VeyraAudio_Create(
    platform::coreaudio::plugin::CFAllocatorRef,
    platform::coreaudio::plugin::CFUUIDRef requestedTypeUUID) {
  using namespace platform::coreaudio::plugin;
  // A null or different plug-in type gets null; matching requests get the address of the same
  // static object.
  if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID()))
    return nullptr;
  return veyra::driver::driverRef();
}
