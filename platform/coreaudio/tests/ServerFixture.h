// A fresh audio server installed as the process's current one for a test's life.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/AudioUnit.h"
#include "platform/coreaudio/SimulatedDevices.h"

namespace platform::coreaudio::testing {

// Installs a fresh server as the process's current one for the test's life.
class ScopedServer {
 public:
  explicit ScopedServer(ClockMode clock = ClockMode::manual)
      : server_(AudioServer::create({clock})), previous_(AudioServer::setCurrent(server_)) {}
  ~ScopedServer() { AudioServer::setCurrent(previous_); }
  AudioServer& operator*() const { return *server_; }
  AudioServer* operator->() const { return server_.get(); }
  SimulatedDevices& sim() const { return server_->simulated(); }

 private:
  std::shared_ptr<AudioServer> server_;
  std::shared_ptr<AudioServer> previous_;
};

inline SimulatedDeviceConfig microphone(std::string name, double rate = 48000,
                                        std::uint32_t frames = 512) {
  SimulatedDeviceConfig c;
  c.name = std::move(name);
  c.nominalSampleRate = rate;
  c.inputChannels = {1};
  c.ioFrames = frames;
  return c;
}

inline SimulatedDeviceConfig speakers(std::string name, double rate = 48000,
                                      std::uint32_t channels = 2) {
  SimulatedDeviceConfig c;
  c.name = std::move(name);
  c.nominalSampleRate = rate;
  c.outputChannels = {channels};
  return c;
}

// Sets a 32-bit property of an audio unit.
inline OSStatus setU32(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope s, AudioUnitElement e,
                       std::uint32_t v) {
  return AudioUnitSetProperty(u, id, s, e, &v, sizeof v);
}

}  // namespace platform::coreaudio::testing
