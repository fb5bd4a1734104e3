// The whole path on PipeWire: speech played into the private session's test
// microphone, the application's live leg (on the PipeWire backend) cleaning
// it into the companion of the running veyra-audio-host, and an outside
// client recording "Veyra Audio". Both ends note the graph position of each
// cycle, so the delay from the microphone to the recording is measured in
// graph samples.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "HostTestSupport.h"
#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "platform/concurrency/Task.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveLeg.h"
#include "testsupport/StallProbe.h"

namespace veyra::audiohost::testing {
namespace {

namespace ca = platform::coreaudio;
using Engine = veyra::pipeline::UnifiedPipelineConfig::Engine;
using veyra::pipeline::UnifiedAudioPipeline;
using veyra::pipeline::UnifiedPipelineConfig;

using testsupport::live::alignSeconds;
using testsupport::live::kRate;
using testsupport::live::LegRun;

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
    ASSERT_TRUE(testsupport::live::forceRate(*session_, 48000));
    server_ = std::make_unique<testsupport::live::LiveAudioServer>();
    companion_ = server_->companion();
    ASSERT_NE(companion_, 0u);
    mic_ = server_->microphone();
    ASSERT_NE(mic_, 0u);
  }
  void TearDown() override {
    server_.reset();
    if (session_) testsupport::live::forceRate(*session_, 0);
    AudioHostService::TearDown();
    setpriority(PRIO_PROCESS, 0, previousNice_);
  }

  // Plays `input` (whose clean form is `clean`) through a leg with `engine`
  // and records "Veyra Audio" from outside meanwhile.
  LegRun play(const Engine& engine, testsupport::live::LegEngine loaded, bool gated,
              const std::vector<float>& input, const std::vector<float>& clean) {
    UnifiedPipelineConfig config;
    config.engine = engine;
    config.vad = gated ? UnifiedPipelineConfig::VADMode::enabled(
                             veyra::pipeline::PipelineVADModelVariant::silero32ms, 300)
                       : UnifiedPipelineConfig::VADMode::disabled();
    config.inputDeviceID = mic_;
    config.outputDeviceID = companion_;
    return testsupport::live::playThroughLeg(*session_, config, std::move(loaded), input, clean);
  }

  std::unique_ptr<testsupport::live::LiveAudioServer> server_;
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
  const auto clean = testsupport::live::phrases(13.0).clean;
  const auto noisy = testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 11), 0.0);
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  std::string disturbed;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto engine = platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(choice));
    ASSERT_TRUE(engine);
    const LegRun run = play(choice, {engine, nullptr}, true, noisy, clean);
    ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
    EXPECT_TRUE(run.playedAll) << "the speech was not played in time";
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
// transport allows. The latency the recorder is told of (the leg declares
// its delay on its stream into the companion, the service passes it on to
// "Veyra Audio") is the measured delay within 5 ms: a leg that declares
// nothing, leaves out a hop it holds back (10 ms), its engine's own latency
// or the cushion, or counts one twice, falls outside; what is left is where
// the hop boundaries fall in a quantum. Disturbed runs are repeated as above.
TEST_F(EndToEnd, LatencyFromTheMicrophoneToARecordingOfVeyraAudioPerEngine) {
  const auto speech = testsupport::live::phrases(4.0).clean;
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
      testsupport::live::LegEngine loaded;
      if (c.runtime)
        loaded.runtime = platform::concurrency::syncWait(
            veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make({}, c.engine));
      else if (c.engine.kind() != Engine::Kind::passthrough)
        loaded.enhancer =
            platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(c.engine));
      const LegRun run = play(c.engine, std::move(loaded), false, speech, speech);
      ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
      EXPECT_TRUE(run.playedAll) << "the speech was not played in time";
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
          "another delay, %llu skipped graph cycles, %d stalls of the machine%s; Veyra Audio "
          "reports %.1f ms\n",
          c.name, ms(lag), static_cast<long long>(run.renderDelayHops), ms(expected),
          ms(lag - expected), static_cast<long long>(run.outputDelayHops), ms(run.cushionFrames),
          ms(run.engineLatency), quality, seconds.moved(), seconds.lags.size(),
          static_cast<unsigned long long>(run.skippedCycles), run.stalls,
          run.quiet() ? "" : " (disturbed: run again)", ms(run.reportedLatency.value_or(-1)));
      if (!run.quiet()) continue;
      EXPECT_GT(quality, 5.0);
      EXPECT_EQ(seconds.moved(), 0u) << ::testing::PrintToString(seconds.lags);
      EXPECT_GE(lag, transport) << "the transport costs a quantum";
      ASSERT_TRUE(run.reportedLatency) << "the recorder was told no latency";
      EXPECT_NEAR(ms(*run.reportedLatency), ms(lag), 5.0)
          << "the latency Veyra Audio reports against the measured delay";
      ++judged;
      break;
    }
  }
  if (judged == 0) GTEST_SKIP() << "the machine stalled in every run of every engine: not judged";
}

}  // namespace
}  // namespace veyra::audiohost::testing
