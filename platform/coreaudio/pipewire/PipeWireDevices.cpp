// The PipeWire device backend of the audio server.
#include "platform/coreaudio/pipewire/PipeWireDevices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "platform/coreaudio/detail/DeviceProperties.h"
#include "platform/coreaudio/pipewire/CycleRing.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"
#include "platform/foundation/Log.h"

namespace platform::coreaudio {

namespace {

// The longest IO cycle (an audio unit's default maximum frames per slice);
// longer PipeWire buffers (up to clock.quantum-limit) run as several cycles.
constexpr std::uint32_t kMaxCycleFrames = 4096;

double nominalRateOf(const pipewire::PipeWireNode& node, const pipewire::SessionState& state) {
  // A device that fixes its own rate keeps it; the others run at the graph's.
  return node.rate ? *node.rate : state.graphRate();
}

// The data thread: the time stamps of one IO cycle of `frames` frames; the
// device's sample time moves on past it. The host time is when the graph's
// cycle began (its clock's time, on the host's clock): every device of one
// graph cycle carries the same, so a client tells whether its input and its
// output ran in one cycle, whatever order the graph ran them in. A buffer
// run as several IO cycles moves on by what the slices before took.
std::uint64_t cycleHostTime(const pipewire::StreamCycle& cycle) noexcept {
  return cycle.valid && cycle.nsec != 0 ? cycle.nsec : currentHostTime();
}

void stampCycle(double& sampleTime, std::uint32_t frames, std::uint64_t hostTime,
                AudioTimeStamp& now, AudioTimeStamp& output) noexcept {
  now.mSampleTime = sampleTime;
  now.mHostTime = hostTime;
  now.mRateScalar = 1.0;
  now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid |
               kAudioTimeStampRateScalarValid;
  output = now;
  output.mSampleTime = sampleTime + frames;
  sampleTime += frames;
}

// Answers `a` for a device of the session: its own facts in `f`, and what
// every device of the graph shares (the one rate, a quantum per cycle whatever
// an IO slice is, its IO's layout and state).
OSStatus sessionDeviceValue(const AudioObjectPropertyAddress& a, DeviceFacts& f, double rate,
                            const pipewire::Session& session, const DeviceIO& io,
                            PropertyValue& out) {
  f.running = io.running();
  f.nominalRate = f.actualRate = rate;
  f.availableRates = {&rate, 1};
  f.bufferFrames = session.quantum();
  f.inputStreams = io.layout().inputChannels;
  f.outputStreams = io.layout().outputChannels;
  f.streamBufferFrames = 1024;
  return deviceValue(a, f, out);
}

// The properties every stream of the backend carries: the application's
// name, so mixers name it. `helper`: a stream that only links this process
// to the driver host service; it is never moved to another node, and it is
// a virtual one: the Pulse server then names no client for it, and mixers
// that list only what applications play or record (pavucontrol's default
// view, GNOME's sound settings) leave it out, as they do the streams inside
// PipeWire's own loopbacks and filters.
void addStreamProperties(pipewire::StreamOptions& o, const std::optional<DriverServiceNames>& names,
                         bool helper) {
  if (names && !names->applicationName.empty())
    o.properties.emplace_back("application.name", names->applicationName);
  if (helper) {
    o.properties.emplace_back("node.dont-reconnect", "true");
    o.properties.emplace_back("node.virtual", "true");
  }
}

}  // namespace

class PipeWireDevice final : public ValueObject, public AudioDevice {
 public:
  PipeWireDevice(AudioServer& server, std::shared_ptr<pipewire::Session> session, AudioObjectID id,
                 pipewire::PipeWireNode node, double rate, std::optional<DriverServiceNames> names)
      : server_(server),
        names_(std::move(names)),
        session_(std::move(session)),
        id_(id),
        node_(std::move(node)),
        io_(IOLayout{node_.source ? std::vector<std::uint32_t>{node_.channels}
                                  : std::vector<std::uint32_t>{},
                     node_.source ? std::vector<std::uint32_t>{}
                                  : std::vector<std::uint32_t>{node_.channels},
                     kMaxCycleFrames}),
        rate_(rate) {}

  ~PipeWireDevice() override { shutdown(); }

