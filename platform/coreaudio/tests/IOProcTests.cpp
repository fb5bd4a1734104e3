// Tests of IO procedures on simulated devices.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <memory>
#include <mutex>
#include <thread>

#include "RealtimeCounting.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/TempDir.h"
#include "platform/coreaudio/RealtimeSection.h"
#include "ServerFixture.h"
#include "platform/coreaudio/AudioHardware.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;
using testing::microphone;
using testing::ScopedServer;
using testing::speakers;

// Follows the mix through three stretches: five cycles with both procedures (0.25 + 0.5 = 0.75),
// two with a alone (0.25), and then time passing with none started.
TEST(IOProcs, ProceduresAreMixedIntoTheDeviceAndCapturedOnTheManualClock) {
  ScopedServer server;
  auto config = speakers("Speakers", 48000, 2);
  config.ioFrames = 480;
  config.captureFrames = 4800;
  const auto dev = server.sim().addDevice(config);
  auto writer = [](float value) {
    return [value](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList* out, const AudioTimeStamp*) {
      auto* data = static_cast<float*>(out->mBuffers[0].mData);
      // Counts floats over both interleaved channels: 480 frames of 2 channels are 3840 bytes, so
      // n is 960.
      const std::size_t n = out->mBuffers[0].mDataByteSize / 4;
      for (std::size_t i = 0; i < n; ++i) data[i] = value;
    };
  };
  AudioDeviceIOProcID a = nullptr, b = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&a, dev, nullptr, writer(0.25f)), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&b, dev, nullptr, writer(0.5f)), 0);
  ASSERT_EQ(AudioDeviceStart(dev, a), 0);
  ASSERT_EQ(AudioDeviceStart(dev, b), 0);
  EXPECT_EQ(readUInt32Property(dev, globalAddress(kAudioDevicePropertyDeviceIsRunning)), 1u);
  server.sim().advance(50ms);  // five 10 ms cycles
  EXPECT_EQ(server.sim().cyclesRun(dev), 5u);
  ASSERT_EQ(AudioDeviceStop(dev, b), 0);
  server.sim().advance(20ms);
  ASSERT_EQ(AudioDeviceStop(dev, a), 0);
  // With both procedures stopped, these 20 ms add nothing to the capture, which is why it holds
  // seven cycles below and not nine.
  server.sim().advance(20ms);
  const auto captured = server.sim().captured(dev);
  ASSERT_EQ(captured.size(), 7u * 480 * 2);
  EXPECT_FLOAT_EQ(captured[0], 0.75f);
  // A cycle is 960 samples, so index 4799 is the last sample of the fifth cycle and 4800 the first
  // one after b stopped. The mix has to change exactly on that boundary.
  EXPECT_FLOAT_EQ(captured[5 * 960 - 1], 0.75f);
  EXPECT_FLOAT_EQ(captured[5 * 960], 0.25f);
  EXPECT_EQ(readUInt32Property(dev, globalAddress(kAudioDevicePropertyDeviceIsRunning)), 0u);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, a), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, b), 0);
  // A destroyed procedure can't be started again; which error comes back is left open.
  EXPECT_NE(AudioDeviceStart(dev, a), 0);
}

TEST(IOProcs, SourcesFeedTheInputWithTimeStamps) {
  ScopedServer server;
  auto config = microphone("Mic", 44100, 512);
  config.inputChannels = {2};
  config.source = SineSource{1000.0, 0.5f};
  const auto dev = server.sim().addDevice(config);
  std::vector<float> left, right;
  std::vector<double> times;
  // Reserved ahead so that push_back in the procedure never has to reallocate: 4096 frames and 8
  // time stamps arrive, well within these sizes.
  left.reserve(44100);
  right.reserve(44100);
  times.reserve(200);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, dev, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                    AudioBufferList*, const AudioTimeStamp*) {
                  const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
                  // Two channels of 4-byte floats share one buffer, so a frame is 8 bytes.
                  const std::size_t frames = in->mBuffers[0].mDataByteSize / 8;
                  for (std::size_t i = 0; i < frames; ++i) {
                    left.push_back(data[2 * i]);
                    right.push_back(data[2 * i + 1]);
                  }
                  times.push_back(inTime->mSampleTime);
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  server.sim().advance(100ms);
  ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
  ASSERT_EQ(left.size(), 8u * 512);  // 4410 frames due, 8 whole slices
  EXPECT_EQ(left, right);
  // n runs on across slices, so the sine has to keep its phase from one to the next. A source that
  // began again at sample 512 would fail here.
  for (std::size_t n = 0; n < left.size(); ++n)
    ASSERT_NEAR(left[n], 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * n / 44100.0), 1e-5) << n;
  // Sample times count frames from 0 at the first slice: 0, 512, 1024 and so on. Whole numbers of
  // this size are exact in a double, so plain equality will do.
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], 512.0 * k);
}

