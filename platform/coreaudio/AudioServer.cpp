// The in-process audio server: objects, properties, listeners and its device backends.
#include "platform/coreaudio/AudioServer.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/SimulatedDevices.h"
#include "platform/coreaudio/detail/AudioObject.h"

namespace platform::coreaudio {

// ---- ValueObject ----------------------------------------------------------------

bool ValueObject::hasProperty(const AudioObjectPropertyAddress& address) { return has(address); }

OSStatus ValueObject::isPropertySettable(const AudioObjectPropertyAddress& address, bool* out) {
  // The output pointer is checked before the property, so a null pointer is reported even for a
  // property that does not exist.
  if (!out) return kAudioHardwareIllegalOperationError;
  if (!has(address)) return kAudioHardwareUnknownPropertyError;
  *out = settable(address);
  return kAudioHardwareNoError;
}

// Finds the size by producing the whole value and measuring it, so it costs as much as a read. For
// text the size is that of one string reference, however long the text is.
OSStatus ValueObject::getPropertyDataSize(const AudioObjectPropertyAddress& address,
                                          std::uint32_t qualifierSize, const void* qualifier,
                                          std::uint32_t* outSize) {
  if (!outSize) return kAudioHardwareIllegalOperationError;
  PropertyValue v;
  const OSStatus status = value(address, qualifierSize, qualifier, v);
  if (status != kAudioHardwareNoError) return status;
  *outSize = v.text ? static_cast<std::uint32_t>(sizeof(AudioStringRef))
                    : static_cast<std::uint32_t>(v.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus ValueObject::getPropertyData(const AudioObjectPropertyAddress& address,
                                      std::uint32_t qualifierSize, const void* qualifier,
                                      std::uint32_t* ioSize, void* out) {
  if (!ioSize || !out) return kAudioHardwareIllegalOperationError;
  PropertyValue v;
  const OSStatus status = value(address, qualifierSize, qualifier, v);
  if (status != kAudioHardwareNoError) return status;
  if (v.text) {
    // The room is checked before the reference is created. In the other order a failing call would
    // leave behind a reference that nobody owns.
    if (*ioSize < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
    AudioStringRef ref = audioStringCreate(*v.text);
    // Ownership of the new reference passes to the caller with these bytes. Copying bytes avoids
    // any assumption about the type or alignment of the caller's buffer.
    std::memcpy(out, &ref, sizeof ref);
    *ioSize = sizeof ref;
    return kAudioHardwareNoError;
  }
  std::size_t n = v.bytes.size();
  // A non-zero itemSize marks a list, which is cut to whole items instead of failing. With 4-byte
  // items and room for 10 bytes, 10 / 4 * 4 gives 8, so two items are copied.
  if (v.itemSize != 0) {
    n = std::min<std::size_t>(n, (*ioSize / v.itemSize) * v.itemSize);
  } else if (*ioSize < n) {
    // A fixed-size value is not cut, since part of it would be meaningless. The caller's size is
    // left as it was.
    return kAudioHardwareBadPropertySizeError;
  }
  // An empty list may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The call still succeeds and reports size 0.
  if (n) std::memcpy(out, v.bytes.data(), n);
  *ioSize = static_cast<std::uint32_t>(n);
  return kAudioHardwareNoError;
}

OSStatus ValueObject::setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t,
                                      const void*, std::uint32_t size, const void* data) {
  if (!has(address)) return kAudioHardwareUnknownPropertyError;
  // A property that exists but cannot be written answers the same status as one that does not
  // exist. Use isPropertySettable to tell the two apart.
  if (!settable(address)) return kAudioHardwareUnknownPropertyError;
  if (!data) return kAudioHardwareIllegalOperationError;
  return write(address, size, data);
}

// The fallback for objects without writable properties. An object whose settable() answers true
// for something has to override this as well, or the write ends here with an error.
OSStatus ValueObject::write(const AudioObjectPropertyAddress&, std::uint32_t, const void*) {
  return kAudioHardwareUnknownPropertyError;
}

// ---- the system object ----------------------------------------------------------

struct AudioServer::SystemObject final : ValueObject {
  explicit SystemObject(AudioServer& s) : server(s) {}
  // A plain reference, because the server holds this object in its object map. A shared pointer
  // back to the server would form a cycle, and neither would be destroyed.
  AudioServer& server;

  // Decides by selector alone; scope and element are not looked at. A selector added here also
  // needs a case in value(), or reads of it answer an unknown-property error.
  bool has(const AudioObjectPropertyAddress& a) override {
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass:
      case kAudioObjectPropertyClass:
      case kAudioObjectPropertyOwner:
      case kAudioObjectPropertyOwnedObjects:
      case kAudioHardwarePropertyDevices:
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyPlugInList:
      case kAudioHardwarePropertyTranslateUIDToDevice: return true;
      default: return false;
    }
  }
  bool settable(const AudioObjectPropertyAddress& a) override {
    return a.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
           a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
  }
  // Leaves out hidden devices. They stay registered and can still be found by UID, since the
  // translation below searches all devices.
  std::vector<AudioObjectID> visibleDevices() {
    std::vector<AudioObjectID> ids;
    for (auto& d : server.devices())
      if (!d->isHidden()) ids.push_back(d->deviceID());
    return ids;
  }
  OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                 PropertyValue& out) override {
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass: out = PropertyValue::of(kAudioObjectClassID); return 0;
      case kAudioObjectPropertyClass: out = PropertyValue::of(kAudioSystemObjectClassID); return 0;
      case kAudioObjectPropertyOwner: out = PropertyValue::of(kAudioObjectUnknown); return 0;
      case kAudioObjectPropertyOwnedObjects: {
        auto ids = visibleDevices();
        for (auto p : server.plugInList()) ids.push_back(p);
        out = PropertyValue::list(ids);
        return 0;
      }
      case kAudioHardwarePropertyDevices: out = PropertyValue::list(visibleDevices()); return 0;
      case kAudioHardwarePropertyDefaultInputDevice:
        out = PropertyValue::of(server.defaultInputDevice());
        return 0;
      case kAudioHardwarePropertyDefaultOutputDevice:
        out = PropertyValue::of(server.defaultOutputDevice());
        return 0;
      case kAudioHardwarePropertyPlugInList:
        out = PropertyValue::list(server.plugInList());
        return 0;
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        // The qualifier must be exactly one string reference. A missing pointer is reported with
        // the same status as a wrong size.
        if (qs != sizeof(AudioStringRef) || !q) return kAudioHardwareBadPropertySizeError;
        AudioStringRef ref;
        // The reference is borrowed: it stays the caller's and is not released here.
        std::memcpy(&ref, q, sizeof ref);
        const auto uid = audioStringValue(ref);
        // Stays unknown when the qualifier holds no readable text or no device has that UID. The
        // call then succeeds with this ID, so the caller has to check the value and not just the
        // status.
        AudioObjectID found = kAudioObjectUnknown;
        if (uid)
          for (auto& d : server.devices())
            if (d->deviceUID() == *uid) {
              found = d->deviceID();
              break;
            }
        out = PropertyValue::of(found);
        return 0;
      }
      default: return kAudioHardwareUnknownPropertyError;
    }
  }
  OSStatus write(const AudioObjectPropertyAddress& a, std::uint32_t size,
                 const void* data) override {
    if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    auto dev = server.device(id);
    if (!dev) return kAudioHardwareBadDeviceError;
    // setPropertyData lets only the two default-device selectors through settable(), so anything
    // but the input selector means output here.
    const bool input = a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
    // A device needs at least one channel in the direction it is to serve. An output-only device
    // is refused as default input although its ID is valid.
    const auto& layout = dev->io().layout();
    if ((input ? layout.inputChannels : layout.outputChannels).empty())
      return kAudioHardwareIllegalOperationError;
    // Only a device that may be a default and that the system lists.
    if (dev->isHidden() || !dev->canBeDefault(input)) return kAudioHardwareIllegalOperationError;
    // Backends are asked in their creation order before anything changes. The first that answers a
    // status settles the request: that status is returned, whatever its value, and the setters
    // below are not reached.
    for (DeviceBackend* backend : server.backends())
      if (const auto status = backend->requestDefaultDevice(input, id)) return *status;
    if (input)
      server.setDefaultInputDevice(id);
    else
      server.setDefaultOutputDevice(id);
    return 0;
  }
};

