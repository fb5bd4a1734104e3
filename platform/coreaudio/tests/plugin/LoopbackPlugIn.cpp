// A tiny driver plug-in for the host's tests: two stereo devices wired by two
// loopback rings. "Loop A" (object 2, visible) and "Loop B" (object 5,
// hidden, UID "loop-b"); what is played into one device's output is recorded
// from the other's input. One 256-frame clock, computed without locks.
// Initialize counts its loads in host storage under "loads".

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/coreaudio/plugin/AudioServerPlugIn.h"
#include "platform/coreaudio/plugin/HostTime.h"

using namespace platform::coreaudio::plugin;

namespace {

constexpr UInt32 kPeriod = 256;
// Holds 64 periods. Sample times are mapped into it by modulo, so a frame is overwritten once the
// writer is 16384 frames further on.
constexpr UInt32 kRingFrames = 16384;
constexpr UInt32 kChannels = 2;
// The numbering carries meaning: a device's input stream is its id + 1 and its output stream its
// id + 2, and deviceOf() splits the streams at kOutA. Renumbering must keep this.
enum : AudioObjectID {
  kPlugIn = 1,
  kDevA = 2,
  kInA = 3,
  kOutA = 4,
  kDevB = 5,
  kInB = 6,
  kOutB = 7
};

AudioServerPlugInHostRef gHost = nullptr;
// One rate serves both devices, so changing it through either one changes both.
std::atomic<double> gRate{48000.0};
// The rate asked for in SetData, kept until the host calls PerformChange.
double gPendingRate = 48000.0;
// Counts the starts of both devices together; the shared clock is anchored when it leaves 0.
std::atomic<int> gRunning{0};
std::atomic<UInt64> gAnchor{0};
std::atomic<ULONG> gRefs{0};

// Interleaved stereo indexed by sample time. lastWritten is the sample time just past the newest
// block, and it is what tells a reader whether its frames have arrived.
struct Ring {
  float samples[kRingFrames * kChannels];
  std::atomic<double> lastWritten{0};
};
Ring gRings[2];  // 0: A -> B, 1: B -> A

// The host's driver reference is a pointer to a pointer to the function table. All three objects
// are static, so the reference stays valid whatever the reference count says.
AudioServerPlugInDriverInterface gInterface;
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;
AudioServerPlugInDriverRef gDriver = &gInterfacePtr;

bool isDevice(AudioObjectID id) { return id == kDevA || id == kDevB; }
bool isStream(AudioObjectID id) { return id == kInA || id == kOutA || id == kInB || id == kOutB; }
// Meaningful only for stream ids: 3 and 4 belong to device 2, 6 and 7 to device 5. Callers check
// isStream() first.
AudioObjectID deviceOf(AudioObjectID stream) { return stream <= kOutA ? kDevA : kDevB; }
bool isInput(AudioObjectID stream) { return stream == kInA || stream == kInB; }

AudioStreamBasicDescription format() {
  // Each packet is one frame of two 32-bit floats, hence 8 bytes per packet and per frame.
  return {gRate.load(),
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          8,
          1,
          8,
          2,
          32,
          0};
}

// Any selector other than the name yields the UID, so callers pass only these two.
const char* text(AudioObjectID id, AudioObjectPropertySelector s) {
  if (s == fourCC("lnam")) return id == kDevA ? "Loop A" : "Loop B";
  return id == kDevA ? "loop-a" : "loop-b";
}

template <typename T>
OSStatus answer(const T& value, UInt32 room, UInt32* outSize, void* out) {
  // On too little room neither the output nor its size is touched.
  if (room < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, &value, sizeof(T));
  *outSize = sizeof(T);
  return 0;
}

OSStatus list(std::initializer_list<AudioObjectID> ids, UInt32 room, UInt32* outSize, void* out) {
  UInt32 n = 0;
  for (AudioObjectID id : ids) {
    // A short buffer gets as many whole ids as fit and still succeeds: room for 6 bytes yields one
    // id and a size of 4.
    if ((n + 1) * 4 > room) break;
    std::memcpy(static_cast<char*>(out) + 4 * n++, &id, 4);
  }
  *outSize = 4 * n;
  return 0;
}

// The answer of every property, or 'who?'; with room 0 and out null answers the size only.
OSStatus property(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 qSize,
                  const void* q, UInt32 room, UInt32* outSize, void* out) {
  static char scratch[256];
  // A size query runs the same code as a fetch but writes into scratch, whose contents are
  // ignored, so the size and the data come from one place. The largest answer, the 40-byte stream
  // format, fits easily.
  const bool sizing = out == nullptr;
  if (sizing) {
    out = scratch;
    room = sizeof scratch;
  }
  const UInt32 s = a->mSelector;
  const UInt32 scope = a->mScope;
  if (id == kPlugIn) {
    switch (s) {
      case fourCC("clas"): return answer(fourCC("aplg"), room, outSize, out);
      case fourCC("ownd"):
      case fourCC("dev#"): return list({kDevA, kDevB}, room, outSize, out);
      case fourCC("uidd"): {
        // The qualifier carries the UID to look up. A UID that matches neither device answers
        // object 0 with success, not an error.
        if (qSize != sizeof(CFStringRef) || !q) return kAudioHardwareBadPropertySizeError;
        CFStringRef uid;
        std::memcpy(&uid, q, sizeof uid);
        const char* t = uid ? CFStringGetCStringPtr(uid, kCFStringEncodingUTF8) : nullptr;
        AudioObjectID found = 0;
        if (t && std::strcmp(t, "loop-a") == 0) found = kDevA;
        if (t && std::strcmp(t, "loop-b") == 0) found = kDevB;
        return answer(found, room, outSize, out);
      }
    }
  } else if (isDevice(id)) {
    switch (s) {
      case fourCC("clas"): return answer(fourCC("adev"), room, outSize, out);
      case fourCC("stdv"): return answer(UInt32{kPlugIn}, room, outSize, out);
      case fourCC("lnam"):
      case fourCC("uid "):
        // A size query answers with a null reference, because a string created here would have no
        // one to release it.
        if (sizing) return answer(CFStringRef{}, room, outSize, out);
        // The caller receives a newly created string and owns the reference.
        return answer(CFStringCreateWithCString(nullptr, text(id, s), kCFStringEncodingUTF8), room,
                      outSize, out);
      case fourCC("tran"): return answer(fourCC("virt"), room, outSize, out);
      case fourCC("livn"): return answer(UInt32{1}, room, outSize, out);
      // Either device reports running as soon as one of them has been started, since the count is
      // shared.
      case fourCC("goin"): return answer(UInt32(gRunning.load() > 0), room, outSize, out);
      case fourCC("hidn"): return answer(UInt32(id == kDevB), room, outSize, out);
      case fourCC("nsrt"): return answer(gRate.load(), room, outSize, out);
      case fourCC("fsiz"):
      case fourCC("ring"): return answer(kPeriod, room, outSize, out);
      case fourCC("ownd"):
        // For device 5 this gives streams 6 and 7.
        return list({AudioObjectID(id + 1), AudioObjectID(id + 2)}, room, outSize, out);
      case fourCC("stm#"):
        if (scope == kAudioObjectPropertyScopeInput)
          return list({AudioObjectID(id + 1)}, room, outSize, out);
        if (scope == kAudioObjectPropertyScopeOutput)
          return list({AudioObjectID(id + 2)}, room, outSize, out);
        return list({AudioObjectID(id + 1), AudioObjectID(id + 2)}, room, outSize, out);
    }
  } else if (isStream(id)) {
    switch (s) {
      case fourCC("clas"): return answer(fourCC("astr"), room, outSize, out);
      case fourCC("stdv"): return answer(deviceOf(id), room, outSize, out);
      case fourCC("sdir"): return answer(UInt32(isInput(id)), room, outSize, out);
      case fourCC("sfmt"):
      case fourCC("pft "): return answer(format(), room, outSize, out);
    }
  } else {
    return kAudioHardwareBadObjectError;
  }
  // Reached when the object exists but has no such selector. HasProperty relies on this code, and
  // on the bad-object one above, to tell absence from other failures.
  return kAudioHardwareUnknownPropertyError;
}

HRESULT QueryInterface(void*, CFUUIDBytes uuid, void** out) {
  if (!out) return kAudioHardwareIllegalOperationError;
  if (uuid == kIUnknownUUIDBytes || uuid == kAudioServerPlugInDriverInterfaceUUIDBytes) {
    gRefs.fetch_add(1);
    *out = gDriver;
    return kS_OK;
  }
  return kE_NOINTERFACE;
}
ULONG AddRef(void*) { return gRefs.fetch_add(1) + 1; }
// A count already at 0 stays there instead of wrapping round to a huge unsigned value.
ULONG Release(void*) { return gRefs.load() ? gRefs.fetch_sub(1) - 1 : 0; }

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  gHost = host;
  // The state is static, so rate, run count and rings are put back to their starting values here.
  gRate.store(48000.0);
  gRunning.store(0);
  for (auto& r : gRings) {
    std::memset(r.samples, 0, sizeof r.samples);
    r.lastWritten.store(0);
  }
  // Stays 0 when nothing has been stored yet, so the first load writes 1.
  SInt32 loads = 0;
  CFPropertyListRef saved = nullptr;
  host->CopyFromStorage(host, CFSTR("loads"), &saved);
  if (saved) {
    CFNumberGetValue(static_cast<CFNumberRef>(saved), kCFNumberSInt32Type, &loads);
    // The host handed over a copy, which is released here once its number has been read.
    CFRelease(saved);
  }
  ++loads;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &loads);
  host->WriteToStorage(host, CFSTR("loads"), number);
  CFRelease(number);
  return 0;
}
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                      const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}
// Fills both client slots of the table. No client is recorded; only the device id and the presence
// of the info are checked.
OSStatus Client(AudioServerPlugInDriverRef, AudioObjectID id,
                const AudioServerPlugInClientInfo* info) {
  return !isDevice(id) ? kAudioHardwareBadObjectError
         : info        ? 0
                       : kAudioHardwareIllegalOperationError;
}
// Second half of a rate change: SetData stores the wanted rate and asks the host, which calls back
// here with the same action number, 1. Other actions succeed without effect.
OSStatus PerformChange(AudioServerPlugInDriverRef, AudioObjectID id, UInt64 action, void*) {
  if (!isDevice(id)) return kAudioHardwareBadObjectError;
  if (action == 1) {
    gRate.store(gPendingRate);
    const AudioObjectPropertyAddress a{fourCC("nsrt"), kAudioObjectPropertyScopeGlobal, 0};
    // The rate is shared, so the other device has changed as well, and the host must be told
    // because it asked only about this one.
    gHost->PropertiesChanged(gHost, id == kDevA ? kDevB : kDevA, 1, &a);
  }
  return 0;
}
OSStatus AbortChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return 0; }
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                    const AudioObjectPropertyAddress* a) {
  UInt32 size = 0;
  // Only the unknown-property and bad-object codes mean absent. The UID lookup, probed here with a
  // null qualifier, fails with a size error and so still counts as present.
  return a &&
         property(id, a, sizeof(CFStringRef), nullptr, 0, &size, nullptr) !=
             kAudioHardwareUnknownPropertyError &&
         property(id, a, sizeof(CFStringRef), nullptr, 0, &size, nullptr) !=
             kAudioHardwareBadObjectError;
}
OSStatus IsSettable(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                    const AudioObjectPropertyAddress* a, Boolean* out) {
  *out = isDevice(id) && a->mSelector == fourCC("nsrt");
  return 0;
}
OSStatus GetSize(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                 const AudioObjectPropertyAddress* a, UInt32 qSize, const void* q, UInt32* out) {
  // The lookup's size is fixed at one 4-byte object id, so it is answered without needing a UID to
  // look up.
  if (id == kPlugIn && a->mSelector == fourCC("uidd")) {
    *out = 4;
    return 0;
  }
  // The null output pointer is what makes property() answer the size only.
  return property(id, a, qSize, q, 0, out, nullptr);
}
OSStatus GetData(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                 const AudioObjectPropertyAddress* a, UInt32 qSize, const void* q, UInt32 room,
                 UInt32* outSize, void* out) {
  return property(id, a, qSize, q, room, outSize, out);
}
OSStatus SetData(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                 const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 size,
                 const void* data) {
  if (!isDevice(id) || a->mSelector != fourCC("nsrt")) return kAudioHardwareUnknownPropertyError;
  if (size != 8) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&gPendingRate, data, 8);
  if (gPendingRate != 44100.0 && gPendingRate != 48000.0)
    return kAudioHardwareIllegalOperationError;
  // The new rate does not take effect here; PerformChange applies it when the host calls back.
  // Asking for the current rate succeeds without troubling the host.
  if (gPendingRate != gRate.load()) gHost->RequestDeviceConfigurationChange(gHost, id, 1, nullptr);
  return 0;
}
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID id, UInt32) {
  if (!isDevice(id)) return kAudioHardwareBadObjectError;
  // fetch_add returns the earlier count, so only the first start of either device sets the anchor.
  // A second start joins the running clock, which keeps both devices on one timeline.
  if (gRunning.fetch_add(1) == 0) gAnchor.store(hostTimeNow());
  return 0;
}
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID id, UInt32) {
  if (!isDevice(id)) return kAudioHardwareBadObjectError;
  // The anchor is left alone; the next start from 0 replaces it.
  gRunning.fetch_sub(1);
  return 0;
}
OSStatus ZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID id, UInt32, Float64* sample,
                       UInt64* host, UInt64* seed) {
  if (!isDevice(id)) return kAudioHardwareBadObjectError;
  const HostTimeBase base = hostTimeBase();
  // Length of a period in host ticks. At 48000 Hz it is 256 * 1e9 / 48000, about 5333333 ns, which
  // the time base's denom / numer turns into ticks.
  const double ticksPerPeriod = kPeriod * 1e9 / gRate.load() * base.denom / base.numer;
  const UInt64 anchor = gAnchor.load();
  const UInt64 now = hostTimeNow();
  // Counts the whole periods since the anchor. The min keeps the unsigned subtraction from
  // wrapping when now is earlier than the anchor. At 48000 Hz, 12 ms after the anchor is 2.25
  // periods, so the answer is sample 512 at the anchor plus about 10.67 ms.
  const double periods =
      std::floor(static_cast<double>(now - std::min(now, anchor)) / ticksPerPeriod);
  *sample = periods * kPeriod;
  *host = anchor + static_cast<UInt64>(periods * ticksPerPeriod);
  *seed = 1;
  return 0;
}
OSStatus WillDo(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, Boolean* willDo,
                Boolean* inPlace) {
  // Only reading input and writing the mix are offered, the two operations DoIO carries out.
  // Either output pointer may be null.
  if (willDo)
    *willDo =
        op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
  if (inPlace) *inPlace = true;
  return 0;
}
OSStatus BeginEnd(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                  const AudioServerPlugInIOCycleInfo*) {
  return 0;
}
OSStatus DoIO(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32,
              UInt32 op, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main,
              void*) {
  // The stream must belong to the device named, because the ring is chosen by the device alone.
  if (!isDevice(device) || !isStream(stream) || deviceOf(stream) != device)
    return kAudioHardwareBadObjectError;
  auto* data = static_cast<float*>(main);
  if (op == kAudioServerPlugInIOOperationWriteMix && !isInput(stream)) {
    // A writes ring 0 and B ring 1. The read branch below picks the opposite one, and that
    // crossing is the loopback.
    Ring& ring = gRings[device == kDevA ? 0 : 1];
    const double t = cycle->mOutputTime.mSampleTime;
    for (UInt32 i = 0; i < frames; ++i) {
      // Wraps frame by frame, so a block may straddle the end of the ring: from sample time 16380,
      // frame 10 lands at position 6.
      const UInt64 pos = (static_cast<UInt64>(t) + i) % kRingFrames;
      for (UInt32 c = 0; c < kChannels; ++c)
        ring.samples[pos * kChannels + c] = data[i * kChannels + c];
    }
    // Stored only after the samples, with release order, so a reader that sees the new end through
    // its acquire load also sees the samples before it.
    ring.lastWritten.store(t + frames, std::memory_order_release);
    return 0;
  }
  if (op == kAudioServerPlugInIOOperationReadInput && isInput(stream)) {
    Ring& ring = gRings[device == kDevA ? 1 : 0];
    const double t = cycle->mInputTime.mSampleTime;
    // Gives silence unless the whole block has been written. A 256-frame read at 1000 needs
    // lastWritten to be at least 1256; before any write it is 0, so every read from time 0 on is
    // silent.
    if (t > ring.lastWritten.load(std::memory_order_acquire) - frames) {
      std::memset(data, 0, frames * kChannels * sizeof(float));
      return 0;
    }
    for (UInt32 i = 0; i < frames; ++i) {
      const UInt64 pos = (static_cast<UInt64>(t) + i) % kRingFrames;
      for (UInt32 c = 0; c < kChannels; ++c)
        data[i * kChannels + c] = ring.samples[pos * kChannels + c];
    }
    return 0;
  }
  // Any other operation, or a read or write on a stream of the wrong direction, ends here.
  return kAudioHardwareBadObjectError;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* Loopback_Create(CFAllocatorRef,
                                                                        CFUUIDRef type) {
  // The factory answers only for the audio server plug-in type and returns null for a missing or
  // different one.
  if (!type || !(CFUUIDGetUUIDBytes(type) == kAudioServerPlugInTypeUUIDBytes)) return nullptr;
  // Entries are positional and must follow the interface's field order. Client serves for both
  // adding and removing a client, and BeginEnd for both sides of an IO operation.
  gInterface = {nullptr,       QueryInterface, AddRef,   Release,       Initialize,  CreateDevice,
                DestroyDevice, Client,         Client,   PerformChange, AbortChange, HasProperty,
                IsSettable,    GetSize,        GetData,  SetData,       StartIO,     StopIO,
                ZeroTimeStamp, WillDo,         BeginEnd, DoIO,          BeginEnd};
  return gDriver;
}
