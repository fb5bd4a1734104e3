// The audio-server plug-in host: loading, reloading and driving driver plug-ins.
#include "platform/coreaudio/PlugInHost.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/RealtimeSection.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "platform/coreaudio/detail/LoadedPlugIn.h"
#include "platform/coreaudio/plugin/AudioServerPlugIn.h"
#include "platform/coreaudio/plugin/GlobalQueue.h"
#include "platform/coreaudio/plugin/HostTime.h"
#include "platform/foundation/FileTrust.h"

namespace platform::coreaudio {

namespace pi = platform::coreaudio::plugin;

namespace {

// The block whose host call this thread is inside, if any.
thread_local const HostBlock* tlsHostCall = nullptr;

// Runs a host call for the plug-in that owns the block, if it still does.
template <typename F>
pi::OSStatus withOwner(pi::AudioServerPlugInHostRef host, F&& call) {
  // Drivers are handed the address of hostBlock.iface, so this cast needs iface to stay the first
  // member of HostBlock.
  auto* block = const_cast<HostBlock*>(reinterpret_cast<const HostBlock*>(host));
  // The call is counted before the owner is read. detach clears the owner and then waits for the
  // count, so a call either finds no owner or is waited for.
  block->calls.fetch_add(1);
  // Host calls can nest, for example when a driver reports a change while another plug-in's host
  // call is on the stack. The outer block is put back afterwards.
  const HostBlock* outer = std::exchange(tlsHostCall, block);
  LoadedPlugIn* owner = block->owner.load();
  const pi::OSStatus status = owner ? call(owner) : kAudioHardwareBadObjectError;
  tlsHostCall = outer;
  block->calls.fetch_sub(1);
  return status;
}

// Detaches the block from its plug-in; returns once no call for it runs but
// the one this thread may be inside (a plug-in let go from its own call).
void detach(HostBlock& block) {
  // Cleared before the wait, so calls that arrive meanwhile find no owner and answer
  // kAudioHardwareBadObjectError instead of reaching the plug-in.
  block.owner.store(nullptr);
  const int own = tlsHostCall == &block ? 1 : 0;
  while (block.calls.load() > own) std::this_thread::yield();
}

// Builds a flat list of numbers from file metadata. rescanFolder compares two such lists to tell
// whether a bundle was replaced; no file content is read.
BundleIdentity bundleIdentity(const std::string& bundlePath) {
  BundleIdentity id;
  for (const char* sub : {"", "/Contents/Info.plist", "/Contents/MacOS"}) {
    struct stat st {};
    if (::stat((bundlePath + sub).c_str(), &st) != 0) {
      // A missing path still takes five places, so the numbers after it keep their position and a
      // path that appears later changes the identity.
      id.parts.insert(id.parts.end(), {0, 0, 0, 0, 0});
      continue;
    }
    id.parts.insert(id.parts.end(),
                    {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                     (static_cast<std::uint64_t>(st.st_uid) << 32) | st.st_mode});
  }
  // Every file of the executable folder (the shared object may be replaced in place).
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(bundlePath + "/Contents/MacOS", ec))
    names.push_back(e.path().string());
  // Directory order is unspecified. Without sorting, the same files could give two different
  // identities and cause a needless reload.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st {};
    // A file removed between listing and stat is left out, which gives a different identity from
    // the one with the file present.
    if (::stat(n.c_str(), &st) != 0) continue;
    id.parts.insert(id.parts.end(),
                    {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                     (static_cast<std::uint64_t>(st.st_uid) << 32) | st.st_mode});
  }
  return id;
}

// How many loaded plug-ins of this process run each bundle's code: it is
// unloaded only when the last of them goes.
std::mutex bundleUsersMutex;
// The map is allocated once and not freed, so it stays usable for plug-ins that are let go during
// static destruction at process exit.
std::map<pi::CFBundleRef, int>& bundleUsers() {
  static auto* users = new std::map<pi::CFBundleRef, int>();
  return *users;
}
void useBundle(pi::CFBundleRef bundle) {
  std::lock_guard<std::mutex> lock(bundleUsersMutex);
  ++bundleUsers()[bundle];
}
// Answers whether no plug-in uses the bundle any more.
bool releaseBundle(pi::CFBundleRef bundle) {
  std::lock_guard<std::mutex> lock(bundleUsersMutex);
  auto it = bundleUsers().find(bundle);
  // A bundle that was never counted is treated as unused, so the caller may unload its code.
  if (it == bundleUsers().end()) return true;
  // With two servers in the process running one bundle the count is 2: the first release leaves 1
  // and answers false, the second reaches 0 and answers true.
  if (--it->second > 0) return false;
  bundleUsers().erase(it);
  return true;
}

// Names with a leading dot are passed over by rescanFolder, so a copy prepared under such a name
// is not loaded until it is renamed.
bool hiddenName(const std::filesystem::path& p) {
  const auto name = p.filename().string();
  return name.empty() || name.front() == '.';
}

}  // namespace

// Any object of a plug-in, answered by its driver.
class PlugInObjectProxy : public AudioObjectBase {
 public:
  // The proxy shares ownership of the plug-in, so its record and driver reference outlive any
  // object the server still holds. shared_from_this needs the plug-in to be owned by a shared
  // pointer already, so proxies are made in sync and not while the plug-in is constructed.
  PlugInObjectProxy(LoadedPlugIn& p, AudioObjectID local)
      : keep_(p.shared_from_this()), plugIn_(p), local_(local) {}

  bool hasProperty(const AudioObjectPropertyAddress& a) override {
    // Driver access is wrapped in a DriverCall. When it is not ok the driver must not be touched,
    // and the object answers as one that is gone.
    DriverCall call(plugIn_);
    if (!call.ok) return false;
    // The bundle identifier of the plug-in object is answered by the host from the bundle itself,
    // here and in the three methods below. The driver is not asked for it.
    if (local_ == pi::kAudioObjectPlugInObject && a.mSelector == kAudioPlugInPropertyBundleID)
      return true;
    return plugIn_.ops().HasProperty(plugIn_.driver, local_, getpid(), toPlugIn(&a));
  }
  OSStatus isPropertySettable(const AudioObjectPropertyAddress& a, bool* out) override {
    if (!out) return kAudioHardwareIllegalOperationError;
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    if (local_ == pi::kAudioObjectPlugInObject && a.mSelector == kAudioPlugInPropertyBundleID) {
      *out = false;
      return 0;
    }
    // Starting from false means that a driver that fails without writing its answer leaves the
    // property reported as not settable.
    pi::Boolean settable = false;
    const OSStatus s =
        plugIn_.ops().IsPropertySettable(plugIn_.driver, local_, getpid(), toPlugIn(&a), &settable);
    *out = settable;
    return s;
  }
  OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                               std::uint32_t* out) override {
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    if (local_ == pi::kAudioObjectPlugInObject && a.mSelector == kAudioPlugInPropertyBundleID) {
      if (!out) return kAudioHardwareIllegalOperationError;
      *out = sizeof(AudioStringRef);
      return 0;
    }
    return plugIn_.ops().GetPropertyDataSize(plugIn_.driver, local_, getpid(), toPlugIn(&a), qs, q,
                                             out);
  }
  OSStatus getPropertyData(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                           std::uint32_t* ioSize, void* out) override {
    if (!ioSize || !out) return kAudioHardwareIllegalOperationError;
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    if (local_ == pi::kAudioObjectPlugInObject && a.mSelector == kAudioPlugInPropertyBundleID) {
      if (*ioSize < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
      // A new string reference is made for each request, and the bytes copied out carry it to the
      // caller.
      AudioStringRef ref = audioStringCreate(plugIn_.bundleID);
      std::memcpy(out, &ref, sizeof ref);
      *ioSize = sizeof ref;
      return 0;
    }
    // The driver writes its size into a separate variable, so a failed call leaves the caller's
    // ioSize as it was.
    pi::UInt32 got = 0;
    const OSStatus s = plugIn_.ops().GetPropertyData(plugIn_.driver, local_, getpid(), toPlugIn(&a),
                                                     qs, q, *ioSize, &got, out);
    if (s != 0) return s;
    *ioSize = got;
    // Drivers number their objects on their own, so IDs in the answer are mapped to the server's
    // numbers here. This has to precede the lookups below, which ask the server.
    plugIn_.mapIDs(a.mSelector, out, got);
    // A translation names only what the server publishes: an object the
    // driver knows but has not published (its box unacquired) is absent.
    if (local_ == pi::kAudioObjectPlugInObject && got == sizeof(AudioObjectID) &&
        (a.mSelector == kAudioPlugInPropertyTranslateUIDToDevice ||
         a.mSelector == kAudioPlugInPropertyTranslateUIDToBox)) {
      AudioObjectID id;
      // Copied through a local variable, because out is an untyped buffer with no promise about
      // alignment.
      std::memcpy(&id, out, sizeof id);
      const bool published = a.mSelector == kAudioPlugInPropertyTranslateUIDToDevice
                                 ? plugIn_.server.device(id) != nullptr
                                 : plugIn_.server.object(id) != nullptr;
      if (!published) {
        id = kAudioObjectUnknown;
        std::memcpy(out, &id, sizeof id);
      }
    }
    return 0;
  }
  OSStatus setPropertyData(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                           std::uint32_t size, const void* data) override {
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    // Nothing is announced here. Listeners hear of the new value when the driver reports it
    // through LoadedPlugIn::propertiesChanged.
    return plugIn_.ops().SetPropertyData(plugIn_.driver, local_, getpid(), toPlugIn(&a), qs, q,
                                         size, data);
  }

 protected:
  std::shared_ptr<LoadedPlugIn> keep_;
  LoadedPlugIn& plugIn_;
  AudioObjectID local_;
};

