// The audio path: starting and stopping IO, the shared zero-time-stamp clock
// and the two loopback rings between the main device and its companion.
//
// DoIOOperation runs on the audio server's real-time IO threads: it takes no
// lock, allocates nothing, makes no system call and formats no text. Each ring
// has one writer (the device whose output feeds it) and one reader (the other
// device's input).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "VeyraAudio/Driver.h"
#include "platform/coreaudio/plugin/HostTime.h"
#include "platform/coreaudio/plugin/SystemLog.h"

namespace veyra::driver {

namespace {

// Ring length in floats, not frames: one frame holds kChannels interleaved samples, so copies
// scale a frame position by kChannels before they index the samples.
constexpr std::size_t kRingSamples = std::size_t{kRingFrames} * kChannels;

// The two devices are the only objects that do IO; every entry point below turns away other ids
// before it touches any state.
bool isDevice(AudioObjectID id) { return id == kObjectDevice || id == kObjectCompanion; }
// The slot of a device in DriverState::ioRunning. Anything but the main device maps to 1, so
// callers check isDevice first.
std::size_t deviceIndex(AudioObjectID device) { return device == kObjectDevice ? 0 : 1; }
// The main device writes ring 0 and reads ring 1; the companion the reverse.
std::size_t writeRingOf(AudioObjectID device) { return device == kObjectDevice ? 0 : 1; }
// The opposite of writeRingOf: each device hears what the other one plays, never its own output.
std::size_t readRingOf(AudioObjectID device) { return device == kObjectDevice ? 1 : 0; }

// Restarts the clock and forgets everything the rings held: after a restart
// sample times begin again at 0, so audio written before must never be read.
void resetClockLocked(DriverState& s) {
  // startIO calls this with stateMutex held and only while neither device runs, as both devices
  // share this clock and a running one would see its time jump back.
  s.clockPeriodCount.store(0, std::memory_order_relaxed);
  // The host time that stands for sample time 0; getZeroTimeStamp answers with this anchor plus an
  // offset.
  s.clockAnchorHostTime.store(hostTimeNow(), std::memory_order_relaxed);
  s.clockOffset.store(0, std::memory_order_relaxed);
  for (LoopbackRing& ring : s.rings) {
    // Readers test this flag first, so a ring stays silent until the first write after the
    // restart, even though its old samples are still in memory.
    ring.cleared.store(true, std::memory_order_relaxed);
    ring.lastWrittenSampleTime.store(0, std::memory_order_relaxed);
    // The stamps do not exist before the first successful start. -1 matches no frame number from 0
    // up, so no old frame can pass for a new one.
    if (auto* stamps = ring.stamps.load(std::memory_order_relaxed))
      for (UInt32 i = 0; i < kRingFrames; ++i) stamps[i].store(-1, std::memory_order_relaxed);
  }
}

// Maps a sample time to its frame slot. The second modulo keeps times below zero in range: for -1
// the first remainder is -1, adding kRingFrames gives kRingFrames - 1, which is the last slot.
UInt32 ringPosition(double sampleTime) {
  auto frame = static_cast<std::int64_t>(std::floor(sampleTime));
  auto n = static_cast<std::int64_t>(kRingFrames);
  return static_cast<UInt32>(((frame % n) + n) % n);
}

// The first and every thousandth operation is logged. The IO thread only
// queues the count: the log's own thread formats the line.
constexpr const char* kReadCountLine = "VeyraAudio IO: dev=%llu stream=%llu op=READ count=%llu";
constexpr const char* kWriteCountLine = "VeyraAudio IO: dev=%llu stream=%llu op=WRITE count=%llu";

// Logs when the count before this call is a multiple of 1000, so the lines carry the counts 1,
// 1001, 2001 and so on. The values go to the log in the order of the format line: device, stream,
// count.
void countOperation(std::atomic<UInt64>& counter, AudioObjectID device, AudioObjectID stream,
                    const char* line) noexcept {
  UInt64 before = counter.fetch_add(1, std::memory_order_relaxed);
  if (before % 1000 == 0) systemLogValues(LogPriority::notice, line, device, stream, before + 1);
}

// Copies a block in two pieces where it crosses the end of the ring. A block of 512 frames placed
// 100 frames before the end puts 100 there and 412 at the start. frames must not exceed
// kRingFrames, which doIOOperation checks; a block that does not cross the end makes the second
// copy zero bytes long.
void writeRing(float* ring, UInt32 position, const float* source, UInt32 frames) {
  UInt32 first = std::min(kRingFrames - position, frames);
  std::memcpy(ring + std::size_t{position} * kChannels, source,
              std::size_t{first} * kChannels * sizeof(float));
  std::memcpy(ring, source + std::size_t{first} * kChannels,
              std::size_t{frames - first} * kChannels * sizeof(float));
}

// The absolute frame number that goes into the stamps. It rounds down just as ringPosition does,
// so slot and stamp always speak of the same frame.
std::int64_t sampleFrame(double sampleTime) {
  return static_cast<std::int64_t>(std::floor(sampleTime));
}

// Notes for each slot which absolute frame it now holds. The slot alone cannot tell, since frames
// that are kRingFrames apart share one.
void stampRing(std::atomic<std::int64_t>* stamps, UInt32 position, std::int64_t first,
               UInt32 frames) {
  for (UInt32 i = 0; i < frames; ++i)
    stamps[(position + i) % kRingFrames].store(first + i, std::memory_order_relaxed);
}

// True only when every slot still holds exactly the frame asked for. A slot overwritten one lap
// later carries a number that is kRingFrames higher and fails the test, as does a slot that was
// skipped.
bool stampedRing(const std::atomic<std::int64_t>* stamps, UInt32 position, std::int64_t first,
                 UInt32 frames) {
  for (UInt32 i = 0; i < frames; ++i)
    if (stamps[(position + i) % kRingFrames].load(std::memory_order_relaxed) != first + i)
      return false;
  return true;
}

// The mirror of writeRing with the same split at the ring's end. The gain is applied to the copy,
// so the ring keeps the samples as they were written.
void readRing(const float* ring, UInt32 position, float* destination, UInt32 frames, float gain) {
  UInt32 first = std::min(kRingFrames - position, frames);
  std::memcpy(destination, ring + std::size_t{position} * kChannels,
              std::size_t{first} * kChannels * sizeof(float));
  std::memcpy(destination + std::size_t{first} * kChannels, ring,
              std::size_t{frames - first} * kChannels * sizeof(float));
  for (std::size_t i = 0, n = std::size_t{frames} * kChannels; i < n; ++i) destination[i] *= gain;
}

}  // namespace

// Counts one more start of the device and makes the rings on first use. The client is marked as
// doing IO before the start is known to succeed, so a failure further down has to put the mark
// back.
OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  DriverState& s = state();
  const bool main = device == kObjectDevice;
  ClientIOChange change{};
  if (main) change = setClientDoingIO(clientID, true);

