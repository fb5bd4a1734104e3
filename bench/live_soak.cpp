// The soak run of the live path on the private PipeWire session of
// scripts/with-pipewire.sh (scripts/bench.sh --soak runs it there): per
// engine (passthrough, FastEnhancer-S, DeepFilterNet3) at quantum 1024,
// speech with two-second pauses played without a break into the test
// microphone, through the outgoing leg as the application configures it,
// into the companion of a veyra-audio-host running the built driver, and
// "Veyra Audio" recorded from outside. Each engine's minutes (10 unless told)
// are shared by its runs (3 unless told), each run a leg of its own.
//
// A run is clean when an independent real-time (SCHED_FIFO) probe never woke
// more than 5 ms late. Each run reports the leg's output underruns once the
// speech began, the gaps inside speech (stretches of exact zeros of 1 ms or
// more inside the phrases, past each phrase's first 250 ms, where the gate
// opens; the input has a faint noise floor, so a phrase is never exactly 0),
// the delay at the start and at the end (each second with speech aligned on
// its own with the speech played, as the end-to-end test does) and, across
// every stall the probe saw, whether the delay was back at the start's within
// one hop 2 s after the first quiet hop that followed (an input hop below
// −50 dBFS: the pauses are quieter than that, so this hop comes no later
// than the gate closing). An engine passes when at least two thirds of its
// runs (2 of 3) are clean and every clean run has no underrun, no gap inside
// speech, and the same delay at the end as at the start within one hop.
// Missed verdicts are reported, not an error: the exit status is non-zero
// only when a run could not be made.
//
//   live_soak [--minutes M] [--runs N] [--engines passthrough,FastEnhancerS,DFN3]
//             [--quantum Q]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveLeg.h"

namespace live = testsupport::live;

