// The driver as the audio server stand-in loads and runs it: its devices in
// the server's object space, audio looped between them by the server's IO
// threads, the configuration-change protocol and the talking-clients property.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "VeyraAudio/tests/DriverFixture.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"

namespace ca = platform::coreaudio;
namespace pi = platform::coreaudio::plugin;
using namespace std::chrono_literals;

namespace {

// Makes a fresh server the current one for the length of a test and puts the previous one back
// afterwards. The free ca:: functions take no server argument, so a ScopedServer must exist before
// they are called.
class ScopedServer {
 public:
  explicit ScopedServer(ca::ClockMode clock = ca::ClockMode::realtime)
      : server_(ca::AudioServer::create({clock})),
        previous_(ca::AudioServer::setCurrent(server_)) {}
  ~ScopedServer() { ca::AudioServer::setCurrent(previous_); }
  ca::AudioServer* operator->() const { return server_.get(); }

 private:
  // Declared before previous_ on purpose: members are initialised in this order, and the
  // initialiser of previous_ installs the server that this one holds.
  std::shared_ptr<ca::AudioServer> server_;
  std::shared_ptr<ca::AudioServer> previous_;
};

// An ID of 0 means the object was not found.
struct Devices {
  ca::AudioObjectID plugIn = 0, main = 0, companion = 0;
};

// Failures are recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. A failed load therefore still returns, and callers must check the IDs for 0 before using
// them.
Devices load(ScopedServer& server) {
  Devices d;
  EXPECT_EQ(
      server->plugIns().loadBundle(veyra::driver::testing::driverBundlePath().string(), &d.plugIn),
      0)
      << server->plugIns().lastError();
  d.main = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_UID").value_or(0);
  d.companion = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_Companion_UID")
                    .value_or(0);
  return d;
}

// Returns -1 when the property cannot be read, so a failure is never mistaken for a count of 0.
// The number object belongs to the caller once it has been read and is released here.
int talkingClients(ca::AudioObjectID main) {
  auto a = ca::globalAddress(ca::fourCC("toci"));
  pi::CFNumberRef n = nullptr;
  std::uint32_t size = sizeof n;
  if (ca::AudioObjectGetPropertyData(main, &a, 0, nullptr, &size, &n) != 0 || n == nullptr)
    return -1;
  std::int32_t v = -1;
  pi::CFNumberGetValue(n, pi::kCFNumberSInt32Type, &v);
  pi::CFRelease(n);
  return v;
}

}  // namespace

TEST(VeyraAudioInTheAudioServer, PublishesBothDevicesAndFollowsRateChanges) {
  ScopedServer server;
  Devices d = load(server);
  ASSERT_NE(d.plugIn, 0u);
  ASSERT_NE(d.main, 0u);
  ASSERT_NE(d.companion, 0u);
  EXPECT_EQ(ca::readStringProperty(d.plugIn, ca::globalAddress(ca::kAudioPlugInPropertyBundleID)),
            "app.marovel.driver.VeyraAudio");
  // Asking the plug-in object must give the same ID as asking the system object did in load.
  EXPECT_EQ(ca::translateUIDToDevice(d.plugIn, "VeyraAudio_Companion_UID"), d.companion);
  EXPECT_EQ(ca::readStringProperty(d.main, ca::globalAddress(ca::kAudioObjectPropertyName)),
            "Veyra Audio");
  EXPECT_EQ(ca::readStringProperty(d.companion, ca::globalAddress(ca::kAudioObjectPropertyName)),
            "Veyra Audio (Companion)");
  auto devices = ca::readObjectListProperty(ca::kAudioObjectSystemObject,
                                            ca::globalAddress(ca::kAudioHardwarePropertyDevices));
  ASSERT_TRUE(devices);
  EXPECT_NE(std::find(devices->begin(), devices->end(), d.main), devices->end());
  // Hidden means absent from the system's device list only; the lookup by UID above still finds
  // the companion.
  EXPECT_EQ(std::find(devices->begin(), devices->end(), d.companion), devices->end())
      << "the companion is hidden";

  const auto nsrt = ca::globalAddress(ca::kAudioDevicePropertyNominalSampleRate);
  const double rate = 44100;
  // Only the main device is set. The companion has to follow by itself.
  ASSERT_EQ(ca::AudioObjectSetPropertyData(d.main, &nsrt, 0, nullptr, 8, &rate), 0);
  // The change does not have to be complete when the set call returns, so the companion is polled.
  // After 5 seconds the loop gives up and the checks below report the old rate instead of the test
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ca::readFloat64Property(d.companion, nsrt) != 44100.0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ca::readFloat64Property(d.main, nsrt), 44100.0);
  EXPECT_EQ(ca::readFloat64Property(d.companion, nsrt), 44100.0);
}