// ---- listeners ------------------------------------------------------------------

struct AudioServer::Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  std::shared_ptr<Executor> queue;
  AudioObjectPropertyListenerBlock block;
  // Held for the whole of a listener call, which is what a removal waits on. It is recursive so
  // that a listener can remove itself from inside its own call, where its thread already holds the
  // lock.
  std::recursive_mutex callMutex;
  bool active = true;  // guarded by callMutex
};

namespace {
// A wildcard on either side matches, so a change announced with a wildcard also reaches listeners
// registered for one specific value.
bool matches(std::uint32_t registered, std::uint32_t changed, std::uint32_t wildcard) {
  return registered == wildcard || changed == wildcard || registered == changed;
}
// All three parts have to match. A listener for one selector with wildcard scope and element hears
// changes of that selector in any scope, but none of another selector.
bool addressMatches(const AudioObjectPropertyAddress& reg,
                    const AudioObjectPropertyAddress& changed) {
  return matches(reg.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(reg.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(reg.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}
}  // namespace

// ---- faults ---------------------------------------------------------------------

struct AudioServer::FaultSlot {
  // Filters are stored in 64 bits so that "any" lies outside the 32-bit range. Every 32-bit value,
  // zero and all ones included, can then still be filtered for.
  static constexpr std::uint64_t kAny = ~0ull;
  std::atomic<int> remaining{0};  // 0: inactive, < 0: unlimited
  std::atomic<OSStatus> status{0};
  std::atomic<std::uint64_t> object{kAny}, selector{kAny}, scope{kAny}, element{kAny};
  std::atomic<std::uint64_t> answer{kAny};  // kAny: none
  std::atomic<int> skip{0};                 // matching calls still let through
};

std::optional<AudioCall> audioCallFromName(std::string_view name) {
  // The index of the matching name is cast to AudioCall, so the entries must be kept in the order
  // of that enum. A new call needs its name at the same position.
  static constexpr std::string_view names[kAudioCallCount] = {"AudioObjectGetPropertyDataSize",
                                                              "AudioObjectGetPropertyData",
                                                              "AudioObjectSetPropertyData",
                                                              "AudioObjectAddPropertyListener",
                                                              "AudioObjectRemovePropertyListener",
                                                              "AudioComponentInstanceNew",
                                                              "AudioUnitSetProperty",
                                                              "AudioUnitGetProperty",
                                                              "AudioUnitInitialize",
                                                              "AudioOutputUnitStart",
                                                              "AudioOutputUnitStop",
                                                              "AudioUnitRender",
                                                              "AudioDeviceCreateIOProcID",
                                                              "AudioDeviceStart",
                                                              "AudioDeviceStop",
                                                              "AudioDeviceDestroyIOProcID",
                                                              "AudioComponentFindNext",
                                                              "AudioConverterNew"};
  for (int i = 0; i < kAudioCallCount; ++i)
    if (names[i] == name) return static_cast<AudioCall>(i);
  return std::nullopt;
}

// ---- the server -----------------------------------------------------------------

namespace {
// Guards the pointer gCurrent, not the server behind it. Callers receive a shared pointer of their
// own and use the server without this lock.
std::mutex gCurrentMutex;
std::shared_ptr<AudioServer> gCurrent;
}  // namespace

std::shared_ptr<AudioServer> AudioServer::create(AudioServerOptions options) {
  std::shared_ptr<AudioServer> server(new AudioServer(std::move(options)));
  return server;
}

std::shared_ptr<AudioServer> AudioServer::current() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  // The server is built with the lock held, so callers racing for the first one all get the same.
  // Backend factories and start() run inside this call and must not call current() or
  // currentIfAny(): the mutex is not recursive.
  if (!gCurrent) gCurrent = create();
  return gCurrent;
}

// Unlike current(), this does not create a server, so the result may be null.
std::shared_ptr<AudioServer> AudioServer::currentIfAny() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  return gCurrent;
}

std::shared_ptr<AudioServer> AudioServer::setCurrent(std::shared_ptr<AudioServer> server) {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  // After the swap the parameter holds the previous server, which goes to the caller. If that was
  // its last reference, it is destroyed in the caller's hands and not under this lock. Passing
  // null makes the next current() create a new server.
  std::swap(gCurrent, server);
  return server;
}

AudioServer::AudioServer(AudioServerOptions options)
    : options_(std::move(options)),
      faults_(new FaultSlot[kAudioCallCount]),
      notifications_(std::make_shared<SerialThreadExecutor>("audio-notify")) {
  // Registered before any backend is made, because backends may look up the system object or add
  // listeners to it as soon as they run.
  objects_[kAudioObjectSystemObject] = std::make_shared<SystemObject>(*this);
  // Empty factories, and factories that return no backend, are skipped, so backends_ holds no null
  // pointers and later loops need no check.
  for (auto& make : options_.backends)
    if (make)
      if (auto backend = make(*this)) backends_.push_back(std::move(backend));
  options_.backends.clear();  // the factories may hold what the backends were made from
  // A second pass, so that every backend exists before the first one starts and can be found
  // through backends() from start().
  for (auto& b : backends_) b->start();
}

AudioServer::~AudioServer() {
  // Backends are stopped in reverse order of starting, and all are stopped before any is
  // destroyed. Popping from the back then destroys them in reverse order too, which clearing the
  // vector would not guarantee.
  for (auto it = backends_.rbegin(); it != backends_.rend(); ++it) (*it)->stop();
  while (!backends_.empty()) backends_.pop_back();
  // Last, because a stopping backend may still report changes, and propertiesChanged posts to this
  // executor for listeners without a queue.
  notifications_.reset();  // runs what is queued, then joins
}

std::uint64_t AudioServer::hostTime() const noexcept {
  return options_.clock == ClockMode::manual ? manualNow_.load() : currentHostTime();
}

void AudioServer::advance(std::chrono::nanoseconds duration) {
  // With the real clock time moves by itself, so a call in that mode is a programming error and
  // throws instead of being ignored.
  if (options_.clock != ClockMode::manual) throw std::logic_error("advance needs the manual clock");
  std::lock_guard<std::mutex> advancing(advanceMutex_);
  // A negative duration counts as zero, so the clock does not go back. Cycles already due at the
  // present time still run.
  const std::uint64_t target =
      manualNow_.load() + static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // Runs the due cycles of all backends in time order and asks every backend again after each one,
  // because a cycle may change the schedule. From time 100 with a duration of 50, cycles due at
  // 110 and 130 run in that order; one due at 160 waits.
  for (;;) {
    DeviceBackend* next = nullptr;
    std::uint64_t nextDue = 0;
    for (auto& b : backends_) {
      const auto due = b->nextManualCycle();
      // A cycle due exactly at the target still runs. The strict comparison between backends lets
      // the earlier one in the list go first when two are due at the same time.
      if (due && *due <= target && (!next || *due < nextDue)) {
        next = b.get();
        nextDue = *due;
      }
    }
    if (!next) break;
    // The clock shows the cycle's own time while it runs. An overdue cycle does not turn it back:
    // with the clock at 100 and a cycle due at 90 it stays at 100, although the cycle is still
    // told 90.
    manualNow_.store(std::max(manualNow_.load(), nextDue));
    // After this call the backend has to report a later cycle or none. If it went on reporting the
    // same one, the loop would not end.
    next->runManualCycle(nextDue);
  }
  manualNow_.store(target);
}

// The pointers are borrowed from the server and become invalid when it is destroyed.
std::vector<DeviceBackend*> AudioServer::backends() const {
  std::vector<DeviceBackend*> list;
  for (auto& b : backends_) list.push_back(b.get());
  return list;
}

SimulatedDevices& AudioServer::simulated() {
  if (auto* b = findBackend<SimulatedDevices>()) return *b;
  throw std::logic_error("this audio server has no simulated devices");
}

PlugInHost& AudioServer::plugIns() {
  if (auto* b = findBackend<PlugInHost>()) return *b;
  throw std::logic_error("this audio server has no plug-in host");
}

std::shared_ptr<Executor> AudioServer::notificationExecutor() const { return notifications_; }
void AudioServer::drainNotifications() { notifications_->drain(); }

std::vector<DeviceBackendFactory> defaultDeviceBackends() {
  // The order matters: it is the order in which backends are created, started and asked about a
  // new default device, and the reverse of the order in which they stop.
  return {simulatedDeviceBackend(), plugInHostBackend()};
}

DeviceBackendFactory simulatedDeviceBackend() {
  // Nothing is built until the server's constructor calls this, so one factory can serve several
  // servers, each with its own backend.
  return [](AudioServer& server) -> std::unique_ptr<DeviceBackend> {
    return std::make_unique<SimulatedDevices>(server);
  };
}

DeviceBackendFactory plugInHostBackend() {
  return [](AudioServer& server) -> std::unique_ptr<DeviceBackend> {
    return std::make_unique<PlugInHost>(server);
  };
}

// Reserves a run of consecutive IDs and returns the first. If the next ID is 40 and 3 are
// requested, the caller owns 40, 41 and 42, and the following call starts at 43.
AudioObjectID AudioServer::allocateObjectIDs(std::uint32_t count) {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  const AudioObjectID first = nextID_;
  nextID_ += count;
  return first;
}

void AudioServer::registerObject(AudioObjectID id, std::shared_ptr<AudioObjectBase> object) {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  // An object already registered under this ID is replaced without notice.
  objects_[id] = std::move(object);
}

void AudioServer::unregisterObject(AudioObjectID id) {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  // Drops the map's reference only. A call that fetched the object earlier holds its own shared
  // pointer and can finish with it.
  objects_.erase(id);
}

// Adds the device to the device list, which is separate from the object map. Its properties are
// reachable by ID only once registerObject has been called for it as well.
void AudioServer::registerDevice(std::shared_ptr<AudioDevice> device) {
  {
    // The inner scope releases the lock before deviceSetChanged, which takes the same
    // non-recursive mutex through devices() and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(objectsMutex_);
    devices_.push_back(std::move(device));
  }
  deviceSetChanged();
}

void AudioServer::unregisterDevice(AudioObjectID id) {
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    std::erase_if(devices_, [&](const auto& d) { return d->deviceID() == id; });
  }
  deviceSetChanged();
}

