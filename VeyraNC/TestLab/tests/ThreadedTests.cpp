// The player and the recorder with the audio server's own IO threads (real
// clock): what the IO thread writes reaches the main thread whole, and
// stopping leaves nothing running. Bounds are generous: no timing is judged.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "VeyraNC/TestLab/DevicePlayer.h"
#include "VeyraNC/TestLab/VoiceRecorder.h"
#include "platform/coreaudio/tests/ServerFixture.h"

namespace veyra::nc {
namespace {

namespace ca = platform::coreaudio;
using namespace std::chrono_literals;

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(TestLabThreads, APlayerFinishesOnTheIOThreadAndStopsForGood) {
  ca::testing::ScopedServer server(ca::ClockMode::realtime);
  auto config = ca::testing::speakers("Veyra Audio (simulated)");
  config.captureFrames = 48000;
  const auto device = server.sim().addDevice(config);
  std::vector<float> signal(4800);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.25f + 0.0001f * (i % 100);

  auto player = std::make_unique<DevicePlayer>(device, signal);
  player->start();
  ASSERT_TRUE(waitFor([&] { return player->finished(); }));
  player.reset();  // stops and destroys the procedure
  const auto cycles = server.sim().cyclesRun(device);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.sim().cyclesRun(device), cycles);

  const auto captured = server.sim().captured(device);
  std::vector<float> left;
  for (std::size_t i = 0; i < captured.size(); i += 2) left.push_back(captured[i]);
  ASSERT_GE(left.size(), signal.size());
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), left.begin()));
}

TEST(TestLabThreads, ARecorderHandsOverWhatTheIOThreadCaptured) {
  ca::testing::ScopedServer server(ca::ClockMode::realtime);
  auto mic = ca::testing::microphone("Mic", 44100);
  mic.source = ca::ScriptedSource{std::vector<float>(441, 0.5f), true};
  const auto device = server.sim().addDevice(mic);
  VoiceRecorder::Failure failure;
  auto recorder = VoiceRecorder::start(device, 1.0, failure);
  ASSERT_TRUE(recorder) << failure.description;
  EXPECT_EQ(recorder->sampleRate(), 44100);
  // The count grows while the main thread reads it, and stops at the cap.
  ASSERT_TRUE(waitFor([&] { return recorder->capturedCount() >= 44100; }));
  const auto take = recorder->finish();
  EXPECT_GE(take.size(), 44100u);
  EXPECT_LE(take.size(), 44100u + 4096u);
  for (float v : take) ASSERT_EQ(v, 0.5f);
  EXPECT_EQ(recorder->capturedCount(), 0u);
}

}  // namespace
}  // namespace veyra::nc
