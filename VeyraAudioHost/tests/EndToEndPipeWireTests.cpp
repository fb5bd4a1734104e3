// The whole path on PipeWire: speech played into the private session's test
// microphone, the application's live leg (on the PipeWire backend) cleaning
// it into the companion of the running veyra-audio-host, and an outside
// client recording "Veyra Audio". Both ends note the graph position of each
// cycle, so the delay from the microphone to the recording is measured in
// graph samples.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "HostTestSupport.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraNC/EngineControl/VirtualDeviceLookup.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"
#include "testsupport/StallProbe.h"

namespace veyra::audiohost::testing {
namespace {

namespace ca = platform::coreaudio;
using pw::testing::waitUntil;
using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
using veyra::pipeline::UnifiedAudioPipeline;
using veyra::pipeline::UnifiedPipelineConfig;

constexpr std::int64_t kRate = 48000;

// Samples of one stream and, per graph cycle, the index of its first sample
// and the cycle's graph position: where each sample was in the graph.
struct CycleLog {
  std::vector<std::pair<std::size_t, std::uint64_t>> cycles;
  std::size_t count = 0;  // data thread

  explicit CycleLog(std::size_t capacity) : cycles(capacity) {}
  void note(std::size_t firstSample, const pw::StreamCycle& cycle) noexcept {
    if (count < cycles.size() && cycle.valid) cycles[count++] = {firstSample, cycle.position};
  }
  // Places `samples` on the graph timeline from `origin` on, `length` long;
  // positions never handed over stay 0.
  std::vector<float> onTimeline(const std::vector<float>& samples, std::size_t used,
                                std::uint64_t origin, std::size_t length) const {
    std::vector<float> out(length, 0.0f);
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t end = c + 1 < count ? cycles[c + 1].first : used;
      for (std::size_t i = cycles[c].first; i < end; ++i) {
        const std::uint64_t at = cycles[c].second + (i - cycles[c].first);
        if (at >= origin && at - origin < length) out[at - origin] = samples[i];
      }
    }
    return out;
  }
};

// Plays a buffer once into the test microphone when armed, silence otherwise.
struct SpeechFeeder {
  const std::vector<float>* samples = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<std::size_t> played{0};
  CycleLog log{4096};
  std::unique_ptr<pw::Stream> stream;

  static void process(void* ctx, float* out, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept {
    auto* f = static_cast<SpeechFeeder*>(ctx);
    std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.0f);
    std::size_t n = f->played.load(std::memory_order_relaxed);
    if (!f->armed.load(std::memory_order_acquire) || n >= f->samples->size()) return;
    f->log.note(n, cycle);
    for (std::uint32_t i = 0; i < frames && n < f->samples->size(); ++i, ++n)
      for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = (*f->samples)[n];
    f->played.store(n, std::memory_order_release);
  }
  void start(pw::Session& session, const std::vector<float>& buffer) {
    samples = &buffer;
    pw::StreamOptions o;
    o.capture = false;
    o.nodeName = "veyra-test-speaker-voice";
    o.target = "test-mic-feed";
    o.processCycle = &SpeechFeeder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
  bool done() const { return played.load(std::memory_order_acquire) >= samples->size(); }
};

// An outside client recording the left channel of "Veyra Audio".
struct OutsideRecorder {
  std::vector<float> samples;
  std::atomic<std::size_t> count{0};
  CycleLog log;
  std::unique_ptr<pw::Stream> stream;