// A device of a plug-in: its driver's properties plus the ones the server
// derives ('slay', 'asrt'), and IO cycles paced by the driver's clock.
class PlugInDevice final : public PlugInObjectProxy, public AudioDevice {
 public:
  // Stream lists, buffer size and IO layout are read once, here, and stay fixed for the life of
  // the object. Only the sample rate is read again, in resumeIO.
  PlugInDevice(LoadedPlugIn& p, AudioObjectID local)
      : PlugInObjectProxy(p, local), io_(readLayout()) {
    io_.setSampleRate(nominalRate());
  }
  // shutdown usually ran before, from removeDevice or LoadedPlugIn::shutdown. The second pass
  // finds the IO thread already joined or detached.
  ~PlugInDevice() override { shutdown(); }

  // ---- properties ----
  bool hasProperty(const AudioObjectPropertyAddress& a) override {
    // Derived properties are answered ahead of the driver, so a value that the driver itself keeps
    // for them is not used.
    if (derived(a)) return true;
    return PlugInObjectProxy::hasProperty(a);
  }
  OSStatus isPropertySettable(const AudioObjectPropertyAddress& a, bool* out) override {
    if (derived(a)) {
      if (!out) return kAudioHardwareIllegalOperationError;
      *out = false;
      return 0;
    }
    return PlugInObjectProxy::isPropertySettable(a, out);
  }
  OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                               std::uint32_t* out) override {
    if (derived(a)) {
      if (!out) return kAudioHardwareIllegalOperationError;
      *out = static_cast<std::uint32_t>(derivedValue(a).size());
      return 0;
    }
    return PlugInObjectProxy::getPropertyDataSize(a, qs, q, out);
  }
  OSStatus getPropertyData(const AudioObjectPropertyAddress& a, std::uint32_t qs, const void* q,
                           std::uint32_t* ioSize, void* out) override {
    if (derived(a)) {
      if (!ioSize || !out) return kAudioHardwareIllegalOperationError;
      const auto bytes = derivedValue(a);
      if (*ioSize < bytes.size()) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out, bytes.data(), bytes.size());
      *ioSize = static_cast<std::uint32_t>(bytes.size());
      return 0;
    }
    return PlugInObjectProxy::getPropertyData(a, qs, q, ioSize, out);
  }

  // ---- AudioDevice ----
  AudioObjectID deviceID() const override { return plugIn_.toServer(local_); }
  AudioObjectID localID() const { return local_; }
  bool isHidden() override {
    // A driver without this property counts as visible.
    return plugIn_.localValue<std::uint32_t>(local_, fourCC("hidn")).value_or(0) != 0;
  }
  bool canBeDefault(bool input) override {
    // A hidden device is never a default. For a visible one a missing property counts as yes, so a
    // driver has to answer 0 to opt out.
    return !isHidden() &&
           plugIn_.localValue<std::uint32_t>(
                      local_, kAudioDevicePropertyDeviceCanBeDefaultDevice,
                      input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput)
                   .value_or(1) != 0;
  }
  bool isAlive() override {
    // After shutdown the flag alone decides, and the driver is not asked any more.
    return alive_.load() &&
           plugIn_.localValue<std::uint32_t>(local_, kAudioDevicePropertyDeviceIsAlive)
                   .value_or(1) != 0;
  }
  std::optional<std::string> deviceUID() override {
    auto ref = plugIn_.localValue<AudioStringRef>(local_, kAudioDevicePropertyDeviceUID);
    if (!ref || !*ref) return std::nullopt;
    auto text = audioStringValue(*ref);
    // The driver's answer hands over a string reference, so it is released once its text has been
    // copied.
    audioStringRelease(*ref);
    return text;
  }
  double nominalRate() override {
    // The answer is 0 when the driver gives no rate, so code that divides by it first raises it to
    // at least 1.
    return plugIn_.localValue<double>(local_, kAudioDevicePropertyNominalSampleRate).value_or(0.0);
  }
  DeviceIO& io() override { return io_; }

  OSStatus clientAdded(AudioDeviceIOProcID proc) override {
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    // The number comes from the same counter that openDriverIO uses, so a procedure and a
    // graph-paced client of one plug-in do not share a number.
    const std::uint32_t id = plugIn_.nextClientID.fetch_add(1);
    pi::CFStringRef bundle = nullptr;
    const std::string bundleID = plugIn_.host.clientBundleID();
    if (!bundleID.empty())
      bundle = pi::CFStringCreateWithCString(nullptr, bundleID.c_str(), pi::kCFStringEncodingUTF8);
    const pi::AudioServerPlugInClientInfo info{id, getpid(), true, bundle};
    const OSStatus s = plugIn_.ops().AddDeviceClient(plugIn_.driver, local_, &info);
    // Released only after AddDeviceClient, because info refers to the string during that call.
    if (bundle) pi::CFRelease(bundle);
    if (s != 0) return s;
    // The number is recorded only once the driver has accepted the client, so a refused procedure
    // leaves no entry.
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_[proc] = id;
    return 0;
  }
  OSStatus clientStarting(AudioDeviceIOProcID proc) override {
    const auto id = clientID(proc);
    DriverCall call(plugIn_);
    if (!call.ok) return kAudioHardwareBadObjectError;
    const OSStatus s = plugIn_.ops().StartIO(plugIn_.driver, local_, id);
    // IO cycles run under one client number, that of the procedure started last. threadMain and
    // beginManualCycles read it when IO starts, and keep it for that run.
    if (s == 0) ioClient_.store(id);
    return s;
  }
  void clientStopped(AudioDeviceIOProcID proc) override {
    DriverCall call(plugIn_);
    if (!call.ok) return;
    plugIn_.ops().StopIO(plugIn_.driver, local_, clientID(proc));
  }
  void clientRemoved(AudioDeviceIOProcID proc) override {
    const auto id = clientID(proc);
    pi::CFStringRef bundle = nullptr;
    const pi::AudioServerPlugInClientInfo info{id, getpid(), true, bundle};
    {
      // The inner scope ends the driver call before clientsMutex_ is taken. The entry below is
      // erased even if the driver is already gone.
      DriverCall call(plugIn_);
      if (call.ok) plugIn_.ops().RemoveDeviceClient(plugIn_.driver, local_, &info);
    }
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.erase(proc);
  }

  void ioStarted() override {
    std::unique_lock<std::mutex> lock(clockMutex_);
    active_ = true;
    if (plugIn_.server.clockMode() == ClockMode::manual) {
      // No thread: the server's manual clock runs the cycles (nextManualDue, runManualCycle).
      lock.unlock();
      // beginManualCycles takes clockMutex_ itself, and that mutex is not recursive, so the lock
      // had to be given up first.
      beginManualCycles();
      return;
    }
    // The thread is made at the first start and kept over later stops, when it sleeps on clockCv_
    // until active_ is set again.
    if (!thread_.joinable()) thread_ = std::thread([this] { threadMain(); });
    lock.unlock();
    clockCv_.notify_all();
  }
  // Returns once no cycle runs any more (unless called from within a cycle).
  void ioStopped() override {
    std::unique_lock<std::mutex> lock(clockMutex_);
    active_ = false;
    // Stale manual state must not make a cycle due after a restart. beginManualCycles works it out
    // anew and sets ready again.
    manual_.ready = false;
    clockCv_.notify_all();
    // A procedure may stop IO from inside its own cycle. Waiting there for inCycle_ to fall would
    // never end, so the two threads that can run a cycle skip the wait.
    if (std::this_thread::get_id() != thread_.get_id() &&
        std::this_thread::get_id() != manualCycleThread_)
      clockCv_.wait(lock, [&] { return !inCycle_; });
  }

  // ---- manual clock ----
  // The host time (ns) at which the next cycle is due, while IO runs.
  std::optional<std::uint64_t> nextManualDue() {
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (!active_ || quit_ || !manual_.ready) return std::nullopt;
    const auto base = pi::hostTimeBase();
    // A cycle is due when its last frame has passed. At 48000 Hz with ticks of 1 ns, zero point 0
    // at host time 0, cycleStart 512 and 512 frames, that is 1024 × 20833.33, or 21333333.3 ticks.
    // Rounding up gives 21333334 ns, so the cycle never runs early.
    const double wakeTicks =
        static_cast<double>(manual_.zeroHost) +
        (manual_.cycleStart + frames_ - manual_.zeroSample) * manual_.ticksPerFrame;
    return static_cast<std::uint64_t>(std::ceil(wakeTicks * base.numer / base.denom));
  }
  void runManualCycle() {
    ManualCycle m;
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      if (!active_ || quit_ || !manual_.ready) return;
      // Set under the same lock that checked active_, so ioStopped either prevents this cycle or
      // sees it and waits. The copy of manual_ lets the cycle run without the lock.
      inCycle_ = true;
      manualCycleThread_ = std::this_thread::get_id();
      m = manual_;
    }
    pi::Float64 zeroSample = 0;
    pi::UInt64 zeroHost = 0, seed = 0;
    plugIn_.ops().GetZeroTimeStamp(plugIn_.driver, local_, m.client, &zeroSample, &zeroHost, &seed);
    runCycle(m.client, m.counter, m.cycleStart, m.ticksPerFrame, m.willRead, m.willWrite);
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      // The zero point fetched for this cycle is kept for the next due time, so the schedule
      // follows the driver's clock rather than the first reading.
      manual_.zeroSample = zeroSample;
      manual_.zeroHost = zeroHost;
      manual_.cycleStart += frames_;
      ++manual_.counter;
      inCycle_ = false;
      manualCycleThread_ = {};
    }
    // Wakes ioStopped or shutdown, which may be waiting for this cycle to end.
    clockCv_.notify_all();
  }

  // IO pauses around a configuration change of its driver (its devices share
  // one clock): pauseIO answers whether the device was running cycles.
  bool pauseIO() {
    bool wasActive;
    {
      std::unique_lock<std::mutex> lock(clockMutex_);
      wasActive = active_;
    }
    // ioStopped returns after the running cycle has ended, so the driver can change its
    // configuration with no IO operation under way on this device.
    if (wasActive) ioStopped();
    return wasActive;
  }
  void resumeIO(bool wasActive) {
    // The change may have set a new rate, so it is read again before cycles resume. Procedures may
    // also have stopped during the pause, and then IO is not started.
    io_.setSampleRate(nominalRate());
    if (wasActive && io_.running()) ioStarted();
  }
  void rateChanged() {
    // The actual rate is derived from the nominal one, so both are reported as changed together.
    const AudioObjectPropertyAddress a[2] = {globalAddress(kAudioDevicePropertyNominalSampleRate),
                                             globalAddress(kAudioDevicePropertyActualSampleRate)};
    plugIn_.server.propertiesChanged(deviceID(), a);
  }

  // The device goes away: no procedure runs any more, the IO thread ends and
  // the driver hears that its running clients stopped.
  void shutdown() {
    // Comes first, so that isAlive answers false while the rest of the shutdown is still going on.
    alive_.store(false);
    std::vector<std::uint32_t> running;
    {
      // The running clients are noted before stopAll ends them, because afterwards the IO object
      // can no longer tell which ones the driver has to hear about.
      std::lock_guard<std::mutex> lock(clientsMutex_);
      for (const auto& [proc, id] : clients_)
        if (io_.isRunning(proc)) running.push_back(id);
    }
    io_.stopAll();
    {
      // The wait below concerns manual cycles only. While the IO thread runs a cycle,
      // manualCycleThread_ is empty and the condition holds at once; the join further down waits
      // for that thread.
      std::unique_lock<std::mutex> lock(clockMutex_);
      active_ = false;
      quit_ = true;
      manual_.ready = false;
      // A manual cycle on another thread finishes first.
      if (std::this_thread::get_id() != manualCycleThread_)
        clockCv_.wait(lock, [&] { return !inCycle_ || manualCycleThread_ == std::thread::id{}; });
    }
    clockCv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Still joinable here means that shutdown runs on the IO thread itself, which cannot join
    // itself. It is detached and leaves its loop through quit_.
    if (thread_.joinable()) thread_.detach();
    DriverCall call(plugIn_);
    if (!call.ok) return;
    // Sent after the cycles have ended, so the driver sees no IO operation for a client it was
    // told has stopped.
    for (std::uint32_t id : running) plugIn_.ops().StopIO(plugIn_.driver, local_, id);
  }

 private:
  bool derived(const AudioObjectPropertyAddress& a) const {
    // The stream configuration is derived for the input and output scopes only; a request with
    // another scope goes to the driver.
    return (a.mSelector == kAudioDevicePropertyStreamConfiguration &&
            (a.mScope == kAudioObjectPropertyScopeInput ||
             a.mScope == kAudioObjectPropertyScopeOutput)) ||
           a.mSelector == kAudioDevicePropertyActualSampleRate;
  }
  std::vector<std::uint8_t> derivedValue(const AudioObjectPropertyAddress& a) {
    std::vector<std::uint8_t> bytes;
    if (a.mSelector == kAudioDevicePropertyActualSampleRate) {
      const double rate = nominalRate();
      bytes.resize(8);
      std::memcpy(bytes.data(), &rate, 8);
      return bytes;
    }
    // One buffer per stream, in the order of the driver's stream list.
    const auto channels = streamChannels(a.mScope);
    const auto n = static_cast<std::uint32_t>(channels.size());
    const auto frames =
        plugIn_.localValue<std::uint32_t>(local_, kAudioDevicePropertyBufferFrameSize)
            .value_or(512);
    // The structure has a variable length, so its size depends on the number of streams. Zero
    // filling leaves the data pointers null, since only the layout is described.
    bytes.assign(audioBufferListSize(n), 0);
    auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    list->mNumberBuffers = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      list->mBuffers[i].mNumberChannels = channels[i];
      // Samples are 4-byte floats: 512 frames of a stereo stream give 512 × 2 × 4 = 4096 bytes.
      list->mBuffers[i].mDataByteSize = frames * channels[i] * 4;
    }
    return bytes;
  }
  std::vector<std::uint32_t> streamChannels(AudioObjectPropertyScope scope) {
    std::vector<std::uint32_t> channels;
    for (AudioObjectID stream : plugIn_.localList(local_, kAudioDevicePropertyStreams, scope)) {
      auto format = plugIn_.localValue<pi::AudioStreamBasicDescription>(
          stream, kAudioStreamPropertyVirtualFormat);
      // A stream without a readable format keeps its place with 0 channels, so that positions
      // still match the stream lists used in runCycle.
      channels.push_back(format ? format->mChannelsPerFrame : 0);
    }
    return channels;
  }
  // Runs while io_ is being initialised and fills inputStreams_, outputStreams_, frames_ and
  // writeScratch_ on the way, so it may use only members declared before io_.
  IOLayout readLayout() {
    IOLayout layout;
    layout.inputChannels = streamChannels(kAudioObjectPropertyScopeInput);
    layout.outputChannels = streamChannels(kAudioObjectPropertyScopeOutput);
    // Index s must mean the same stream here and in the channel lists above, because runCycle
    // pairs them by position.
    inputStreams_ =
        plugIn_.localList(local_, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    outputStreams_ =
        plugIn_.localList(local_, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    frames_ = plugIn_.localValue<std::uint32_t>(local_, kAudioDevicePropertyBufferFrameSize)
                  .value_or(512);
    layout.maxFrames = frames_;
    // Output streams are written one after the other, so one buffer of the widest is enough.
    // Streams of 2 and 6 channels at 512 frames need 6 × 512 = 3072 floats.
    std::size_t biggest = 0;
    for (auto c : layout.outputChannels) biggest = std::max<std::size_t>(biggest, c);
    writeScratch_.assign(biggest * frames_, 0.0f);
    return layout;
  }
  std::uint32_t clientID(AudioDeviceIOProcID proc) {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    auto it = clients_.find(proc);
    // Answers 0 for a procedure without an entry, that is one the driver has not accepted or that
    // was already removed.
    return it == clients_.end() ? 0 : it->second;
  }

  // The schedule of the manual clock, shared under clockMutex_. Its values count only while ready
  // is set, and cycleStart is the first frame of the next cycle.
  struct ManualCycle {
    bool ready = false;
    std::uint32_t client = 0;
    bool willRead = false, willWrite = false;
    double ticksPerFrame = 1;
    double zeroSample = 0;
    std::uint64_t zeroHost = 0;
    double cycleStart = 0;
    std::uint64_t counter = 0;
  };

  // What the IO thread works out when IO starts, for the manual clock.
  void beginManualCycles() {
    // The driver is asked without holding clockMutex_, and the result is built in a local copy
    // that is published in one step at the end.
    auto& ops = plugIn_.ops();
    ManualCycle m;
    m.client = ioClient_.load();
    pi::Boolean willRead = false, willWrite = false, inPlace = false;
    ops.WillDoIOOperation(plugIn_.driver, local_, m.client,
                          pi::kAudioServerPlugInIOOperationReadInput, &willRead, &inPlace);
    ops.WillDoIOOperation(plugIn_.driver, local_, m.client,
                          pi::kAudioServerPlugInIOOperationWriteMix, &willWrite, &inPlace);
    m.willRead = willRead;
    m.willWrite = willWrite;
    const auto base = pi::hostTimeBase();
    // At 48000 Hz with a 1/1 time base this gives 20833.33 ticks per frame. Raising the rate to at
    // least 1 avoids dividing by zero when the driver reports none.
    m.ticksPerFrame = 1e9 / std::max(nominalRate(), 1.0) * base.denom / base.numer;
    pi::Float64 zeroSample = 0;
    pi::UInt64 zeroHost = 0, seed = 0;
    ops.GetZeroTimeStamp(plugIn_.driver, local_, m.client, &zeroSample, &zeroHost, &seed);
    m.zeroSample = zeroSample;
    m.zeroHost = zeroHost;
    const std::uint64_t now = pi::hostTimeNow();
    // A zero point may lie later than now. Taking the smaller of the two keeps the unsigned
    // difference from wrapping, so the elapsed time is then 0.
    const double nowSample =
        zeroSample +
        static_cast<double>(now - std::min<std::uint64_t>(zeroHost, now)) / m.ticksPerFrame;
    // Rounds down to a buffer boundary. At sample 1300 with 512 frames the cycle starts at 1024,
    // and it is due once sample 1536 is reached.
    m.cycleStart = std::floor(nowSample / frames_) * frames_;
    m.ready = true;
    std::lock_guard<std::mutex> lock(clockMutex_);
    // IO may have been stopped while the driver was being asked, and then the schedule is thrown
    // away.
    if (active_) manual_ = m;
  }

  void threadMain() {
    platform::concurrency::setCurrentThreadName("audio-plugin-io");
    // One buffer's duration, such as 512 frames at 48000 Hz, or about 10.67 ms. It sizes the
    // real-time request, and the thread goes on to its cycles whatever comes of that request.
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * frames_ / std::max(nominalRate(), 1.0)));
    platform::concurrency::tryPromoteToRealtime(period, period / 4, period / 2);
    auto& ops = plugIn_.ops();
    const auto base = pi::hostTimeBase();
    std::unique_lock<std::mutex> lock(clockMutex_);
    while (!quit_) {
      // The outer loop makes one pass per start of IO. Between runs the thread sleeps here until
      // it is started again or told to quit.
      clockCv_.wait(lock, [&] { return quit_ || active_; });
      if (quit_) break;
      const std::uint32_t client = ioClient_.load();
      // The driver is asked without the lock, so a slow answer does not block ioStarted, ioStopped
      // or shutdown on the mutex.
      lock.unlock();
      pi::Boolean willRead = false, willWrite = false, inPlace = false;
      ops.WillDoIOOperation(plugIn_.driver, local_, client,
                            pi::kAudioServerPlugInIOOperationReadInput, &willRead, &inPlace);
      ops.WillDoIOOperation(plugIn_.driver, local_, client,
                            pi::kAudioServerPlugInIOOperationWriteMix, &willWrite, &inPlace);
      const double rate = std::max(nominalRate(), 1.0);
      const double ticksPerFrame = 1e9 / rate * base.denom / base.numer;
      pi::Float64 zeroSample = 0;
      pi::UInt64 zeroHost = 0, seed = 0;
      ops.GetZeroTimeStamp(plugIn_.driver, local_, client, &zeroSample, &zeroHost, &seed);
      const double nowSample =
          zeroSample +
          static_cast<double>(pi::hostTimeNow() - std::min(zeroHost, pi::hostTimeNow())) /
              ticksPerFrame;
      double cycleStart = std::floor(nowSample / frames_) * frames_;
      std::uint64_t counter = 0;
      lock.lock();
      // Checked again under the lock, because IO may have been stopped while the driver was
      // answering.
      while (!quit_ && active_) {
        const double wakeTicks =
            static_cast<double>(zeroHost) + (cycleStart + frames_ - zeroSample) * ticksPerFrame;
        // The host time in nanoseconds is used directly as a steady_clock time, which needs both
        // clocks to count from the same epoch.
        const auto wakeNs = static_cast<std::int64_t>(wakeTicks * base.numer / base.denom);
        const std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(wakeNs)};
        // A true answer means stop or quit was asked for during the wait. False means the due time
        // was reached, and the cycle runs.
        if (clockCv_.wait_until(lock, when, [&] { return quit_ || !active_; })) break;
        // Raised before the lock is given up, so ioStopped either ends the wait above or sees a
        // cycle that it must wait for.
        inCycle_ = true;
        lock.unlock();
        // A fresh zero point for each cycle lets the next wake time follow the drift between the
        // device's clock and the host's.
        ops.GetZeroTimeStamp(plugIn_.driver, local_, client, &zeroSample, &zeroHost, &seed);
        runCycle(client, counter++, cycleStart, ticksPerFrame, willRead, willWrite);
        cycleStart += frames_;
        lock.lock();
        inCycle_ = false;
        clockCv_.notify_all();
      }
    }
  }

  // One IO cycle; real-time safe.
  void runCycle(std::uint32_t client, std::uint64_t counter, double cycleStart,
                double ticksPerFrame, bool willRead, bool willWrite) {
    realtime::Section section;
    auto& ops = plugIn_.ops();
    // The clock is read once, so all time stamps of a cycle carry the same host time.
    const std::uint64_t now = pi::hostTimeNow();
    pi::AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter;
    info.mNominalIOBufferFrameSize = frames_;
    // The cycle runs one buffer after its input began, and its output plays one buffer later. With
    // cycleStart 1024 and 512 frames, input is at 1024, current time at 1536 and output at 2048.
    info.mCurrentTime = stamp(cycleStart + frames_, now);
    info.mInputTime = stamp(cycleStart, now);
    info.mOutputTime = stamp(cycleStart + 2.0 * frames_, now);
    info.mDeviceHostTicksPerFrame = ticksPerFrame;
    if (willRead) {
      const pi::UInt32 op = pi::kAudioServerPlugInIOOperationReadInput;
      ops.BeginIOOperation(plugIn_.driver, local_, client, op, frames_, &info);
      // All input streams are read within one Begin and End pair. A stream whose read fails is
      // silenced alone, and the others keep their samples.
      for (std::size_t s = 0; s < inputStreams_.size(); ++s)
        if (ops.DoIOOperation(plugIn_.driver, local_, inputStreams_[s], client, op, frames_, &info,
                              io_.input(s), nullptr) != 0)
          std::memset(io_.input(s), 0,
                      static_cast<std::size_t>(frames_) * io_.layout().inputChannels[s] * 4);
      ops.EndIOOperation(plugIn_.driver, local_, client, op, frames_, &info);
    } else {
      // Without a read operation the buffers are cleared, or the procedures would get whatever an
      // earlier cycle left in them.
      for (std::size_t s = 0; s < inputStreams_.size(); ++s)
        std::memset(io_.input(s), 0,
                    static_cast<std::size_t>(frames_) * io_.layout().inputChannels[s] * 4);
    }
    AudioTimeStamp nowStamp, inTime, outTime;
    nowStamp.mSampleTime = info.mCurrentTime.mSampleTime;
    nowStamp.mHostTime = now;
    nowStamp.mRateScalar = 1.0;
    nowStamp.mFlags = info.mCurrentTime.mFlags;
    // Input and output stamps are copies of the current one; only their sample times differ.
    inTime = nowStamp;
    inTime.mSampleTime = info.mInputTime.mSampleTime;
    outTime = nowStamp;
    outTime.mSampleTime = info.mOutputTime.mSampleTime;
    // Has to run between the two driver operations: the procedures consume the input read above
    // and produce the mix that is written below.
    io_.cycle(frames_, nowStamp, inTime, outTime);
    if (willWrite) {
      const pi::UInt32 op = pi::kAudioServerPlugInIOOperationWriteMix;
      ops.BeginIOOperation(plugIn_.driver, local_, client, op, frames_, &info);
      for (std::size_t s = 0; s < outputStreams_.size(); ++s) {
        const std::size_t n = static_cast<std::size_t>(frames_) * io_.layout().outputChannels[s];
        // The driver gets a copy, since DoIOOperation takes a writable buffer and could change the
        // mix. The copy fits because readLayout sized the scratch for the widest output stream.
        std::memcpy(writeScratch_.data(), io_.outputMix(s), n * 4);
        ops.DoIOOperation(plugIn_.driver, local_, outputStreams_[s], client, op, frames_, &info,
                          writeScratch_.data(), nullptr);
      }
      ops.EndIOOperation(plugIn_.driver, local_, client, op, frames_, &info);
    }
  }

  // These four members must stay declared before io_. Its initialiser calls readLayout, which
  // fills them, and a member declared later would be initialised afterwards and lose what was
  // stored.
  std::vector<AudioObjectID> inputStreams_, outputStreams_;
  std::uint32_t frames_ = 512;
  std::vector<float> writeScratch_;
  DeviceIO io_;
  std::atomic<bool> alive_{true};
  // Guards clients_ alone. No driver call is made while it is held.
  std::mutex clientsMutex_;
  std::map<AudioDeviceIOProcID, std::uint32_t> clients_;
  std::atomic<std::uint32_t> ioClient_{0};
  // Guards active_, quit_, inCycle_, manual_ and manualCycleThread_. clockCv_ reports changes of
  // these to the IO thread and to those waiting for a cycle to end.
  std::mutex clockMutex_;
  std::condition_variable clockCv_;
  bool active_ = false;
  bool quit_ = false;
  bool inCycle_ = false;
  std::thread thread_;
  ManualCycle manual_;
  std::thread::id manualCycleThread_;
};

