// The in-process audio server: the object space (system object, devices,
// plug-ins), property listeners, fault injection and the clocks that run IO.
// Clients use the free functions of AudioHardware.h and AudioUnit.h, which go
// to AudioServer::current(); tests make a server of their own and install it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/DeviceBackend.h"
#include "platform/coreaudio/ServerExecutors.h"

namespace platform::coreaudio {

class AudioObjectBase;
class AudioDevice;
class SimulatedDevices;
class PlugInHost;

enum class ClockMode {
  realtime,  // each running device has an IO thread paced by the monotonic clock
  manual,    // IO cycles run on the caller's thread when the test advances the clock
};

struct AudioServerOptions {
  ClockMode clock = ClockMode::realtime;
  // The device backends, made in this order when the server is made.
  std::vector<DeviceBackendFactory> backends = defaultDeviceBackends();
};

// The calls whose failure can be injected, by name.
enum class AudioCall : int {
  AudioObjectGetPropertyDataSize,
  AudioObjectGetPropertyData,
  AudioObjectSetPropertyData,
  AudioObjectAddPropertyListener,
  AudioObjectRemovePropertyListener,
  AudioComponentInstanceNew,
  AudioUnitSetProperty,
  AudioUnitGetProperty,
  AudioUnitInitialize,
  AudioOutputUnitStart,
  AudioOutputUnitStop,
  AudioUnitRender,
  AudioDeviceCreateIOProcID,
  AudioDeviceStart,
  AudioDeviceStop,
  AudioDeviceDestroyIOProcID,
  AudioComponentFindNext,
  AudioConverterNew,
};
inline constexpr int kAudioCallCount = 18;
std::optional<AudioCall> audioCallFromName(std::string_view name);

// A failure to inject: the named call answers `status` when its object,
// selector (property ID for audio units), scope and element match (absent
// fields match anything), for the next `times` matching calls (negative: until
// cleared), after letting the first `skip` matching calls through (the second
// of two units making the same call). One fault per call name; a new one
// replaces the old.
//
// Some calls fail in ways of their own:
//   - AudioComponentFindNext finds no component (the status is not used);
//   - AudioComponentInstanceNew with status 0 succeeds and yields no unit;
//   - AudioUnitGetProperty with status 0 and an `answer` succeeds and reads
//     `answer` (CurrentDevice reading back another device);
//   - AudioConverterNew: SampleRateConverter::create makes no converter.
struct AudioFault {
  std::string call;
  OSStatus status = kAudioHardwareUnspecifiedError;
  std::optional<std::uint32_t> object;
  std::optional<std::uint32_t> selector;
  std::optional<std::uint32_t> scope;
  std::optional<std::uint32_t> element;
  int times = -1;
  std::optional<std::uint32_t> answer;
  int skip = 0;
};

// An injected fault that a call met.
struct AudioFaultHit {
  OSStatus status = 0;
  std::optional<std::uint32_t> answer;
};

class AudioServer : public std::enable_shared_from_this<AudioServer> {
 public:
  static std::shared_ptr<AudioServer> create(AudioServerOptions options = {});
  // The process's server (made, real-time clock, on first use).
  static std::shared_ptr<AudioServer> current();
  // The current server without making one.
  static std::shared_ptr<AudioServer> currentIfAny();
  // Installs a server as current; answers the one it replaces.
  static std::shared_ptr<AudioServer> setCurrent(std::shared_ptr<AudioServer> server);

  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  ClockMode clockMode() const noexcept { return options_.clock; }
  // Host time of this server's clock (the manual clock's time in manual mode).
  std::uint64_t hostTime() const noexcept;
  // Manual clock: runs, on the caller's thread and in host-time order, every
  // IO cycle of every backend that falls due within the next `duration`,
  // then sets the clock to the end of it. Throws std::logic_error under the
  // real-time clock.
  void advance(std::chrono::nanoseconds duration);