  // ---- AudioDevice ----
  AudioObjectID deviceID() const override { return id_; }
  bool isHidden() override { return false; }
  bool isAlive() override { return alive_.load(); }
  std::optional<std::string> deviceUID() override { return node_.name; }
  double nominalRate() override { return rate_.load(); }
  DeviceIO& io() override { return io_; }

  void ioStarted() override {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (stream_ || !alive_.load()) return;
    pipewire::StreamOptions o;
    o.capture = node_.source;
    o.nodeName = node_.source ? "veyra-input" : "veyra-output";
    o.description = node_.description;
    o.target = std::to_string(node_.serial);
    o.dontReconnect = true;
    o.channels = node_.channels;
    o.rate = static_cast<std::uint32_t>(rate_.load());
    o.processCycle =
        node_.source ? &PipeWireDevice::captureProcess : &PipeWireDevice::playbackProcess;
    o.context = this;
    addStreamProperties(o, names_, false);
    std::weak_ptr<bool> token = token_;
    o.stateChanged = [this, token](pipewire::StreamState state, const std::string& error) {
      // The session's thread: only note the end and hand it on.
      if (token.expired()) return;
      if (state != pipewire::StreamState::unconnected && state != pipewire::StreamState::error)
        return;
      if (streamEnded_.exchange(true)) return;
      endReason_ = error.empty() ? std::string(pipewire::streamStateName(state)) : error;
      if (onStreamEnded) onStreamEnded(id_);
    };
    streamEnded_.store(false);
    sampleTime_ = 0;
    stream_ = session_->createStream(std::move(o));
    // A stream that could not even be made (the session went away) ends at once.
    if (stream_->ended() && !streamEnded_.exchange(true)) {
      endReason_ = stream_->error();
      if (onStreamEnded) onStreamEnded(id_);
    }
  }

  void ioStopped() override {
    std::unique_ptr<pipewire::Stream> stream;
    {
      std::lock_guard<std::mutex> lock(streamMutex_);
      stream.swap(stream_);
    }
    stream.reset();  // when this returns, no process callback runs
  }

  void shutdown() {
    io_.stopAll();
    ioStopped();
  }

  // ---- backend ----
  const pipewire::PipeWireNode& node() const { return node_; }
  void setAlive(bool alive) { alive_.store(alive); }
  void setRate(double rate) { rate_.store(rate); }
  // How long `frames` frames last at the device's rate (ns).
  std::uint64_t sliceNanoseconds(std::uint32_t frames) const noexcept {
    return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 /
                                      std::max(rate_.load(), 1.0));
  }
  bool streamEnded() const { return streamEnded_.load(); }
  std::string endReason() const { return endReason_; }
  std::function<void(AudioObjectID)> onStreamEnded;  // set once before any IO