// ---- LoadedPlugIn -------------------------------------------------------------------

void LoadedPlugIn::sync() {
  // The mutex is recursive because a driver asked for its lists may report a change on the same
  // thread, which leads back into this method.
  std::lock_guard<std::recursive_mutex> lock(syncMutex);
  // A driver may report a list change from its own thread while the plug-in
  // is being withdrawn or destroyed: nothing is published any more then.
  if (shutDown) return;
  // Holds the plug-in for the whole pass. It is empty when the last owner has already let go, and
  // then no proxy could be made either.
  const std::shared_ptr<LoadedPlugIn> self = weak_from_this().lock();
  if (!self) return;
  // Every object reachable through the owned-object lists.
  std::set<AudioObjectID> reachable{pi::kAudioObjectPlugInObject};
  std::vector<AudioObjectID> pending{pi::kAudioObjectPlugInObject};
  while (!pending.empty()) {
    const AudioObjectID local = pending.back();
    pending.pop_back();
    // insert tells whether the object is new, so one that is listed twice, or that owns its own
    // ancestor, is visited once and the walk ends. Numbers from kObjectSpan up are dropped, as
    // they would fall outside the ID block reserved for this plug-in.
    for (AudioObjectID child : localList(local, kAudioObjectPropertyOwnedObjects))
      if (child != 0 && child < kObjectSpan && reachable.insert(child).second)
        pending.push_back(child);
  }
  const auto deviceList = localList(pi::kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
  const std::set<AudioObjectID> listed(deviceList.begin(), deviceList.end());
  for (auto it = devices.begin(); it != devices.end();) {
    const AudioObjectID local = it->first;
    // Advanced before the call, because removeDevice erases this entry and with it the iterator
    // that points to it.
    ++it;
    if (!listed.count(local)) removeDevice(local);
  }
  // Objects that can no longer be reached leave the server first and the set afterwards. Both
  // steps use the same condition.
  for (AudioObjectID local : objects)
    if (!reachable.count(local) && !devices.count(local)) server.unregisterObject(toServer(local));
  std::erase_if(objects, [&](AudioObjectID local) {
    return !reachable.count(local) && !devices.count(local);
  });
  for (AudioObjectID local : reachable) {
    // Listed devices are left to the loop below, which publishes them as PlugInDevice with IO
    // rather than as plain proxies.
    if (objects.count(local) || listed.count(local)) continue;
    server.registerObject(toServer(local), std::make_shared<PlugInObjectProxy>(*this, local));
    objects.insert(local);
  }
  for (AudioObjectID local : deviceList) {
    // A device already published keeps its object, so its clients and running IO are not disturbed
    // by a repeated sync.
    if (devices.count(local) || local == 0 || local >= kObjectSpan) continue;
    auto device = std::make_shared<PlugInDevice>(*this, local);
    devices[local] = device;
    objects.insert(local);
    server.registerObject(toServer(local), device);
    server.registerDevice(device);
  }
}

void LoadedPlugIn::configurationChange(const std::shared_ptr<PlugInDevice>& target,
                                       std::uint64_t action, void* info) {
  // Shared pointers are copied so that the devices stay alive and syncMutex is free while IO
  // pauses and the driver works.
  std::vector<std::shared_ptr<PlugInDevice>> all;
  {
    std::lock_guard<std::recursive_mutex> lock(syncMutex);
    for (auto& [local, d] : devices) all.push_back(d);
  }
  std::vector<bool> wasActive;
  // All devices pause, not only the target, and the flags keep the order of the list so that each
  // device gets its own state back.
  for (auto& d : all) wasActive.push_back(d->pauseIO());
  // The driver changes its configuration here, after the last paused cycle and before the first
  // resumed one.
  ops().PerformDeviceConfigurationChange(driver, target->localID(), action, info);
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->resumeIO(wasActive[i]);
  target->rateChanged();
}

void LoadedPlugIn::removeDevice(AudioObjectID local) {
  auto it = devices.find(local);
  if (it == devices.end()) return;
  // This reference keeps the device alive after it leaves the map, until it has been shut down and
  // withdrawn.
  auto device = it->second;
  devices.erase(it);
  objects.erase(local);
  device->shutdown();
  const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  // Announced while the object is still registered, so a listener can still ask it and read that
  // it is not alive.
  server.propertiesChanged(toServer(local), {&alive, 1});
  server.unregisterObject(toServer(local));
  server.unregisterDevice(toServer(local));
}

void LoadedPlugIn::shutdown() {
  std::lock_guard<std::recursive_mutex> lock(syncMutex);
  // Set under syncMutex. A sync already running finishes first, and a later one returns before it
  // publishes anything.
  shutDown = true;
  const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  for (auto& [local, device] : devices) {
    device->shutdown();
    server.propertiesChanged(toServer(local), {&alive, 1});
    server.unregisterObject(toServer(local));
    server.unregisterDevice(toServer(local));
  }
  devices.clear();
  // The set also holds the plug-in object itself, which sync registered like its other objects.
  for (AudioObjectID local : objects) server.unregisterObject(toServer(local));
  objects.clear();
  server.unregisterPlugIn(toServer(pi::kAudioObjectPlugInObject));
}

bool LoadedPlugIn::unload() {
  // Graph-paced IO first: no driver call of it runs when this returns.
  {
    std::lock_guard<std::mutex> lock(driverIOMutex);
    for (PlugInDriverIO* io : driverIOs) io->markGone();
    driverIOs.clear();
  }
  // Calls from the driver into the host are cut off first, then those from the host into the
  // driver. Only after both have drained may the driver be released and its code unmapped.
  detach(hostBlock);
  gone.store(true, std::memory_order_seq_cst);
  while (calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  if (driver) ops().Release(driver);
  driver = nullptr;
  // Another plug-in of the process still runs this code. The unload counts as complete although
  // the code stays mapped.
  if (!releaseBundle(bundle)) return true;
  // Work the driver handed to the global queue runs its code: let it finish.
  if (!pi::waitForGlobalQueueIdle(std::chrono::seconds(5))) {
    useBundle(bundle);  // keep counting it: a later unload may try again
    return false;
  }
  pi::CFBundleUnloadExecutable(bundle);
  return true;
}

LoadedPlugIn::~LoadedPlugIn() {
  // A plug-in that went through unload has no driver left, so Release is not repeated. One let go
  // by stop or by a failed load releases its driver here.
  detach(hostBlock);
  if (driver) ops().Release(driver);
  if (storage) pi::CFRelease(storage);
}

void LoadedPlugIn::persistStorage() {
  // An empty path means storage in memory only. The host calls that get here hold storageMutex, so
  // the dictionary does not change while it is written out.
  if (storagePath.empty()) return;
  pi::CFDataRef xml = pi::CFPropertyListCreateXMLData(nullptr, storage);
  if (!xml) return;
  // Written beside the target and then renamed over it, so a reader of storagePath does not meet a
  // half-written file.
  const auto tmp = storagePath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pi::CFDataGetBytePtr(xml)), pi::CFDataGetLength(xml));
  }
  pi::CFRelease(xml);
  std::error_code ec;
  // The error code form does not throw, which matters because this runs inside a call made by the
  // driver.
  std::filesystem::rename(tmp, storagePath, ec);
}

