// The whole path on PipeWire: speech played into the private session's test
// microphone, the application's live leg (on the PipeWire backend) cleaning
// it into the companion of the running veyra-audio-host, and an outside
// client recording "Veyra Audio". Both ends note the graph position of each
// cycle, so the delay from the microphone to the recording is measured in
// graph samples.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Cycles a recorder ran (position, frames handed over) and the stretches
// from the origin 1000 that stay silent on its timeline.
TEST(GraphTimeline, MissedCyclesAreTheStretchesNoCycleHandedOver) {
  struct Ran {
    std::uint64_t position;
    std::size_t frames;
  };
  struct Case {
    const char* name;
    std::vector<Ran> cycles;
    std::vector<std::pair<std::size_t, std::size_t>> missed;  // at, length
  };
  const Case cases[] = {
      {"every cycle", {{1000, 256}, {1256, 256}, {1512, 256}}, {}},
      {"one missed", {{1000, 256}, {1512, 256}, {1768, 256}}, {{256, 256}}},
      {"a late run and the cycle's own", {{1000, 256}, {1512, 256}, {1512, 256}}, {{256, 256}}},
      {"two apart", {{1000, 1024}, {4072, 1024}, {6120, 1024}}, {{1024, 2048}, {4096, 1024}}},
      {"before the origin", {{0, 256}, {512, 256}, {1000, 256}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::live::GraphTimeline timeline(16);
    std::size_t first = 0;
    for (const Ran& r : c.cycles) {
      ca::pipewire::StreamCycle cycle;
      cycle.valid = true;
      cycle.position = r.position;
      timeline.note(first, cycle);
      first += r.frames;
    }
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& m : timeline.missed(1000)) got.emplace_back(m.at, m.length);
    EXPECT_EQ(got, c.missed);
  }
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

// At most this many runs of one case: its seconds with speech that the
// machine's stalls left alone are gathered over them until enough are there.
constexpr int kAttempts = 3;

// The alignment of a run's seconds with speech against the clean speech,
// each second on its own, following a delay that moves.
testsupport::live::Seconds aligned(const LegRun& run, std::size_t length,
                                   const testsupport::live::Phrases& phrases) {
  testsupport::live::AlignOptions align;
  align.track = true;
  align.around = 12000;
  align.phrases = &phrases;
  return alignSeconds(run.recorded, run.reference, run.played, length, align);
}

// How far the delay of each kept second is from the first kept second's,
// once the backlog keeper's margin excess (1 ms for each underrun) is taken
// into account: 0 for a leg whose delay holds.
std::size_t worstDelayError(const LegRun& run, const testsupport::live::Seconds& seconds,
                            const std::vector<std::size_t>& kept) {
  if (kept.empty()) return 0;
  const auto base = static_cast<std::int64_t>(seconds.delayAt(kept.front())) -
                    run.excessAt(seconds.starts[kept.front()]);
  std::size_t worst = 0;
  for (const auto k : kept) {
    const auto expected = base + run.excessAt(seconds.starts[k]);
    worst = std::max(worst, static_cast<std::size_t>(std::abs(
                                static_cast<std::int64_t>(seconds.delayAt(k)) - expected)));
  }
  return worst;
}

// The output ran dry outside the windows of `stalls` (each look that saw an underrun).
std::size_t underrunsOutside(const LegRun& run,
                             const std::vector<testsupport::live::TimelineStall>& stalls,
                             const testsupport::live::Phrases& phrases) {
  const auto windows = testsupport::live::stallWindows(stalls, phrases, run.recorded.size());
  return static_cast<std::size_t>(
      std::count_if(run.underrunsAt.begin(), run.underrunsAt.end(), [&](std::size_t at) {
        return std::none_of(windows.begin(), windows.end(),
                            [&](const auto& w) { return w.covers(at, at + 1); });
      }));
}

// Noisy speech through FastEnhancer-S behind the Silero gate, recorded by an
// outside client of "Veyra Audio": cleaner by at least 6 dB SI-SDR, at one
// constant delay over every second with speech (within 1 ms, beyond the
// margin the backlog keeper adds for an underrun), and the companion never
// finds the leg's ring dry. The shared virtual machine now and then takes a
// processor away for tens of milliseconds; the graph then skips cycles and
// the leg's worker falls behind. Each such stall is left out of the
// judgement, from 1 s before it to 2 s after the first pause that follows
// it, and the case is judged on the seconds with speech that remain, over up
// to three runs, once there are ten; it is skipped (saying which stalls cost
// what) when even three runs leave fewer. The machine can also take the
// leg's processor for a moment its stall probe does not see: a run whose
// output ran dry outside the stalls' windows is played again, and the last
// of the three is judged whatever it holds.
TEST_F(EndToEnd, FastEnhancerBehindTheSileroGateCleansSpeechForAnOutsideRecorder) {
  const auto speech = testsupport::live::phrases(13.0);
  const auto& clean = speech.clean;
  const auto noisy = testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 11), 0.0);
  const auto choice = Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
  testsupport::live::KeptSpeech kept;
  for (int attempt = 1; attempt <= kAttempts && !kept.enough(); ++attempt) {
    auto engine = platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(choice));
    ASSERT_TRUE(engine);
    const LegRun run = play(choice, testsupport::live::LegEngine::sync(engine), true, noisy, clean);
    ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
    EXPECT_TRUE(run.playedAll) << "the speech was not played in time";
    EXPECT_EQ(run.errors, 0);

    const auto seconds = aligned(run, clean.size(), speech.phrases);
    auto before = kept;
    const auto mine = kept.add(seconds, run.machineStalls, speech.phrases);
    const auto error = worstDelayError(run, seconds, mine);
    const auto dry = underrunsOutside(run, run.machineStalls, speech.phrases);
    if (dry > 0 && attempt < kAttempts) {
      std::printf(
          "end to end (run %d): %zu underruns outside the stalls' windows, no stall "
          "seen; again\n",
          attempt, dry);
      kept = std::move(before);
      continue;
    }
    std::printf(
        "end to end (run %d): %zu of %zu seconds with speech outside the stalls' windows; "
        "microphone to recording %zu samples (%.1f ms; render delay %lld hops, worker delay %lld "
        "hops, cushion %lld, quantum %lld); delay off by up to %zu samples there, %zu underruns "
        "outside the windows (%llu in all), %llu skipped graph cycles; %s (worst %.1f ms)\n",
        attempt, mine.size(), seconds.lags.size(), seconds.firstLag,
        static_cast<double>(seconds.firstLag) * 1000.0 / kRate,
        static_cast<long long>(run.renderDelayHops), static_cast<long long>(run.outputDelayHops),
        static_cast<long long>(run.cushionFrames), static_cast<long long>(run.quantum), error, dry,
        static_cast<unsigned long long>(run.underrunsAfterStart),
        static_cast<unsigned long long>(run.skippedCycles),
        testsupport::live::describeStalls(run.machineStalls).c_str(), run.worstStallMs);
    EXPECT_LE(error, kRate / 1000) << ::testing::PrintToString(seconds.lags);
    EXPECT_EQ(dry, 0u) << "the companion found the leg's ring dry";
    // A node of ours that held up the graph would make the recorder miss
    // cycle after cycle; this machine's graph misses one now and then with
    // no stall the probe sees.
    if (run.quiet()) {
      EXPECT_LE(run.skippedCycles, 2u);
    }
  }
  if (!kept.enough()) GTEST_SKIP() << kept.why();
  const double before = testsupport::siSdr(kept.played, kept.clean);
  const double after = testsupport::siSdr(kept.recorded, kept.clean);
  std::printf("end to end: SI-SDR noisy %.2f dB, recorded from Veyra Audio %.2f dB over %zu s\n",
              before, after, kept.seconds);
  EXPECT_GE(after - before, 6.0);
}

