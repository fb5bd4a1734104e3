// The client side of the audio server: audio objects addressed by
// (selector, scope, element), property listeners, and IO procedures on
// devices. Every call goes to the process's current AudioServer
// (AudioServer::current()) and answers a status code; 0 is success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreaudio/ServerExecutors.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

// ---- properties -------------------------------------------------------------

// Text-valued properties (names, UIDs, bundle identifiers) travel as one
// 8-byte string reference: a plugin::CFStringRef (plugin/CoreFoundation.h). A reference read from a
// property is new and owned by the caller, who releases it; a qualifier reference stays the
// caller's.
using AudioStringRef = const void*;
AudioStringRef audioStringCreate(std::string_view utf8);
std::optional<std::string> audioStringValue(AudioStringRef string);
void audioStringRelease(AudioStringRef string);

bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       bool* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierDataSize, const void* qualifierData,
                                        std::uint32_t* outDataSize);
// ioDataSize: room in outData on entry, bytes written on return. A fixed-size
// value in too small a buffer answers '!siz'; lists are cut to whole items.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t dataSize, const void* data);

// ---- listeners ----------------------------------------------------------------

// A listener is identified by the pointer: remove it with the very same value.
using AudioObjectPropertyListenerFunction =
    std::function<void(std::uint32_t numberAddresses, const AudioObjectPropertyAddress* addresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;
AudioObjectPropertyListenerBlock makePropertyListener(AudioObjectPropertyListenerFunction function);

// Calls the listener on `queue` (null: the audio server's notification
// thread) whenever a property matching the address changes; selector, scope
// and element may be wildcards. The listener receives the changed addresses.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<Executor> queue,
                                             AudioObjectPropertyListenerBlock listener);
// Removes the registration with this object, address, queue and listener.
// When it returns, the listener is not running and will not be called again
// for this registration (a listener may remove itself from its own call).
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                std::shared_ptr<Executor> queue,
                                                AudioObjectPropertyListenerBlock listener);

// ---- IO procedures ------------------------------------------------------------

// Called once per IO cycle on the device's IO thread (real-time rules apply).
// Buffers are interleaved 32-bit floats, one buffer per stream; the output
// buffers arrive zeroed and the server mixes every procedure's output.
using AudioDeviceIOBlock = std::function<void(
    const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
    AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;
struct IOProcSlot;
using AudioDeviceIOProcID = IOProcSlot*;

// `queue` must be null: procedures always run on the IO thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            std::shared_ptr<Executor> queue,
                                            AudioDeviceIOBlock block);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
// Returns only when the procedure is not running and will not be called again.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);

// ---- typed reads and helpers ------------------------------------------------

AudioObjectPropertyAddress globalAddress(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
    AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
// Each answers nothing when the read fails or the value has the wrong size.
std::optional<std::string> readStringProperty(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address);
std::optional<std::uint32_t> readUInt32Property(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address);
std::optional<double> readFloat64Property(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address);
std::optional<std::vector<AudioObjectID>> readObjectListProperty(
    AudioObjectID object, const AudioObjectPropertyAddress& address);
// The device with this UID, asked of the system object or of a plug-in
// ('uidd' with the UID as qualifier); nothing when the call fails or answers 0.
std::optional<AudioObjectID> translateUIDToDevice(AudioObjectID systemOrPlugIn,
                                                  std::string_view uid);

// "<call> failed (OSStatus=<status>)", the status as a signed decimal.
std::string osStatusFailureText(std::string_view call, OSStatus status);

}  // namespace platform::coreaudio