namespace {

constexpr std::int64_t kProbeThresholdNs = 5'000'000;
constexpr double kQuietDbfs = -50.0;
constexpr std::size_t kRecoverySamples = 2 * live::kRate;

struct Options {
  double minutes = 10;
  int runs = 3;
  std::vector<std::string> engines = {"passthrough", "FastEnhancerS", "DFN3"};
  std::uint32_t quantum = 1024;
};

int usage() {
  std::fprintf(stderr,
               "usage: live_soak [--minutes M] [--runs N] [--engines a,b,...] [--quantum Q]\n"
               "  M minutes per engine (default 10), shared by its N runs (default 3);\n"
               "  engines: passthrough, RNNoise, FastEnhancerS, DFN3\n");
  return 2;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Where a stall of the machine fell, and what the delay did after it.
struct StallReport {
  std::size_t at = 0;                   // timeline sample
  int count = 0;                        // stalls before the same quiet hop
  double worstMs = 0;                   // the latest of their wake-ups
  std::optional<std::size_t> quietHop;  // the first quiet input hop at or after it
  std::optional<std::size_t> lagAfter;  // the delay of the first second 2 s after that hop
};

struct RunReport {
  live::LegRun leg;
  live::Seconds seconds;
  std::vector<live::Stretch> gaps;
  std::vector<StallReport> stalls;
  std::string loadBefore, loadAfter;
  bool probeRealtime = true;

  bool clean() const { return probeRealtime && leg.quiet(); }
  std::size_t startLag() const { return seconds.firstLag; }
  std::size_t endLag() const {
    return seconds.lags.empty() ? 0 : seconds.delayAt(seconds.lags.size() - 1);
  }
  bool steady() const {
    return !seconds.lags.empty() &&
           std::max(startLag(), endLag()) - std::min(startLag(), endLag()) <= live::kHop;
  }
  bool passed() const { return leg.underrunsAfterStart == 0 && gaps.empty() && steady(); }
};

bool quietHop(const std::vector<float>& played, std::size_t at) {
  if (at + live::kHop > played.size()) return false;
  return testsupport::dbfs(std::span<const float>(played.data() + at, live::kHop)) < kQuietDbfs;
}

std::vector<StallReport> stallReports(const live::LegRun& leg, const live::Seconds& seconds) {
  std::vector<StallReport> out;
  for (const auto& stall : leg.stallsOnTimeline) {
    std::optional<std::size_t> quiet;
    for (std::size_t hop = stall.at / live::kHop * live::kHop;
         hop + live::kHop <= leg.played.size(); hop += live::kHop)
      if (quietHop(leg.played, hop)) {
        quiet = hop;
        break;
      }
    if (!out.empty() && out.back().quietHop == quiet) {
      ++out.back().count;
      out.back().worstMs = std::max(out.back().worstMs, stall.lateMs);
      continue;
    }
    StallReport r{stall.at, 1, stall.lateMs, quiet, std::nullopt};
    if (quiet)
      for (std::size_t k = 0; k < seconds.starts.size(); ++k)
        if (seconds.starts[k] >= *quiet + kRecoverySamples) {
          r.lagAfter = seconds.delayAt(k);
          break;
        }
    out.push_back(r);
  }
  return out;
}

double seconds(std::size_t samples) {
  return static_cast<double>(samples) / static_cast<double>(live::kRate);
}

void print(const std::string& engine, int run, int runs, double runSeconds, std::uint32_t quantum,
           const RunReport& r) {
  const auto& s = r.seconds;
  std::printf("soak %s run %d/%d (%.0f s at quantum %lld, load %s then %s): ", engine.c_str(), run,
              runs, runSeconds, static_cast<long long>(r.leg.quantum), r.loadBefore.c_str(),
              r.loadAfter.c_str());
  if (!r.probeRealtime)
    std::printf("not judged (the probe got no real-time priority)\n");
  else if (r.clean())
    std::printf("clean (no probe wake-up more than 5 ms late)\n");
  else
    std::printf("disturbed (%d probe wake-up%s more than 5 ms late, worst %.1f ms)\n", r.leg.stalls,
                r.leg.stalls == 1 ? "" : "s", r.leg.worstStallMs);
  if (r.leg.quantum != quantum)
    std::printf("  the graph ran at quantum %lld, not %u\n", static_cast<long long>(r.leg.quantum),
                quantum);
  // Each second at its own delay only where it really moved (a voiced second may match
  // nearly as well a pitch period off).
  std::size_t lo = r.startLag(), hi = r.startLag(), away = 0;
  for (std::size_t k = 0; k < s.lags.size(); ++k) {
    const std::size_t delay = s.delayAt(k);
    lo = std::min(lo, delay);
    hi = std::max(hi, delay);
    away += std::max(delay, r.startLag()) - std::min(delay, r.startLag()) > live::kHop;
  }
  const std::size_t longest = live::longest(r.gaps);
  std::printf(
      "  underruns %llu; gaps inside speech %zu (longest %.1f ms); latency at the start %.1f ms, "
      "at the end %.1f ms (%+.1f ms; lowest %.1f, highest %.1f; %zu of %zu s with speech more "
      "than a hop from the start's); %llu skipped graph cycles, %d errors%s\n",
      static_cast<unsigned long long>(r.leg.underrunsAfterStart), r.gaps.size(), live::ms(longest),
      live::ms(r.startLag()), live::ms(r.endLag()),
      live::ms(static_cast<double>(r.endLag()) - static_cast<double>(r.startLag())), live::ms(lo),
      live::ms(hi), away, s.lags.size(), static_cast<unsigned long long>(r.leg.skippedCycles),
      r.leg.errors, r.leg.playedAll ? "" : "; the speech was not played in time");
  if (!r.gaps.empty()) {
    // Where they fall (the first few), and how far apart they come.
    std::vector<std::size_t> apart;
    for (std::size_t k = 1; k < r.gaps.size(); ++k)
      apart.push_back(r.gaps[k].begin - r.gaps[k - 1].begin);
    std::sort(apart.begin(), apart.end());
    std::printf("  gaps: median %.0f ms apart;",
                apart.empty() ? 0.0 : live::ms(apart[apart.size() / 2]));
    for (std::size_t k = 0; k < r.gaps.size() && k < 5; ++k)
      std::printf(" %.1f ms at %.2f s (speech there %.0f dBFS)%s", live::ms(r.gaps[k].length),
                  seconds(s.starts[r.gaps[k].begin / live::kRate] + r.gaps[k].begin % live::kRate),
                  testsupport::dbfs(
                      std::span<const float>(s.clean.data() + r.gaps[k].begin, r.gaps[k].length)),
                  k + 1 < r.gaps.size() && k < 4 ? "," : "");
    std::printf("%s\n", r.gaps.size() > 5 ? ", ..." : "");
  }
  // Every stall after which the latency was not back, the first few others, and the counts.
  int back = 0, notBack = 0, unknown = 0, shown = 0;
  for (const auto& stall : r.stalls) {
    const bool after = stall.quietHop && stall.lagAfter;
    const bool isBack = after && std::max(*stall.lagAfter, r.startLag()) -
                                         std::min(*stall.lagAfter, r.startLag()) <=
                                     live::kHop;
    back += isBack;
    notBack += after && !isBack;
    unknown += !after;
    if ((isBack || !after) && shown >= 5) continue;
    ++shown;
    std::printf("  stall at %.1f s (%d late wake-up%s, worst %.1f ms): ", seconds(stall.at),
                stall.count, stall.count == 1 ? "" : "s", stall.worstMs);
    if (!stall.quietHop) {
      std::printf("no quiet hop after it\n");
    } else if (!stall.lagAfter) {
      std::printf("first quiet hop at %.1f s, no speech 2 s after it\n", seconds(*stall.quietHop));
    } else {
      std::printf(
          "first quiet hop at %.1f s; 2 s later the latency is %.1f ms (%+.1f ms): %s\n",
          seconds(*stall.quietHop), live::ms(*stall.lagAfter),
          live::ms(static_cast<double>(*stall.lagAfter) - static_cast<double>(r.startLag())),
          isBack ? "back" : "NOT back");
    }
  }
  if (!r.stalls.empty())
    std::printf(
        "  after the stalls, 2 s after the first quiet hop: latency back within a hop %d, "
        "not back %d, no speech to tell %d\n",
        back, notBack, unknown);
  if (r.clean()) std::printf("  %s\n", r.passed() ? "passed" : "FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--minutes" && value) {
      o.minutes = std::atof(argv[++i]);
    } else if (a == "--runs" && value) {
      o.runs = std::atoi(argv[++i]);
    } else if (a == "--quantum" && value) {
      o.quantum = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--engines" && value) {
      o.engines.clear();
      std::stringstream list(argv[++i]);
      for (std::string e; std::getline(list, e, ',');) o.engines.push_back(e);
    } else {
      return usage();
    }
  }
  if (o.minutes <= 0 || o.runs <= 0 || o.quantum == 0) return usage();
  const char* session = std::getenv("VEYRA_PIPEWIRE_TEST_SESSION");
  if (session == nullptr || std::strcmp(session, "1") != 0) {
    std::fprintf(stderr, "live_soak: needs the private session of scripts/with-pipewire.sh\n");
    return 2;
  }
  std::vector<live::NamedEngine> engines;
  const std::vector<live::NamedEngine> known = {live::passthrough(), live::rnnoise(),
                                                live::fastEnhancerS(), live::deepFilterNet3()};
  for (const auto& name : o.engines) {
    const auto found = std::find_if(known.begin(), known.end(),
                                    [&](const live::NamedEngine& e) { return e.name == name; });
    if (found == known.end()) return usage();
    engines.push_back(*found);
  }

  live::LiveRig rig(VEYRA_AUDIO_HOST_EXE, VEYRA_AUDIO_DRIVER_BUNDLE);
  if (!rig.at(o.quantum)) {
    std::fprintf(stderr, "live_soak: %s\n", rig.error().c_str());
    return 1;
  }
  const double runSeconds = o.minutes * 60.0 / o.runs;
  std::printf(
      "Soak of the live path: %.1f min per engine in %d runs of %.0f s, quantum %u, "
      "probe threshold 5 ms, load %s at start\n",
      o.minutes, o.runs, runSeconds, o.quantum, loadAverage().c_str());
  std::fflush(stdout);
  const auto speech = live::phrases(runSeconds - 0.5, 2.0);
  // A noise floor near -70 dBFS: speech is never exactly 0, pauses stay quiet hops.
  auto input = speech.clean;
  const auto floor = testsupport::whiteNoise(input.size(), 5, 0.0003f);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] += floor[k];

