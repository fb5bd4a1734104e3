// Basic value types of the audio server: object IDs, property addresses,
// four-character codes, status codes, stream formats, buffer lists and
// time stamps. Layouts follow the audio server's ABI so that driver plug-ins
// and clients exchange them as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::coreaudio {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioClassID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using FourCharCode = std::uint32_t;

// '4cc' as a big-endian packed 32-bit code: fourCC("dev#").
constexpr FourCharCode fourCC(const char (&s)[5]) {
  // The step through unsigned char stops a byte above 0x7F from being sign-extended over the
  // others. "dev#" gives 0x64657623. The parameter type demands exactly four characters plus the
  // terminator, which is why shorter codes are padded with a space.
  return (static_cast<FourCharCode>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<FourCharCode>(static_cast<unsigned char>(s[3]));
}
// Readable form of a code ("dev#"); non-printable codes print as a number.
std::string fourCCString(FourCharCode code);

// Names one property of an object: which one, in which direction, and for which element. Equality
// compares the three fields literally, so a wildcard equals only the same wildcard; matching by
// wildcard has to be done separately.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = 0;
  AudioObjectPropertyElement mElement = 0;
  friend bool operator==(const AudioObjectPropertyAddress&,
                         const AudioObjectPropertyAddress&) = default;
};