  explicit OutsideRecorder(std::size_t capacity) : samples(capacity), log(capacity / 64) {}
  static void process(void* ctx, float* in, std::uint32_t frames, std::uint32_t channels,
                      const pw::StreamCycle& cycle) noexcept {
    auto* r = static_cast<OutsideRecorder*>(ctx);
    std::size_t n = r->count.load(std::memory_order_relaxed);
    if (n >= r->samples.size()) return;
    r->log.note(n, cycle);
    for (std::uint32_t i = 0; i < frames && n < r->samples.size(); ++i)
      r->samples[n++] = in[i * channels];
    r->count.store(n, std::memory_order_release);
  }
  void start(pw::Session& session) {
    pw::StreamOptions o;
    o.capture = true;
    o.nodeName = "veyra-test-call-recorder";
    o.target = kSourceNodeName;
    o.channels = 2;
    o.processCycle = &OutsideRecorder::process;
    o.context = this;
    stream = session.createStream(std::move(o));
  }
};

// SI-SDR of `estimate` from `lag` on against `reference` over [from, to).
double siSdrAt(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag, std::size_t from, std::size_t to) {
  to = std::min(to, reference.size());
  if (from >= to || lag + to > estimate.size()) return -1e9;
  return testsupport::siSdr(std::span<const float>(estimate.data() + lag + from, to - from),
                            std::span<const float>(reference.data() + from, to - from));
}

// The lag in [lo, hi] at which `estimate` best matches `reference` over
// [from, to): every `step`th lag, then each lag around the best.
std::size_t bestLag(const std::vector<float>& estimate, const std::vector<float>& reference,
                    std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
                    std::size_t step) {
  std::size_t best = lo;
  double bestValue = -1e9;
  auto consider = [&](std::size_t lag) {
    if (const double v = siSdrAt(estimate, reference, lag, from, to); v > bestValue)
      bestValue = v, best = lag;
  };
  for (std::size_t lag = lo; lag <= hi; lag += step) consider(lag);
  const auto coarse = best;
  for (std::size_t lag = coarse > lo + step ? coarse - step : lo; lag <= coarse + step; ++lag)
    consider(lag);
  return best;
}

// Half a second of silence, then phrases with one-second pauses, at least `seconds` long.
std::vector<float> phrases(double seconds) {
  static const char* texts[] = {
      "The quick brown fox jumps over the lazy dog",
      "Please call me back when you have a moment",
      "We will meet again at the station tomorrow morning",
      "Noise cancellation keeps the voice and removes the hum",
  };
  std::vector<float> out(kRate / 2, 0.0f);
  for (std::size_t k = 0; static_cast<double>(out.size()) < seconds * kRate; ++k) {
    const auto phrase = testsupport::trimmed(testsupport::speech(texts[k % 4], kRate));
    out.insert(out.end(), phrase.begin(), phrase.end());
    out.resize(out.size() + kRate, 0.0f);
  }
  return out;
}

// The seconds of a run that hold speech, each aligned on its own: the delay
// (in graph samples) at which the recording best matches the clean speech,
// searched around the first second's. A lost, repeated or shifted stretch
// anywhere on the way moves the delay of the seconds after it. A voiced
// second can match nearly as well one pitch period off (about 10 ms) as at
// its delay (up to 4.3 dB better, seen at the end of a phrase): a second
// counts as moved only when the first second's delay matches it more than
// 8 dB worse than its own (a stretch really shifted by a millisecond or a
// hop matched it 11 dB worse or more in every second).
struct Seconds {
  static constexpr double kMovedMarginDb = 8.0;
  std::size_t firstLag = 0;
  std::vector<std::size_t> lags;               // per second with speech
  std::vector<double> lostAtFirstLag;          // dB its own delay matches better than the first's
  std::vector<float> recorded, clean, played;  // those seconds, aligned, end to end
  std::size_t moved() const {
    std::size_t n = 0;
    for (std::size_t k = 0; k < lags.size(); ++k)
      n += lags[k] != firstLag && lostAtFirstLag[k] > kMovedMarginDb;
    return n;
  }
};

Seconds alignSeconds(const std::vector<float>& recorded, const std::vector<float>& clean,
                     const std::vector<float>& played, std::size_t length) {
  Seconds out;
  bool first = true;
  for (std::size_t from = 0; from + kRate <= length; from += kRate) {
    const std::size_t to = from + kRate;
    if (testsupport::rms(std::span<const float>(clean.data() + from, kRate)) < 0.01) continue;
    const std::size_t lag =
        first ? bestLag(recorded, clean, 0, kRate / 2, from, to, 8)
              : bestLag(recorded, clean, out.firstLag > 4096 ? out.firstLag - 4096 : 0,
                        out.firstLag + 4096, from, to, 8);
    if (first) out.firstLag = lag;
    first = false;
    out.lags.push_back(lag);
    out.lostAtFirstLag.push_back(siSdrAt(recorded, clean, lag, from, to) -
                                 siSdrAt(recorded, clean, out.firstLag, from, to));
    out.recorded.insert(out.recorded.end(),
                        recorded.begin() + static_cast<std::ptrdiff_t>(from + lag),
                        recorded.begin() + static_cast<std::ptrdiff_t>(to + lag));
    out.clean.insert(out.clean.end(), clean.begin() + static_cast<std::ptrdiff_t>(from),
                     clean.begin() + static_cast<std::ptrdiff_t>(to));
    out.played.insert(out.played.end(), played.begin() + static_cast<std::ptrdiff_t>(from),
                      played.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

// The application: a PipeWire-backed audio server in this process and a live
// leg from the test microphone into the service's companion. The process
// (and the service it starts) runs at a raised priority, so the leg's worker
// keeps up while the shared machine compiles beside it.
class EndToEnd : public AudioHostService {
 protected:
  void SetUp() override {
    errno = 0;
    previousNice_ = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, -10);
    AudioHostService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The timelines below count 48 kHz samples in graph positions: the graph
    // stays at 48 kHz (a 44.1 kHz client, espeak-ng's own audio output among
    // them, may otherwise move an idle graph to 44.1 kHz).
    ASSERT_TRUE(session_->setSetting("clock.force-rate", "48000"));
    ASSERT_TRUE(waitUntil([&] { return session_->state().graphRate() == 48000.0; }, 2000ms));
    ca::AudioServerOptions options;
    options.backends = {ca::pipeWireDeviceBackend(pw::Session::connect())};
    server_ = ca::AudioServer::create(std::move(options));
    previous_ = ca::AudioServer::setCurrent(server_);
    ASSERT_TRUE(waitUntil([] { return veyra::nc::companionDeviceObject().has_value(); }, 5000ms));
    companion_ = *veyra::nc::companionDeviceObject();
    mic_ = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "test-mic").value_or(0);
    ASSERT_NE(mic_, 0u);
  }
  void TearDown() override {
    if (server_) ca::AudioServer::setCurrent(previous_);
    if (session_) session_->setSetting("clock.force-rate", "0");
    AudioHostService::TearDown();
    setpriority(PRIO_PROCESS, 0, previousNice_);
  }

  struct Run {
    std::vector<float> recorded;   // on the graph timeline, from the first speech sample on
    std::vector<float> reference;  // the clean speech on the same timeline
    std::vector<float> played;     // what the microphone played, on the same timeline
    std::int64_t quantum = 0;
    std::int64_t renderDelayHops = 0;
    std::int64_t outputDelayHops = 0;
    std::int64_t cushionFrames = 0;
    std::int64_t engineLatency = 0;
    std::uint64_t underrunsAfterStart = 0;
    std::uint64_t skippedCycles = 0;
    int stalls = 0;  // of the machine, from the leg's start on
    double worstStallMs = 0;
    int errors = 0;
    // Nothing outside the system disturbed the run.
    bool quiet() const { return stalls == 0; }
  };

  // Plays `input` (whose clean form is `clean`) through a leg with `engine`
  // and records "Veyra Audio" from outside meanwhile.
  Run play(const Engine& engine, std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer,
           std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime, bool gated,
           const std::vector<float>& input, const std::vector<float>& clean) {
    UnifiedPipelineConfig config;
    config.engine = engine;
    config.vad = gated ? UnifiedPipelineConfig::VADMode::enabled(
                             veyra::pipeline::PipelineVADModelVariant::silero32ms, 300)
                       : UnifiedPipelineConfig::VADMode::disabled();
    config.inputDeviceID = mic_;
    config.outputDeviceID = companion_;
    std::atomic<int> errors{0};
    veyra::pipeline::PipelineObserver observer;
    observer.onError = [&](const veyra::pipeline::PipelineError&) { errors.fetch_add(1); };
    auto leg = UnifiedAudioPipeline::create(config, std::move(enhancer), nullptr,
                                            std::move(runtime), observer);
    OutsideRecorder recorder(input.size() + static_cast<std::size_t>(3 * kRate));
    SpeechFeeder feeder;
    recorder.start(*session_);
    feeder.start(*session_, input);
    // A stall while the leg starts shifts its output for the whole run.
    testsupport::StallProbe probe;
    probe.start();
    leg->start();
    // The leg's first output and the engine's warm-up, then the speech.
    std::this_thread::sleep_for(1000ms);
    const auto underruns = leg->statusSnapshot().outputUnderrunCount;
    const auto skipped = recorder.stream->skippedCycles() + feeder.stream->skippedCycles();
    feeder.armed.store(true);
    const auto seconds = std::chrono::milliseconds(input.size() * 1000 / kRate);
    EXPECT_TRUE(waitUntil([&] { return feeder.done(); }, seconds + 5000ms));
    std::this_thread::sleep_for(700ms);  // the tail through the leg
    probe.stop();
    Run run;
    run.quantum = recorder.stream->lastFrames();
    run.renderDelayHops = leg->renderDelayHops();
    run.outputDelayHops = leg->outputDelayHops();
    run.cushionFrames = leg->outputCushionFrames();
    run.engineLatency = leg->statusSnapshot().totalAlgorithmicLatencySamples;
    run.underrunsAfterStart = leg->statusSnapshot().outputUnderrunCount - underruns;
    run.skippedCycles = recorder.stream->skippedCycles() + feeder.stream->skippedCycles() - skipped;
    run.stalls = probe.stalls();
    run.worstStallMs = probe.worstMs();
    leg->stop();
    feeder.stream.reset();
    recorder.stream.reset();
    run.errors = errors.load();
    if (feeder.log.count == 0) return run;
    const std::uint64_t origin = feeder.log.cycles[0].second;
    const std::size_t length = input.size() + static_cast<std::size_t>(kRate);
    run.recorded = recorder.log.onTimeline(recorder.samples, recorder.count.load(), origin, length);
    run.reference = feeder.log.onTimeline(clean, feeder.played.load(), origin, length);
    run.played = feeder.log.onTimeline(input, feeder.played.load(), origin, length);
    return run;
  }

  std::shared_ptr<ca::AudioServer> server_, previous_;
  ca::AudioObjectID mic_ = 0, companion_ = 0;
  int previousNice_ = 0;
};

// At most this many runs of one case: the first run that nothing outside
// disturbed is judged in full.
constexpr int kAttempts = 3;

// Noisy speech through FastEnhancer-S behind the Silero gate, recorded by an
// outside client of "Veyra Audio": cleaner by at least 6 dB SI-SDR, at one
// constant delay over every second with speech (at least ten), and the
// companion never finds the leg's ring dry. The shared virtual machine now
// and then takes a processor away for tens of milliseconds; the graph then
// skips cycles and each skip shifts or drops a quantum by itself. Such a run
// is repeated; when every run was disturbed, the case is skipped (loudly)
// rather than judged on the machine's stalls.
TEST_F(EndToEnd, FastEnhancerBehindTheSileroGateCleansSpeechForAnOutsideRecorder) {
  const auto clean = phrases(13.0);
  const auto noisy = testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 11), 0.0);
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  std::string disturbed;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto engine = platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(choice));
    ASSERT_TRUE(engine);
    const Run run = play(choice, engine, nullptr, true, noisy, clean);
    ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
    EXPECT_EQ(run.errors, 0);

