// The live leg on the PipeWire backend, in the private session of
// scripts/with-pipewire.sh: from "Test Mic" (fed through test-mic-feed) to the
// null speaker "Test Speaker", whose monitor the test records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "platform/coreaudio/pipewire/tests/PipeWireTestSupport.h"
#include "testsupport/AudioFixtures.h"

namespace veyra::pipeline {
namespace {

namespace ca = platform::coreaudio;
namespace pw = platform::coreaudio::pipewire;
using Engine = UnifiedPipelineConfig::Engine;
using pw::testing::checkTone;
using pw::testing::Recorder;
using pw::testing::SineFeeder;
using pw::testing::waitUntil;
using namespace std::chrono_literals;

constexpr double kRate = 48000;

// A real-time server with only the PipeWire backend, installed as the current one.
struct PipeWireServer {
  std::shared_ptr<pw::Session> session = pw::Session::connect();
  std::shared_ptr<ca::AudioServer> server =
      ca::AudioServer::create({ca::ClockMode::realtime, {ca::pipeWireDeviceBackend(session)}});
  std::shared_ptr<ca::AudioServer> previous = ca::AudioServer::setCurrent(server);
  ~PipeWireServer() { ca::AudioServer::setCurrent(previous); }
};

std::optional<ca::AudioObjectID> deviceWithUID(const std::string& uid) {
  using namespace platform::coreaudio;
  const auto ids = ca::readObjectListProperty(kAudioObjectSystemObject,
                                              ca::globalAddress(kAudioHardwarePropertyDevices));
  if (!ids) return std::nullopt;
  for (ca::AudioObjectID id : *ids)
    if (ca::readStringProperty(id, ca::globalAddress(kAudioDevicePropertyDeviceUID)) == uid)
      return id;
  return std::nullopt;
}

// Plays a buffer into a node, over and over.
struct LoopFeeder {
  const std::vector<float>* samples = nullptr;
  std::size_t position = 0;
  std::unique_ptr<pw::Stream> stream;

  static void process(void* ctx, float* out, std::uint32_t frames,
                      std::uint32_t channels) noexcept {
    auto* f = static_cast<LoopFeeder*>(ctx);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float v = (*f->samples)[f->position];
      f->position = (f->position + 1) % f->samples->size();
      for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
  }
  void start(pw::Session& session, const std::vector<float>& buffer) {
    samples = &buffer;
    pw::StreamOptions o;
    o.capture = false;
    o.nodeName = "veyra-test-feeder";
    o.target = "test-mic-feed";
    o.rate = static_cast<std::uint32_t>(kRate);
    o.process = &LoopFeeder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
};

// Records the first channel and, per graph cycle, the steady clock at which
// the cycle's first sample was handed over: two of these in the same graph
// share that clock, so a click's arrival times can be compared across them.
struct TimedRecorder {
  std::vector<float> samples;
  std::vector<std::pair<std::size_t, std::int64_t>> cycles;  // (first sample, nanoseconds)
  std::atomic<std::size_t> count{0};
  std::size_t cycleCount = 0;
  std::unique_ptr<pw::Stream> stream;

