// Microphone → "Veyra Audio" latency on the private PipeWire session of
// scripts/with-pipewire.sh (scripts/bench.sh runs it there), per engine at
// quanta 1024 and 256: speech played into the test microphone goes through
// the outgoing leg, configured as the application configures it (voice gate
// at the default level, standard latency profile), into the companion of a
// veyra-audio-host running the built driver, and an outside client records
// "Veyra Audio". Both ends note the graph position of each cycle; the delay
// is the median over the seconds with speech of each second's best match
// with the speech played, in graph samples.
//
// BM_MicToVeyraAudio/<engine>/<quantum> reports that delay as its (manual)
// time in ms; its label tells the delay of the first second, how many
// seconds were at another delay, the load average and the machine's stalls.
// A run during which the machine stalled (a real-time probe woke more than
// 15 ms late) is run again, up to three times; the label says when every
// run was disturbed. The process runs at the default priority, as the
// application does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveLeg.h"

namespace live = testsupport::live;

namespace {

constexpr int kAttempts = 3;

bool privateSession() {
  const char* v = std::getenv("VEYRA_PIPEWIRE_TEST_SESSION");
  return v != nullptr && *v == '1';
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Made on first use, gone before main returns (the service stops with it).
std::unique_ptr<live::LiveRig> gRig;
live::LiveRig& rig() {
  if (!gRig)
    gRig = std::make_unique<live::LiveRig>(VEYRA_AUDIO_HOST_EXE, VEYRA_AUDIO_DRIVER_BUNDLE);
  return *gRig;
}

// Half a second of silence, then phrases with one-second pauses, about 7 s.
const live::Speech& speech() {
  static const live::Speech s = live::phrases(6.0);
  return s;
}

void micToVeyraAudio(benchmark::State& state, const live::NamedEngine& engine,
                     std::uint32_t quantum) {
  if (!privateSession()) {
    state.SkipWithError("needs the private session of scripts/with-pipewire.sh");
    return;
  }
  if (!rig().at(quantum)) {
    state.SkipWithError(rig().error().c_str());
    return;
  }
  const auto& input = speech().clean;
  for (auto _ : state) {
    live::LegRun run;
    live::Seconds seconds;
    std::string load;
    int disturbed = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      load = loadAverage();
      // Without the voice gate: its look-ahead (8 hops) is latency the user
      // chose for a gate that decides before a phrase is played; the goals
      // are the transport's and the engine's own.
      const auto config = live::applicationLegConfig(
          engine.engine, rig().microphone(), rig().companion(), veyra::nc::VADAggressiveness::off);
      run = live::playThroughLeg(rig().session(), config, live::loadEngine(engine.engine), input,
                                 input);
      seconds = live::alignSeconds(run.recorded, run.reference, run.played, input.size());
      std::fprintf(stderr,
                   "%s at %u (run %d): %.1f ms median, %.1f ms first, %zu of %zu s at another "
                   "delay; quantum seen %lld, render delay %lld hops, worker delay %lld hops, "
                   "cushion %.1f ms, %llu underruns, %llu skipped cycles, %d stalls (worst %.1f "
                   "ms), load %s\n",
                   engine.name.c_str(), quantum, attempt, live::ms(seconds.medianLag()),
                   live::ms(seconds.firstLag), seconds.moved(), seconds.lags.size(),
                   static_cast<long long>(run.quantum), static_cast<long long>(run.renderDelayHops),
                   static_cast<long long>(run.outputDelayHops), live::ms(run.cushionFrames),
                   static_cast<unsigned long long>(run.underrunsAfterStart),
                   static_cast<unsigned long long>(run.skippedCycles), run.stalls, run.worstStallMs,
                   load.c_str());
      if (run.quiet()) break;
      ++disturbed;
    }
    if (seconds.lags.empty()) {
      state.SkipWithError("no speech came through");
      break;
    }
    if (run.quantum != quantum) {
      state.SkipWithError(("the graph ran at " + std::to_string(run.quantum)).c_str());
      break;
    }
    state.SetIterationTime(live::ms(seconds.medianLag()) / 1000.0);
    char label[200];
    std::snprintf(label, sizeof label, "first %.1f ms, %zu/%zu s moved, %llu underruns, load %s%s",
                  live::ms(seconds.firstLag), seconds.moved(), seconds.lags.size(),
                  static_cast<unsigned long long>(run.underrunsAfterStart), load.c_str(),
                  disturbed == kAttempts ? ", every run disturbed" : "");
    state.SetLabel(label);
    state.counters["first_ms"] = live::ms(seconds.firstLag);
    state.counters["moved_s"] = static_cast<double>(seconds.moved());
    state.counters["siSdr_dB"] = testsupport::siSdr(seconds.recorded, seconds.clean);
    state.counters["cushion_ms"] = live::ms(run.cushionFrames);
    state.counters["underruns"] = static_cast<double>(run.underrunsAfterStart);
    state.counters["disturbed_runs"] = disturbed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<live::NamedEngine> engines = {live::passthrough(), live::rnnoise(),
                                                  live::fastEnhancerS(), live::deepFilterNet3()};
  // One quantum after the other: the service restarts when the quantum changes.
  for (const std::uint32_t quantum : {1024u, 256u})
    for (const auto& engine : engines)
      benchmark::RegisterBenchmark(
          live::latencyBenchmarkName(engine.name, quantum).c_str(),
          [engine, quantum](benchmark::State& state) { micToVeyraAudio(state, engine, quantum); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  gRig.reset();
  benchmark::Shutdown();
  return 0;
}