  struct Verdict {
    std::string engine;
    int clean = 0, passed = 0, runs = 0;
  };
  std::vector<Verdict> verdicts;
  for (const auto& engine : engines) {
    Verdict v{engine.name};
    for (int run = 1; run <= o.runs; ++run) {
      RunReport r;
      r.loadBefore = loadAverage();
      live::LegRunOptions options;
      options.stallThresholdNs = kProbeThresholdNs;
      options.probeThreads = testsupport::StallProbe::Threads::one;
      try {
        const auto config =
            live::applicationLegConfig(engine.engine, rig.microphone(), rig.companion());
        r.leg = live::playThroughLeg(rig.session(), config, live::loadEngine(engine.engine), input,
                                     speech.clean, options);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "live_soak: %s run %d: %s\n", engine.name.c_str(), run, e.what());
        return 1;
      }
      r.loadAfter = loadAverage();
      r.probeRealtime = r.leg.probeRealtime;
      if (r.leg.recorded.empty()) {
        std::fprintf(stderr, "live_soak: %s run %d: the speech was never played\n",
                     engine.name.c_str(), run);
        return 1;
      }
      live::AlignOptions align;
      align.track = true;
      align.around = 8192;
      align.phrases = &speech.phrases;
      r.seconds = live::alignSeconds(r.leg.recorded, r.leg.reference, r.leg.played,
                                     speech.clean.size(), align);
      r.gaps = live::zeroStretches(r.seconds.recorded, r.seconds.inSpeech);
      r.stalls = stallReports(r.leg, r.seconds);
      print(engine.name, run, o.runs, runSeconds, o.quantum, r);
      ++v.runs;
      v.clean += r.clean();
      v.passed += r.clean() && r.passed();
    }
    verdicts.push_back(v);
  }

  std::printf(
      "\nSoak verdicts (quantum %u, %.0f s per run; an engine passes with at least two "
      "thirds of its runs clean and every clean run passed):\n",
      o.quantum, runSeconds);
  for (const auto& v : verdicts) {
    const int needed = (2 * v.runs + 2) / 3;
    const bool met = v.clean >= needed && v.passed == v.clean;
    std::printf("  %-14s %d of %d runs clean (needs %d), %d of %d clean runs passed: %s\n",
                v.engine.c_str(), v.clean, v.runs, needed, v.passed, v.clean,
                met ? "met" : "MISSED");
  }
  return 0;
}
