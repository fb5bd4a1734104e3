// The simulated device backend, driven by a real or manual clock.
#include "platform/coreaudio/SimulatedDevices.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "platform/concurrency/Realtime.h"
#include "platform/concurrency/Thread.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "platform/coreaudio/detail/DeviceProperties.h"

namespace platform::coreaudio {

namespace {

// Plays generated or recorded sound into the inputs of devices made in code and can record what is
// played to them. SimulatedDevices finds a device by ID, changes it and announces property changes
// through the server. A cycle renders the source, passes the input and time stamps to DeviceIO,
// copies the first output mix and picks the next slice length. With the real clock the device's
// thread sleeps until each deadline; with the manual clock nextManualCycle picks the device due
// first and runManualCycle then runs it. In a device, clockMutex_ guards starting and stopping,
// while atomics carry rate, source and recorded length between threads.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One source as the IO thread plays it; only that thread touches the state.
struct SourceState {
  SimulatedSource spec;
  std::vector<float> fileSamples;  // interleaved
  std::uint32_t fileChannels = 1;
  // Frames already played from this source. It is the position for sine, script and file, and a
  // new source starts at 0.
  std::uint64_t frame = 0;
  std::uint64_t rng = 0;

  // Loads a sound file completely before the source is published, so rendering only reads memory.
  // A file that cannot be opened throws, and the caller's current source stays as it was.
  static std::unique_ptr<SourceState> make(SimulatedSource source) {
    auto s = std::make_unique<SourceState>();
    if (auto* f = std::get_if<FileSource>(&source)) {
      SF_INFO info{};
      SNDFILE* file = sf_open(f->path.c_str(), SFM_READ, &info);
      if (!file) throw std::runtime_error("cannot open sound file: " + f->path);
      s->fileChannels = static_cast<std::uint32_t>(std::max(info.channels, 1));
      s->fileSamples.resize(static_cast<std::size_t>(info.frames) * s->fileChannels);
      const sf_count_t got = sf_readf_float(file, s->fileSamples.data(), info.frames);
      sf_close(file);
      // Shrinks the buffer to the frames really read. A short read drops the tail, and a result of
      // 0 or less leaves no samples, which render plays as silence.
      s->fileSamples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
                            s->fileChannels);
    }
    if (auto* n = std::get_if<NoiseSource>(&source)) s->rng = n->seed;
    // The move comes last because f and n point into source.
    s->spec = std::move(source);
    return s;
  }

  // Fills `frames` interleaved frames of `channels` channels at `rate`.
  void render(float* out, std::uint32_t frames, std::uint32_t channels, std::uint32_t firstChannel,
              double rate) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::uint64_t n = frame + i;
      float mono = 0.0f;
      bool perChannel = false;
      if (auto* sine = std::get_if<SineSource>(&spec)) {
        // The phase is cut to a fraction of one turn before the sine, which keeps the argument
        // small however long the source runs. At 440 Hz and 48000 frames per second, frame 120 is
        // 1.1 turns, so 0.1 is used.
        const double phase = std::fmod(sine->frequency * static_cast<double>(n) / rate, 1.0);
        mono = sine->amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
      } else if (auto* noise = std::get_if<NoiseSource>(&spec)) {
        // The top 53 bits, as many as a double holds exactly, are scaled by 2^-53 to give u in [0,
        // 1), and 2u - 1 spreads that over [-1, 1). Each frame draws a new number, so a second
        // input stream gets different noise from the first.
        const double u = static_cast<double>(splitmix(rng) >> 11) * (1.0 / 9007199254740992.0);
        mono = noise->amplitude * static_cast<float>(2.0 * u - 1.0);
      } else if (auto* script = std::get_if<ScriptedSource>(&spec)) {
        const auto size = script->samples.size();
        // The size test must come first, since n % size with an empty script would divide by zero.
        // With 3 samples, frame 4 plays sample 1 when looping and silence otherwise.
        if (size != 0 && (script->loop || n < size)) mono = script->samples[n % size];
      } else if (auto* file = std::get_if<FileSource>(&spec)) {
        perChannel = true;
        const std::size_t fileFrames = fileSamples.size() / fileChannels;
        for (std::uint32_t c = 0; c < channels; ++c) {
          float v = 0.0f;
          // firstChannel + c counts channels across the whole device. For a stereo file and two
          // stereo input streams, the second stream has firstChannel 2 and so plays file channels
          // 0 and 1 again.
          if (fileFrames != 0 && (file->loop || n < fileFrames))
            v = fileSamples[(n % fileFrames) * fileChannels + (firstChannel + c) % fileChannels];
          out[static_cast<std::size_t>(i) * channels + c] = v;
        }
      }
      if (!perChannel)
        for (std::uint32_t c = 0; c < channels; ++c)
          out[static_cast<std::size_t>(i) * channels + c] = mono;
    }
  }
};

}  // namespace

