// Objects of the server's object space and the answers they give.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/detail/DeviceIO.h"

namespace platform::coreaudio {

class AudioServer;

// One property answer: plain bytes (a fixed value or a list of items), or a text.
struct PropertyValue {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;
  std::uint32_t itemSize = 0;  // non-zero for lists

  template <typename T>
  static PropertyValue of(const T& value) {
    PropertyValue v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
  }
  template <typename T>
  static PropertyValue list(const std::vector<T>& values) {
    PropertyValue v;
    v.bytes.resize(sizeof(T) * values.size());
    if (!values.empty()) std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
    v.itemSize = sizeof(T);
    return v;
  }
  static PropertyValue string(std::string s) {
    PropertyValue v;
    v.text = std::move(s);
    return v;
  }
};

// Generic object interface, shaped like the driver interface's property operations.
class AudioObjectBase {
 public:
  virtual ~AudioObjectBase() = default;
  virtual bool hasProperty(const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool* out) = 0;
  virtual OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t* outSize) = 0;
  virtual OSStatus getPropertyData(const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t* ioSize, void* out) = 0;
  virtual OSStatus setPropertyData(const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t size, const void* data) = 0;
};

// An object whose answers are computed as PropertyValues.
class ValueObject : public AudioObjectBase {
 public:
  bool hasProperty(const AudioObjectPropertyAddress& address) override;
  OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool* out) override;
  OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t* outSize) override;
  OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t* ioSize, void* out) override;
  OSStatus setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t size, const void* data) override;

 protected:
  virtual bool has(const AudioObjectPropertyAddress& address) = 0;
  virtual bool settable(const AudioObjectPropertyAddress& address) = 0;
  // 'who?' for an unknown property.
  virtual OSStatus value(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                         const void* qualifier, PropertyValue& out) = 0;
  virtual OSStatus write(const AudioObjectPropertyAddress& address, std::uint32_t size,
                         const void* data);
};

// A device of any backend: an object with IO procedures.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual AudioObjectID deviceID() const = 0;
  virtual bool isHidden() = 0;
  virtual bool isAlive() = 0;
  virtual std::optional<std::string> deviceUID() = 0;
  virtual double nominalRate() = 0;
  // Whether the system may choose the device as its default of that
  // direction ('dflt' in the input or output scope).
  virtual bool canBeDefault(bool /*input*/) { return true; }
  virtual DeviceIO& io() = 0;
  // The backend's clock starts and stops running IO cycles.
  virtual void ioStarted() = 0;
  virtual void ioStopped() = 0;
  // Each IO procedure is one client of the device: made, started (a failure
  // refuses the start), stopped, destroyed.
  virtual OSStatus clientAdded(AudioDeviceIOProcID) { return kAudioHardwareNoError; }
  // The server holds this while it starts or stops a procedure of the
  // device, so that each start or stop is one step.
  std::mutex& ioControlMutex() { return ioControlMutex_; }
  virtual OSStatus clientStarting(AudioDeviceIOProcID) { return kAudioHardwareNoError; }
  virtual void clientStopped(AudioDeviceIOProcID) {}
  virtual void clientRemoved(AudioDeviceIOProcID) {}

 private:
  std::mutex ioControlMutex_;
};

}  // namespace platform::coreaudio
