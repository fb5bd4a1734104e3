// The simulated device backend: hardware devices made in code, with sources
// feeding their inputs and a capture sink recording their output mix, driven
// by a real-time or a manual clock (AudioServerOptions::clock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/coreaudio/DeviceBackend.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

class AudioServer;
class SimulatedDevice;

struct SineSource {
  double frequency = 440.0;
  float amplitude = 0.5f;
};
struct NoiseSource {  // uniform white noise in [-amplitude, amplitude]
  float amplitude = 0.1f;
  std::uint64_t seed = 1;
};
struct FileSource {  // a sound file read at setup (any rate; played sample by sample)
  std::string path;
  bool loop = false;
};
struct ScriptedSource {  // these mono samples, then silence (or again from the start)
  std::vector<float> samples;
  bool loop = false;
};
// Silence, or one of the sources. Mono sources feed every input channel; a
// file feeds channel c from its channel c modulo its channel count.
using SimulatedSource =
    std::variant<std::monostate, SineSource, NoiseSource, FileSource, ScriptedSource>;

struct SimulatedDeviceConfig {
  std::string name = "Simulated Device";
  std::string uid;  // default: "sim-<id>"
  std::string modelUID = "SimulatedModel";
  std::string manufacturer = "Veyra Simulation";
  std::uint32_t transportType = kAudioDeviceTransportTypeBuiltIn;
  double nominalSampleRate = 48000.0;
  std::vector<double> availableSampleRates{44100.0, 48000.0};
  // 'asrt': by default the nominal rate scaled by the clock skew; a test may
  // force any value (0 models a device that cannot tell).
  std::optional<double> actualSampleRate;
  std::vector<std::uint32_t> inputChannels;   // channels per input stream; empty: no input
  std::vector<std::uint32_t> outputChannels;  // channels per output stream; empty: no output
  std::uint32_t ioFrames = 512;               // IO slice size
  std::uint32_t ioFramesJitter = 0;  // slices vary in ioFrames ± jitter (seeded, deterministic)
  std::uint64_t jitterSeed = 1;
  double clockSkewPPM = 0.0;  // the device clock runs this much fast (+) or slow (-)
  bool hidden = false;
  bool canBeDefault = true;
  SimulatedSource source;
  std::size_t captureFrames = 0;  // > 0: record up to this many frames of the first output stream
};

class SimulatedDevices final : public DeviceBackend {
 public:
  explicit SimulatedDevices(AudioServer& server);
  ~SimulatedDevices() override;

  std::string_view name() const override { return "simulated"; }
  void stop() override;
  std::optional<std::uint64_t> nextManualCycle() override;
  void runManualCycle(std::uint64_t hostTime) override;
  SimulatedDevices(const SimulatedDevices&) = delete;
  SimulatedDevices& operator=(const SimulatedDevices&) = delete;

  // Adds a device at the end of the device list. Fires 'dev#' on the system
  // object, and 'dIn '/'dOut' when the device becomes the first default.
  AudioObjectID addDevice(SimulatedDeviceConfig config);
  // Stops its IO, marks it dead and removes it. Fires 'livn' on the device,
  // 'dev#' on the system, and 'dIn '/'dOut' when it was a default (the next
  // device of that direction becomes the default). False when unknown.
  bool removeDevice(AudioObjectID device);
  // Fires 'livn' on the device.
  void setAlive(AudioObjectID device, bool alive);
  // Fires 'nsrt' and 'asrt' on the device (also done by a client's 'nsrt' write).
  void setNominalSampleRate(AudioObjectID device, double rate);
  // Fires 'asrt'.
  void setActualSampleRate(AudioObjectID device, std::optional<double> rate);
  // Fires 'slay' in that scope. Throws std::logic_error while the device runs IO.
  void setStreamChannels(AudioObjectID device, AudioObjectPropertyScope scope,
                         std::vector<std::uint32_t> channels);
  void setName(AudioObjectID device, std::string name);  // fires 'lnam'
  void setSource(AudioObjectID device, SimulatedSource source);
  // Frames of the first output stream recorded so far (interleaved).
  std::vector<float> captured(AudioObjectID device) const;
  void clearCapture(AudioObjectID device);
  std::uint64_t cyclesRun(AudioObjectID device) const;

  // Manual clock: the server's advance() (every backend's devices move together).
  void advance(std::chrono::nanoseconds duration);
  std::uint64_t manualNow() const noexcept;

  std::shared_ptr<SimulatedDevice> find(AudioObjectID device) const;

 private:
  AudioServer& server_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimulatedDevice>> devices_;
  std::shared_ptr<SimulatedDevice> due_;  // the device whose cycle nextManualCycle found
};

}  // namespace platform::coreaudio