TEST(IOProcs, ScriptedAndFileSourcesPlayTheirSamplesThenSilenceOrAgain) {
  testsupport::TempDir dir("coreaudio-source");
  // 100 samples against cycles of 64 put the clip's end inside the second cycle, after 36 of its
  // samples. The change to silence or back to the start must therefore happen in mid-buffer. No
  // sample is zero, so silence can't pass for clip.
  std::vector<float> clip(100);
  for (std::size_t i = 0; i < clip.size(); ++i)
    clip[i] = static_cast<float>(i + 1) / 128.0f;  // exact in 16 bits
  const auto wav = dir / "clip.wav";
  testsupport::writeWav(wav, clip, 48000);
  struct Case {
    const char* name;
    SimulatedSource source;
    bool loops;
  };
  const std::vector<Case> cases = {{"scripted", ScriptedSource{clip, false}, false},
                                   {"scripted loop", ScriptedSource{clip, true}, true},
                                   {"file", FileSource{wav.string(), false}, false},
                                   {"file loop", FileSource{wav.string(), true}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedServer server;
    auto config = microphone("Mic", 48000, 64);
    config.source = c.source;
    const auto dev = server.sim().addDevice(config);
    std::vector<float> got;
    got.reserve(4096);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, dev, nullptr,
                  [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*) {
                    const auto* d = static_cast<const float*>(in->mBuffers[0].mData);
                    got.insert(got.end(), d, d + in->mBuffers[0].mDataByteSize / 4);
                  }),
              0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    server.sim().advance(std::chrono::microseconds(5400));  // 259 frames: four 64-frame cycles
    ASSERT_EQ(got.size(), 256u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The condition groups as (i < clip.size() || c.loops). At i = 130 a looping source gives
      // clip[30] and the others give 0.
      const float want = i < clip.size() || c.loops ? clip[i % clip.size()] : 0.0f;
      ASSERT_FLOAT_EQ(got[i], want) << i;
    }
  }
}

// Builds a whole server, plays a jittered, skewed microphone into jittered, skewed speakers and
// returns what they captured. Whatever varies comes from fixed seeds or from the manual clock, and
// nothing outlives the call, so a second run starts from the same state.
std::vector<float> manualScenario() {
  ScopedServer server;
  auto mic = microphone("Mic", 48000, 256);
  mic.ioFramesJitter = 64;
  mic.jitterSeed = 7;
  mic.clockSkewPPM = -350;
  mic.source = NoiseSource{0.3f, 42};
  const auto in = server.sim().addDevice(mic);
  auto out = speakers("Out", 44100, 1);
  out.ioFramesJitter = 100;
  out.jitterSeed = 9;
  out.clockSkewPPM = 120;
  out.captureFrames = 44100;
  const auto spk = server.sim().addDevice(out);
  // The microphone's samples go to the speakers through a plain FIFO.
  std::vector<float> fifo(1 << 16);
  // Running totals, reduced modulo the size only when indexing, so read == written always means
  // empty. The writer doesn't check for a full buffer: some 396 ms at 48 kHz is about 19,000
  // samples, far below the 65,536 it holds.
  std::size_t written = 0, read = 0;
  AudioDeviceIOProcID pIn = nullptr, pOut = nullptr;
  AudioDeviceCreateIOProcIDWithBlock(
      &pIn, in, nullptr,
      [&](const AudioTimeStamp*, const AudioBufferList* data, const AudioTimeStamp*,
          AudioBufferList*, const AudioTimeStamp*) {
        const auto* s = static_cast<const float*>(data->mBuffers[0].mData);
        for (std::size_t i = 0; i < data->mBuffers[0].mDataByteSize / 4; ++i)
          fifo[written++ % fifo.size()] = s[i];
      });
  AudioDeviceCreateIOProcIDWithBlock(
      &pOut, spk, nullptr,
      [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
          AudioBufferList* data, const AudioTimeStamp* t) {
        auto* s = static_cast<float*>(data->mBuffers[0].mData);
        // When the FIFO is empty the output carries the cycle's own sample time, scaled down.
        // Underruns thus leave a trace of the timing in the capture, and a shift between two runs
        // would show in the bytes.
        for (std::size_t i = 0; i < data->mBuffers[0].mDataByteSize / 4; ++i)
          s[i] = read < written ? fifo[read++ % fifo.size()]
                                : static_cast<float>(t->mSampleTime) * 1e-6f;
      });
  AudioDeviceStart(in, pIn);
  AudioDeviceStart(spk, pOut);
  // 7919 µs is about 380 microphone frames, no multiple of the 256-frame slice, so the steps end
  // at changing points within the cycles.
  for (int i = 0; i < 50; ++i) server.sim().advance(std::chrono::microseconds(7919));
  AudioDeviceStop(spk, pOut);
  AudioDeviceStop(in, pIn);
  return server.sim().captured(spk);
}

TEST(IOProcs, ManualClockRunsAreByteIdentical) {
  const auto first = manualScenario();
  const auto second = manualScenario();
  // Keeps the comparison from passing on two empty captures; about 17,000 samples are due.
  ASSERT_GT(first.size(), 10000u);
  ASSERT_EQ(first.size(), second.size());
  // Compares bits and not values, which is stricter than == on floats: 0.0 and -0.0 would count as
  // a difference.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
}