  OSStatus result = kAudioHardwareNoError;
  {
    std::lock_guard lock(s.stateMutex);
    UInt64& running = s.ioRunning[deviceIndex(device)];
    // One more start would wrap the count to 0 and make a running device look stopped.
    if (running == std::numeric_limits<UInt64>::max()) {
      result = kAudioHardwareIllegalOperationError;
    } else {
      // Tested before the increment: only the first start of either device resets the clock. A
      // device that joins while the other runs continues on the same clock.
      if (s.ioRunning[0] == 0 && s.ioRunning[1] == 0) resetClockLocked(s);
      ++running;
      // Each start looks at both rings, so an allocation that failed earlier is tried again.
      // Buffers that exist are kept, and stopIO leaves them in place for the next start.
      for (LoopbackRing& ring : s.rings) {
        if (ring.samples.load(std::memory_order_relaxed) != nullptr) continue;
        float* samples = new (std::nothrow) float[kRingSamples]();
        auto* stamps = new (std::nothrow) std::atomic<std::int64_t>[kRingFrames];
        // Either allocation may have failed alone; delete[] on a null pointer does nothing, so
        // both can be handed over. A ring completed earlier in the loop stays and is skipped next
        // time.
        if (samples == nullptr || stamps == nullptr) {
          delete[] samples;
          delete[] stamps;
          // Takes back the increment above, or the device would count as running after a failed
          // start.
          --running;
          result = kAudioHardwareUnspecifiedError;
          break;
        }
        // 0 is a valid frame number, so the stamps need an explicit -1 before anyone can read
        // them.
        for (UInt32 i = 0; i < kRingFrames; ++i) stamps[i].store(-1, std::memory_order_relaxed);
        // Stamps go first and samples last: a thread that sees a non-null samples pointer through
        // an acquire load is then sure to see the stamps too, and may load them relaxed.
        ring.stamps.store(stamps, std::memory_order_release);
        ring.samples.store(samples, std::memory_order_release);
      }
    }
  }
  if (result != kAudioHardwareNoError) {
    // The device did not start: the client is not doing IO after all.
    if (main && change.found) setClientDoingIO(clientID, change.wasDoingIO);
    return result;
  }
  // The indicator only tells none from some, so it is announced when the count leaves 0; a second
  // talking client does not change it.
  if (main && change.countedBefore == 0 && change.countedAfter != 0)
    reportPropertyChanged(kObjectDevice, kPropertyTalkingClientsIndicator);
  return kAudioHardwareNoError;
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  DriverState& s = state();
  {
    // The check and the decrement are one step: two stops racing for the
    // last start cannot both succeed.
    std::lock_guard lock(s.stateMutex);
    UInt64& running = s.ioRunning[deviceIndex(device)];
    // A stop without a matching start fails here, before the client's mark is touched.
    if (running == 0) return kAudioHardwareIllegalOperationError;
    --running;
  }
  if (device != kObjectDevice) return kAudioHardwareNoError;
  // The companion returned above: only clients of the main device are tracked as talking.
  ClientIOChange change = setClientDoingIO(clientID, false);
  if (change.countedBefore != 0 && change.countedAfter == 0)
    reportPropertyChanged(kObjectDevice, kPropertyTalkingClientsIndicator);
  return kAudioHardwareNoError;
}