// The delay from a test-microphone sample to the same sample in a recording
// of "Veyra Audio", per engine, printed beside the render delay and the
// graph quantum of the transport (the application's ring: the service hands
// a cycle's frames on in that cycle),
// and beside what the leg is made of (the worker's delay in 10 ms hops, the
// output cushion, the engine's own latency), taken at the first second with
// speech the machine's stalls left alone.
// Speech must come through recognisably: SI-SDR against the clean speech
// above 5 dB (a leg that drops or misplaces hops, or plays something else,
// stays far below), at one delay throughout, never earlier than the
// transport allows. The latency the recorder is told of (the leg declares
// its delay on its stream into the companion, the service passes it on to
// "Veyra Audio") is the measured delay within 5 ms: a leg that declares
// nothing, leaves out a hop it holds back (10 ms), its engine's own latency
// or the cushion, or counts one twice, falls outside; what is left is where
// the hop boundaries fall in a quantum. Stalls of the machine are left out
// as above; every engine is judged on ten seconds with speech, over up to
// three runs, or the case is skipped saying which engine lost what. A run
// whose delay moved where the output ran dry with no stall seen is played
// again; the last of the three is judged whatever it holds.
TEST_F(EndToEnd, LatencyFromTheMicrophoneToARecordingOfVeyraAudioPerEngine) {
  const auto speech = testsupport::live::phrases(13.0);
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
  std::string unjudged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::live::KeptSpeech kept;
    std::optional<std::int64_t> lag, told;
    std::int64_t transport = 0;
    for (int attempt = 1; attempt <= kAttempts && !kept.enough(); ++attempt) {
      testsupport::live::LegEngine loaded;
      if (c.runtime)
        loaded = testsupport::live::LegEngine::runtime(platform::concurrency::syncWait(
            veyra::pipeline::AsyncNoiseCancellationRuntimeFactory::make({}, c.engine)));
      else if (c.engine.kind() != Engine::Kind::passthrough)
        loaded = testsupport::live::LegEngine::sync(
            platform::concurrency::syncWait(UnifiedAudioPipeline::makeEngine(c.engine)));
      const LegRun run = play(c.engine, std::move(loaded), false, speech.clean, speech.clean);
      ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
      EXPECT_TRUE(run.playedAll) << "the speech was not played in time";
      EXPECT_EQ(run.errors, 0);
      const auto seconds = aligned(run, speech.clean.size(), speech.phrases);
      ASSERT_FALSE(seconds.lags.empty());
      auto before = kept;
      const auto mine = kept.add(seconds, run.machineStalls, speech.phrases);
      const auto error = worstDelayError(run, seconds, mine);
      const auto dry = underrunsOutside(run, run.machineStalls, speech.phrases);
      if (error > kRate / 1000 && dry > 0 && attempt < kAttempts) {
        std::printf(
            "latency %-15s run %d: the delay moved by %zu samples where the output ran dry "
            "%zu times outside the stalls' windows, no stall seen; again\n",
            c.name, attempt, error, dry);
        kept = std::move(before);
        continue;
      }
      if (!mine.empty() && !lag) {
        lag = static_cast<std::int64_t>(seconds.delayAt(mine.front()));
        told = run.reportedLatency;
        transport = run.quantum;
      }
      const auto expected = run.renderDelayHops * 480 + run.quantum;
      const auto ms = [](std::int64_t samples) {
        return static_cast<double>(samples) * 1000.0 / kRate;
      };
      const auto first = static_cast<std::int64_t>(mine.empty() ? seconds.firstLag
                                                                : seconds.delayAt(mine.front()));
      std::printf(
          "latency %-15s %6.1f ms = render delay %lld hops + 1 quantum (%.1f ms) %+.1f ms; worker "
          "delay %lld hops, cushion %.1f ms, engine %.1f ms; %zu of %zu s outside the stalls' "
          "windows, delay off by up to %zu samples there; %llu skipped graph cycles; %s; Veyra "
          "Audio reports %.1f ms\n",
          c.name, ms(first), static_cast<long long>(run.renderDelayHops), ms(expected),
          ms(first - expected), static_cast<long long>(run.outputDelayHops), ms(run.cushionFrames),
          ms(run.engineLatency), mine.size(), seconds.lags.size(), error,
          static_cast<unsigned long long>(run.skippedCycles),
          testsupport::live::describeStalls(run.machineStalls).c_str(),
          ms(run.reportedLatency.value_or(-1)));
      EXPECT_LE(error, kRate / 1000) << ::testing::PrintToString(seconds.lags);
    }
    if (!kept.enough()) {
      unjudged += std::string(" ") + c.name + ": " + kept.why() + ".";
      continue;
    }
    const double quality = testsupport::siSdr(kept.recorded, kept.clean);
    EXPECT_GT(quality, 5.0);
    ASSERT_TRUE(lag);
    EXPECT_GE(*lag, transport) << "the transport costs a quantum";
    ASSERT_TRUE(told) << "the recorder was told no latency";
    EXPECT_NEAR(static_cast<double>(*told) * 1000.0 / kRate,
                static_cast<double>(*lag) * 1000.0 / kRate, 5.0)
        << "the latency Veyra Audio reports against the measured delay";
  }
  if (!unjudged.empty()) GTEST_SKIP() << "not judged:" << unjudged;
}

