#pragma once
// The driver plug-in interface of the audio server stand-in.
//
// A driver plug-in is a bundle (see CoreFoundation.h) whose Info.plist
// registers a factory function for the plug-in type kAudioServerPlugInTypeUUID.
// The host loads the bundle, calls the factory with that type UUID, asks the
// answered object for kAudioServerPlugInDriverInterfaceUUID through
// QueryInterface, calls Initialize once with its host interface and from then
// on drives the plug-in through the 22 operations of the driver interface
// table, from any of its threads (IO operations from real-time threads).
//
// A driver reference points at a pointer to the interface table, so that
// (*driver)->Operation(driver, ...) works from a reference alone; every
// operation receives the reference it was called through. The host interface
// is handed over as a pointer that the driver passes back in every host call;
// a host may embed AudioServerPlugInHostInterface as the base of its own type.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/plugin/CoreFoundation.h"

namespace platform::coreaudio::plugin {

using OSStatus = std::int32_t;
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;

// A four-character code as the platform packs it: first character in the most
// significant byte.
constexpr UInt32 fourCC(const char (&code)[5]) {
  return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// ---- status codes -----------------------------------------------------------

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError =
    static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError =
    static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError =
    static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCC("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCC("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCC("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError =
    static_cast<OSStatus>(fourCC("!dat"));
inline constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCC("!hog"));

// COM-style results of QueryInterface.
inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// ---- objects and property addresses -----------------------------------------

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The plug-in object always has this ID.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = fourCC("ptru");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourCC("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourCC("****");

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// ---- property data types ----------------------------------------------------

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;
inline constexpr AudioFormatID kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
inline constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;

struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// Variable length: mNumberChannelDescriptions entries follow the header.
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};
constexpr UInt32 audioChannelLayoutSize(UInt32 descriptions) {
  return static_cast<UInt32>(offsetof(AudioChannelLayout, mChannelDescriptions)) +
         descriptions * static_cast<UInt32>(sizeof(AudioChannelDescription));
}
static_assert(audioChannelLayoutSize(2) == 52);

// Entries of a device's custom property list.
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = fourCC("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = fourCC("plst");
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

// ---- time stamps and IO cycles ----------------------------------------------

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;

// Host times are ticks of the host clock (HostTime.h).
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};

// What the host tells the driver about the IO cycle in progress: the sample
// times at which the cycle's input was captured and its output will be
// played, and the device's current time.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mCurrentTime;
  Float64 mDeviceHostTicksPerFrame;
};

// IO operations of a cycle, in the order the host performs them.
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = fourCC("thrd");
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = fourCC("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = fourCC("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = fourCC("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = fourCC("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = fourCC("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = fourCC("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = fourCC("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = fourCC("cmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = fourCC("rite");

// ---- clients ----------------------------------------------------------------

// A client of a device: the host's client ID, the client's process and its
// bundle identifier (null when it has none; borrowed for the call).
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};

// ---- the host interface -------------------------------------------------------

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInHostInterface {
  // Tells the host (and through it every listener) that properties of an
  // object changed. May be called from any thread, never from an IO operation.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                UInt32 numberAddresses,
                                const AudioObjectPropertyAddress* addresses);
  // Copies a value the plug-in stored under key; *outData is null when there is
  // none. The caller owns (releases) the copy.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                              CFPropertyListRef* outData);
  // Stores a property-list value under key, persistently across loads.
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                             CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // Asks the host to stop IO on a device and then call the driver's
  // PerformDeviceConfigurationChange with the same action and info.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host,
                                               AudioObjectID deviceObjectID, UInt64 changeAction,
                                               void* changeInfo);
};

// ---- the driver interface -----------------------------------------------------

struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInDriverInterface {
  void* _reserved;
  // IUnknown
  HRESULT (*QueryInterface)(void* driver, CFUUIDBytes interfaceUUID, void** outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  // Basic operations
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo,
                           AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID deviceObjectID, UInt64 changeAction,
                                               void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                             AudioObjectID deviceObjectID, UInt64 changeAction,
                                             void* changeInfo);
  // Properties
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                         pid_t clientProcessID, const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                 pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                  pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierDataSize, const void* qualifierData,
                                  UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                              pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                              UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                              pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                              const void* data);
  // IO
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                      UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                     UInt32 clientID);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                               UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                            AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                             UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

// The factory a bundle exports (its name is given by the bundle's
// Info.plist): answers a driver reference for the requested type, or null.
using AudioServerPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator,
                                                   CFUUIDRef requestedTypeUUID);

// ---- interface identifiers ----------------------------------------------------

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes{
    0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes{
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
// 00000000-0000-0000-C000-000000000046: IUnknown.
inline constexpr CFUUIDBytes kIUnknownUUIDBytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Immortal UUID objects of the identifiers above.
CFUUIDRef kAudioServerPlugInTypeUUID();
CFUUIDRef kAudioServerPlugInDriverInterfaceUUID();
CFUUIDRef kIUnknownUUID();

constexpr bool operator==(const CFUUIDBytes& a, const CFUUIDBytes& b) {
  return a.byte0 == b.byte0 && a.byte1 == b.byte1 && a.byte2 == b.byte2 && a.byte3 == b.byte3 &&
         a.byte4 == b.byte4 && a.byte5 == b.byte5 && a.byte6 == b.byte6 && a.byte7 == b.byte7 &&
         a.byte8 == b.byte8 && a.byte9 == b.byte9 && a.byte10 == b.byte10 && a.byte11 == b.byte11 &&
         a.byte12 == b.byte12 && a.byte13 == b.byte13 && a.byte14 == b.byte14 &&
         a.byte15 == b.byte15;
}

}  // namespace platform::coreaudio::plugin