class SimulatedDevice final : public ValueObject,
                              public AudioDevice,
                              public std::enable_shared_from_this<SimulatedDevice> {
 public:
  // The initializers read config_ after the parameter has been moved from, which works because
  // config_ is declared before io_, nominal_ and jitterState_. The body sets a source and the
  // first slice length, so both exist before a cycle can run.
  SimulatedDevice(AudioServer& server, AudioObjectID id, SimulatedDeviceConfig config)
      : server_(server),
        id_(id),
        config_(std::move(config)),
        io_(layoutFor(config_)),
        nominal_(config_.nominalSampleRate),
        jitterState_(config_.jitterSeed) {
    if (config_.uid.empty()) config_.uid = "sim-" + std::to_string(id);
    io_.setSampleRate(config_.nominalSampleRate);
    setSource(config_.source);
    capture_.assign(config_.captureFrames * captureChannels(), 0.0f);
    pendingSlice_ = nextSlice();
  }

  ~SimulatedDevice() override { shutdown(); }

  static IOLayout layoutFor(const SimulatedDeviceConfig& c) {
    // The largest slice nextSlice can return: 512 frames with a jitter of 128 need room for 640.
    return IOLayout{c.inputChannels, c.outputChannels, c.ioFrames + c.ioFramesJitter};
  }

  // ---- AudioDevice ----
  AudioObjectID deviceID() const override { return id_; }
  bool isHidden() override { return config_.hidden; }
  bool canBeDefault(bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.canBeDefault && !config_.hidden;
  }
  bool isAlive() override { return alive_.load(); }
  std::optional<std::string> deviceUID() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.uid;
  }
  double nominalRate() override { return nominal_.load(); }
  DeviceIO& io() override { return io_; }

  void ioStarted() override {
    std::unique_lock<std::mutex> lock(clockMutex_);
    ioActive_ = true;
    if (server_.clockMode() == ClockMode::manual) {
      // The manual timeline restarts at the server's present time, so the first cycle falls due
      // one slice after the start.
      anchor_ = server_.hostTime();
      framesSinceAnchor_ = 0;
      return;
    }
    // The thread is created at the first start and kept through later stops, when it sleeps on
    // clockCv_ until ioActive_ is set again.
    if (!thread_.joinable()) thread_ = std::thread([this] { threadMain(); });
    lock.unlock();
    clockCv_.notify_all();
  }

  void ioStopped() override {
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      ioActive_ = false;
    }
    clockCv_.notify_all();
  }

  // Ends IO for good, because quit_ is not cleared again. It may be called more than once: removal
  // or stop calls it, and so does the destructor.
  void shutdown() {
    io_.stopAll();
    {
      std::lock_guard<std::mutex> lock(clockMutex_);
      ioActive_ = false;
      quit_ = true;
    }
    clockCv_.notify_all();
    // A thread cannot join itself, so a shutdown that runs on the IO thread skips the join and
    // detaches below. Destroying a std::thread that is still joinable would terminate the program.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
  }

  // ---- control ----
  void setAlive(bool alive) { alive_.store(alive); }
  void setNominal(double rate) {
    nominal_.store(rate);
    io_.setSampleRate(rate);
    // Raised after the new rate is stored, so that an IO thread that sees the new generation also
    // sees the new rate when it restarts its timeline.
    rateGeneration_.fetch_add(1);
  }
  void setActual(std::optional<double> rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.actualSampleRate = rate;
  }
  void setName(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.name = std::move(name);
  }
  void setChannels(AudioObjectPropertyScope scope, std::vector<std::uint32_t> channels) {
    // The check comes before anything is changed, so a refused call leaves configuration and
    // recording as they were.
    if (io_.running())
      throw std::logic_error("stream layout cannot change while the device runs IO");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (scope == kAudioObjectPropertyScopeInput ? config_.inputChannels : config_.outputChannels) =
          std::move(channels);
      // The recording is interleaved by the first output stream's channel count, so old samples
      // would be misread under a new count. Buffer and length therefore start over.
      capture_.assign(config_.captureFrames * captureChannels(), 0.0f);
      captured_.store(0);
    }
    io_.setLayout(layoutFor(config_));
  }
  void setSource(SimulatedSource source) {
    // Built before the lock is taken, so loading a file does not hold up property reads, and a
    // throw changes nothing.
    auto state = SourceState::make(std::move(source));
    std::lock_guard<std::mutex> lock(mutex_);
    // The IO thread may still read the previous state; keep it until the device goes.
    sources_.push_back(std::move(state));
    // The raw pointer stays valid when sources_ grows, because the vector moves only the
    // unique_ptrs and not the states they own.
    source_.store(sources_.back().get());
  }
  std::vector<float> captured() const {
    // The acquire load pairs with the release store in runCycle: samples below this frame count
    // were written before the count became visible.
    const std::size_t n = captured_.load(std::memory_order_acquire) * captureChannels();
    return std::vector<float>(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void clearCapture() { captured_.store(0); }
  std::uint64_t cycles() const { return cycles_.load(); }
  std::uint32_t captureChannels() const {
    return config_.outputChannels.empty() ? 0 : config_.outputChannels.front();
  }

  // Frames per real second of the device clock. A nominal 48000 with a skew of +100 PPM gives
  // 48004.8, so cycles come slightly sooner, while sources are still rendered at the nominal rate.
  double effectiveRate() const { return nominal_.load() * (1.0 + config_.clockSkewPPM * 1e-6); }

  // ---- manual clock ----
  bool manualActive() {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return ioActive_ && !quit_;
  }
  std::uint64_t manualDue() {
    std::lock_guard<std::mutex> lock(clockMutex_);
    // Computed from the total frames since the start, so rounding does not add up. At 48000 with
    // slices of 512, the first cycle is due after 10666667 ns (rounded up) and the third after
    // exactly 32000000 ns; adding rounded steps would give 32000001.
    return anchor_ +
           static_cast<std::uint64_t>(std::ceil(
               static_cast<double>(framesSinceAnchor_ + pendingSlice_) * 1e9 / effectiveRate()));
  }
  void manualCycle(std::uint64_t hostNow) {
    // clockMutex_ is not held during the cycle, so clients running in it can start or stop IO.
    // runCycle has already chosen the next pendingSlice_ when the frames just run are added.
    const std::uint32_t frames = runCycle(hostNow);
    std::lock_guard<std::mutex> lock(clockMutex_);
    framesSinceAnchor_ += frames;
  }

 protected:
  bool has(const AudioObjectPropertyAddress& a) override {
    return a.mSelector == kAudioDevicePropertyBufferFrameSizeRange || isDeviceProperty(a);
  }
  bool settable(const AudioObjectPropertyAddress& a) override {
    return a.mSelector == kAudioDevicePropertyNominalSampleRate;
  }
  OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t, const void*,
                 PropertyValue& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
      // The min keeps the unsigned subtraction from wrapping when the jitter exceeds the slice.
      // 512 with a jitter of 128 answers 384 to 640.
      out = PropertyValue::of(AudioValueRange{
          double(config_.ioFrames - std::min(config_.ioFrames, config_.ioFramesJitter)),
          double(config_.ioFrames + config_.ioFramesJitter)});
      return kAudioHardwareNoError;
    }
    DeviceFacts f;
    f.name = config_.name;
    f.manufacturer = config_.manufacturer;
    f.uid = config_.uid;
    f.modelUID = config_.modelUID;
    f.transportType = config_.transportType;
    f.alive = alive_.load();
    f.running = io_.running();
    f.canBeDefault = config_.canBeDefault;
    f.hidden = config_.hidden;
    f.nominalRate = nominal_.load();
    // The test is whether a rate was set, not whether it is nonzero, so a forced 0 is reported as
    // 0.
    f.actualRate = config_.actualSampleRate ? *config_.actualSampleRate : effectiveRate();
    f.availableRates = config_.availableSampleRates;
    f.bufferFrames = config_.ioFrames;
    f.inputStreams = config_.inputChannels;
    f.outputStreams = config_.outputChannels;
    f.streamBufferFrames = config_.ioFrames;
    return deviceValue(a, f, out);
  }
  OSStatus write(const AudioObjectPropertyAddress& a, std::uint32_t size,
                 const void* data) override;

 private:
  std::uint32_t nextSlice() {
    if (config_.ioFramesJitter == 0) return config_.ioFrames;
    // At least one frame is kept: 512 with a jitter of 600 gives a low of 512 - 511 = 1. With a
    // jitter of 128 the range is 384 to 640, and the modulus of 257 lets both ends occur.
    const std::uint32_t low =
        config_.ioFrames - std::min(config_.ioFrames - 1, config_.ioFramesJitter);
    const std::uint32_t high = config_.ioFrames + config_.ioFramesJitter;
    return low + static_cast<std::uint32_t>(splitmix(jitterState_) % (high - low + 1));
  }

  // One IO cycle of pendingSlice_ frames; real-time safe. Answers the frames run.
  std::uint32_t runCycle(std::uint64_t hostNow) {
    const std::uint32_t frames = std::min(pendingSlice_, io_.layout().maxFrames);
    const double rate = nominal_.load();
    SourceState* source = source_.load(std::memory_order_acquire);
    const auto& layout = io_.layout();
    std::uint32_t firstChannel = 0;
    for (std::size_t s = 0; s < layout.inputChannels.size(); ++s) {
      source->render(io_.input(s), frames, layout.inputChannels[s], firstChannel, rate);
      firstChannel += layout.inputChannels[s];
    }
    // Advanced once, after the loop, so that every input stream renders the same span of the
    // source.
    source->frame += frames;

    AudioTimeStamp now;
    now.mSampleTime = sampleTime_;
    now.mHostTime = hostNow;
    now.mRateScalar = 1.0;
    now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid |
                 kAudioTimeStampRateScalarValid;
    AudioTimeStamp inputTime = now;
    AudioTimeStamp outputTime = now;
    // Output is stamped one slice ahead of input. At sample time 1024 with 512 frames, input is
    // stamped 1024 and output 1536, both with the same host time.
    outputTime.mSampleTime = sampleTime_ + frames;
    io_.cycle(frames, now, inputTime, outputTime);

    const std::uint32_t channels =
        layout.outputChannels.empty() ? 0 : layout.outputChannels.front();
    if (channels != 0 && !capture_.empty()) {
      const std::size_t have = captured_.load(std::memory_order_relaxed);
      const std::size_t capacity = capture_.size() / channels;
      // Recording stops when the buffer is full and does not wrap. With room for 1000 frames and
      // 768 recorded, a slice of 512 adds 232, and later ones add none until clearCapture.
      const std::size_t n = std::min<std::size_t>(frames, capacity - std::min(capacity, have));
      if (n) {
        std::copy_n(io_.outputMix(0), n * channels,
                    capture_.begin() + static_cast<std::ptrdiff_t>(have * channels));
        // Published after the samples are copied, so that a reader in captured() does not see a
        // count that covers unwritten frames.
        captured_.store(have + n, std::memory_order_release);
      }
    }
    sampleTime_ += frames;
    // The next length is chosen now because both clocks need it to work out when the next cycle is
    // due.
    pendingSlice_ = nextSlice();
    cycles_.fetch_add(1, std::memory_order_relaxed);
    return frames;
  }

  void threadMain() {
    platform::concurrency::setCurrentThreadName("audio-sim-io");
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * config_.ioFrames / std::max(nominal_.load(), 1.0)));
    platform::concurrency::tryPromoteToRealtime(period, period / 4, period / 2);
    std::unique_lock<std::mutex> lock(clockMutex_);
    while (!quit_) {
      clockCv_.wait(lock, [&] { return quit_ || ioActive_; });
      if (quit_) break;
      // Each start takes a new anchor, so time spent stopped is not made up with extra cycles.
      std::uint64_t anchor = currentHostTime();
      std::uint64_t frames = 0;
      std::uint64_t generation = rateGeneration_.load();
      while (!quit_ && ioActive_) {
        const double rate = effectiveRate();
        const auto due = anchor + static_cast<std::uint64_t>(
                                      static_cast<double>(frames + pendingSlice_) * 1e9 / rate);
        // Takes host nanoseconds as a steady_clock instant, which relies on currentHostTime and
        // steady_clock counting from the same origin.
        const std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(due)};
        // True means IO was stopped or the device is quitting, and false means the deadline has
        // come. A deadline already past returns at once, so late cycles run back to back until
        // they catch up.
        if (clockCv_.wait_until(lock, when, [&] { return quit_ || !ioActive_; })) break;
        // Released for the cycle so that ioStarted, ioStopped and shutdown are not blocked by it,
        // and taken again before the loop tests the flags they set.
        lock.unlock();
        const std::uint32_t ran = runCycle(currentHostTime());
        lock.lock();
        frames += ran;
        // Frames counted at the old rate must not be timed at the new one. After 480000 frames at
        // 48000 (10 s), a change to 44100 would put that same count at about 10.88 s and stall the
        // device, so counting starts again from now.
        if (rateGeneration_.load() != generation) {
          generation = rateGeneration_.load();
          anchor = currentHostTime();
          frames = 0;
        }
      }
    }
  }

  AudioServer& server_;
  AudioObjectID id_;
  mutable std::mutex mutex_;  // config_ and sources_
  SimulatedDeviceConfig config_;
  DeviceIO io_;
  std::atomic<bool> alive_{true};
  std::atomic<double> nominal_;
  std::atomic<std::uint64_t> rateGeneration_{0};
  std::vector<std::unique_ptr<SourceState>> sources_;
  std::atomic<SourceState*> source_{nullptr};
  std::vector<float> capture_;
  std::atomic<std::size_t> captured_{0};
  std::atomic<std::uint64_t> cycles_{0};
  // IO-thread state.
  double sampleTime_ = 0;
  std::uint32_t pendingSlice_ = 0;
  std::uint64_t jitterState_;
  // Clock.
  std::mutex clockMutex_;
  std::condition_variable clockCv_;
  bool ioActive_ = false;
  bool quit_ = false;
  // Used by the manual clock only, together with framesSinceAnchor_. The real clock keeps its own
  // pair as locals in threadMain.
  std::uint64_t anchor_ = 0;
  std::uint64_t framesSinceAnchor_ = 0;
  std::thread thread_;
};