pi::OSStatus LoadedPlugIn::propertiesChanged(pi::AudioServerPlugInHostRef host,
                                             pi::AudioObjectID object, pi::UInt32 count,
                                             const pi::AudioObjectPropertyAddress* addresses) {
  return withOwner(host, [&](LoadedPlugIn* p) -> pi::OSStatus {
    if (!addresses && count) return kAudioHardwareIllegalOperationError;
    const auto* a = reinterpret_cast<const AudioObjectPropertyAddress*>(addresses);
    bool resync = false;
    for (pi::UInt32 i = 0; i < count; ++i)
      if (a[i].mSelector == kAudioPlugInPropertyDeviceList ||
          a[i].mSelector == kAudioObjectPropertyOwnedObjects ||
          a[i].mSelector == kAudioBoxPropertyDeviceList)
        resync = true;
    // Lists are synchronised before listeners are told, so a listener that reads the new list
    // finds its objects already published.
    if (resync) p->sync();
    p->server.propertiesChanged(p->toServer(object), {a, count});
    return 0;
  });
}

pi::OSStatus LoadedPlugIn::copyFromStorage(pi::AudioServerPlugInHostRef host, pi::CFStringRef key,
                                           pi::CFPropertyListRef* out) {
  return withOwner(host, [&](LoadedPlugIn* p) -> pi::OSStatus {
    if (!key || !out) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(p->storageMutex);
    pi::CFTypeRef value = pi::CFDictionaryGetValue(p->storage, key);
    *out = value ? pi::CFRetain(value) : nullptr;
    return 0;
  });
}

