// What the plug-in host and its graph-paced driver IO share about one loaded
// driver: the driver call guard, the loaded plug-in and the few helpers their
// inline members use. Included by PlugInHost.cpp and PlugInDriverIO.cpp only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "platform/coreaudio/plugin/AudioServerPlugIn.h"

namespace platform::coreaudio {

namespace pi = platform::coreaudio::plugin;

inline constexpr std::uint32_t kObjectSpan = 4096;  // server IDs reserved per plug-in

inline const pi::AudioObjectPropertyAddress* toPlugIn(const AudioObjectPropertyAddress* a) {
  static_assert(sizeof(pi::AudioObjectPropertyAddress) == sizeof(AudioObjectPropertyAddress));
  return reinterpret_cast<const pi::AudioObjectPropertyAddress*>(a);
}

inline bool holdsObjectIDs(AudioObjectPropertySelector s) {
  switch (s) {
    case fourCC("ownd"):
    case fourCC("dev#"):
    case fourCC("box#"):
    case fourCC("bdv#"):
    case fourCC("stm#"):
    case fourCC("ctrl"):
    case fourCC("akin"):
    case fourCC("stdv"):
    case fourCC("uidd"):
    case fourCC("uidb"): return true;
    default: return false;
  }
}

inline pi::AudioTimeStamp stamp(double sampleTime, std::uint64_t hostTime) {
  pi::AudioTimeStamp t{};
  t.mSampleTime = sampleTime;
  t.mHostTime = hostTime;
  t.mRateScalar = 1.0;
  t.mFlags = pi::kAudioTimeStampSampleTimeValid | pi::kAudioTimeStampHostTimeValid |
             pi::kAudioTimeStampRateScalarValid;
  return t;
}

// What a driver holds as its host. A driver may call its host after the host
// let it go (work it queued on the global queue runs later), so the block
// outlives its plug-in: the plug-in detaches from it (waiting for calls in
// progress), and calls that come after answer '!obj' and do nothing. The few
// bytes are never freed.
struct HostBlock {
  pi::AudioServerPlugInHostInterface iface;  // first: the host reference points here
  std::atomic<LoadedPlugIn*> owner{nullptr};
  std::atomic<int> calls{0};  // calls in progress
};

// What tells a bundle from its replacement: the directory, its Info.plist
// and its executable, each by inode, size, modification time, owner and mode
// (a bundle whose files change hands is checked again).
struct BundleIdentity {
  std::vector<std::uint64_t> parts;
  friend bool operator==(const BundleIdentity&, const BundleIdentity&) = default;
};

class PlugInDevice;

struct LoadedPlugIn;

// One call into a plug-in's driver: `ok` is false once the driver is gone.
struct DriverCall {
  explicit DriverCall(LoadedPlugIn& p);
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
  LoadedPlugIn& plugIn;
  bool ok = false;
};

// One loaded driver. Its objects keep it alive; once it is unloaded
// (`gone`), they answer '!obj' and never call the driver again.
struct LoadedPlugIn : std::enable_shared_from_this<LoadedPlugIn> {
  PlugInHost& host;
  AudioServer& server;
  HostBlock& hostBlock = *new HostBlock;  // see HostBlock
  pi::AudioServerPlugInDriverRef driver = nullptr;
  std::string bundleID;
  std::string bundlePath;
  pi::CFBundleRef bundle = nullptr;
  BundleIdentity identity;
  // Calls into the driver in progress; once `gone`, none starts and unload
  // waits for the ones in progress.
  std::atomic<int> calls{0};
  std::atomic<bool> gone{false};
  std::mutex driverIOMutex;
  std::set<PlugInDriverIO*> driverIOs;
  AudioObjectID base = 0;
  std::mutex storageMutex;
  pi::CFMutableDictionaryRef storage = nullptr;
  std::string storagePath;
  std::recursive_mutex syncMutex;
  bool shutDown = false;            // under syncMutex: its objects are withdrawn for good
  std::set<AudioObjectID> objects;  // local IDs registered
  std::map<AudioObjectID, std::shared_ptr<PlugInDevice>> devices;  // by local ID
  std::atomic<std::uint32_t> nextClientID{1};