// Accepts only the nominal sample rate, as settable says, and checks selector, size and rate in
// that order before anything changes.
OSStatus SimulatedDevice::write(const AudioObjectPropertyAddress& a, std::uint32_t size,
                                const void* data) {
  if (a.mSelector != kAudioDevicePropertyNominalSampleRate)
    return kAudioHardwareUnknownPropertyError;
  if (size != sizeof(double)) return kAudioHardwareBadPropertySizeError;
  double rate;
  std::memcpy(&rate, data, sizeof rate);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The match is exact, so a rate must equal a listed value: with the default list 48000.0
    // passes and 48000.5 is refused.
    if (std::find(config_.availableSampleRates.begin(), config_.availableSampleRates.end(), rate) ==
        config_.availableSampleRates.end())
      return kAudioHardwareIllegalOperationError;
  }
  // Goes through the owner by ID, so a client's write announces the same two properties as a
  // change made in code. mutex_ is already released, because value() locks it and it is not
  // recursive.
  server_.simulated().setNominalSampleRate(id_, rate);
  return kAudioHardwareNoError;
}

// ---- SimulatedDevices ---------------------------------------------------------------

SimulatedDevices::SimulatedDevices(AudioServer& server) : server_(server) {}

SimulatedDevices::~SimulatedDevices() { stop(); }