TEST(IOProcs, NoCallbackRunsAfterStopReturns) {
  ScopedServer server(ClockMode::realtime);
  auto config = speakers("Fast", 48000, 1);
  config.ioFrames = 32;  // a cycle every 0.67 ms
  const auto dev = server.sim().addDevice(config);
  // True from the outset, so a call before the first start would count as late too.
  std::atomic<bool> stopped{true};
  std::atomic<int> late{0}, calls{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, dev, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
                  if (stopped.load()) late.fetch_add(1);
                  calls.fetch_add(1);
                }),
            0);
  for (int i = 0; i < 1000; ++i) {
    // The flag is lowered before the start and raised only once the stop has returned. A procedure
    // that finds it raised is therefore running outside the span from start to stop. Swapping
    // either pair would count legitimate calls as late.
    stopped.store(false);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    // Most rounds may stop before a single cycle has come round. Every hundredth waits for a call,
    // so that stops also meet a device that is really running.
    if (i % 100 == 0) {
      const int before = calls.load();
      while (calls.load() == before) std::this_thread::yield();
    }
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    stopped.store(true);
  }
  // Rounds 0, 100, ... 900 each waited for at least one call, which makes ten the least there can
  // be.
  EXPECT_GE(calls.load(), 10);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, proc), 0);
}

TEST(IOProcs, RealtimeCyclesNeitherAllocateNorLock) {
  ScopedServer server(ClockMode::realtime);
  auto config = microphone("Mic", 48000, 64);
  // Gives the microphone an output as well, so one procedure gets both buffers. The copy below
  // takes the input's length: 64 mono frames are 256 bytes, and the two-channel output has room
  // for 512.
  config.outputChannels = {2};
  config.captureFrames = 48000;
  config.source = SineSource{440, 0.5f};
  const auto dev = server.sim().addDevice(config);
  std::atomic<int> calls{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, dev, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp*) {
                  std::memcpy(out->mBuffers[0].mData, in->mBuffers[0].mData,
                              in->mBuffers[0].mDataByteSize);
                  calls.fetch_add(1);
                }),
            0);
  // Set up before the start, so the very first cycles are counted as well.
  testing::RealtimeCounting counting;
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  while (calls.load() < 20) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
  // Shows that the cycles did run inside counted sections; without it the two zeros below could
  // simply mean that nothing was watched.
  EXPECT_GE(counting.sections(), 20u);
  EXPECT_EQ(counting.allocations(), 0u);
  EXPECT_EQ(counting.lockAcquisitions(), 0u);
}

// Checks the instrument the test before relies on: one deliberate lock and one deliberate
// allocation must each be counted exactly once.
TEST(IOProcs, TheCountersSeeAllocationsAndLocksInsideARealtimeSection) {
  testing::RealtimeCounting counting;
  {
    realtime::Section section;
    std::mutex m;
    m.lock();
    m.unlock();
    auto p = std::make_unique<int>(1);
    // Empty assembly that claims to use the pointer and to touch memory. Without it the compiler
    // may drop the unused new and delete altogether, and the allocation count would be 0.
    asm volatile("" : : "r"(p.get()) : "memory");
  }
  EXPECT_EQ(counting.allocations(), 1u);
  EXPECT_EQ(counting.lockAcquisitions(), 1u);
}

TEST(IOProcs, RemovingADeviceStopsItsProcedures) {
  ScopedServer server(ClockMode::realtime);
  auto config = speakers("Gone", 48000, 1);
  // 48 frames at 48 kHz make a cycle of 1 ms, so the 5 ms sleep below would see several more calls
  // if the procedure were still running.
  config.ioFrames = 48;
  const auto dev = server.sim().addDevice(config);
  std::atomic<int> calls{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, dev, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) { calls.fetch_add(1); }),
            0);
  ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
  while (calls.load() == 0) std::this_thread::yield();
  // Removed while the procedure is still started, with no AudioDeviceStop before it: the removal
  // itself has to end the cycles.
  ASSERT_TRUE(server.sim().removeDevice(dev));
  // Read only after the removal has returned, so calls made while it was under way are allowed.
  const int after = calls.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(AudioDeviceStart(dev, proc), kAudioHardwareBadDeviceError);
}

TEST(IOProcs, InjectedStartFailure) {
  ScopedServer server;
  const auto dev = server.sim().addDevice(speakers("S"));
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, dev, nullptr, [](auto...) {}), 0);
  // The fault is matched by the name of the call, and the start must return the injected status as
  // it is. The failed start must also leave the device not running, which the last check reads
  // back.
  server->injectFault({.call = "AudioDeviceStart", .status = kAudioHardwareNotRunningError});
  EXPECT_EQ(AudioDeviceStart(dev, proc), kAudioHardwareNotRunningError);
  EXPECT_EQ(readUInt32Property(dev, globalAddress(kAudioDevicePropertyDeviceIsRunning)), 0u);
}

}  // namespace
}  // namespace platform::coreaudio