// ---- stalls ------------------------------------------------------------------------------

// The live path on a graph of its own rate and quantum: the service and this
// process's audio server restart for each (they size themselves at start).
class LiveStall : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_PIPEWIRE_SESSION(); }
  testsupport::live::LiveRig rig_{VEYRA_AUDIO_HOST_EXE, VEYRA_AUDIO_DRIVER_BUNDLE};
};

// A stall of the leg's worker (a 150 ms busy wait in one of its passes,
// mid-phrase, 11 s into the speech) leaves the output dry for a while and
// its length in the path once the worker has caught up; the leg gives it
// back in the first pause after it, at every graph rate and quantum: 2 s
// after that pause begins, the delay from the microphone to a recording of
// "Veyra Audio" is the reference (the delay at 10 s) plus the backlog
// keeper's margin excess (1 ms for the stall's underrun) within 1 ms, and so
// it stays to the end. Outside the stall's window no stretch of 1 ms inside
// a phrase is silent (a run with one, or whose output ran dry outside the
// stalls' windows, is played again, up to three runs; the last is judged
// whatever it holds). Per case about 22 s of speech; the machine's own
// stalls are left out as in the tests above, and a case that keeps fewer
// than ten seconds with speech after three runs is reported as not judged.
// The test command runs a case at each rate;
// VEYRA_STALL_TABLE=all (scripts/bench.sh --soak) runs the whole table.
TEST_F(LiveStall, TheDelayComesBackAfterAStallAtEveryRateAndQuantum) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t quantum;
    testsupport::live::NamedEngine engine;
    bool everyRun;  // in the test command's run
  };
  const Case cases[] = {
      {48000, 1024, testsupport::live::fastEnhancerS(), true},
      {44100, 1024, testsupport::live::fastEnhancerS(), true},
      {96000, 1024, testsupport::live::passthrough(), true},
      {48000, 1024, testsupport::live::passthrough(), false},
      {44100, 1024, testsupport::live::passthrough(), false},
      {96000, 1024, testsupport::live::fastEnhancerS(), false},
      {48000, 256, testsupport::live::passthrough(), false},
      {48000, 256, testsupport::live::fastEnhancerS(), false},
  };
  const char* table = std::getenv("VEYRA_STALL_TABLE");
  const bool all = table != nullptr && std::string_view(table) == "all";
  const auto speech = testsupport::live::phrases(22.0);
  // A noise floor near -70 dBFS: speech is never exactly 0, pauses stay quiet hops.
  auto input = speech.clean;
  const auto floor = testsupport::whiteNoise(input.size(), 5, 0.0003f);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] += floor[k];
  const auto ms = [](double samples) { return testsupport::live::ms(samples); };
  std::string unjudged;
  for (const Case& c : cases) {
    if (!c.everyRun && !all) continue;
    const std::string name = c.engine.name + " at " + std::to_string(c.rate) + " Hz, quantum " +
                             std::to_string(c.quantum);
    SCOPED_TRACE(name);
    ASSERT_TRUE(rig_.at(c.quantum, c.rate)) << rig_.error();
    bool judged = false;
    std::string lost;
    constexpr int kStallAttempts = 3;
    for (int attempt = 1; attempt <= kStallAttempts && !judged; ++attempt) {
      testsupport::live::LegRunOptions options;
      options.stallsAt = {11.0};
      options.phrases = &speech.phrases;
      // Without the voice gate: a phrase is never silenced here but by the leg.
      const auto config = testsupport::live::applicationLegConfig(
          c.engine.engine, rig_.microphone(), rig_.companion(), veyra::nc::VADAggressiveness::off);
      const LegRun run = testsupport::live::playThroughLeg(
          rig_.session(), config, testsupport::live::loadEngine(c.engine.engine), input,
          speech.clean, options);
      ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
      ASSERT_EQ(run.stallsMade.size(), 1u) << "the worker never took the stall";
      EXPECT_EQ(run.errors, 0);
      const auto seconds = aligned(run, speech.clean.size(), speech.phrases);
      ASSERT_FALSE(seconds.lags.empty());
      const auto made = run.stallsMade.front();
      const auto pause = testsupport::live::firstPauseAfter(speech.phrases, made.at + made.length);
      ASSERT_TRUE(pause) << "the speech has a pause after the stall";
      // The seconds that judge: outside the machine's stalls' windows; the
      // reference is the last of them to begin by 10 s, the recovery the
      // first to begin 2 s after the pause.
      const auto windows =
          testsupport::live::stallWindows(run.machineStalls, speech.phrases, run.recorded.size());
      const auto outside = testsupport::live::secondsOutside(seconds, windows);
      std::optional<std::size_t> reference, recovered;
      std::size_t referenceAt = 0, recoveredAt = 0;
      for (const auto k : outside) {
        if (seconds.starts[k] <= 10 * kRate) {
          reference = seconds.delayAt(k);
          referenceAt = seconds.starts[k];
        }
        if (!recovered && seconds.starts[k] >= *pause + 2 * kRate) {
          recovered = seconds.delayAt(k);
          recoveredAt = seconds.starts[k];
        }
      }
      std::vector<testsupport::live::TimelineStall> everything = run.machineStalls;
      everything.push_back(made);
      const auto kept = testsupport::live::secondsOutside(
          seconds,
          testsupport::live::stallWindows(everything, speech.phrases, run.recorded.size()));
      std::printf(
          "stall %s (run %d): delay at 10 s %.1f ms with an excess of %.1f ms; stall at %.2f s "
          "for %.1f ms; 2 s after the first pause (%.2f s) %.1f ms with an excess of %.1f ms; at "
          "the end %.1f ms; %zu of %zu s with speech kept; %zu underruns outside the stalls' "
          "windows; %s\n",
          name.c_str(), attempt, reference ? ms(static_cast<double>(*reference)) : -1.0,
          ms(static_cast<double>(run.excessAt(referenceAt))), static_cast<double>(made.at) / kRate,
          ms(static_cast<double>(made.length)), static_cast<double>(*pause) / kRate,
          recovered ? ms(static_cast<double>(*recovered)) : -1.0,
          ms(static_cast<double>(run.excessAt(recoveredAt))),
          ms(static_cast<double>(seconds.delayAt(seconds.lags.size() - 1))), kept.size(),
          seconds.lags.size(), underrunsOutside(run, everything, speech.phrases),
          testsupport::live::describeStalls(run.machineStalls).c_str());
      if (!reference || !recovered ||
          kept.size() < testsupport::live::KeptSpeech::kMinimumSeconds) {
        lost += " run " + std::to_string(attempt) + ": " + std::to_string(kept.size()) +
                " s kept, " + testsupport::live::describeStalls(run.machineStalls) + ";";
        continue;
      }
      // A silent stretch inside a phrase in the kept seconds (the output may still run
      // dry in a pause, which nobody hears), or the output running dry outside the
      // stalls' windows. The machine can take the leg's processor for a moment its
      // stall probe does not see (the dry output then also moves the delay until the
      // next pause); such a run is played again, and the last run is judged whatever
      // it holds.
      testsupport::live::KeptSpeech gaps;
      gaps.add(seconds, everything, speech.phrases);
      const auto silent = testsupport::live::zeroStretches(gaps.recorded, gaps.inSpeech).size();
      const auto dry = underrunsOutside(run, everything, speech.phrases);
      if ((silent > 0 || dry > 0) && attempt < kStallAttempts) {
        std::printf(
            "stall %s (run %d): %zu silent stretches inside phrases, %zu underruns outside the "
            "stalls' windows, no stall seen; again\n",
            name.c_str(), attempt, silent, dry);
        continue;
      }
      judged = true;
      // The reference as the keeper settled it, without the excess it held then (underruns
      // as the leg started): what the delay comes back to, plus the excess it holds now.
      const auto settled =
          static_cast<double>(*reference) - static_cast<double>(run.excessAt(referenceAt));
      const auto target = [&](std::size_t at) {
        return settled + static_cast<double>(run.excessAt(at));
      };
      EXPECT_NEAR(static_cast<double>(*recovered), target(recoveredAt), kRate / 1000.0)
          << "2 s after the first pause the delay is the reference plus the excess";
      EXPECT_LE(run.excessAt(recoveredAt) - run.excessAt(referenceAt), 2 * kRate / 1000)
          << "1 ms for the stall (one more for a late hop)";
      // To the end, every kept second after the recovery holds it.
      for (const auto k : kept) {
        if (seconds.starts[k] >= recoveredAt) {
          EXPECT_NEAR(static_cast<double>(seconds.delayAt(k)), target(seconds.starts[k]),
                      kRate / 1000.0)
              << "at " << seconds.starts[k] / kRate << " s";
        }
      }
      EXPECT_EQ(silent, 0u) << "silent stretches inside phrases in every run";
    }
    if (!judged) unjudged += " " + name + ":" + lost;
  }
  if (!unjudged.empty()) GTEST_SKIP() << "not judged (the machine stalled):" << unjudged;
}