// Announces the new device list first and then repairs the defaults, so notifications for the list
// are posted before those for a changed default.
void AudioServer::deviceSetChanged() {
  const AudioObjectPropertyAddress list = globalAddress(kAudioHardwarePropertyDevices);
  propertiesChanged(kAudioObjectSystemObject, {&list, 1});
  // Keep each default on a present device of its direction.
  auto pick = [&](bool input, AudioObjectID current) {
    // Remembers the first suitable device in registration order, used when the current default is
    // gone or no longer qualifies. If none is suitable it stays unknown, and the default is
    // cleared.
    AudioObjectID first = kAudioObjectUnknown;
    for (auto& d : devices()) {
      const auto& layout = d->io().layout();
      if ((input ? layout.inputChannels : layout.outputChannels).empty() || d->isHidden() ||
          !d->canBeDefault(input))
        continue;
      // A default that still qualifies is kept even if other devices come before it. With devices
      // 10, 11 and 12 all suitable and 12 current, 12 stays; once 12 is removed, 10 takes over.
      if (d->deviceID() == current) return current;
      if (first == kAudioObjectUnknown) first = d->deviceID();
    }
    return first;
  };
  setDefaultInputDevice(pick(true, defaultInputDevice()));
  setDefaultOutputDevice(pick(false, defaultOutputDevice()));
}