  // ---- the property API (AudioHardware.h calls these on current()) ----
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              bool* out);
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t* outSize);
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier,
                           std::uint32_t* ioSize, void* out);
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t size,
                           const void* data);
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::shared_ptr<Executor> queue,
                               AudioObjectPropertyListenerBlock listener);
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::shared_ptr<Executor> queue,
                                  const AudioObjectPropertyListenerBlock& listener);
  // The same without fault injection (the server's own clients).
  OSStatus registerPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::shared_ptr<Executor> queue,
                                    AudioObjectPropertyListenerBlock listener);
  OSStatus unregisterPropertyListener(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      std::shared_ptr<Executor> queue,
                                      const AudioObjectPropertyListenerBlock& listener);
  std::size_t listenerCount() const;

  // ---- IO procedures ----
  OSStatus createIOProc(AudioObjectID device, AudioDeviceIOBlock block, AudioDeviceIOProcID* out);
  OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  // The same without fault injection, on a device the caller holds (audio units).
  OSStatus startProc(const std::shared_ptr<AudioDevice>& device, AudioDeviceIOProcID proc);
  OSStatus stopProc(const std::shared_ptr<AudioDevice>& device, AudioDeviceIOProcID proc);
  OSStatus destroyProc(const std::shared_ptr<AudioDevice>& device, AudioDeviceIOProcID proc);

  // ---- defaults ----
  // Fire 'dIn ' / 'dOut' on the system object when the value changes.
  void setDefaultInputDevice(AudioObjectID device);
  void setDefaultOutputDevice(AudioObjectID device);
  AudioObjectID defaultInputDevice() const;
  AudioObjectID defaultOutputDevice() const;

  // ---- notifications ----
  // Tells the listeners of `object` that these properties changed.
  void propertiesChanged(AudioObjectID object,
                         std::span<const AudioObjectPropertyAddress> addresses);
  // The audio server's notification thread.
  std::shared_ptr<Executor> notificationExecutor() const;
  // Returns once the notification thread has run everything posted so far.
  void drainNotifications();

  // ---- faults ----
  void injectFault(const AudioFault& fault);  // throws std::invalid_argument for an unknown call
  void clearFaults();
  // The injected status for this call, or 0. Lock-free.
  OSStatus faultStatus(AudioCall call, std::uint32_t object, std::uint32_t selector,
                       std::uint32_t scope, std::uint32_t element) noexcept;
  // The injected fault this call meets, if any (counted as met). Lock-free.
  std::optional<AudioFaultHit> fault(AudioCall call, std::uint32_t object = 0,
                                     std::uint32_t selector = 0, std::uint32_t scope = 0,
                                     std::uint32_t element = 0) noexcept;

  // ---- backends ----
  // In the order of the options.
  std::vector<DeviceBackend*> backends() const;
  // The first backend of this type; null when the server has none.
  template <typename T>
  T* findBackend() const {
    for (auto& b : backends_)
      if (auto* t = dynamic_cast<T*>(b.get())) return t;
    return nullptr;
  }
  // The simulated backend and the plug-in host; each throws
  // std::logic_error when the server was made without it.
  SimulatedDevices& simulated();
  PlugInHost& plugIns();

  // ---- the object space (backends) ----
  AudioObjectID allocateObjectIDs(std::uint32_t count);
  void registerObject(AudioObjectID id, std::shared_ptr<AudioObjectBase> object);
  void unregisterObject(AudioObjectID id);
  // Devices are listed in registration order ('dev#' leaves out hidden ones).
  void registerDevice(std::shared_ptr<AudioDevice> device);
  void unregisterDevice(AudioObjectID id);
  std::shared_ptr<AudioObjectBase> object(AudioObjectID id) const;
  std::shared_ptr<AudioDevice> device(AudioObjectID id) const;
  std::vector<std::shared_ptr<AudioDevice>> devices() const;
  void registerPlugIn(AudioObjectID id);
  void unregisterPlugIn(AudioObjectID id);
  std::vector<AudioObjectID> plugInList() const;

 private:
  explicit AudioServer(AudioServerOptions options);
  struct Listener;
  struct FaultSlot;
  struct SystemObject;
  void deviceSetChanged();
  OSStatus stopProcLocked(const std::shared_ptr<AudioDevice>& device, AudioDeviceIOProcID proc);

  AudioServerOptions options_;
  mutable std::mutex objectsMutex_;
  std::map<AudioObjectID, std::shared_ptr<AudioObjectBase>> objects_;
  std::vector<std::shared_ptr<AudioDevice>> devices_;
  std::vector<AudioObjectID> plugIns_;
  AudioObjectID nextID_ = 2;
  AudioObjectID defaultInput_ = kAudioObjectUnknown;
  AudioObjectID defaultOutput_ = kAudioObjectUnknown;

  mutable std::mutex listenersMutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;

  std::unique_ptr<FaultSlot[]> faults_;
  std::atomic<int> armedFaults_{0};
  std::mutex faultsMutex_;

  std::shared_ptr<SerialThreadExecutor> notifications_;
  std::vector<std::unique_ptr<DeviceBackend>> backends_;
  std::mutex advanceMutex_;
  std::atomic<std::uint64_t> manualNow_{1'000'000'000};
};

}  // namespace platform::coreaudio