 protected:
  bool has(const AudioObjectPropertyAddress& a) override { return isDeviceProperty(a); }
  // The graph's rate belongs to the session (and to every other client): nothing is settable here.
  bool settable(const AudioObjectPropertyAddress&) override { return false; }
  OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t, const void*,
                 PropertyValue& out) override {
    const double rate = rate_.load();
    DeviceFacts f;
    f.name = node_.description;
    f.manufacturer = "PipeWire";
    f.uid = f.modelUID = node_.name;
    f.transportType = node_.transport;
    f.alive = alive_.load();
    return sessionDeviceValue(a, f, rate, *session_, io_, out);
  }

 private:
  // ---- the data thread (real-time rules) ----
  static void captureProcess(void* ctx, float* samples, std::uint32_t frames,
                             std::uint32_t channels, const pipewire::StreamCycle& cycle) noexcept {
    auto* d = static_cast<PipeWireDevice*>(ctx);
    std::uint64_t hostTime = cycleHostTime(cycle);
    while (frames > 0) {
      const std::uint32_t n = std::min(frames, kMaxCycleFrames);
      std::memcpy(d->io_.input(0), samples, static_cast<std::size_t>(n) * channels * 4);
      AudioTimeStamp now{}, output{};
      stampCycle(d->sampleTime_, n, hostTime, now, output);
      d->io_.cycle(n, now, now, output);
      hostTime += d->sliceNanoseconds(n);
      samples += static_cast<std::size_t>(n) * channels;
      frames -= n;
    }
  }

  static void playbackProcess(void* ctx, float* samples, std::uint32_t frames,
                              std::uint32_t channels, const pipewire::StreamCycle& cycle) noexcept {
    auto* d = static_cast<PipeWireDevice*>(ctx);
    std::uint64_t hostTime = cycleHostTime(cycle);
    while (frames > 0) {
      const std::uint32_t n = std::min(frames, kMaxCycleFrames);
      AudioTimeStamp now{}, output{};
      stampCycle(d->sampleTime_, n, hostTime, now, output);
      hostTime += d->sliceNanoseconds(n);
      d->io_.cycle(n, now, now, output);
      std::memcpy(samples, d->io_.outputMix(0), static_cast<std::size_t>(n) * channels * 4);
      samples += static_cast<std::size_t>(n) * channels;
      frames -= n;
    }
  }

  AudioServer& server_;
  const std::optional<DriverServiceNames> names_;
  std::shared_ptr<pipewire::Session> session_;
  AudioObjectID id_;
  const pipewire::PipeWireNode node_;
  DeviceIO io_;
  std::atomic<bool> alive_{true};
  std::atomic<double> rate_;
  std::mutex streamMutex_;
  std::unique_ptr<pipewire::Stream> stream_;
  std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
  std::atomic<bool> streamEnded_{false};
  std::string endReason_;  // written before streamEnded_ is seen by the backend
  double sampleTime_ = 0;  // data thread
};

// ---- the driver host service's nodes as the driver's objects ----------------------

namespace {

constexpr std::uint32_t kServiceChannels = 2;

}  // namespace

// One of the driver's devices on two nodes of the service: its input records
// one node, its output plays into the other. The playback stream's callback
// runs the device's IO cycles; the capture stream's callback hands its frames
// over through a ring kept by graph position, and each IO cycle takes those of
// the cycle before (the graph may run either stream first in a cycle, so input
// arrives one quantum later).
class ServiceDevice final : public ValueObject, public AudioDevice {
 public:
  ServiceDevice(std::shared_ptr<pipewire::Session> session, const DriverServiceNames& names,
                AudioObjectID id, AudioObjectID owner, std::string name, std::string uid,
                bool hidden, std::string captureNode, std::string playbackNode, double rate)
      : names_(names),
        session_(std::move(session)),
        id_(id),
        owner_(owner),
        name_(std::move(name)),
        uid_(std::move(uid)),
        hidden_(hidden),
        captureNode_(std::move(captureNode)),
        playbackNode_(std::move(playbackNode)),
        io_(IOLayout{{kServiceChannels}, {kServiceChannels}, kMaxCycleFrames}),
        rate_(rate),
        ring_(static_cast<std::size_t>(kMaxCycleFrames) * 8, kServiceChannels) {}
  ~ServiceDevice() override { shutdown(); }

  AudioObjectID deviceID() const override { return id_; }
  bool isHidden() override { return hidden_; }
  bool canBeDefault(bool) override { return !hidden_; }
  bool isAlive() override { return alive_.load(); }
  std::optional<std::string> deviceUID() override { return uid_; }
  double nominalRate() override { return rate_; }
  DeviceIO& io() override { return io_; }

  void ioStarted() override {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (playback_ || !alive_.load()) return;
    ring_.clear();
    reader_.forget();
    sampleTime_ = 0;
    auto make = [&](bool capture) {
      pipewire::StreamOptions o;
      o.capture = capture;
      o.nodeName = capture ? "veyra-driver-input" : "veyra-driver-output";
      o.description = name_;
      o.target = capture ? captureNode_ : playbackNode_;
      o.dontReconnect = true;
      o.channels = kServiceChannels;
      o.rate = static_cast<std::uint32_t>(rate_);
      o.processCycle = capture ? &ServiceDevice::captureProcess : &ServiceDevice::playbackProcess;
      o.context = this;
      addStreamProperties(o, names_, true);
      return session_->createStream(std::move(o));
    };
    capture_ = make(true);
    playback_ = make(false);
    declareClientLatency();
  }
  void ioStopped() override {
    std::unique_ptr<pipewire::Stream> capture, playback;
    {
      std::lock_guard<std::mutex> lock(streamMutex_);
      capture.swap(capture_);
      playback.swap(playback_);
    }
  }
  void shutdown() {
    io_.stopAll();
    ioStopped();
  }
  void setAlive(bool alive) { alive_.store(alive); }
  // Other clients' streams linked to the device's nodes (the main device).
  void setTalkingClients(std::uint32_t n) { talking_.store(n); }