std::shared_ptr<AudioObjectBase> AudioServer::object(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  auto it = objects_.find(id);
  // The shared pointer is copied while the lock is held, so the object stays alive for the caller
  // even if it is unregistered right after.
  return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<AudioDevice> AudioServer::device(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  for (auto& d : devices_)
    if (d->deviceID() == id) return d;
  return nullptr;
}

std::vector<std::shared_ptr<AudioDevice>> AudioServer::devices() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  // Returns a copy, so callers can loop over it and call into devices without holding the mutex.
  // It may be out of date as soon as it is returned.
  return devices_;
}

void AudioServer::registerPlugIn(AudioObjectID id) {
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    plugIns_.push_back(id);
  }
  const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyPlugInList);
  propertiesChanged(kAudioObjectSystemObject, {&a, 1});
}

void AudioServer::unregisterPlugIn(AudioObjectID id) {
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    std::erase(plugIns_, id);
  }
  const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyPlugInList);
  propertiesChanged(kAudioObjectSystemObject, {&a, 1});
}

std::vector<AudioObjectID> AudioServer::plugInList() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return plugIns_;
}

void AudioServer::setDefaultInputDevice(AudioObjectID device) {
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    // Setting the same device again sends no notification. deviceSetChanged relies on this, since
    // it sets both defaults after every change of the list.
    if (defaultInput_ == device) return;
    defaultInput_ = device;
  }
  // Sent after the lock is released, so listenersMutex_ is not taken, and no executor is called,
  // while objectsMutex_ is held.
  const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  propertiesChanged(kAudioObjectSystemObject, {&a, 1});
}