pi::OSStatus LoadedPlugIn::writeToStorage(pi::AudioServerPlugInHostRef host, pi::CFStringRef key,
                                          pi::CFPropertyListRef data) {
  return withOwner(host, [&](LoadedPlugIn* p) -> pi::OSStatus {
    if (!key || !data) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(p->storageMutex);
    pi::CFDictionarySetValue(p->storage, key, data);
    // The file is rewritten on each change while the lock is held, so saves follow the order of
    // the writes.
    p->persistStorage();
    return 0;
  });
}

pi::OSStatus LoadedPlugIn::deleteFromStorage(pi::AudioServerPlugInHostRef host,
                                             pi::CFStringRef key) {
  return withOwner(host, [&](LoadedPlugIn* p) -> pi::OSStatus {
    if (!key) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(p->storageMutex);
    pi::CFDictionaryRemoveValue(p->storage, key);
    p->persistStorage();
    return 0;
  });
}

pi::OSStatus LoadedPlugIn::requestConfigurationChange(pi::AudioServerPlugInHostRef host,
                                                      pi::AudioObjectID device, pi::UInt64 action,
                                                      void* info) {
  return withOwner(host, [&](LoadedPlugIn* p) -> pi::OSStatus {
    std::shared_ptr<PlugInDevice> target;
    {
      std::lock_guard<std::recursive_mutex> lock(p->syncMutex);
      // The driver names its device by its own number, which is the key of this map; no mapping
      // from the server's IDs is needed.
      auto it = p->devices.find(device);
      if (it != p->devices.end()) target = it->second;
    }
    if (!target) return kAudioHardwareBadObjectError;
    // Like the system's server: later, off the caller's thread, with IO paused.
    p->server.notificationExecutor()->post([host, target, action, info] {
      // The plug-in may be unloaded before this runs, so the owner is looked up again and nothing
      // happens when it is gone. The captured target keeps the plug-in, and with it the host block
      // behind host, alive until then.
      withOwner(host, [&](LoadedPlugIn* owner) -> pi::OSStatus {
        owner->configurationChange(target, action, info);
        return 0;
      });
    });
    return 0;
  });
}