// Zero is also the value of a default-initialized ID, so it must not be given to a real object.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourCC("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// Elements are plain numbers, so their wildcard is the largest 32-bit value, while selectors and
// scopes use the code '****'.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourCC("****");

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// The cast keeps the bits. ASCII characters have the top bit clear, so these codes become positive
// numbers, unlike the negative ones below; test for an error with != kAudioHardwareNoError and not
// with < 0.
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
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCC("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError =
    static_cast<OSStatus>(fourCC("!dat"));
// From here on the codes are negative numbers and not packed characters, so fourCCString shows
// them in decimal.
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

// Object classes.
inline constexpr AudioClassID kAudioObjectClassID = fourCC("aobj");
inline constexpr AudioClassID kAudioSystemObjectClassID = fourCC("asys");
inline constexpr AudioClassID kAudioPlugInClassID = fourCC("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = fourCC("adev");

// Property selectors used by the system, plug-ins and devices.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = fourCC("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourCC("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourCC("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourCC("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourCC("ownd");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
// The trailing space is part of the code, and 'dIn ' must be compared with it.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice =
    fourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice =
    fourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyPlugInList = fourCC("plg#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice =
    fourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = fourCC("piid");
// Has the same value as kAudioHardwarePropertyTranslateUIDToDevice. The selector alone does not
// tell them apart; the object that is asked does. Both names cannot be cases of one switch.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice =
    fourCC("uidd");
// Shares 'dev#' with kAudioHardwarePropertyDevices: on the system object it is the server's device
// list, on a plug-in that plug-in's own.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = fourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = fourCC("box#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = fourCC("uidb");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = fourCC("bdv#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = fourCC("akin");
// The simulated backend announces this after its stored state has changed, so a listener that
// reads it gets the new value.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCC("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice =
    fourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice =
    fourCC("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourCC("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCC("saft");
// This platform's own (no Core Audio property): in the output scope, how long
// ago (Float64 seconds) what a client plays into the device was taken in, its
// processing delay. A device whose audio server passes latency along (the
// PipeWire backend's driver devices) adds it to the latency its clients'
// recorders are told of; devices that do not offer it leave it out.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClientLatency = fourCC("vclt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCC("stm#");
// Depends on the scope: input and output have separate stream layouts, so a change is announced in
// the scope that changed.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration =
    fourCC("slay");
// The one property a client can write on a simulated device. The actual rate below is the measured
// counterpart and may differ from it through clock skew.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    fourCC("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyActualSampleRate = fourCC("asrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCC("fsiz");
// Answered as an AudioValueRange. Simulated devices with jitter give the span their slice length
// moves in.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange =
    fourCC("fsz#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod =
    fourCC("ring");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCC("sfmt");

// Transport types.
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");
inline constexpr std::uint32_t kAudioDeviceTransportTypeContinuityCaptureWired = fourCC("ccwd");
inline constexpr std::uint32_t kAudioDeviceTransportTypeContinuityCaptureWireless = fourCC("ccwl");

// Both ends belong to the range, and a single fixed value is given as equal minimum and maximum.
struct AudioValueRange {
  double mMinimum = 0;
  double mMaximum = 0;
};

// Stream formats (40 bytes).
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
// The format flags are single bits to be combined with |. Float and signed integer describe the
// same sample bits in different ways, so a format sets at most one of them.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
// Changes how the byte counts of a format are read: with this bit set they describe one channel's
// buffer, and without it all channels together.
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// For linear PCM the fields depend on each other: a packet is one frame, so mBytesPerPacket equals
// mBytesPerFrame. Packed interleaved float stereo has 32 bits per channel and 2 channels, so both
// are 8. Changing one field alone leaves a format that contradicts itself.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  // Fills the struct to 40 bytes: one double of 8 and eight 32-bit fields of 4.
  std::uint32_t mReserved = 0;
};
// Fails the build if a field is added or resized, since formats are exchanged as plain bytes and
// the other side would read them at wrong offsets.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// 32-bit float linear PCM: non-interleaved (one buffer per channel) or interleaved.
AudioStreamBasicDescription makeFloatFormat(double sampleRate, std::uint32_t channels,
                                            bool interleaved);

// Describes memory without owning it: copying an AudioBuffer copies only the pointer, and nothing
// here frees mData. mDataByteSize counts bytes, not frames or samples.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// A variable-length list: mNumberBuffers entries follow the count. Lists of
// more than one buffer are allocated with AudioBufferListStorage.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  // Only one entry is declared, and further ones follow it in the same allocation. Copying the
  // struct by value or using sizeof covers just the first, so the size must come from
  // audioBufferListSize.
  AudioBuffer mBuffers[1];
};
// Bytes of a list holding n buffers (n may be 0).
constexpr std::size_t audioBufferListSize(std::uint32_t n) {
  // Starts from the offset of the entries, not from sizeof the list, which already contains one.
  // With 8-byte pointers the offset is 8 and an entry takes 16, so 0 buffers need 8 bytes, 1 needs
  // 24 and 2 need 40.
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * n;
}

// Its fields add up to 24 bytes without padding, so it fits into AudioTimeStamp without gaps.
// Reordering them would change the layout that is exchanged.
struct SMPTETime {
  std::int16_t mSubframes = 0;
  std::int16_t mSubframeDivisor = 0;
  std::uint32_t mCounter = 0;
  std::uint32_t mType = 0;
  std::uint32_t mFlags = 0;
  std::int16_t mHours = 0;
  std::int16_t mMinutes = 0;
  std::int16_t mSeconds = 0;
  std::int16_t mFrames = 0;
};

// Each bit says that one field of AudioTimeStamp holds a real value. A reader must test the bit
// first, since an unset field is simply 0, which is also a possible time.
inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr std::uint32_t kAudioTimeStampRateScalarValid = 1u << 2;

// Ties a position on the device's sample timeline to a host time in nanoseconds. Simulated devices
// mark sample time, host time and rate scalar as valid (flags 1 + 2 + 4 = 7) and leave the word
// clock and SMPTE fields at zero.
struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
  double mRateScalar = 0;
  std::uint64_t mWordClockTime = 0;
  SMPTETime mSMPTETime;
  std::uint32_t mFlags = 0;
  std::uint32_t mReserved = 0;
};

// Host time: nanoseconds of the monotonic clock (the time base is 1/1).
std::uint64_t currentHostTime();

}  // namespace platform::coreaudio
