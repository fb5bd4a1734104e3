// A fresh audio server installed as the process's current one for a test's life.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/coreaudio/AudioHardware.h"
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

// Moves a driver's device to `rate` and waits until `follower` (the device the driver
// moves with it) has followed. A driver loaded again in the same process keeps
// the rate an earlier test left it at, so a test that needs one sets it.
inline bool setDriverRate(AudioServer& server, AudioObjectID device, AudioObjectID follower,
                          double rate) {
  const auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
  if (AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate) != 0) return false;
  for (int i = 0; i < 2000 && readFloat64Property(follower, nsrt) != rate; ++i) {
    server.drainNotifications();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.drainNotifications();
  return readFloat64Property(device, nsrt) == rate && readFloat64Property(follower, nsrt) == rate;
}

}  // namespace platform::coreaudio::testing