  explicit TimedRecorder(std::size_t capacity)
      : samples(capacity, 0.0f), cycles(capacity / 64 + 1) {}
  static void process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels) noexcept {
    auto* r = static_cast<TimedRecorder*>(ctx);
    std::size_t n = r->count.load(std::memory_order_relaxed);
    if (n >= r->samples.size() || r->cycleCount >= r->cycles.size()) return;
    r->cycles[r->cycleCount++] = {n, std::chrono::steady_clock::now().time_since_epoch().count()};
    for (std::uint32_t i = 0; i < frames && n < r->samples.size(); ++i)
      r->samples[n++] = in[i * channels];
    r->count.store(n, std::memory_order_release);
  }
  void start(pw::Session& session, std::string target, bool monitor, std::string name) {
    pw::StreamOptions o;
    o.capture = true;
    o.nodeName = std::move(name);
    o.target = std::move(target);
    o.captureSink = monitor;
    o.rate = static_cast<std::uint32_t>(kRate);
    o.process = &TimedRecorder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
  bool full() const { return count.load(std::memory_order_acquire) >= samples.size(); }
  // Steady-clock times (ns) of the rising edges above `threshold`, at least `gap` samples apart.
  std::vector<double> clicks(float threshold, std::size_t gap) const {
    std::vector<double> out;
    const std::size_t n = count.load(std::memory_order_acquire);
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(samples[i]) < threshold || (any && i - last < gap)) continue;
      any = true;
      last = i;
      // The cycle holding sample i: the last whose first sample is <= i.
      std::size_t c = 0;
      while (c + 1 < cycleCount && cycles[c + 1].first <= i) ++c;
      out.push_back(static_cast<double>(cycles[c].second) +
                    static_cast<double>(i - cycles[c].first) * 1e9 / kRate);
    }
    return out;
  }
};

// Runs a leg from the test microphone to the null speaker while `body` runs.
struct LiveLeg {
  std::shared_ptr<UnifiedAudioPipeline> leg;
  std::atomic<int> errors{0};

  LiveLeg(Engine engine, std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer) {
    const auto mic = deviceWithUID("test-mic");
    const auto speaker = deviceWithUID("test-speaker");
    if (!mic || !speaker) throw std::runtime_error("Test Mic or Test Speaker is missing");
    UnifiedPipelineConfig config;
    config.engine = engine;
    config.vad = UnifiedPipelineConfig::VADMode::disabled();
    config.inputDeviceID = *mic;
    config.outputDeviceID = *speaker;
    // Output leveling as the application runs it by default: the clicks'
    // latency includes the limiter's look-ahead, as a user's does.
    config.dynamics = DynamicsConfig::voice();
    PipelineObserver observer;
    observer.onError = [this](const PipelineError&) { errors.fetch_add(1); };
    leg = UnifiedAudioPipeline::create(config, LegEngine::sync(std::move(enhancer)), observer);
    leg->start();
  }
  ~LiveLeg() { leg->stop(); }
};

// A passthrough leg carries a tone from the microphone to the speaker, and
// the time a click takes from the one to the other is measured and printed.
TEST(PipeWireLeg, PassthroughCarriesTheMicrophoneToTheNullSpeaker) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  PipeWireServer pws;
  ASSERT_TRUE(deviceWithUID("test-mic") && deviceWithUID("test-speaker"));
  LiveLeg live(Engine::passthrough(), nullptr);
  EXPECT_TRUE(live.leg->hasInputUnit());
  EXPECT_TRUE(live.leg->hasOutputUnit());

  {
    SineFeeder feeder;
    feeder.frequency = 1000;
    feeder.start(*pws.session, std::string("test-mic-feed"), "veyra-test-feeder");
    // The leg's rings fill, and its output backlog settles: the start
    // cushion's surplus is cut at no more than 2 % of the tone, which would
    // raise its pitch that much while it lasts (well under a second).
    std::this_thread::sleep_for(1500ms);
    Recorder monitor(static_cast<std::size_t>(kRate * 2));
    monitor.start(*pws.session, "test-speaker", true);
    ASSERT_TRUE(waitUntil([&] { return monitor.full(); }, 6s)) << monitor.count.load();
    monitor.stream.reset();
    feeder.stream.reset();
    // The tone arrives at its own frequency and fills most of the recording
    // (a leg that plays silence, noise or a wrong rate fails one or both).
    const auto tone = checkTone(monitor.samples, 1000, kRate, 0.05);
    EXPECT_GT(tone.signal, static_cast<std::size_t>(kRate * 1.5));
    EXPECT_NEAR(tone.frequency, 1000, 2);
    std::printf("passthrough tone: %zu of %zu samples, %.2f Hz, %zu breaks\n", tone.signal,
                monitor.samples.size(), tone.frequency, tone.discontinuities);
  }