// ---- PlugInHost -----------------------------------------------------------------------

struct PlugInHost::ServerClock final : pi::HostClock {
  explicit ServerClock(AudioServer& s) : server(s) {}
  std::uint64_t now() const override { return server.hostTime(); }
  // A tick of the manual clock is one nanosecond, so the conversions by numer and denom leave
  // values unchanged.
  pi::HostTimeBase timeBase() const override { return {1, 1}; }
  AudioServer& server;
};

PlugInHost::PlugInHost(AudioServer& server) : server_(server) {}

PlugInHost::~PlugInHost() { stop(); }

void PlugInHost::start() {
  // Under the real-time clock the process's own host clock stays in place, and only a manual
  // server substitutes its time.
  if (server_.clockMode() != ClockMode::manual) return;
  // Process-wide: one manual server with drivers at a time.
  clock_ = std::make_unique<ServerClock>(server_);
  pi::setHostClock(clock_.get());
}

std::optional<std::uint64_t> PlugInHost::nextManualCycle() {
  // The devices are collected under the locks and asked without them, since each one takes its own
  // clockMutex_.
  std::vector<std::shared_ptr<PlugInDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : plugIns_) {
      std::lock_guard<std::recursive_mutex> sync(p->syncMutex);
      for (auto& [local, d] : p->devices) devices.push_back(d);
    }
  }
  due_.reset();
  std::optional<std::uint64_t> next;
  // Only a strictly earlier time replaces the choice, so of two cycles due at the same time the
  // device found first goes first, and the other is found by the next query.
  for (auto& d : devices)
    if (const auto due = d->nextManualDue(); due && (!next || *due < *next)) {
      next = due;
      due_ = d;
    }
  return next;
}

void PlugInHost::runManualCycle(std::uint64_t) {
  // Taking the device out of due_ makes each query good for one cycle. Without a preceding
  // nextManualCycle nothing runs.
  if (auto device = std::move(due_)) device->runManualCycle();
}

void PlugInHost::stop() {
  due_.reset();
  if (watcher_.joinable()) {
    // Set before the byte is written. The watcher may sleep in poll without a timeout, and when
    // the byte wakes it, it must find the flag set.
    watchQuit_.store(true);
    if (wakeFd_ >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &byte, 1);
    }
    // A change handler runs on the watcher thread and may end the host. A thread cannot join
    // itself, so it is detached then.
    if (watcher_.get_id() != std::this_thread::get_id())
      watcher_.join();
    else
      watcher_.detach();
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  // Taken only after the watcher has ended. Its rescan takes the same mutex, so joining it with
  // the mutex held could block for ever.
  std::lock_guard<std::mutex> loading(loadMutex_);
  std::vector<std::shared_ptr<LoadedPlugIn>> plugIns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied under the lock but shut down outside it, because drivers and listeners reacting to
    // the shutdown may ask the host for something that needs mutex_.
    plugIns.swap(plugIns_);
  }
  for (auto& p : plugIns) p->shutdown();
  // The code stays loaded (another server of the process may load it again).
  for (auto& p : plugIns) releaseBundle(p->bundle);
  if (clock_) {
    // The process-wide pointer is cleared before the clock it refers to is destroyed, and after
    // the devices have stopped their cycles.
    pi::setHostClock(nullptr);
    clock_.reset();
  }
}

void PlugInHost::setStorageDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes effect for bundles loaded from now on, because loadLocked fixes each plug-in's storage
  // path.
  storageDirectory_ = std::move(directory);
}

void PlugInHost::setClientBundleID(std::string bundleID) {
  std::lock_guard<std::mutex> lock(mutex_);
  clientBundleID_ = std::move(bundleID);
}

std::string PlugInHost::clientBundleID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientBundleID_;
}