// May be called again, as the destructor does, and then finds an empty list. The devices are taken
// out under the lock but shut down outside it, since shutdown joins a thread that may still be
// finishing a cycle.
void SimulatedDevices::stop() {
  due_.reset();
  std::vector<std::shared_ptr<SimulatedDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices.swap(devices_);
  }
  for (auto& d : devices) d->shutdown();
}

std::shared_ptr<SimulatedDevice> SimulatedDevices::find(AudioObjectID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& d : devices_)
    if (d->deviceID() == id) return d;
  return nullptr;
}

AudioObjectID SimulatedDevices::addDevice(SimulatedDeviceConfig config) {
  const AudioObjectID id = server_.allocateObjectIDs(1);
  // The ID comes first because an empty uid is built from it. The device is made before it is
  // listed or registered, so a source file that cannot be opened throws and leaves no half-added
  // device.
  auto device = std::make_shared<SimulatedDevice>(server_, id, std::move(config));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(device);
  }
  server_.registerObject(id, device);
  server_.registerDevice(device);
  return id;
}

bool SimulatedDevices::removeDevice(AudioObjectID id) {
  std::shared_ptr<SimulatedDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](auto& d) { return d->deviceID() == id; });
    if (it == devices_.end()) return false;
    // This reference keeps the device alive through the steps below after it has left the list.
    device = *it;
    devices_.erase(it);
  }
  device->shutdown();
  device->setAlive(false);
  const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  // Announced after alive_ is false and before the object is unregistered, so that the ID still
  // names an object and a listener that reads the property finds the device dead.
  server_.propertiesChanged(id, {&alive, 1});
  server_.unregisterObject(id);
  server_.unregisterDevice(id);
  return true;
}

