// The client side of the audio server: objects, properties, listeners and IO procedures.
#include "platform/coreaudio/AudioHardware.h"

#include <cstring>

#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"

namespace platform::coreaudio {

// ---- strings ------------------------------------------------------------------

namespace pi = platform::coreaudio::plugin;

AudioStringRef audioStringCreate(std::string_view utf8) {
  // The copy supplies the terminating zero that a string_view need not have and that the C-string
  // call reads up to. Text with a zero byte inside therefore ends at that byte.
  const std::string text(utf8);
  return pi::CFStringCreateWithCString(pi::kCFAllocatorDefault, text.c_str(),
                                       pi::kCFStringEncodingUTF8);
}

std::optional<std::string> audioStringValue(AudioStringRef string) {
  // AudioStringRef is a plain const void*, so the type ID is compared before the cast below. Null,
  // or an object of another type, answers nothing.
  if (!string || pi::CFGetTypeID(string) != pi::CFStringGetTypeID()) return std::nullopt;
  const char* text =
      pi::CFStringGetCStringPtr(static_cast<pi::CFStringRef>(string), pi::kCFStringEncodingUTF8);
  if (!text) return std::nullopt;
  // The characters behind the pointer belong to the string object. Copying them lets the result
  // outlive a release of the reference, which readStringProperty depends on.
  return std::string(text);
}

void audioStringRelease(AudioStringRef string) {
  // CFRelease must not be given null, so the check here lets callers pass on a reference that was
  // never made.
  if (string) pi::CFRelease(string);
}

// ---- forwarding -----------------------------------------------------------------

bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  return address && AudioServer::current()->hasProperty(object, *address);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       bool* outIsSettable) {
  // The server takes the address by reference, so a null pointer has to be turned away before it
  // is dereferenced. The other forwarding calls with an address do the same;
  // AudioObjectHasProperty answers false instead.
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->isPropertySettable(object, *address, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierDataSize, const void* qualifierData,
                                        std::uint32_t* outDataSize) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->getPropertyDataSize(object, *address, qualifierDataSize,
                                                     qualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->getPropertyData(object, *address, qualifierDataSize, qualifierData,
                                                 ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t dataSize, const void* data) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->setPropertyData(object, *address, qualifierDataSize, qualifierData,
                                                 dataSize, data);
}

AudioObjectPropertyListenerBlock makePropertyListener(
    AudioObjectPropertyListenerFunction function) {
  // Each call allocates a new shared function, and the pointer is the listener's identity.
  // Wrapping the same function twice gives two different listeners, so keep the returned value for
  // the removal.
  return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(function));
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<Executor> queue,
                                             AudioObjectPropertyListenerBlock listener) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->addPropertyListener(object, *address, std::move(queue),
                                                     std::move(listener));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                std::shared_ptr<Executor> queue,
                                                AudioObjectPropertyListenerBlock listener) {
  if (!address) return kAudioHardwareIllegalOperationError;
  return AudioServer::current()->removePropertyListener(object, *address, std::move(queue),
                                                        listener);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            std::shared_ptr<Executor> queue,
                                            AudioDeviceIOBlock block) {
  // A queue is refused before the server is asked, so no procedure is created and outProcID is
  // left untouched.
  if (queue) return kAudioHardwareUnsupportedOperationError;
  return AudioServer::current()->createIOProc(device, std::move(block), outProcID);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  return AudioServer::current()->startIOProc(device, procID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  return AudioServer::current()->stopIOProc(device, procID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  return AudioServer::current()->destroyIOProc(device, procID);
}

// ---- typed reads -------------------------------------------------------------------

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope,
                                         AudioObjectPropertyElement element) {
  return AudioObjectPropertyAddress{selector, scope, element};
}

namespace {
// Reads a value whose size is known at compile time. T must be trivially copyable, because the
// server writes raw bytes over it.
template <typename T>
std::optional<T> readFixed(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value{};
  std::uint32_t size = sizeof(T);
  // The server lowers size to the bytes it wrote, so a shorter value is caught here. Reading a
  // 4-byte integer as a double succeeds with size 4, which is not 8, and answers nothing.
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0 ||
      size != sizeof(T))
    return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> readStringProperty(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address) {
  auto ref = readFixed<AudioStringRef>(object, address);
  // A successful read may still deliver a null reference; that counts as no value, and there is
  // nothing to release.
  if (!ref || !*ref) return std::nullopt;
  auto text = audioStringValue(*ref);
  // The read handed over a new reference, so it is released here whether or not the text could be
  // extracted. It must come after audioStringValue, which reads from the string.
  audioStringRelease(*ref);
  return text;
}

std::optional<std::uint32_t> readUInt32Property(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address) {
  return readFixed<std::uint32_t>(object, address);
}

std::optional<double> readFloat64Property(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address) {
  return readFixed<double>(object, address);
}

std::optional<std::vector<AudioObjectID>> readObjectListProperty(
    AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) return std::nullopt;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  // An empty list is a valid answer, distinct from a failed read. Returning now also avoids
  // passing the data pointer of an empty vector, which may be null and which the server's value
  // objects reject.
  if (ids.empty()) return ids;
  // The room is stated in whole IDs. If the reported size were 14, the vector would hold 3 IDs and
  // the room would be 12 bytes, not 14.
  size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != 0)
    return std::nullopt;
  // The list can change between the size call and this read. With room for 3 IDs and 8 bytes
  // written, the result shrinks to 2; a list that has grown is cut to the room given.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::optional<AudioObjectID> translateUIDToDevice(AudioObjectID systemOrPlugIn,
                                                  std::string_view uid) {
  // The qualifier is the reference itself, so its address and pointer size are passed below, not
  // the characters. The reference remains ours during the call.
  AudioStringRef qualifier = audioStringCreate(uid);
  const auto address = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = kAudioObjectUnknown;
  std::uint32_t size = sizeof device;
  const OSStatus status = AudioObjectGetPropertyData(systemOrPlugIn, &address, sizeof qualifier,
                                                     &qualifier, &size, &device);
  // Released before the status is looked at, so the failing and the successful path both give the
  // reference back.
  audioStringRelease(qualifier);
  // An unknown UID is not an error to the system object: it answers success with
  // kAudioObjectUnknown. Both outcomes become an empty result here.
  if (status != 0 || device == kAudioObjectUnknown) return std::nullopt;
  return device;
}

std::string osStatusFailureText(std::string_view call, OSStatus status) {
  return std::string(call) + " failed (OSStatus=" + std::to_string(status) + ")";
}

}  // namespace platform::coreaudio