std::string PlugInHost::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

std::vector<AudioObjectID> PlugInHost::loadFolder(const std::string& folder) {
  std::vector<std::string> bundles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".driver") bundles.push_back(entry.path().string());
  // Sorted so that load order, and with it the order of the object ID blocks, does not depend on
  // how the file system lists the folder.
  std::sort(bundles.begin(), bundles.end());
  std::vector<AudioObjectID> loaded;
  for (const auto& b : bundles) {
    AudioObjectID id = 0;
    // A bundle that fails is left out and the others still load. lastError keeps only the latest
    // reason.
    if (loadBundle(b, &id) == 0) loaded.push_back(id);
  }
  return loaded;
}

OSStatus PlugInHost::loadBundle(const std::string& bundlePath, AudioObjectID* outPlugIn) {
  OSStatus status;
  {
    std::lock_guard<std::mutex> loading(loadMutex_);
    status = loadLocked(bundlePath, outPlugIn);
  }
  // Called after loadMutex_ is released, so the handler may itself load or unload a bundle.
  if (status == 0) notifyChanged();
  return status;
}

OSStatus PlugInHost::loadLocked(const std::string& bundlePathIn, AudioObjectID* outPlugIn) {
  // Plug-ins are found again by comparing path strings, so spellings are unified: "/a/./b.driver/"
  // becomes "/a/b.driver". The same steps open unloadLocked.
  std::string bundlePath = std::filesystem::path(bundlePathIn).lexically_normal().string();
  while (bundlePath.size() > 1 && bundlePath.back() == '/') bundlePath.pop_back();
  std::shared_ptr<LoadedPlugIn> plugIn;
  pi::CFBundleRef used = nullptr;
  // Common exit for failures. used stays null until the bundle has been counted, so an earlier
  // failure releases no count that it did not take.
  auto fail = [&](OSStatus status, std::string why) {
    plugIn.reset();  // releases the driver before its code may go
    if (used && releaseBundle(used)) pi::CFBundleUnloadExecutable(used);
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = bundlePath + ": " + why;
    return status;
  };
  // Code only root or this process's own user can change is loaded, and what
  // is loaded is what was checked: read through the bundle folder held since.
  const auto trust = platform::foundation::openTrustedBundle(
      bundlePath, platform::foundation::TrustedOwners::rootAndThisUser());
  if (!trust.folder) return fail(kAudioHardwareBadObjectError, "not loaded: " + trust.problem);
  std::function<void(const std::string&)> checked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called without it, so the handler may call back into the host.
    checked = bundleChecked_;
  }
  if (checked) checked(bundlePath);
  pi::CFStringRef path =
      pi::CFStringCreateWithCString(nullptr, bundlePath.c_str(), pi::kCFStringEncodingUTF8);
  if (!path) return fail(kAudioHardwareBadObjectError, "path is not UTF-8");
  pi::CFURLRef url =
      pi::CFURLCreateWithFileSystemPath(nullptr, path, pi::kCFURLPOSIXPathStyle, true);
  pi::CFRelease(path);
  pi::CFBundleRef bundle =
      url ? pi::CFBundleCreateFromOpenFolder(nullptr, url, trust.folder.get()) : nullptr;
  if (url) pi::CFRelease(url);
  if (!bundle)
    return fail(kAudioHardwareBadObjectError,
                "no readable bundle (Contents/Info.plist missing, malformed, larger than 256 KiB, "
                "nested deeper than 64 levels or without CFBundleIdentifier)");
  const char* identifier =
      pi::CFStringGetCStringPtr(pi::CFBundleGetIdentifier(bundle), pi::kCFStringEncodingUTF8);
  // Taken before the factory is looked up, so a bundle replaced during the rest of the load
  // differs from this identity at the next rescan and is loaded again.
  const BundleIdentity identity = bundleIdentity(bundlePath);
  plugIn = std::make_shared<LoadedPlugIn>(*this, server_);
  plugIn->bundleID = identifier ? identifier : "";
  plugIn->bundlePath = bundlePath;
  plugIn->bundle = bundle;
  plugIn->identity = identity;
  // From here on a failure must give the count back, which is what setting used tells fail.
  useBundle(bundle);
  used = bundle;
  // One driver per bundle identifier: a second copy would publish the same
  // devices and share the first one's host storage.
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& loaded : plugIns_)
      duplicate = duplicate || loaded->bundleID == plugIn->bundleID;
  }
  if (duplicate) {
    pi::CFRelease(bundle);
    return fail(kAudioHardwareIllegalOperationError,
                "a driver with bundle identifier \"" + plugIn->bundleID + "\" is already loaded");
  }
  // Only the existence of the executable matters, to give this failure its own message; the URL is
  // released at once.
  if (pi::CFURLRef executable = pi::CFBundleCopyExecutableURL(bundle)) {
    pi::CFRelease(executable);
  } else {
    pi::CFRelease(bundle);
    return fail(kAudioHardwareUnsupportedOperationError,
                "its executable (CFBundleExecutable) is not a file of Contents/MacOS");
  }
  pi::CFArrayRef factories =
      pi::CFBundleCopyFactoryFunctionNamesForType(bundle, pi::kAudioServerPlugInTypeUUID());
  void* factory = nullptr;
  // Only the first factory listed for the type is used. Looking up its function brings in the
  // executable, so a load error also ends as a null factory.
  if (factories && pi::CFArrayGetCount(factories) > 0)
    factory = pi::CFBundleGetFunctionPointerForName(
        bundle, static_cast<pi::CFStringRef>(pi::CFArrayGetValueAtIndex(factories, 0)));
  if (factories) pi::CFRelease(factories);
  pi::CFRelease(bundle);
  if (!factory)
    return fail(kAudioHardwareUnsupportedOperationError,
                "no factory for the plug-in type (or its executable does not load)");
  void* made = reinterpret_cast<pi::AudioServerPlugInFactoryFunction>(factory)(
      nullptr, pi::kAudioServerPlugInTypeUUID());
  if (!made) return fail(kAudioHardwareUnsupportedOperationError, "the factory answered nothing");
  auto* unknown = static_cast<pi::AudioServerPlugInDriverInterface**>(made);
  void* iface = nullptr;
  const OSStatus q =
      (*unknown)->QueryInterface(made, pi::kAudioServerPlugInDriverInterfaceUUIDBytes, &iface);
  if (q != 0 || !iface)
    return fail(q ? q : kAudioHardwareUnsupportedOperationError, "no driver interface");
  // Once this is set, a failure releases the driver too, through the destructor of plugIn.
  plugIn->driver = static_cast<pi::AudioServerPlugInDriverRef>(iface);

  // Host storage, restored from its file when there is one.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!storageDirectory_.empty())
      plugIn->storagePath = storageDirectory_ + "/" + plugIn->bundleID + ".plist";
  }
  // Made even without a file and before Initialize, so the driver's storage calls have a
  // dictionary from the start.
  plugIn->storage = pi::CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  if (!plugIn->storagePath.empty()) {
    if (auto saved = pi::CFPropertyListCreateFromFile(plugIn->storagePath.c_str())) {
      // A saved file whose root is not a dictionary is ignored, and the driver starts with empty
      // storage.
      if (pi::CFGetTypeID(saved) == pi::CFDictionaryGetTypeID()) {
        const auto dict = static_cast<pi::CFDictionaryRef>(saved);
        const auto n = pi::CFDictionaryGetCount(dict);
        std::vector<const void*> keys(static_cast<std::size_t>(n)),
            values(static_cast<std::size_t>(n));
        pi::CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
        for (pi::CFIndex i = 0; i < n; ++i)
          pi::CFDictionarySetValue(plugIn->storage, keys[i], values[i]);
      }
      pi::CFRelease(saved);
    }
  }

  // One block of IDs per plug-in lets a driver's own number be mapped to the server's and back
  // without a table.
  plugIn->base = server_.allocateObjectIDs(kObjectSpan);
  plugIn->hostBlock.iface = {&LoadedPlugIn::propertiesChanged, &LoadedPlugIn::copyFromStorage,
                             &LoadedPlugIn::writeToStorage, &LoadedPlugIn::deleteFromStorage,
                             &LoadedPlugIn::requestConfigurationChange};
  // Set before Initialize, because a driver may use the host from inside that call, and without an
  // owner it would be refused.
  plugIn->hostBlock.owner.store(plugIn.get());
  const OSStatus init = plugIn->ops().Initialize(plugIn->driver, &plugIn->hostBlock.iface);
  if (init != 0) return fail(init, "Initialize failed");

  LoadedPlugIn* raw = plugIn.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before sync publishes anything, so a listener told of a new device can already reach
    // its plug-in through bundlePathOf or openDriverIO.
    plugIns_.push_back(plugIn);
  }
  raw->sync();
  const AudioObjectID object = raw->toServer(pi::kAudioObjectPlugInObject);
  server_.registerPlugIn(object);
  if (outPlugIn) *outPlugIn = object;
  return 0;
}