void SimulatedDevices::setAlive(AudioObjectID id, bool alive) {
  if (auto d = find(id)) {
    d->setAlive(alive);
    const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    server_.propertiesChanged(id, {&a, 1});
  }
}

// Announces the actual rate too, because it follows the nominal one unless a value was forced. An
// unknown ID is ignored, as in the other setters.
void SimulatedDevices::setNominalSampleRate(AudioObjectID id, double rate) {
  if (auto d = find(id)) {
    d->setNominal(rate);
    const AudioObjectPropertyAddress a[2] = {globalAddress(kAudioDevicePropertyNominalSampleRate),
                                             globalAddress(kAudioDevicePropertyActualSampleRate)};
    server_.propertiesChanged(id, a);
  }
}

void SimulatedDevices::setActualSampleRate(AudioObjectID id, std::optional<double> rate) {
  if (auto d = find(id)) {
    d->setActual(rate);
    const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyActualSampleRate);
    server_.propertiesChanged(id, {&a, 1});
  }
}

void SimulatedDevices::setStreamChannels(AudioObjectID id, AudioObjectPropertyScope scope,
                                         std::vector<std::uint32_t> channels) {
  if (auto d = find(id)) {
    d->setChannels(scope, std::move(channels));
    const AudioObjectPropertyAddress a =
        globalAddress(kAudioDevicePropertyStreamConfiguration, scope);
    server_.propertiesChanged(id, {&a, 1});
  }
}