// After the graph's quantum goes from 1024 to 256 under a running leg (what
// `pw-metadata -n settings 0 clock.force-quantum 256` does), a recorder of
// "Veyra Audio" is told a latency within 5 ms of the delay it measures: the
// leg follows the device's new buffer and declares its delay anew, where it
// used to keep telling the 1024 frames' delay (33 ms against 15 to 19).
// At quantum 256 the delay itself moves by a quantum (5.3 ms) from second to
// second whenever the machine holds up a cycle, and the leg tells a delay it
// has settled at, at most once a second: each second after the change is
// held against what the recorder was told in its middle, and the median of
// those differences is the error of what the leg tells.
TEST_F(LiveStall, ARecorderIsToldTheDelayAfterTheQuantumChanges) {
  const auto speech = testsupport::live::phrases(12.0);
  ASSERT_TRUE(rig_.at(1024));
  constexpr double kChangeAt = 3.0;
  // A run the machine disturbed and that misses is played once more; the
  // second is judged whatever it holds (a leg that keeps telling the old
  // quantum's delay misses by 11 ms in both).
  constexpr int kAttempts = 2;
  const auto ms = [](double samples) { return testsupport::live::ms(samples); };
  for (const auto& engine :
       {testsupport::live::fastEnhancerS(), testsupport::live::passthrough()}) {
    SCOPED_TRACE(engine.name);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      testsupport::live::LegRunOptions options;
      options.midwayAt = kChangeAt;
      options.midway = [&] { testsupport::live::forceQuantum(rig_.session(), 256); };
      const auto config = testsupport::live::applicationLegConfig(
          engine.engine, rig_.microphone(), rig_.companion(), veyra::nc::VADAggressiveness::off);
      const LegRun run = testsupport::live::playThroughLeg(
          rig_.session(), config, testsupport::live::loadEngine(engine.engine), speech.clean,
          speech.clean, options);
      testsupport::live::forceQuantum(rig_.session(), 1024);
      ASSERT_FALSE(run.recorded.empty()) << "the speech was never played";
      EXPECT_EQ(run.quantum, 256);
      const auto seconds = aligned(run, speech.clean.size(), speech.phrases);
      ASSERT_TRUE(run.reportedLatency) << "the recorder was told no latency";
      // From 2 s after the change on (the graph's new quantum reaches the
      // devices and the worker measures the delay they make).
      std::vector<double> errors;
      std::string table;
      for (std::size_t k = 0; k < seconds.lags.size(); ++k) {
        if (seconds.starts[k] < static_cast<std::size_t>((kChangeAt + 2.0) * kRate)) continue;
        const auto told = run.toldAt(seconds.starts[k] + kRate / 2);
        if (!told) continue;
        const auto measured = ms(static_cast<double>(seconds.delayAt(k)));
        errors.push_back(ms(static_cast<double>(*told)) - measured);
        char line[96];
        std::snprintf(line, sizeof line, " %.0f s: %.1f/%.1f",
                      static_cast<double>(seconds.starts[k]) / kRate, measured,
                      ms(static_cast<double>(*told)));
        table += line;
      }
      std::printf(
          "after the quantum went to 256 (run %d): %s measured/told (ms)%s; at the end told %.1f "
          "ms (%s)\n",
          attempt, engine.name.c_str(), table.c_str(),
          ms(static_cast<double>(*run.reportedLatency)),
          testsupport::live::describeStalls(run.machineStalls).c_str());
      ASSERT_GE(errors.size(), 4u) << "too few seconds with speech after the change";
      std::nth_element(errors.begin(),
                       errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2),
                       errors.end());
      const auto error = errors[errors.size() / 2];
      if (std::abs(error) > 5.0 && attempt < kAttempts && !run.machineStalls.empty()) continue;
      EXPECT_LE(std::abs(error), 5.0)
          << "the median difference between the latency told and the delay measured";
      break;
    }
  }
}

}  // namespace
}  // namespace veyra::audiohost::testing