void AudioServer::setDefaultOutputDevice(AudioObjectID device) {
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    if (defaultOutput_ == device) return;
    defaultOutput_ = device;
  }
  const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
  propertiesChanged(kAudioObjectSystemObject, {&a, 1});
}

AudioObjectID AudioServer::defaultInputDevice() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return defaultInput_;
}

AudioObjectID AudioServer::defaultOutputDevice() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return defaultOutput_;
}

// ---- property API ---------------------------------------------------------------

bool AudioServer::hasProperty(AudioObjectID id, const AudioObjectPropertyAddress& address) {
  auto obj = object(id);
  // An unknown object simply has no property. Injected faults do not apply here or in
  // isPropertySettable.
  return obj && obj->hasProperty(address);
}

OSStatus AudioServer::isPropertySettable(AudioObjectID id,
                                         const AudioObjectPropertyAddress& address, bool* out) {
  auto obj = object(id);
  if (!obj) return kAudioHardwareBadObjectError;
  return obj->isPropertySettable(address, out);
}

OSStatus AudioServer::getPropertyDataSize(AudioObjectID id,
                                          const AudioObjectPropertyAddress& address,
                                          std::uint32_t qualifierSize, const void* qualifier,
                                          std::uint32_t* outSize) {
  // The fault check comes before the object lookup, so a fault can be made to answer even for an
  // ID that does not exist. The other calls with a fault point keep the same order.
  if (const OSStatus f = faultStatus(AudioCall::AudioObjectGetPropertyDataSize, id,
                                     address.mSelector, address.mScope, address.mElement))
    return f;
  auto obj = object(id);
  if (!obj) return kAudioHardwareBadObjectError;
  return obj->getPropertyDataSize(address, qualifierSize, qualifier, outSize);
}

OSStatus AudioServer::getPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                      std::uint32_t qualifierSize, const void* qualifier,
                                      std::uint32_t* ioSize, void* out) {
  if (const OSStatus f = faultStatus(AudioCall::AudioObjectGetPropertyData, id, address.mSelector,
                                     address.mScope, address.mElement))
    return f;
  auto obj = object(id);
  if (!obj) return kAudioHardwareBadObjectError;
  return obj->getPropertyData(address, qualifierSize, qualifier, ioSize, out);
}

OSStatus AudioServer::setPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                      std::uint32_t qualifierSize, const void* qualifier,
                                      std::uint32_t size, const void* data) {
  if (const OSStatus f = faultStatus(AudioCall::AudioObjectSetPropertyData, id, address.mSelector,
                                     address.mScope, address.mElement))
    return f;
  auto obj = object(id);
  if (!obj) return kAudioHardwareBadObjectError;
  return obj->setPropertyData(address, qualifierSize, qualifier, size, data);
}