 protected:
  bool has(const AudioObjectPropertyAddress& a) override {
    if (a.mSelector == names_.talkingClientsIndicator || a.mSelector == names_.talkingClientsCount)
      return !hidden_;
    if (a.mSelector == kAudioDevicePropertyClientLatency) return isClientLatency(a);
    return isDeviceProperty(a);
  }
  bool settable(const AudioObjectPropertyAddress& a) override { return isClientLatency(a); }
  OSStatus write(const AudioObjectPropertyAddress& a, std::uint32_t size,
                 const void* data) override {
    if (!isClientLatency(a)) return kAudioHardwareUnknownPropertyError;
    double seconds = 0;
    if (size != sizeof seconds) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&seconds, data, sizeof seconds);
    if (!(seconds >= 0 && seconds < 60)) return kAudioHardwareIllegalOperationError;
    clientLatency_.store(seconds);
    std::lock_guard<std::mutex> lock(streamMutex_);
    declareClientLatency();
    return kAudioHardwareNoError;
  }
  OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t, const void*,
                 PropertyValue& out) override {
    if (!has(a)) return kAudioHardwareUnknownPropertyError;
    if (a.mSelector == kAudioDevicePropertyClientLatency) {
      out = PropertyValue::of(clientLatency_.load());
      return kAudioHardwareNoError;
    }
    if (a.mSelector == names_.talkingClientsIndicator) {
      out = PropertyValue::of<std::uint32_t>(talking_.load() ? 1 : 0);
      return kAudioHardwareNoError;
    }
    if (a.mSelector == names_.talkingClientsCount) {
      out = PropertyValue::of<std::uint32_t>(talking_.load());
      return kAudioHardwareNoError;
    }
    DeviceFacts f;
    f.owner = owner_;
    f.name = name_;
    f.manufacturer = names_.applicationName;
    f.uid = f.modelUID = uid_;
    f.transportType = kAudioDeviceTransportTypeVirtual;
    f.alive = alive_.load();
    f.canBeDefault = !hidden_;
    f.hidden = hidden_;
    return sessionDeviceValue(a, f, rate_, *session_, io_, out);
  }

 private:
  static void captureProcess(void* ctx, float* samples, std::uint32_t frames,
                             std::uint32_t channels, const pipewire::StreamCycle& cycle) noexcept {
    auto* d = static_cast<ServiceDevice*>(ctx);
    if (cycle.valid && channels == kServiceChannels)
      d->ring_.write(cycle.position, samples, frames);
  }
  static void playbackProcess(void* ctx, float* samples, std::uint32_t frames,
                              std::uint32_t channels, const pipewire::StreamCycle& cycle) noexcept {
    auto* d = static_cast<ServiceDevice*>(ctx);
    std::uint64_t hostTime = cycleHostTime(cycle);
    // The frames captured in the cycle before this one (graph positions).
    std::uint64_t from = 0;
    const bool placed = cycle.valid && channels == kServiceChannels;
    if (placed)
      from = d->reader_.start(d->ring_, cycle.position, frames, channels, d->io_.input(0),
                              kMaxCycleFrames);
    else
      d->reader_.forget();
    while (frames > 0) {
      const std::uint32_t n = std::min(frames, kMaxCycleFrames);
      if (placed)
        d->ring_.read(from, d->io_.input(0), n);
      else
        std::fill_n(d->io_.input(0), static_cast<std::size_t>(n) * channels, 0.0f);
      from += n;
      AudioTimeStamp now{}, output{};
      stampCycle(d->sampleTime_, n, hostTime, now, output);
      hostTime +=
          static_cast<std::uint64_t>(static_cast<double>(n) * 1e9 / std::max(d->rate_, 1.0));
      d->io_.cycle(n, now, now, output);
      std::memcpy(samples, d->io_.outputMix(0), static_cast<std::size_t>(n) * channels * 4);
      samples += static_cast<std::size_t>(n) * channels;
      frames -= n;
    }
  }

  static bool isClientLatency(const AudioObjectPropertyAddress& a) {
    return a.mSelector == kAudioDevicePropertyClientLatency &&
           (a.mScope == kAudioObjectPropertyScopeOutput ||
            a.mScope == kAudioObjectPropertyScopeWildcard);
  }
  // Under streamMutex_. The playback stream adds the client's processing
  // delay to the latency the graph reports past it: the host passes that on
  // from the companion to "Veyra Audio", so its recorders are told the delay
  // from the microphone, not only the graph's share of it.
  void declareClientLatency() {
    if (!playback_) return;
    const double seconds = clientLatency_.load();
    playback_->setProcessLatency({0, 0, static_cast<std::int64_t>(std::llround(seconds * 1e9))});
  }

  const DriverServiceNames names_;
  std::shared_ptr<pipewire::Session> session_;
  AudioObjectID id_, owner_;
  std::string name_, uid_;
  bool hidden_;
  std::string captureNode_, playbackNode_;
  DeviceIO io_;
  double rate_;
  pipewire::PositionRing ring_;  // data thread
  pipewire::RingReader reader_;  // data thread
  std::atomic<bool> alive_{true};
  std::atomic<std::uint32_t> talking_{0};
  std::atomic<double> clientLatency_{0};  // seconds; kAudioDevicePropertyClientLatency
  std::mutex streamMutex_;
  std::unique_ptr<pipewire::Stream> capture_, playback_;
  double sampleTime_ = 0;  // data thread
};