  // Latency: a click every 0.75 s, recorded both on the microphone and on the
  // speaker's monitor; each speaker click is paired with the latest microphone
  // click before it.
  std::vector<float> clicks(static_cast<std::size_t>(kRate * 0.75), 0.0f);
  for (std::size_t k = 0; k < 48; ++k)
    clicks[k] = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * k / 48.0));
  LoopFeeder feeder;
  TimedRecorder atMic(static_cast<std::size_t>(kRate * 4)),
      atSpeaker(static_cast<std::size_t>(kRate * 4));
  atMic.start(*pws.session, "test-mic", false, "veyra-test-mic-recorder");
  atSpeaker.start(*pws.session, "test-speaker", true, "veyra-test-speaker-recorder");
  ASSERT_TRUE(waitUntil([&] { return atMic.count.load() > 0 && atSpeaker.count.load() > 0; }, 3s));
  feeder.start(*pws.session, clicks);
  ASSERT_TRUE(waitUntil([&] { return atMic.full() && atSpeaker.full(); }, 8s));
  atMic.stream.reset();
  atSpeaker.stream.reset();
  feeder.stream.reset();
  const auto sent = atMic.clicks(0.3f, 4800), heard = atSpeaker.clicks(0.3f, 4800);
  std::vector<double> latencies;
  for (const double t : heard) {
    double best = -1;
    for (const double s : sent)
      if (s <= t) best = t - s;
    if (best >= 0 && best < 0.75e9) latencies.push_back(best / 1e6);
  }
  ASSERT_FALSE(latencies.empty()) << sent.size() << " clicks sent, " << heard.size() << " heard";
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "passthrough leg latency, test microphone to null speaker: median %.1f ms (min %.1f, max "
      "%.1f, %zu clicks; start cushion %lld frames, %llu output underruns)\n",
      latencies[latencies.size() / 2], latencies.front(), latencies.back(), latencies.size(),
      static_cast<long long>(live.leg->outputCushionFrames()),
      static_cast<unsigned long long>(live.leg->statusSnapshot().outputUnderrunCount));
  EXPECT_EQ(live.errors.load(), 0);
}

// FastEnhancer-S on the live leg: speech fed into the microphone comes out of
// the speaker as finite, audible audio.
TEST(PipeWireLeg, FastEnhancerSmallCarriesSpeechToTheNullSpeaker) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  const auto& speech = testsupport::standardSpeech(static_cast<int>(kRate));
  auto engine = platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(
      Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small)));
  ASSERT_TRUE(engine);
  PipeWireServer pws;
  LiveLeg live(Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small), engine);
  EXPECT_EQ(live.leg->engineDescription(), "FE(s)");
  LoopFeeder feeder;
  feeder.start(*pws.session, speech);
  std::this_thread::sleep_for(500ms);
  Recorder monitor(static_cast<std::size_t>(kRate * 3));
  monitor.start(*pws.session, "test-speaker", true);
  ASSERT_TRUE(waitUntil([&] { return monitor.full(); }, 8s)) << monitor.count.load();
  monitor.stream.reset();
  feeder.stream.reset();

  double energy = 0, speechEnergy = 0;
  std::size_t nonFinite = 0;
  for (const float x : monitor.samples) {
    if (!std::isfinite(x))
      ++nonFinite;
    else
      energy += static_cast<double>(x) * x;
  }
  for (std::size_t k = 0; k < monitor.samples.size(); ++k) {
    const float x = speech[k % speech.size()];
    speechEnergy += static_cast<double>(x) * x;
  }
  const double rmsDb =
      10 * std::log10(energy / static_cast<double>(monitor.samples.size()) + 1e-20);
  const double speechDb =
      10 * std::log10(speechEnergy / static_cast<double>(monitor.samples.size()) + 1e-20);
  std::printf("FastEnhancer-S leg: output %.1f dBFS for speech at %.1f dBFS\n", rmsDb, speechDb);
  EXPECT_EQ(nonFinite, 0u);
  // Clean speech loses a few dB at most in the enhancer; silence or a stalled
  // leg is far below this.
  EXPECT_GT(rmsDb, speechDb - 20);
  EXPECT_EQ(live.errors.load(), 0);
}

}  // namespace
}  // namespace veyra::pipeline