OSStatus AudioServer::addPropertyListener(AudioObjectID id,
                                          const AudioObjectPropertyAddress& address,
                                          std::shared_ptr<Executor> queue,
                                          AudioObjectPropertyListenerBlock listener) {
  if (const OSStatus f = faultStatus(AudioCall::AudioObjectAddPropertyListener, id,
                                     address.mSelector, address.mScope, address.mElement))
    return f;
  // The registration proper is a separate function, so it can also be reached without passing the
  // fault check and using up a fault.
  return registerPropertyListener(id, address, std::move(queue), std::move(listener));
}

OSStatus AudioServer::registerPropertyListener(AudioObjectID id,
                                               const AudioObjectPropertyAddress& address,
                                               std::shared_ptr<Executor> queue,
                                               AudioObjectPropertyListenerBlock listener) {
  // Delivery dereferences the block without a check, so a null listener has to be refused here.
  if (!listener) return kAudioHardwareIllegalOperationError;
  if (!object(id)) return kAudioHardwareBadObjectError;
  auto rec = std::make_shared<Listener>();
  rec->object = id;
  rec->address = address;
  rec->queue = std::move(queue);
  rec->block = std::move(listener);
  std::lock_guard<std::mutex> lock(listenersMutex_);
  // Nothing looks for an equal registration. Adding the same listener twice gives two records and
  // two calls per change, and each needs its own removal.
  listeners_.push_back(std::move(rec));
  return kAudioHardwareNoError;
}

OSStatus AudioServer::removePropertyListener(AudioObjectID id,
                                             const AudioObjectPropertyAddress& address,
                                             std::shared_ptr<Executor> queue,
                                             const AudioObjectPropertyListenerBlock& listener) {
  if (const OSStatus f = faultStatus(AudioCall::AudioObjectRemovePropertyListener, id,
                                     address.mSelector, address.mScope, address.mElement))
    return f;
  return unregisterPropertyListener(id, address, std::move(queue), listener);
}

OSStatus AudioServer::unregisterPropertyListener(AudioObjectID id,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::shared_ptr<Executor> queue,
                                                 const AudioObjectPropertyListenerBlock& listener) {
  std::shared_ptr<Listener> found;
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& r) {
      // All four parts must be equal. The address is compared exactly, so a wildcard finds only a
      // registration made with that wildcard, and queue and listener are compared by pointer.
      return r->object == id && r->address == address && r->queue == queue && r->block == listener;
    });
    if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
    // Keeps the record alive after it leaves the list. The list lock is then released before
    // callMutex is taken: a running listener holds callMutex and may itself add or remove
    // listeners, so holding both here could deadlock.
    found = *it;
    listeners_.erase(it);
  }
  // Waits for a call in progress on another thread; a call that is queued
  // but has not started will find the registration inactive.
  std::lock_guard<std::recursive_mutex> lock(found->callMutex);
  found->active = false;
  return kAudioHardwareNoError;
}

std::size_t AudioServer::listenerCount() const {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  return listeners_.size();
}

// Works in two steps: it collects the matching registrations under the lock, then posts one task
// for each without it. A registration that matches several of the changed addresses gets a single
// call with all of them.
void AudioServer::propertiesChanged(AudioObjectID id,
                                    std::span<const AudioObjectPropertyAddress> addresses) {
  std::vector<std::pair<std::shared_ptr<Listener>, std::vector<AudioObjectPropertyAddress>>>
      targets;
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (auto& rec : listeners_) {
      if (rec->object != id) continue;
      std::vector<AudioObjectPropertyAddress> hit;
      for (const auto& a : addresses)
        if (addressMatches(rec->address, a)) hit.push_back(a);
      // Holds the addresses that changed, not the registered one, so a wildcard listener learns
      // what actually changed.
      if (!hit.empty()) targets.emplace_back(rec, std::move(hit));
    }
  }
  for (auto& [rec, hit] : targets) {
    Executor& ex = rec->queue ? *rec->queue : *notifications_;
    // The task owns the record and its addresses. The span cannot be captured instead, because
    // callers pass addresses of local variables that are gone by the time the task runs.
    ex.post([rec = rec, hit = std::move(hit)] {
      std::lock_guard<std::recursive_mutex> lock(rec->callMutex);
      // Covers a removal made between posting and running. Checking under callMutex means that
      // once the removal has set the flag, no queued task gets past this point.
      if (!rec->active) return;
      (*rec->block)(static_cast<std::uint32_t>(hit.size()), hit.data());
    });
  }
}

// ---- IO procedures ----------------------------------------------------------------