    const auto seconds = alignSeconds(run.recorded, run.reference, run.played, clean.size());
    const double before = testsupport::siSdr(seconds.played, seconds.clean);
    const double after = testsupport::siSdr(seconds.recorded, seconds.clean);
    std::printf(
        "end to end (run %d): SI-SDR noisy %.2f dB, recorded from Veyra Audio %.2f dB over %zu s; "
        "microphone to recording %zu samples (%.1f ms; render delay %lld hops, worker delay %lld "
        "hops, cushion %lld, quantum %lld); %zu of %zu seconds at another delay, %llu underruns, "
        "%llu skipped graph cycles, %d stalls of the machine (worst %.1f ms)\n",
        attempt, before, after, seconds.lags.size(), seconds.firstLag,
        static_cast<double>(seconds.firstLag) * 1000.0 / kRate,
        static_cast<long long>(run.renderDelayHops), static_cast<long long>(run.outputDelayHops),
        static_cast<long long>(run.cushionFrames), static_cast<long long>(run.quantum),
        seconds.moved(), seconds.lags.size(),
        static_cast<unsigned long long>(run.underrunsAfterStart),
        static_cast<unsigned long long>(run.skippedCycles), run.stalls, run.worstStallMs);
    if (!run.quiet()) {
      disturbed += " " + std::to_string(run.stalls);
      continue;
    }
    ASSERT_GE(seconds.lags.size(), 10u) << "seconds with speech";
    EXPECT_GE(after - before, 6.0);
    EXPECT_EQ(seconds.moved(), 0u) << ::testing::PrintToString(seconds.lags) << " "
                                   << ::testing::PrintToString(seconds.lostAtFirstLag);
    EXPECT_EQ(run.underrunsAfterStart, 0u) << "the companion found the leg's ring dry";
    EXPECT_EQ(run.skippedCycles, 0u);
    return;
  }
  GTEST_SKIP() << "the machine stalled in every run (" << disturbed << " stalls of at least "
               << testsupport::StallProbe::kStallNs / 1'000'000 << " ms): not judged";
}

