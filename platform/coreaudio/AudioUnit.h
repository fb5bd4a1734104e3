// The HAL output audio unit: a client's connection to one device, with an
// input side (element 1: the device's capture, delivered through the input
// callback and pulled with AudioUnitRender) and an output side (element 0:
// the render callback fills what the device plays). Formats on the client
// side are 32-bit float PCM at any rate: a rate other than the device's is
// converted (per channel, high quality, a fixed count per cycle on the input
// side and exactly the device's frames on the output side); channels map one
// to one, extra device channels stay silent.
#pragma once

#include <cstdint>

#include "platform/coreaudio/Types.h"

namespace platform::coreaudio {

struct AudioComponentDescription {
  std::uint32_t componentType = 0;
  std::uint32_t componentSubType = 0;
  std::uint32_t componentManufacturer = 0;
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};
inline constexpr std::uint32_t kAudioUnitType_Output = fourCC("auou");
inline constexpr std::uint32_t kAudioUnitSubType_HALOutput = fourCC("ahal");
inline constexpr std::uint32_t kAudioUnitManufacturer_Apple = fourCC("appl");

struct AudioComponentEntry;
using AudioComponent = const AudioComponentEntry*;
struct AudioUnitInstance;
using AudioUnit = AudioUnitInstance*;
using AudioComponentInstance = AudioUnit;

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitRenderActionFlags = std::uint32_t;

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_IsRunning = 2001;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;

// Real-time callbacks (the device's IO thread). For the input callback ioData
// is null: it pulls the captured frames with AudioUnitRender on element 1.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
  AURenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};

// The HAL output unit matches {output, HAL output, Apple} (zero fields match
// anything); answers null past the last match.
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc);
// The new unit is bound to the current server's default output device, with
// output enabled and input disabled.
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

// Properties: EnableIO (UInt32; input scope element 1, output scope element 0),
// CurrentDevice (AudioObjectID, global), StreamFormat (device side: input scope
// of element 1 and output scope of element 0, read-only; client side: output
// scope of element 1 and input scope of element 0), MaximumFramesPerSlice
// (UInt32, global, default 4096), SetInputCallback (global),
// SetRenderCallback (input scope of element 0), IsRunning (read-only).
// Everything but the callbacks is fixed while the unit is initialised.
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData,
                              std::uint32_t inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, std::uint32_t* ioDataSize);

OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit inUnit);
// Returns only when neither callback is running or will run again.
OSStatus AudioOutputUnitStop(AudioUnit inUnit);

// Copies the frames captured in the current IO cycle (element 1) into ioData
// in the client format; buffers without data are pointed at the unit's own
// storage. Real-time safe.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, std::uint32_t inOutputBusNumber,
                         std::uint32_t inNumberFrames, AudioBufferList* ioData);

}  // namespace platform::coreaudio