OSStatus AudioServer::createIOProc(AudioObjectID id, AudioDeviceIOBlock block,
                                   AudioDeviceIOProcID* out) {
  // IO calls have no property address, so zeros stand in for selector, scope and element. A fault
  // that filters on a non-zero value for any of these does not match them.
  if (const OSStatus f = faultStatus(AudioCall::AudioDeviceCreateIOProcID, id, 0, 0, 0)) return f;
  auto dev = device(id);
  if (!dev) return kAudioHardwareBadDeviceError;
  OSStatus status = dev->io().create(std::move(block), out);
  if (status != kAudioHardwareNoError) return status;
  // The device can still refuse the client once the procedure exists. In that case the procedure
  // is destroyed again and the ID cleared, so the caller is not left with one it cannot use.
  status = dev->clientAdded(*out);
  if (status != kAudioHardwareNoError) {
    bool edge = false;
    dev->io().destroy(*out, &edge);
    *out = nullptr;
  }
  return status;
}

OSStatus AudioServer::startIOProc(AudioObjectID id, AudioDeviceIOProcID proc) {
  if (const OSStatus f = faultStatus(AudioCall::AudioDeviceStart, id, 0, 0, 0)) return f;
  auto dev = device(id);
  if (!dev) return kAudioHardwareBadDeviceError;
  return startProc(dev, proc);
}

OSStatus AudioServer::stopIOProc(AudioObjectID id, AudioDeviceIOProcID proc) {
  if (const OSStatus f = faultStatus(AudioCall::AudioDeviceStop, id, 0, 0, 0)) return f;
  auto dev = device(id);
  if (!dev) return kAudioHardwareBadDeviceError;
  return stopProc(dev, proc);
}

OSStatus AudioServer::destroyIOProc(AudioObjectID id, AudioDeviceIOProcID proc) {
  if (const OSStatus f = faultStatus(AudioCall::AudioDeviceDestroyIOProcID, id, 0, 0, 0)) return f;
  auto dev = device(id);
  if (!dev) return kAudioHardwareBadDeviceError;
  return destroyProc(dev, proc);
}

namespace {
// Start and stop of a device's procedures are serialised per device. A
// procedure that starts or stops its own device from inside a cycle cannot
// wait for the lock (its holder may be waiting for that very cycle to end).
std::unique_lock<std::mutex> lockIOControl(AudioDevice& dev) {
  // Returns a lock that holds no mutex. Callers keep it in the same way, and its destructor then
  // does nothing.
  if (dev.io().inCycleOnThisThread()) return {};
  return std::unique_lock<std::mutex>(dev.ioControlMutex());
}
}  // namespace

OSStatus AudioServer::startProc(const std::shared_ptr<AudioDevice>& dev, AudioDeviceIOProcID proc) {
  auto lock = lockIOControl(*dev);
  if (!dev->isAlive()) return kAudioHardwareBadDeviceError;
  if (!dev->io().exists(proc)) return kAudioHardwareBadObjectError;
  // Starting a running procedure succeeds without telling the device again, so clientStarting and
  // clientStopped stay in pairs.
  if (dev->io().isRunning(proc)) return kAudioHardwareNoError;
  // The device is asked before the procedure starts and can prevent it. On an error nothing has
  // been started and nothing is announced.
  OSStatus status = dev->clientStarting(proc);
  if (status != kAudioHardwareNoError) return status;
  bool edge = false;
  status = dev->io().start(proc, &edge);
  // The device's own start and the notification depend on the edge flag, not on every procedure. A
  // start that succeeds without an edge changes nothing that listeners of the running property
  // would see.
  if (status == kAudioHardwareNoError && edge) {
    dev->ioStarted();
    const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyDeviceIsRunning);
    propertiesChanged(dev->deviceID(), {&a, 1});
  }
  return status;
}

OSStatus AudioServer::stopProc(const std::shared_ptr<AudioDevice>& dev, AudioDeviceIOProcID proc) {
  auto lock = lockIOControl(*dev);
  return stopProcLocked(dev, proc);
}

// The caller must already have gone through lockIOControl. destroyProc uses this form because
// calling stopProc under its own lock would take the same non-recursive mutex twice.
OSStatus AudioServer::stopProcLocked(const std::shared_ptr<AudioDevice>& dev,
                                     AudioDeviceIOProcID proc) {
  bool edge = false, wasRunning = false;
  const OSStatus status = dev->io().stop(proc, &edge, &wasRunning);
  if (status != kAudioHardwareNoError) return status;
  // The device's IO is stopped before the client is reported as stopped, and listeners are told
  // last, when both steps are done.
  if (edge) dev->ioStopped();
  // Stopping a procedure that was not running is accepted, but the device is not told of a stop
  // that had no matching start.
  if (wasRunning) dev->clientStopped(proc);
  if (edge) {
    const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyDeviceIsRunning);
    propertiesChanged(dev->deviceID(), {&a, 1});
  }
  return status;
}