  LoadedPlugIn(PlugInHost& h, AudioServer& s) : host(h), server(s) {}
  ~LoadedPlugIn();

  pi::AudioServerPlugInDriverInterface& ops() const { return **driver; }
  AudioObjectID toServer(AudioObjectID local) const { return local == 0 ? 0 : base + local; }
  AudioObjectID toLocal(AudioObjectID id) const {
    return id > base && id < base + kObjectSpan ? id - base : 0;
  }
  void mapIDs(AudioObjectPropertySelector selector, void* data, std::uint32_t size) const {
    if (!holdsObjectIDs(selector)) return;
    auto* ids = static_cast<std::uint8_t*>(data);
    for (std::uint32_t off = 0; off + 4 <= size; off += 4) {
      AudioObjectID v;
      std::memcpy(&v, ids + off, 4);
      v = toServer(v);
      std::memcpy(ids + off, &v, 4);
    }
  }
  std::vector<AudioObjectID> localList(
      AudioObjectID local, AudioObjectPropertySelector selector,
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    DriverCall call(*this);
    if (!call.ok) return {};
    const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    pi::UInt32 size = 0;
    if (ops().GetPropertyDataSize(driver, local, getpid(), toPlugIn(&a), 0, nullptr, &size) != 0)
      return {};
    std::vector<AudioObjectID> ids(size / 4);
    if (ids.empty()) return ids;
    pi::UInt32 got = 0;
    if (ops().GetPropertyData(driver, local, getpid(), toPlugIn(&a), 0, nullptr, size, &got,
                              ids.data()) != 0)
      return {};
    ids.resize(got / 4);
    return ids;
  }
  template <typename T>
  std::optional<T> localValue(AudioObjectID local, AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    DriverCall call(*this);
    if (!call.ok) return std::nullopt;
    const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    T value{};
    pi::UInt32 got = 0;
    if (ops().GetPropertyData(driver, local, getpid(), toPlugIn(&a), 0, nullptr, sizeof(T), &got,
                              &value) != 0 ||
        got != sizeof(T))
      return std::nullopt;
    return value;
  }

  void sync();
  void removeDevice(AudioObjectID local);
  void configurationChange(const std::shared_ptr<PlugInDevice>& target, std::uint64_t action,
                           void* info);
  void persistStorage();
  void shutdown();
  // After shutdown: silences its driver IO, releases the driver and, when no
  // plug-in of the process uses its bundle any more, unloads the code.
  // Answers false when the code had to stay loaded.
  bool unload();

  // Host interface.
  static pi::OSStatus propertiesChanged(pi::AudioServerPlugInHostRef host, pi::AudioObjectID object,
                                        pi::UInt32 count,
                                        const pi::AudioObjectPropertyAddress* addresses);
  static pi::OSStatus copyFromStorage(pi::AudioServerPlugInHostRef host, pi::CFStringRef key,
                                      pi::CFPropertyListRef* out);
  static pi::OSStatus writeToStorage(pi::AudioServerPlugInHostRef host, pi::CFStringRef key,
                                     pi::CFPropertyListRef data);
  static pi::OSStatus deleteFromStorage(pi::AudioServerPlugInHostRef host, pi::CFStringRef key);
  static pi::OSStatus requestConfigurationChange(pi::AudioServerPlugInHostRef host,
                                                 pi::AudioObjectID device, pi::UInt64 action,
                                                 void* info);
};

inline DriverCall::DriverCall(LoadedPlugIn& p) : plugIn(p) {
  plugIn.calls.fetch_add(1, std::memory_order_seq_cst);
  ok = !plugIn.gone.load(std::memory_order_seq_cst);
}
inline DriverCall::~DriverCall() { plugIn.calls.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace platform::coreaudio