// A counting pattern played into one device comes out of the other in order;
// a call application recording "Veyra Audio" counts as a talking client. The
// server runs on its manual clock, so the IO cycles keep their deadlines
// however busy the machine is; races on the ring are covered by the driver's
// own two-thread test.
TEST(VeyraAudioInTheAudioServer, LoopsAudioBetweenTheDevicesBothWays) {
  ScopedServer server(ca::ClockMode::manual);
  server->plugIns().setClientBundleID("com.example.call");
  Devices d = load(server);
  ASSERT_NE(d.main, 0u);
  ASSERT_NE(d.companion, 0u);
  for (auto [from, to] : {std::pair{d.companion, d.main}, std::pair{d.main, d.companion}}) {
    SCOPED_TRACE(from == d.companion ? "companion to main" : "main to companion");
    // The IO blocks capture this and the other locals by reference, so both procs must be stopped
    // and destroyed before the loop body ends.
    std::atomic<std::uint32_t> sent{0};
    ca::AudioDeviceIOProcID player = nullptr;
    ASSERT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &player, from, nullptr,
            [&](const ca::AudioTimeStamp*, const ca::AudioBufferList*, const ca::AudioTimeStamp*,
                ca::AudioBufferList* out, const ca::AudioTimeStamp*) {
              auto* data = static_cast<float*>(out->mBuffers[0].mData);
              // A frame is two interleaved floats, 8 bytes.
              const std::uint32_t frames = out->mBuffers[0].mDataByteSize / 8;
              std::uint32_t n = sent.load(std::memory_order_relaxed);
              for (std::uint32_t i = 0; i < frames; ++i, ++n) {
                // Values run from 1 to 50000 and never hit 0, so silence cannot be confused with
                // signal. Frame 49999 carries 50000 and frame 50000 carries 1 again. Floats hold
                // all these integers exactly.
                data[2 * i] = static_cast<float>(n % 50000 + 1);
                data[2 * i + 1] = -data[2 * i];
              }
              sent.store(n, std::memory_order_relaxed);
            }),
        0);
    std::vector<float> got(48000);
    std::atomic<std::size_t> count{0};
    std::atomic<bool> channelsMatch{true};
    ca::AudioDeviceIOProcID recorder = nullptr;
    ASSERT_EQ(ca::AudioDeviceCreateIOProcIDWithBlock(
                  &recorder, to, nullptr,
                  [&](const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                      const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*) {
                    if (in == nullptr || in->mNumberBuffers == 0) return;
                    const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
                    const std::size_t frames = in->mBuffers[0].mDataByteSize / 8;
                    const std::size_t at = count.load(std::memory_order_relaxed);
                    // Clamps to the space left in got: at 47900 a block of 480 frames contributes
                    // 100. Once the buffer is full, n is 0 and nothing more is written.
                    const std::size_t n = std::min(frames, got.size() - at);
                    for (std::size_t i = 0; i < n; ++i) {
                      got[at + i] = data[2 * i];
                      // Silent frames pass this check too, since 0 equals -0.
                      if (data[2 * i + 1] != -data[2 * i])
                        channelsMatch.store(false, std::memory_order_relaxed);
                    }
                    // The release store comes after the samples are written, so a thread that
                    // reads the new count also sees those samples.
                    count.store(at + n, std::memory_order_release);
                  }),
              0);
    ASSERT_EQ(ca::AudioDeviceStart(from, player), 0);
    ASSERT_EQ(ca::AudioDeviceStart(to, recorder), 0);
    // Advances at most 5 seconds of server time, so a stalled loopback ends the loop and fails the
    // frame count check below.
    for (int step = 0; step < 50 && count.load() < 24000; ++step) server->advance(100ms);
    // The call application records from (or plays into) the main device.
    EXPECT_EQ(talkingClients(d.main), 1);
    ASSERT_EQ(ca::AudioDeviceStop(to, recorder), 0);
    ASSERT_EQ(ca::AudioDeviceStop(from, player), 0);
    EXPECT_EQ(talkingClients(d.main), 0);
    ca::AudioDeviceDestroyIOProcID(to, recorder);
    ca::AudioDeviceDestroyIOProcID(from, player);

    // Both procs have been stopped and destroyed by now, so got no longer changes while it is
    // examined.
    const std::size_t n = count.load();
    ASSERT_GE(n, 24000u);
    EXPECT_TRUE(channelsMatch.load());
    // Skips the silence recorded before the first played frame arrived. If everything is silent,
    // first ends up equal to n and the assertion below fails.
    std::size_t first = 0;
    while (first < n && got[first] == 0.0f) ++first;
    ASSERT_LT(first, n / 2) << "nothing came through";
    std::size_t inOrder = 0, jumps = 0;
    for (std::size_t i = first + 1; i < n; ++i) {
      // A pair that touches silence counts neither as ordered nor as a jump. Gaps are thus
      // punished only by lowering inOrder.
      if (got[i] == 0.0f || got[i - 1] == 0.0f) continue;
      const float step = got[i] - got[i - 1];
      // The second value is the wrap of the pattern from 50000 back to 1.
      if (step == 1.0f || step == -49999.0f)
        ++inOrder;
      else
        ++jumps;
    }
    // With n at 24000 and first at 1000, more than 20700 of the 22999 pairs must be in order. Up
    // to 4 jumps are tolerated.
    EXPECT_GT(inOrder, (n - first) * 9 / 10);
    EXPECT_LT(jumps, 5u);
  }
}