// The driver's plug-in object: its bundle identifier, its devices and the
// translation of their UIDs.
class ServicePlugIn final : public ValueObject {
 public:
  ServicePlugIn(const DriverServiceNames& names, AudioObjectID main, AudioObjectID companion)
      : names_(names), main_(main), companion_(companion) {}

 protected:
  bool has(const AudioObjectPropertyAddress& a) override {
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass:
      case kAudioObjectPropertyClass:
      case kAudioObjectPropertyOwner:
      case kAudioObjectPropertyName:
      case kAudioPlugInPropertyBundleID:
      case kAudioPlugInPropertyDeviceList:
      case kAudioPlugInPropertyTranslateUIDToDevice: return true;
      default: return false;
    }
  }
  bool settable(const AudioObjectPropertyAddress&) override { return false; }
  OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t qualifierSize,
                 const void* qualifier, PropertyValue& out) override {
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass: out = PropertyValue::of(kAudioObjectClassID); break;
      case kAudioObjectPropertyClass: out = PropertyValue::of(kAudioPlugInClassID); break;
      case kAudioObjectPropertyOwner: out = PropertyValue::of(kAudioObjectSystemObject); break;
      case kAudioObjectPropertyName: out = PropertyValue::string(names_.plugInName); break;
      case kAudioPlugInPropertyBundleID: out = PropertyValue::string(names_.driverBundleID); break;
      case kAudioPlugInPropertyDeviceList:
        out = PropertyValue::list(std::vector<AudioObjectID>{main_, companion_});
        break;
      case kAudioPlugInPropertyTranslateUIDToDevice: {
        if (qualifierSize != sizeof(AudioStringRef) || !qualifier)
          return kAudioHardwareBadPropertySizeError;
        AudioStringRef ref;
        std::memcpy(&ref, qualifier, sizeof ref);
        const std::string uid = ref ? audioStringValue(ref).value_or("") : std::string();
        out = PropertyValue::of(uid == names_.mainDeviceUID        ? main_
                                : uid == names_.companionDeviceUID ? companion_
                                                                   : kAudioObjectUnknown);
        break;
      }
      default: return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }

 private:
  const DriverServiceNames names_;
  AudioObjectID main_, companion_;
};

// ---- the backend ------------------------------------------------------------------