void SimulatedDevices::setName(AudioObjectID id, std::string name) {
  if (auto d = find(id)) {
    d->setName(std::move(name));
    const AudioObjectPropertyAddress a = globalAddress(kAudioObjectPropertyName);
    server_.propertiesChanged(id, {&a, 1});
  }
}

void SimulatedDevices::setSource(AudioObjectID id, SimulatedSource source) {
  if (auto d = find(id)) d->setSource(std::move(source));
}

std::vector<float> SimulatedDevices::captured(AudioObjectID id) const {
  auto d = find(id);
  return d ? d->captured() : std::vector<float>{};
}

void SimulatedDevices::clearCapture(AudioObjectID id) {
  if (auto d = find(id)) d->clearCapture();
}

std::uint64_t SimulatedDevices::cyclesRun(AudioObjectID id) const {
  auto d = find(id);
  return d ? d->cycles() : 0;
}

std::uint64_t SimulatedDevices::manualNow() const noexcept { return server_.hostTime(); }

void SimulatedDevices::advance(std::chrono::nanoseconds duration) { server_.advance(duration); }

// Finds the running device with the earliest deadline and keeps it in due_ for runManualCycle. It
// works on a copy of the list, so mutex_ is not held while the devices' clock locks are taken.
std::optional<std::uint64_t> SimulatedDevices::nextManualCycle() {
  std::vector<std::shared_ptr<SimulatedDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices = devices_;
  }
  due_.reset();
  std::uint64_t nextDue = 0;
  for (auto& d : devices) {
    if (!d->manualActive()) continue;
    const std::uint64_t due = d->manualDue();
    // The strict comparison lets the device added first win a tie. Once it has run, its deadline
    // moves on and the other one is found next.
    if (!due_ || due < nextDue) {
      due_ = d;
      nextDue = due;
    }
  }
  if (!due_) return std::nullopt;
  return nextDue;
}

void SimulatedDevices::runManualCycle(std::uint64_t hostTime) {
  // Moving empties due_, so a second call without a new nextManualCycle does nothing. The device
  // is checked again because its IO may have stopped since it was chosen.
  auto device = std::move(due_);
  if (device && device->manualActive()) device->manualCycle(hostTime);
}

}  // namespace platform::coreaudio
