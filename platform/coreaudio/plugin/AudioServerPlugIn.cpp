// The driver plug-in interface of the audio server stand-in.
#include "platform/coreaudio/plugin/AudioServerPlugIn.h"

namespace platform::coreaudio::plugin {

namespace {

// Turns the 16-byte identifiers of the header into CFUUIDRef objects for the three accessors
// below, passing the bytes in their stored order; the objects are constant ones obtained by a Get
// call, so callers do not release them.
CFUUIDRef constantUUID(const CFUUIDBytes& b) {
  return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, b.byte0, b.byte1, b.byte2, b.byte3,
                                        b.byte4, b.byte5, b.byte6, b.byte7, b.byte8, b.byte9,
                                        b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15);
}

}  // namespace

CFUUIDRef kAudioServerPlugInTypeUUID() { return constantUUID(kAudioServerPlugInTypeUUIDBytes); }
CFUUIDRef kAudioServerPlugInDriverInterfaceUUID() {
  return constantUUID(kAudioServerPlugInDriverInterfaceUUIDBytes);
}
CFUUIDRef kIUnknownUUID() { return constantUUID(kIUnknownUUIDBytes); }

}  // namespace platform::coreaudio::plugin