struct PipeWireDevices::Core : std::enable_shared_from_this<PipeWireDevices::Core> {
  AudioServer& server;
  std::shared_ptr<pipewire::Session> session;
  const std::optional<DriverServiceNames> names;  // the driver host service's
  std::mutex mutex;                               // everything below; held through a refresh
  bool closed = false;
  std::map<std::uint64_t, std::shared_ptr<PipeWireDevice>> bySerial;  // node serial -> device
  std::string defaultSource, defaultSink;
  std::uint32_t quantum = 0;  // the graph's quantum at the last refresh
  std::atomic<bool> refreshPending{false};
  // The service's nodes presented as the driver: plug-in, main device, companion.
  struct Driver {
    std::vector<std::uint64_t> serials;  // of the four nodes it stands for
    AudioObjectID plugIn = 0;
    std::shared_ptr<ServiceDevice> main, companion;
    std::uint32_t talking = 0;
  };
  std::optional<Driver> driver;

  Core(AudioServer& s, std::shared_ptr<pipewire::Session> sess, std::optional<DriverServiceNames> n)
      : server(s), session(std::move(sess)), names(std::move(n)) {}

  // The main device's nodes stand for the driver, never for devices of their own.
  bool isServiceDeviceNode(const std::string& name) const {
    return names && (name == names->sourceNode || name == names->sinkNode);
  }

  void schedule() {
    if (refreshPending.exchange(true)) return;
    std::weak_ptr<Core> weak = shared_from_this();
    server.notificationExecutor()->post([weak] {
      if (auto core = weak.lock()) {
        core->refreshPending.store(false);
        core->refresh();
      }
    });
  }

