#pragma once
// Internal declarations of the VeyraAudio driver plug-in: object IDs, the
// process-wide driver state and the operations of the driver interface table,
// grouped by the file that implements them.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "VeyraAudio/DriverIdentity.h"
#include "platform/coreaudio/plugin/AudioServerPlugIn.h"

namespace veyra::driver {

using namespace platform::coreaudio::plugin;

// ---- objects ------------------------------------------------------------------

enum : AudioObjectID {
  kObjectPlugIn = 1,
  kObjectBox = 2,
  kObjectDevice = 3,
  kObjectInputStream = 4,
  kObjectInputVolume = 5,
  kObjectInputMute = 6,
  kObjectOutputStream = 7,
  kObjectOutputVolume = 8,
  kObjectOutputMute = 9,
  kObjectPitch = 10,
  kObjectClockSource = 11,
  kObjectCompanion = 12,
  kObjectCompanionInputStream = 13,
  kObjectCompanionOutputStream = 14,
  kObjectCompanionClockSource = 15,
};

enum class SubObjectKind { stream, control };
struct SubObject {
  AudioObjectID id;
  SubObjectKind kind;
  AudioObjectPropertyScope scope;
};
inline constexpr std::array<SubObject, 8> kMainDeviceObjects{{
    {kObjectInputStream, SubObjectKind::stream, kAudioObjectPropertyScopeInput},
    {kObjectInputVolume, SubObjectKind::control, kAudioObjectPropertyScopeInput},
    {kObjectInputMute, SubObjectKind::control, kAudioObjectPropertyScopeInput},
    {kObjectOutputStream, SubObjectKind::stream, kAudioObjectPropertyScopeOutput},
    {kObjectOutputVolume, SubObjectKind::control, kAudioObjectPropertyScopeOutput},
    {kObjectOutputMute, SubObjectKind::control, kAudioObjectPropertyScopeOutput},
    {kObjectPitch, SubObjectKind::control, kAudioObjectPropertyScopeOutput},
    {kObjectClockSource, SubObjectKind::control, kAudioObjectPropertyScopeGlobal},
}};
inline constexpr std::array<SubObject, 3> kCompanionObjects{{
    {kObjectCompanionInputStream, SubObjectKind::stream, kAudioObjectPropertyScopeInput},
    {kObjectCompanionOutputStream, SubObjectKind::stream, kAudioObjectPropertyScopeOutput},
    {kObjectCompanionClockSource, SubObjectKind::control, kAudioObjectPropertyScopeGlobal},
}};

inline constexpr std::array<double, 13> kSupportedSampleRates{
    8000, 16000, 24000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
bool isSupportedSampleRate(double rate);

inline constexpr UInt32 kIOBufferFrames = 480;  // IO buffer and zero-time-stamp period
inline constexpr UInt32 kRingFrames = 65536;    // stereo frames per loopback ring
inline constexpr UInt32 kChannels = 2;
inline constexpr std::size_t kClientCapacity = 256;
inline constexpr std::size_t kBundleIDBytes = 256;

// The identifier of the application whose own IO on the main device is not
// counted as a call, the driver's own, and its private properties: the
// driver's identity (DriverIdentity.h).
using identity::kApplicationBundleID;
using identity::kDriverBundleID;
inline constexpr AudioObjectPropertySelector kPropertyTalkingClientsIndicator =
    identity::kTalkingClientsIndicator;
inline constexpr AudioObjectPropertySelector kPropertyTalkingClientsCount =
    identity::kTalkingClientsCount;

// The only stream format: stereo interleaved packed 32-bit float.
AudioStreamBasicDescription streamFormat(double sampleRate);

// ---- state ----------------------------------------------------------------------

struct DriverClientRecord {
  UInt32 clientID;
  std::int32_t processID;
  char bundleID[kBundleIDBytes];
  bool isDoingIO;
  bool isSelf;
};

// One loopback ring: 65536 interleaved stereo frames, one writing device and
// one reading device. Beside each frame the ring keeps the sample time it was
// written for (-1: never since the clock started), so that a read finds out
// frame by frame whether its span was written, whatever gaps the writer left
// elsewhere. The stamps, the last-written time and the cleared flag are
// shared lock-free between the two IO threads; the writer publishes with
// release order after copying its block and stamping it.
struct LoopbackRing {
  std::atomic<float*> samples{nullptr};
  std::atomic<std::atomic<std::int64_t>*> stamps{nullptr};
  std::atomic<double> lastWrittenSampleTime{0};
  std::atomic<bool> cleared{true};
};

struct DriverState {
  // Guarded by stateMutex (atomics where the IO path or the clock reads them).
  std::mutex stateMutex;
  UInt32 refCount = 0;
  std::atomic<AudioServerPlugInHostRef> host{nullptr};
  bool boxAcquired = true;
  CFStringRef boxName = nullptr;
  double sampleRate = 48000;
  double pendingSampleRate = 0;
  float pitch = 0.5f;
  bool pitchControlVisible = false;
  std::atomic<UInt32> clockSourceItem{0};
  std::atomic<double> hostTicksPerFrame{0};
  std::atomic<double> adjustedHostTicksPerFrame{0};
  std::array<bool, 4> streamActive{true, true, true, true};  // 4, 7, 13, 14
  std::atomic<float> inputGain{1.0f};
  std::array<UInt64, 2> ioRunning{0, 0};  // main, companion

  // The clock, guarded by clockMutex; reset under stateMutex value by value.
  std::mutex clockMutex;
  std::atomic<UInt64> clockPeriodCount{0};
  std::atomic<UInt64> clockAnchorHostTime{0};
  std::atomic<double> clockOffset{0};

  // Ring 0: main output -> companion input. Ring 1: companion output -> main input.
  std::array<LoopbackRing, 2> rings;
  std::atomic<UInt64> readCount{0};
  std::atomic<UInt64> writeCount{0};

  // Client list, guarded by clientMutex.
  std::mutex clientMutex;
  std::array<DriverClientRecord, kClientCapacity> clients{};
  std::size_t clientCount = 0;
};

DriverState& state();
AudioServerPlugInDriverRef driverRef();
bool isDriver(const void* driver);

// Host calls; each does nothing without a host.
void reportPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector);
void reportPropertiesChanged(AudioObjectID object,
                             std::initializer_list<AudioObjectPropertySelector> selectors);
void requestConfigurationChangeAsync(AudioObjectID device, UInt64 action);

// Clock rates from the host time base, the current rate and the pitch; call
// with the state mutex held.
void recomputeClockRatesLocked(DriverState& s);

// ---- properties (Properties.cpp) -------------------------------------------------

Boolean hasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                    const AudioObjectPropertyAddress* address);
OSStatus isPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                            pid_t clientPID, const AudioObjectPropertyAddress* address,
                            Boolean* outIsSettable);