OSStatus AudioServer::destroyProc(const std::shared_ptr<AudioDevice>& dev,
                                  AudioDeviceIOProcID proc) {
  auto lock = lockIOControl(*dev);
  // A running procedure is stopped first, under the same lock, so nothing can restart it before it
  // is destroyed. If the stop fails, the client stays registered and the procedure is kept.
  const OSStatus status = stopProcLocked(dev, proc);
  if (status != kAudioHardwareNoError) return status;
  // The reverse of createIOProc: the device forgets the client while the procedure ID still
  // exists, and the procedure goes last.
  dev->clientRemoved(proc);
  bool edge = false;
  return dev->io().destroy(proc, &edge);
}

// ---- faults -----------------------------------------------------------------------

void AudioServer::injectFault(const AudioFault& fault) {
  const auto call = audioCallFromName(fault.call);
  // An unknown name throws before any slot is touched, so a misspelt call does not disturb faults
  // that are already set.
  if (!call) throw std::invalid_argument("unknown audio call: " + fault.call);
  std::lock_guard<std::mutex> lock(faultsMutex_);
  auto& slot = faults_[static_cast<int>(*call)];
  // There is one slot per call, so a new fault replaces the previous one for that call. Setting
  // the count to zero first makes calls that arrive during the update see an inactive slot, not
  // half-written filters.
  const bool wasArmed = slot.remaining.exchange(0) != 0;
  auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? std::uint64_t{*v} : FaultSlot::kAny;
  };
  slot.status.store(fault.status);
  slot.object.store(opt(fault.object));
  slot.selector.store(opt(fault.selector));
  slot.scope.store(opt(fault.scope));
  slot.element.store(opt(fault.element));
  slot.answer.store(opt(fault.answer));
  slot.skip.store(std::max(fault.skip, 0));
  // Zero times means just removing the fault for this call; the exchange above has already
  // switched it off.
  if (fault.times == 0) {
    if (wasArmed) armedFaults_.fetch_sub(1);
    return;
  }
  // Stored after all other fields, because a non-zero count is what makes fault() read them. Any
  // negative number of times is stored as -1, meaning unlimited.
  slot.remaining.store(fault.times < 0 ? -1 : fault.times);
  if (!wasArmed) armedFaults_.fetch_add(1);
}

void AudioServer::clearFaults() {
  std::lock_guard<std::mutex> lock(faultsMutex_);
  // Resetting the count is enough. The old filters and statuses stay behind, but they are not read
  // while the count is zero, and injectFault rewrites them all.
  for (int i = 0; i < kAudioCallCount; ++i) faults_[i].remaining.store(0);
  armedFaults_.store(0);
}

OSStatus AudioServer::faultStatus(AudioCall call, std::uint32_t object, std::uint32_t selector,
                                  std::uint32_t scope, std::uint32_t element) noexcept {
  const auto hit = fault(call, object, selector, scope, element);
  // Keeps just the status; a fault's answer value is available only through fault(). A fault with
  // status 0 is used up here, yet the call goes on as usual, since callers take 0 to mean no
  // fault.
  return hit ? hit->status : 0;
}

std::optional<AudioFaultHit> AudioServer::fault(AudioCall call, std::uint32_t object,
                                                std::uint32_t selector, std::uint32_t scope,
                                                std::uint32_t element) noexcept {
  // A short way out for the usual case, as this runs on every call with a fault point. Zero means
  // that no slot is active.
  if (armedFaults_.load(std::memory_order_acquire) == 0) return std::nullopt;
  auto& slot = faults_[static_cast<int>(call)];
  int remaining = slot.remaining.load();
  if (remaining == 0) return std::nullopt;
  auto hit = [](const std::atomic<std::uint64_t>& f, std::uint32_t v) {
    const auto x = f.load();
    return x == FaultSlot::kAny || x == v;
  };
  // A call that fails any filter leaves before the counters below, so it uses up neither a skip
  // nor one of the fault's times.
  if (!hit(slot.object, object) || !hit(slot.selector, selector) || !hit(slot.scope, scope) ||
      !hit(slot.element, element))
    return std::nullopt;
  // Each matching call lowers skip by one and is let through until it reaches zero. With skip 2
  // and times 1, the first two matching calls pass, the third gets the fault and the fourth
  // passes. A failed exchange reloads skip and tries again.
  for (int skip = slot.skip.load(); skip > 0;)
    if (slot.skip.compare_exchange_weak(skip, skip - 1)) return std::nullopt;
  AudioFaultHit result;
  result.status = slot.status.load();
  if (const auto answer = slot.answer.load(); answer != FaultSlot::kAny)
    result.answer = static_cast<std::uint32_t>(answer);
  while (remaining > 0) {
    // Taking one use by compare-and-exchange keeps threads from sharing it: with one use left and
    // two threads here, one gets the fault. The other's reload finds zero, leaves the loop and
    // gets nothing.
    if (slot.remaining.compare_exchange_weak(remaining, remaining - 1)) return result;
  }
  // An unlimited fault is never counted down, so it stays active until it is replaced or cleared.
  if (remaining < 0) return result;
  return std::nullopt;
}

}  // namespace platform::coreaudio