  void streamEnded(AudioObjectID id) {
    std::weak_ptr<Core> weak = shared_from_this();
    server.notificationExecutor()->post([weak, id] {
      auto core = weak.lock();
      if (!core) return;
      std::shared_ptr<PipeWireDevice> device;
      {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->closed) return;
        for (auto& [serial, d] : core->bySerial)
          if (d->deviceID() == id) device = d;
      }
      if (!device || !device->isAlive()) return;
      // The stream's node went away or refused us: the device is dead
      // to its clients, and its IO is not moved to any other node.
      static const platform::foundation::Logger log("platform.coreaudio", "pipewire");
      log.errorf("stream of device %u (%s) ended: %s", static_cast<unsigned>(id),
                 device->node().name.c_str(), device->endReason().c_str());
      device->setAlive(false);
      device->shutdown();
      const AudioObjectPropertyAddress a[2] = {globalAddress(kAudioDevicePropertyDeviceIsAlive),
                                               globalAddress(kAudioDevicePropertyDeviceIsRunning)};
      core->server.propertiesChanged(id, a);
    });
  }

  void refresh() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    const pipewire::SessionState state = session->state();

    // Removed nodes first: their devices die, then leave the list.
    std::vector<std::uint64_t> gone;
    for (auto& [serial, device] : bySerial) {
      const bool present = std::any_of(state.nodes.begin(), state.nodes.end(),
                                       [&](const auto& n) { return n.serial == serial; });
      if (!present) gone.push_back(serial);
    }
    for (std::uint64_t serial : gone) {
      auto device = bySerial[serial];
      bySerial.erase(serial);
      const bool wasAlive = device->isAlive();
      device->setAlive(false);
      device->shutdown();
      if (wasAlive) {
        const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        server.propertiesChanged(device->deviceID(), {&alive, 1});
      }
      server.unregisterObject(device->deviceID());
      server.unregisterDevice(device->deviceID());
    }

    refreshDriver(state);

    // New nodes, and rate changes of the known ones.
    for (const auto& node : state.nodes) {
      if (isServiceDeviceNode(node.name)) continue;  // the driver's main device
      const double rate = nominalRateOf(node, state);
      auto it = bySerial.find(node.serial);
      if (it == bySerial.end()) {
        const AudioObjectID id = server.allocateObjectIDs(1);
        auto device = std::make_shared<PipeWireDevice>(server, session, id, node, rate, names);
        std::weak_ptr<Core> weak = shared_from_this();
        device->onStreamEnded = [weak](AudioObjectID ended) {
          if (auto core = weak.lock()) core->streamEnded(ended);
        };
        bySerial[node.serial] = device;
        server.registerObject(id, device);
        server.registerDevice(device);
      } else if (it->second->nominalRate() != rate) {
        it->second->setRate(rate);
        const AudioObjectPropertyAddress a[2] = {
            globalAddress(kAudioDevicePropertyNominalSampleRate),
            globalAddress(kAudioDevicePropertyActualSampleRate)};
        server.propertiesChanged(it->second->deviceID(), a);
      }
    }

    // The graph's quantum is every device's buffer: its listeners hear of a change.
    if (const auto q = session->quantum(); q != quantum) {
      const bool first = quantum == 0;
      quantum = q;
      if (!first) {
        const AudioObjectPropertyAddress buffer =
            globalAddress(kAudioDevicePropertyBufferFrameSize);
        for (auto& [serial, device] : bySerial)
          server.propertiesChanged(device->deviceID(), {&buffer, 1});
        if (driver)
          for (auto* d : {&driver->main, &driver->companion})
            server.propertiesChanged((*d)->deviceID(), {&buffer, 1});
      }
    }

    // The session's defaults.
    const auto pick = [&](const std::string& name, bool source) {
      for (const auto& node : state.nodes)
        if (node.source == source && node.name == name)
          if (auto it = bySerial.find(node.serial); it != bySerial.end())
            return it->second->deviceID();
      return kAudioObjectUnknown;
    };
    if (const AudioObjectID in = pick(state.defaultSource, true); in != kAudioObjectUnknown)
      server.setDefaultInputDevice(in);
    if (const AudioObjectID out = pick(state.defaultSink, false); out != kAudioObjectUnknown)
      server.setDefaultOutputDevice(out);
  }

  void withdrawDriver() {
    if (!driver) return;
    // The plug-in first: whoever a device's death or the device list's change sends
    // looking for the driver no longer finds it (nor its companion by UID) while its
    // devices are being withdrawn.
    server.unregisterPlugIn(driver->plugIn);
    server.unregisterObject(driver->plugIn);
    const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    for (auto* d : {&driver->main, &driver->companion}) {
      (*d)->setAlive(false);
      (*d)->shutdown();
      server.propertiesChanged((*d)->deviceID(), {&alive, 1});
      server.unregisterObject((*d)->deviceID());
      server.unregisterDevice((*d)->deviceID());
    }
    driver.reset();
  }

  // The driver's objects follow the service's four nodes; other clients'
  // streams linked to "Veyra Audio" are its talking clients.
  void refreshDriver(const pipewire::SessionState& state) {
    if (!names) return;
    const DriverServiceNames& n = *names;
    const pipewire::PipeWireNode* source = nullptr;
    const pipewire::PipeWireNode* sink = nullptr;
    for (const auto& node : state.nodes) {
      if (node.name == n.sourceNode && node.source) source = &node;
      if (node.name == n.sinkNode && !node.source) sink = &node;
    }
    const pipewire::PipeWireStreamNode* in = nullptr;
    const pipewire::PipeWireStreamNode* out = nullptr;
    for (const auto& stream : state.streams) {
      if (stream.name == n.companionInNode) in = &stream;
      if (stream.name == n.companionOutNode) out = &stream;
    }
    std::vector<std::uint64_t> serials;
    if (source && sink && in && out)
      serials = {source->serial, sink->serial, in->serial, out->serial};
    if (driver && driver->serials != serials) withdrawDriver();
    if (serials.empty()) return;
    if (!driver) {
      Driver d;
      d.serials = serials;
      const AudioObjectID base = server.allocateObjectIDs(3);
      d.plugIn = base;
      const double rate = nominalRateOf(*source, state);
      d.main =
          std::make_shared<ServiceDevice>(session, n, base + 1, base, n.mainDeviceName,
                                          n.mainDeviceUID, false, n.sourceNode, n.sinkNode, rate);
      d.companion = std::make_shared<ServiceDevice>(
          session, n, base + 2, base, n.companionDeviceName, n.companionDeviceUID, true,
          n.companionOutNode, n.companionInNode, rate);
      server.registerObject(d.plugIn, std::make_shared<ServicePlugIn>(n, base + 1, base + 2));
      server.registerObject(base + 1, d.main);
      server.registerObject(base + 2, d.companion);
      // The plug-in before the devices: whoever the device list's change
      // sends looking for the driver finds its plug-in and companion there.
      server.registerPlugIn(d.plugIn);
      server.registerDevice(d.main);
      server.registerDevice(d.companion);
      driver = std::move(d);
    }
    // Talking clients: other clients' nodes linked to the source or the
    // sink; this process's own streams and the service's nodes do not count.
    std::set<std::uint32_t> own, talking;
    for (const auto& stream : state.streams)
      if (stream.own || stream.name == n.companionInNode || stream.name == n.companionOutNode)
        own.insert(stream.id);
    for (const auto& l : state.links) {
      if (l.outputNode == source->id && !own.count(l.inputNode)) talking.insert(l.inputNode);
      if (l.inputNode == sink->id && !own.count(l.outputNode)) talking.insert(l.outputNode);
    }
    const auto count = static_cast<std::uint32_t>(talking.size());
    const std::uint32_t before = driver->talking;
    driver->talking = count;
    driver->main->setTalkingClients(count);
    if ((before == 0) != (count == 0)) {
      const AudioObjectPropertyAddress toci = globalAddress(n.talkingClientsIndicator);
      server.propertiesChanged(driver->main->deviceID(), {&toci, 1});
    }
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!closed) withdrawDriver();
    }
    std::map<std::uint64_t, std::shared_ptr<PipeWireDevice>> devices;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      closed = true;
      devices.swap(bySerial);
    }
    const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    for (auto& [serial, device] : devices) {
      device->setAlive(false);
      device->shutdown();
      server.propertiesChanged(device->deviceID(), {&alive, 1});
      server.unregisterDevice(device->deviceID());
      server.unregisterObject(device->deviceID());
    }
  }
};