// Gives the latest period boundary as a pair of sample time and host time. With 500 ticks per
// frame, the answer is 0 at the anchor until 500 * kIOBufferFrames ticks have passed, then
// kIOBufferFrames at that later host time. A call moves on by one period at most.
OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;
  DriverState& s = state();
  // Reading the period and moving it on are one step, so two callers at once cannot both count the
  // same boundary.
  std::lock_guard lock(s.clockMutex);
  UInt64 now = hostTimeNow();
  double ticksPerFrame = s.clockSourceItem.load(std::memory_order_relaxed) == 1
                             ? s.adjustedHostTicksPerFrame.load(std::memory_order_relaxed)
                             : s.hostTicksPerFrame.load(std::memory_order_relaxed);
  // Never cast a rate that is not a positive number: the clock would stop.
  if (!(ticksPerFrame > 0) || !std::isfinite(ticksPerFrame))
    ticksPerFrame = s.hostTicksPerFrame.load(std::memory_order_relaxed);
  if (!(ticksPerFrame > 0) || !std::isfinite(ticksPerFrame)) return kAudioHardwareUnspecifiedError;
  UInt64 anchor = s.clockAnchorHostTime.load(std::memory_order_relaxed);
  double offset = s.clockOffset.load(std::memory_order_relaxed);
  // The offset grows by one period at a time, so a new rate affects only periods still to come and
  // never shifts boundaries already given out. It stays a double, so fractions of a tick are not
  // lost with each period.
  double next = offset + ticksPerFrame * kIOBufferFrames;
  UInt64 period = s.clockPeriodCount.load(std::memory_order_relaxed);
  if (now >= anchor + static_cast<UInt64>(next)) {
    ++period;
    offset = next;
    s.clockPeriodCount.store(period, std::memory_order_relaxed);
    s.clockOffset.store(offset, std::memory_order_relaxed);
  }
  *outSampleTime = static_cast<double>(period * kIOBufferFrames);
  *outHostTime = anchor + static_cast<UInt64>(offset);
  *outSeed = 1;
  return kAudioHardwareNoError;
}

// Tells the host which operations doIOOperation takes: reading input and writing the mix. Both
// output pointers may be null.
OSStatus willDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr)
    *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput ||
                 operationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

// Nothing needs preparing before an operation, so only the ids are checked.
OSStatus beginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32,
                          UInt32, const AudioServerPlugInIOCycleInfo*) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus endIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32,
                        UInt32, const AudioServerPlugInIOCycleInfo*) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