OSStatus getPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                             pid_t clientPID, const AudioObjectPropertyAddress* address,
                             UInt32 qualifierDataSize, const void* qualifierData,
                             UInt32* outDataSize);
OSStatus getPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, UInt32* outDataSize,
                         void* outData);
OSStatus setPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, const void* data);

// ---- clients (Clients.cpp) ----------------------------------------------------------

OSStatus addDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                         const AudioServerPlugInClientInfo* clientInfo);
OSStatus removeDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            const AudioServerPlugInClientInfo* clientInfo);
// Sets or clears a client's IO flag; answers the counted clients before and
// after, and the flag's previous value (false when the client is unknown).
struct ClientIOChange {
  std::size_t countedBefore;
  std::size_t countedAfter;
  bool wasDoingIO;
  bool found;
};
ClientIOChange setClientDoingIO(UInt32 clientID, bool doingIO);
std::size_t countedClients();

// ---- IO (LoopbackIO.cpp) --------------------------------------------------------------

OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus willDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus beginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                          UInt32 operationID, UInt32 ioBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo* ioCycleInfo);
OSStatus doIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                       AudioObjectID stream, UInt32 clientID, UInt32 operationID,
                       UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                       void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus endIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                        UInt32 operationID, UInt32 ioBufferFrameSize,
                        const AudioServerPlugInIOCycleInfo* ioCycleInfo);

}  // namespace veyra::driver