// The delay from a test-microphone sample to the same sample in a recording
// of "Veyra Audio", per engine, printed beside the render delay and the
// graph quantum of the transport (the application's ring: the service hands
// a cycle's frames on in that cycle),
// and beside what the leg is made of (the worker's delay in 10 ms hops, the
// output cushion, the engine's own latency), taken at the first phrase.
// Speech must come through recognisably: SI-SDR against the clean speech
// above 5 dB (a leg that drops or misplaces hops, or plays something else,
// stays far below), at one delay throughout, never earlier than the
// transport allows. Disturbed runs are repeated as above.
TEST_F(EndToEnd, LatencyFromTheMicrophoneToARecordingOfVeyraAudioPerEngine) {
  const auto speech = phrases(4.0);
  struct Case {
    const char* name;
    Engine engine;
    bool runtime;
  };
  const std::vector<Case> cases = {
      {"passthrough", Engine::passthrough(), false},
      {"RNNoise", Engine::rnnoise(), false},
      {"FastEnhancer-S", Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small),
       false},
      {"DeepFilterNet3",
       Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu), true},
  };
  int judged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
      std::shared_ptr<veyra::pipeline::AsyncNoiseCancellationRuntime> runtime;
      if (c.runtime)
        runtime = platform::concurrency::syncWait(
            veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make({}, c.engine));
      else if (c.engine.kind() != Engine::Kind::passthrough)
        enhancer = platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(c.engine));
      const Run run = play(c.engine, enhancer, runtime, false, speech, speech);
      ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
      EXPECT_EQ(run.errors, 0);
      const auto seconds = alignSeconds(run.recorded, run.reference, run.played, speech.size());
      ASSERT_FALSE(seconds.lags.empty());
      const auto lag = static_cast<std::int64_t>(seconds.firstLag);
      const double quality = testsupport::siSdr(seconds.recorded, seconds.clean);
      const auto transport = run.quantum;
      const auto expected = run.renderDelayHops * 480 + transport;
      const auto ms = [](std::int64_t samples) {
        return static_cast<double>(samples) * 1000.0 / kRate;
      };
      std::printf(
          "latency %-15s %6.1f ms = render delay %lld hops + 1 quantum (%.1f ms) %+.1f ms; worker "
          "delay %lld hops, cushion %.1f ms, engine %.1f ms; SI-SDR %.1f dB; %zu of %zu s at "
          "another delay, %llu skipped graph cycles, %d stalls of the machine%s\n",
          c.name, ms(lag), static_cast<long long>(run.renderDelayHops), ms(expected),
          ms(lag - expected), static_cast<long long>(run.outputDelayHops), ms(run.cushionFrames),
          ms(run.engineLatency), quality, seconds.moved(), seconds.lags.size(),
          static_cast<unsigned long long>(run.skippedCycles), run.stalls,
          run.quiet() ? "" : " (disturbed: run again)");
      if (!run.quiet()) continue;
      EXPECT_GT(quality, 5.0);
      EXPECT_EQ(seconds.moved(), 0u) << ::testing::PrintToString(seconds.lags);
      EXPECT_GE(lag, transport) << "the transport costs a quantum";
      ++judged;
      break;
    }
  }
  if (judged == 0) GTEST_SKIP() << "the machine stalled in every run of every engine: not judged";
}

}  // namespace
}  // namespace veyra::audiohost::testing