// Moves one block between the caller's buffer and a ring. All argument checks come first, so a
// rejected call leaves rings and counters as they were.
OSStatus doIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                       AudioObjectID stream, UInt32, UInt32 operationID, UInt32 frames,
                       const AudioServerPlugInIOCycleInfo* cycle, void* ioMainBuffer, void*) {
  if (!isDriver(driver) || !isDevice(device)) return kAudioHardwareBadObjectError;
  const AudioObjectID inputStream =
      device == kObjectDevice ? kObjectInputStream : kObjectCompanionInputStream;
  const AudioObjectID outputStream =
      device == kObjectDevice ? kObjectOutputStream : kObjectCompanionOutputStream;
  if (stream != inputStream && stream != outputStream) return kAudioHardwareBadObjectError;
  const bool isWrite = operationID == kAudioServerPlugInIOOperationWriteMix;
  const bool isRead = operationID == kAudioServerPlugInIOOperationReadInput;
  if ((isWrite && stream == inputStream) || (isRead && stream == outputStream))
    return kAudioHardwareBadObjectError;
  if (!isWrite && !isRead) return kAudioHardwareIllegalOperationError;
  // A block longer than the ring would overwrite its own start and make the split copies run past
  // the ring's end.
  if (cycle == nullptr || ioMainBuffer == nullptr || frames > kRingFrames)
    return kAudioHardwareIllegalOperationError;

  DriverState& s = state();
  // Writes are placed by output time and reads by input time, both on the clock the two devices
  // share, so equal sample times meet in the same slot.
  const double t = isWrite ? cycle->mOutputTime.mSampleTime : cycle->mInputTime.mSampleTime;
  const UInt32 position = ringPosition(t);
  auto* buffer = static_cast<float*>(ioMainBuffer);

  if (isWrite) {
    countOperation(s.writeCount, device, stream, kWriteCountLine);
    // Compares the block's end with the current time: 512 frames at 1000 end at 1512, so they are
    // still taken at 1512 and refused at 1513. Refused blocks have already been counted.
    if (cycle->mCurrentTime.mSampleTime > t + frames)
      return kAudioHardwareUnspecifiedError;  // already played
    LoopbackRing& ring = s.rings[writeRingOf(device)];
    float* samples = ring.samples.load(std::memory_order_acquire);
    // Without a buffer the block is dropped and the call still succeeds.
    if (samples == nullptr) return kAudioHardwareNoError;
    writeRing(samples, position, buffer, frames);
    stampRing(ring.stamps.load(std::memory_order_relaxed), position, sampleFrame(t), frames);
    // Publishes the block (a write for an earlier span keeps the latest end).
    ring.lastWrittenSampleTime.store(
        std::max(t + frames, ring.lastWrittenSampleTime.load(std::memory_order_relaxed)),
        std::memory_order_release);
    // Cleared last, with release, so a reader that finds the flag false also sees the samples and
    // stamps stored before it.
    ring.cleared.store(false, std::memory_order_release);
    return kAudioHardwareNoError;
  }

  countOperation(s.readCount, device, stream, kReadCountLine);
  const LoopbackRing& ring = s.rings[readRingOf(device)];
  const float* samples = ring.samples.load(std::memory_order_acquire);
  // The acquire load pairs with the release in the write path. The end test that follows needs the
  // whole block: with a last end of 1512 and 512 frames, a read at 1000 passes and one at 1001
  // becomes silence.
  bool readable = samples != nullptr && !ring.cleared.load(std::memory_order_acquire);
  // Only a block whose every frame was written for its own sample time since
  // the clock started is read; anything else (the writer is behind, stopped,
  // never started, skipped it, or wrote it before a restart) is silence.
  if (readable) readable = t <= ring.lastWrittenSampleTime.load(std::memory_order_acquire) - frames;
  if (readable)
    readable =
        stampedRing(ring.stamps.load(std::memory_order_relaxed), position, sampleFrame(t), frames);
  // Silence is a successful read. The buffer must be filled in any case, or the caller would get
  // whatever it held before.
  if (!readable) {
    std::memset(buffer, 0, std::size_t{frames} * kChannels * sizeof(float));
    return kAudioHardwareNoError;
  }
  readRing(samples, position, buffer, frames, s.inputGain.load(std::memory_order_relaxed));
  return kAudioHardwareNoError;
}

}  // namespace veyra::driver