PipeWireDevices::PipeWireDevices(AudioServer& server, std::shared_ptr<pipewire::Session> session,
                                 std::optional<DriverServiceNames> names)
    : core_(std::make_shared<Core>(server, std::move(session), std::move(names))) {}

PipeWireDevices::~PipeWireDevices() { stop(); }

void PipeWireDevices::start() {
  std::weak_ptr<Core> weak = core_;
  core_->session->setChangeHandler([weak] {
    if (auto core = weak.lock()) core->schedule();
  });
  core_->refresh();
}

void PipeWireDevices::stop() {
  core_->session->setChangeHandler(nullptr);
  core_->close();
}

pipewire::Session& PipeWireDevices::session() { return *core_->session; }

void PipeWireDevices::refresh() { core_->refresh(); }

std::optional<AudioObjectID> PipeWireDevices::deviceForSerial(std::uint64_t serial) const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  auto it = core_->bySerial.find(serial);
  if (it == core_->bySerial.end()) return std::nullopt;
  return it->second->deviceID();
}

std::optional<OSStatus> PipeWireDevices::requestDefaultDevice(bool input, AudioObjectID device) {
  std::string name;
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (auto& [serial, d] : core_->bySerial)
      if (d->deviceID() == device) {
        ours = true;
        if (d->node().source == input) name = d->node().name;
      }
  }
  if (!ours) return std::nullopt;
  if (name.empty()) return kAudioHardwareBadDeviceError;
  return core_->session->setDefault(input, name) ? kAudioHardwareNoError
                                                 : kAudioHardwareUnspecifiedError;
}

DeviceBackendFactory pipeWireDeviceBackend(std::shared_ptr<pipewire::Session> session,
                                           std::optional<DriverServiceNames> names) {
  return [session, names](AudioServer& server) -> std::unique_ptr<DeviceBackend> {
    auto s = session;
    if (!s) {
      try {
        s = pipewire::Session::connect();
      } catch (const pipewire::SessionUnavailable& e) {
        throw AudioServerBootstrapError(std::string("the PipeWire audio backend cannot run: ") +
                                        e.what());
      }
    }
    return std::make_unique<PipeWireDevices>(server, std::move(s), names);
  };
}

DeviceBackendKind pipewireBackendKind() {
  return {"pipewire", [] { return pipewire::Session::reachable(); },
          [](const AudioServerBootstrap& bootstrap) {
            // The driver runs in its host service, not in this process: the
            // service's nodes are presented as the driver's objects.
            return std::vector<DeviceBackendFactory>{
                pipeWireDeviceBackend(nullptr, bootstrap.driverService)};
          }};
}

}  // namespace platform::coreaudio