// ---- unload, reload and the folder watch ------------------------------------------

void PlugInHost::notifyChanged() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied so that it runs without mutex_ held and may use the host or replace
    // itself.
    handler = changed_;
  }
  if (handler) handler();
}

void PlugInHost::setPlugInsChangedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = std::move(handler);
}

void PlugInHost::setBundleCheckedHandlerForTesting(
    std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  bundleChecked_ = std::move(handler);
}

std::string PlugInHost::bundlePathOf(AudioObjectID plugIn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : plugIns_)
    if (p->toServer(pi::kAudioObjectPlugInObject) == plugIn) return p->bundlePath;
  return {};
}

OSStatus PlugInHost::unloadLocked(const std::string& bundlePathIn) {
  std::string bundlePath = std::filesystem::path(bundlePathIn).lexically_normal().string();
  while (bundlePath.size() > 1 && bundlePath.back() == '/') bundlePath.pop_back();
  std::shared_ptr<LoadedPlugIn> plugIn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(plugIns_.begin(), plugIns_.end(),
                           [&](const auto& p) { return p->bundlePath == bundlePath; });
    if (it == plugIns_.end()) return kAudioHardwareBadObjectError;
    // The caller holds loadMutex_. This reference keeps the plug-in alive after it leaves the
    // list, so it can be shut down without mutex_.
    plugIn = *it;
    plugIns_.erase(it);
    // The device chosen for the next manual cycle may belong to this plug-in. Its ID is checked
    // against the plug-in's block, and it is forgotten so that runManualCycle does not use a
    // withdrawn device.
    if (due_ && due_->deviceID() > plugIn->base && due_->deviceID() < plugIn->base + kObjectSpan)
      due_.reset();
  }
  // Devices and objects are withdrawn from the server first, and then unload ends the calls into
  // the driver and lets its code go.
  plugIn->shutdown();
  if (!plugIn->unload()) {
    // The call still answers 0, because the plug-in is no longer published; only its code remains
    // mapped.
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = bundlePath + ": the driver's queued work did not finish; its code stays loaded";
  }
  return 0;
}

OSStatus PlugInHost::unloadBundle(const std::string& bundlePath) {
  OSStatus status;
  {
    std::lock_guard<std::mutex> loading(loadMutex_);
    status = unloadLocked(bundlePath);
  }
  if (status == 0) notifyChanged();
  return status;
}

OSStatus PlugInHost::reloadBundle(const std::string& bundlePath, AudioObjectID* outPlugIn) {
  OSStatus status;
  {
    std::lock_guard<std::mutex> loading(loadMutex_);
    // The status is not looked at, so reloading a bundle that is not loaded simply loads it.
    unloadLocked(bundlePath);
    status = loadLocked(bundlePath, outPlugIn);
  }
  // Sent even when the load failed, because the old plug-in may already be gone by then.
  notifyChanged();
  return status;
}

bool PlugInHost::rescanFolder(const std::string& folderIn) {
  const std::string folder = std::filesystem::path(folderIn).lexically_normal().string();
  std::map<std::string, BundleIdentity> present;
  std::error_code ec;
  // A folder that is missing or cannot be read counts as empty, so bundles loaded from it are
  // unloaded below.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".driver" && !hiddenName(entry.path()))
      present[entry.path().lexically_normal().string()] = bundleIdentity(entry.path().string());
  bool changed = false;
  {
    std::lock_guard<std::mutex> loading(loadMutex_);
    std::vector<std::pair<std::string, BundleIdentity>> loaded;
    {
      // Only bundles lying directly in this folder are compared; those loaded from elsewhere are
      // left alone.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& p : plugIns_)
        if (std::filesystem::path(p->bundlePath).parent_path().string() == folder)
          loaded.emplace_back(p->bundlePath, p->identity);
    }
    for (const auto& [path, identity] : loaded) {
      auto it = present.find(path);
      if (it != present.end() && it->second == identity) {
        // What stays in present is new or replaced. With A unchanged, B replaced and C added, A is
        // dropped here, B is unloaded below, and the second loop loads B and C.
        present.erase(it);  // unchanged
        continue;
      }
      unloadLocked(path);
      changed = true;
    }
    for (const auto& [path, identity] : present) {
      // A bundle that failed to load is tried again only once it changes.
      if (failedIdentities_.count(path) && failedIdentities_[path] == identity.parts) continue;
      AudioObjectID id = 0;
      if (loadLocked(path, &id) == 0) {
        failedIdentities_.erase(path);
        changed = true;
      } else {
        failedIdentities_[path] = identity.parts;
      }
    }
  }
  // One notice covers the whole pass, sent after loadMutex_ is released.
  if (changed) notifyChanged();
  return changed;
}

void PlugInHost::watchFolder(const std::string& folder) {
  // A host watches one folder. A second call is ignored while the first watcher exists.
  if (watcher_.joinable()) return;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // stop writes to this end and closes it; the read end belongs to the thread, which closes it
  // when watchMain returns.
  wakeFd_ = pipeFds[1];
  // Stored before the thread starts, since the watcher reads it without a lock.
  watchedFolder_ = folder;
  watchQuit_.store(false);
  watcher_ = std::thread([this, readFd = pipeFds[0]] {
    watchMain(readFd);
    ::close(readFd);
  });
}

void PlugInHost::watchMain(int wakeFd) {
  platform::concurrency::setCurrentThreadName("plugin-watch");
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify the thread simply ends; bundles can still be loaded and reloaded by call.
  if (fd < 0) return;
  int watch = -1;
  // inotify reports direct entries of the watched folder only, so a write deep inside a bundle is
  // not seen unless it also touches the bundle's own entry.
  constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  // Changes are gathered: settle holds the time of the last relevant event, and the rescan waits
  // until 150 ms have passed without another.
  bool pending = false;
  auto settle = std::chrono::steady_clock::now();
  while (!watchQuit_.load()) {
    if (watch < 0) {
      // Fails while the folder does not exist. It is then tried again on each turn of the loop,
      // about every 500 ms.
      watch = ::inotify_add_watch(fd, watchedFolder_.c_str(), kEvents);
      if (watch >= 0) {
        pending = true;  // (again) there: whatever changed meanwhile
        settle = std::chrono::steady_clock::now();
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // With a watch in place and nothing pending the thread sleeps until an event or the wake byte
    // arrives.
    int timeout = watch < 0 ? 500 : -1;
    if (pending) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              settle + std::chrono::milliseconds(150) - std::chrono::steady_clock::now())
              .count();
      // Kept at 0 or above, because poll takes a negative timeout as no limit and the rescan would
      // be put off until the next event.
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    const int n = ::poll(fds, 2, timeout);
    if (watchQuit_.load()) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      // Aligned because the raw bytes are read as inotify_event structures.
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // The descriptor does not block, so the loop ends here once the queue is empty.
        if (got <= 0) break;
        for (ssize_t off = 0; off < got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
          // The folder was removed or moved away. The watch is given up and set up again by path.
          // Removing it queues an IN_IGNORED of its own, which arrives when watch is already -1.
          if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (watch >= 0) ::inotify_rm_watch(fd, watch);
            watch = -1;
          }
          const std::string name = e->len ? std::string(e->name) : std::string();
          // Entries of a bundle (the folder itself changes on a swap) and the
          // bundle directories themselves.
          if (name.empty() || std::filesystem::path(name).extension() == ".driver" ||
              name.find(".driver") != std::string::npos) {
            pending = true;
            // Each relevant event restarts the quiet time: events at 0, 100 and 200 ms lead to one
            // rescan at about 350 ms, when a copy in progress has more likely finished.
            settle = std::chrono::steady_clock::now();
          }
          // Records vary in length, as the padded name follows the fixed part.
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
    if (pending && std::chrono::steady_clock::now() >= settle + std::chrono::milliseconds(150)) {
      // Cleared before the rescan. Events that arrive during it stay queued in the descriptor and
      // cause another pass.
      pending = false;
      rescanFolder(watchedFolder_);
    }
  }
  ::close(fd);
}

}  // namespace platform::coreaudio
