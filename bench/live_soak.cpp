// The soak run of the live path on the private PipeWire session of
// scripts/with-pipewire.sh (scripts/bench.sh --soak runs it there): per graph
// rate (48, 44.1 and 96 kHz) and engine (passthrough, FastEnhancer-S,
// DeepFilterNet3) at quantum 1024, speech with two-second pauses played
// without a break into the test microphone, through the outgoing leg as the
// application configures it, into the companion of a veyra-audio-host
// running the built driver, and "Veyra Audio" recorded from outside. Each
// engine's minutes (10 unless told) are shared by its runs (3 unless told),
// each run a leg of its own. Every `--stall-every` seconds (20 unless told)
// a real-time busy loop takes the processor the leg's threads are pinned to
// for `--stall-ms` (150), mid-phrase; the machine's own stalls are seen by an
// independent real-time probe (wake-ups more than 5 ms late).
//
// Each run gives the reference delay (the delay the leg settled at 10 s
// after its start, before any stall, or at the first second after that no
// stall's window touches), and for every stall, made or the
// machine's: the keeper's margin excess then (1 ms per dry stretch of a late
// worker, one that had the input it lacked; none for input the graph never
// delivered; halved after every 30 s without one) and the delay 2 s after the first pause of
// at least 300 ms that follows it, which must be the reference plus the
// excess within 1 ms. Around each stall, from 1 s before it to 2 s after that
// pause, the output may run dry and lose speech; outside those windows a run
// must have no underrun and no gap inside speech (a stretch of exact zeros
// of 1 ms or more inside the phrases, past each phrase's first 250 ms; the
// input has a faint noise floor, so a phrase is never exactly 0), and its
// delay at the end is the reference plus the excess within 1 ms. With
// --plain the leg runs as the application does with voice detection and
// leveling off, and passthrough at 48 kHz is also mapped sample by sample
// against 1.25 × the input (the outgoing gain): a run has no foreign stretch, and every stretch of
// the keeper that plays input again (a refill) lies in a gap of at least 30 ms of input below -50
// dBFS and repeats no millisecond at -50 dBFS or above; each refill is listed with its gap, and the
// lost quanta are counted. Missed verdicts are reported, not an error: the exit status is 2 when a
// value is refused (not a number, out of its range, a processor this process may not use, runs too
// short to hold a stall) and 1 when a run could not be made, else 0.
//
//   live_soak [--minutes M] [--runs N] [--engines passthrough,FastEnhancerS,DFN3]
//             [--rates 48000,44100,96000] [--quantum Q] [--stall-every S] [--stall-ms MS]
//             [--hog-cpu C] [--plain]
#include <sched.h>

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

#include "bench/Arguments.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveLeg.h"
#include "testsupport/SampleMap.h"

namespace live = testsupport::live;

namespace {

constexpr std::int64_t kProbeThresholdNs = 5'000'000;
constexpr std::size_t kRecoverySamples = 2 * live::kRate;
constexpr std::size_t kSteadySamples = live::kRate / 1000;  // 1 ms

struct Options {
  double minutes = 10;
  int runs = 3;
  std::vector<std::string> engines = {"passthrough", "FastEnhancerS", "DFN3"};
  std::vector<std::uint32_t> rates = {48000, 44100, 96000};
  std::uint32_t quantum = 1024;
  double stallEvery = 20;
  double stallMs = 150;
  int hogCpu = -1;     // -1: the last processor this process may use
  bool plain = false;  // voice detection and leveling off (passthrough is then sample-exact)
};

int usage() {
  std::fprintf(stderr,
               "usage: live_soak [--minutes M] [--runs N] [--engines a,b,...] [--rates r,...] "
               "[--quantum Q] [--stall-every S] [--stall-ms MS] [--hog-cpu C] [--plain]\n"
               "  M minutes per engine and rate (default 10), shared by its N runs (default 3);\n"
               "  engines: passthrough, RNNoise, FastEnhancerS, DFN3; rates in Hz (default "
               "48000,44100,96000);\n"
               "  a stall of MS ms (150; 0: none) every S s (20) on processor C;\n"
               "  --plain: voice detection and leveling off, passthrough at 48 kHz mapped sample "
               "by sample\n");
  return 2;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::vector<std::string> split(const char* list) {
  std::vector<std::string> out;
  std::stringstream s(list);
  for (std::string item; std::getline(s, item, ',');) out.push_back(item);
  return out;
}

double seconds(std::size_t samples) {
  return static_cast<double>(samples) / static_cast<double>(live::kRate);
}

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// One stall and what the delay did after it.
struct StallReport {
  live::TimelineStall stall;
  bool made = false;                 // the busy loop's, not the machine's
  std::int64_t excess = 0;           // the keeper's margin excess 2 s after the pause
  std::optional<std::size_t> pause;  // where the first pause after it begins
  std::optional<std::size_t> delay;  // the delay of the first second 2 s after the pause
  bool steady(std::size_t reference) const {
    return delay &&
           distance(*delay, reference + static_cast<std::size_t>(excess)) <= kSteadySamples;
  }
};

// Input played again by the keeper: where, how much, the quiet gap of the
// input around it and the loudest millisecond it repeats.
struct Refill {
  std::size_t at = 0;  // output sample
  std::size_t frames = 0;
  double gapMs = 0;
  double loudestDb = -200;
  bool allowed() const { return gapMs >= kRefillGapMs && loudestDb < kQuietDb; }
  static constexpr double kRefillGapMs = 30;
  static constexpr double kQuietDb = -50;
};

// The passthrough output mapped sample by sample (48 kHz only: elsewhere the
// timeline is resampled and no sample matches exactly).
struct MapReport {
  std::size_t lost = 0, lostOutside = 0;  // lost quanta; those outside every stall window
  std::size_t cuts = 0;                   // the keeper's cuts of quiet input
  std::vector<live::SampleMap::Stretch> foreign;
  std::vector<Refill> refills;
  bool passed() const {
    return foreign.empty() &&
           std::all_of(refills.begin(), refills.end(), [](const Refill& r) { return r.allowed(); });
  }
};

struct RunReport {
  live::LegRun leg;
  std::optional<MapReport> map;
  live::Seconds seconds;
  std::vector<live::Window> windows;
  std::vector<live::Stretch> gaps;  // outside the windows
  std::size_t underrunsOutside = 0;
  // The reference delay, without the excess the keeper held then (underruns
  // as the leg started): what the delay comes back to, plus the excess.
  std::optional<std::size_t> reference;
  std::vector<StallReport> stalls;
  std::string loadBefore, loadAfter;

  std::size_t endDelay() const {
    return seconds.lags.empty() ? 0 : seconds.delayAt(seconds.lags.size() - 1);
  }
  std::int64_t endExcess() const {
    return seconds.starts.empty() ? 0 : leg.excessAt(seconds.starts.back());
  }
  bool endSteady() const {
    return reference && distance(endDelay(), *reference + static_cast<std::size_t>(endExcess())) <=
                            kSteadySamples;
  }
  bool passed() const {
    return reference && underrunsOutside == 0 && gaps.empty() && endSteady() &&
           (!map || map->passed()) &&
           std::all_of(stalls.begin(), stalls.end(), [&](const StallReport& s) {
             return !s.pause || !s.delay || s.steady(*reference);
           });
  }
};

// The first second with speech that begins at or after `at` and that none of
// `others` touches (another stall's backlog says nothing of this one's).
std::optional<std::size_t> secondFrom(const live::Seconds& s, std::size_t at,
                                      const std::vector<live::Window>& others) {
  for (const auto k : live::secondsOutside(s, others))
    if (s.starts[k] >= at) return k;
  return std::nullopt;
}

void judge(RunReport& r, const live::Phrases& phrases) {
  const auto& leg = r.leg;
  std::vector<live::TimelineStall> all = leg.stallsMade;
  all.insert(all.end(), leg.machineStalls.begin(), leg.machineStalls.end());
  r.windows = live::stallWindows(all, phrases, leg.recorded.size());
  // The reference: the last second with speech that begins by 10 s after the
  // start of the speech and that no stall window touches, or when the
  // machine's stalls touched all of those, the first such second after.
  for (const auto k : live::secondsOutside(r.seconds, r.windows)) {
    if (r.seconds.starts[k] > 10 * live::kRate && r.reference) break;
    const auto excess = static_cast<std::size_t>(leg.excessAt(r.seconds.starts[k]));
    const auto delay = r.seconds.delayAt(k);
    r.reference = delay > excess ? delay - excess : 0;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& stall = all[i];
    StallReport s;
    s.stall = stall;
    s.made = std::any_of(leg.stallsMade.begin(), leg.stallsMade.end(),
                         [&](const auto& m) { return m.at == stall.at; });
    s.pause = live::firstPauseAfter(phrases, stall.at + stall.length);
    if (s.pause) {
      // Judged on the first second after the recovery that the other stalls left alone (a
      // stall that follows within it would otherwise count against this one).
      std::vector<live::Window> others = r.windows;
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
      if (const auto k = secondFrom(r.seconds, *s.pause + kRecoverySamples, others)) {
        s.delay = r.seconds.delayAt(*k);
        s.excess = leg.excessAt(r.seconds.starts[*k]);
      }
    }
    r.stalls.push_back(s);
  }
  std::sort(r.stalls.begin(), r.stalls.end(),
            [](const StallReport& a, const StallReport& b) { return a.stall.at < b.stall.at; });
  const auto inWindow = [&](std::size_t at) {
    return std::any_of(r.windows.begin(), r.windows.end(),
                       [&](const live::Window& w) { return w.covers(at, at + 1); });
  };
  r.underrunsOutside =
      static_cast<std::size_t>(std::count_if(leg.underrunsAt.begin(), leg.underrunsAt.end(),
                                             [&](std::size_t at) { return !inWindow(at); }));
  // Gaps: `seconds.recorded` holds the seconds with speech end to end.
  for (const auto& gap : live::zeroStretches(r.seconds.recorded, r.seconds.inSpeech)) {
    const auto at = r.seconds.starts[gap.begin / live::kRate] + gap.begin % live::kRate;
    if (!inWindow(at)) r.gaps.push_back({at, gap.length});
  }
}

// The RMS of input[from, to) in dBFS (-200 for digital silence).
double dbfs(const std::vector<float>& input, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t k = from; k < to; ++k) sum += static_cast<double>(input[k]) * input[k];
  const double rms = to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
  return rms > 0 ? 20.0 * std::log10(rms) : -200.0;
}

MapReport mapOutput(const RunReport& r, float gain) {
  const auto& input = r.leg.played;
  live::SampleMapOptions options;
  options.gain = gain;
  const auto map = live::mapSamples(r.leg.recorded, input, options);
  MapReport m;
  m.lost = map.lost.size();
  m.cuts = map.cuts.size();
  for (const auto& step : map.lost)
    if (std::none_of(r.windows.begin(), r.windows.end(),
                     [&](const live::Window& w) { return w.covers(step.at, step.at + 1); }))
      ++m.lostOutside;
  m.foreign = map.foreign;
  const std::size_t ms = options.millisecondFrames;
  const auto quiet = [&](std::size_t window) {
    const std::size_t from = window * ms;
    return from + ms <= input.size() && dbfs(input, from, from + ms) < Refill::kQuietDb;
  };
  for (const auto& step : map.repeats) {
    Refill refill;
    refill.at = step.at;
    refill.frames = static_cast<std::size_t>(-step.frames);
    const std::size_t from = std::min(step.inputFrom, input.size());
    const std::size_t to = std::min(from + refill.frames, input.size());
    // Every millisecond window the repeated input touches.
    std::size_t first = from / ms, last = to > from ? (to - 1) / ms : first;
    for (std::size_t w = first; w <= last && (w + 1) * ms <= input.size(); ++w)
      refill.loudestDb = std::max(refill.loudestDb, dbfs(input, w * ms, (w + 1) * ms));
    // The quiet input around it, a millisecond at a time.
    std::size_t gapFirst = first, gapLast = last;
    while (gapFirst > 0 && quiet(gapFirst - 1)) --gapFirst;
    while (quiet(gapLast + 1)) ++gapLast;
    refill.gapMs = static_cast<double>(gapLast + 1 - gapFirst);
    m.refills.push_back(refill);
  }
  return m;
}

void print(const std::string& engine, std::uint32_t rate, int run, int runs, double runSeconds,
           const RunReport& r) {
  std::printf("soak %s at %u Hz, run %d/%d (%.0f s at quantum %lld, load %s then %s):\n",
              engine.c_str(), rate, run, runs, runSeconds, static_cast<long long>(r.leg.quantum),
              r.loadBefore.c_str(), r.loadAfter.c_str());
  if (!r.leg.probeRealtime)
    std::printf("  (the probe got no real-time priority: the machine's stalls are unseen)\n");
  const auto ms = [](std::size_t samples) { return live::ms(static_cast<double>(samples)); };
  std::printf(
      "  reference delay (less the excess then) %s; at the end %.1f ms with an excess of %.1f ms "
      "(%s); %zu stalls made, "
      "%zu of the machine (worst %.1f ms); underruns outside the stalls' windows %zu (of %zu "
      "looks that saw one); gaps inside speech outside them %zu; %llu skipped graph cycles, %d "
      "errors%s\n",
      r.reference ? (std::to_string(ms(*r.reference)).substr(0, 5) + " ms").c_str()
                  : "unknown (a stall touched every second)",
      ms(r.endDelay()), live::ms(static_cast<double>(r.endExcess())),
      r.endSteady() ? "steady" : "NOT steady", r.leg.stallsMade.size(), r.leg.machineStalls.size(),
      r.leg.worstStallMs, r.underrunsOutside, r.leg.underrunsAt.size(), r.gaps.size(),
      static_cast<unsigned long long>(r.leg.skippedCycles), r.leg.errors,
      r.leg.playedAll ? "" : "; the speech was not played in time");
  int back = 0, notBack = 0, unknown = 0, shown = 0;
  for (const auto& s : r.stalls) {
    const bool known = r.reference && s.pause && s.delay;
    const bool isBack = known && s.steady(*r.reference);
    back += isBack;
    notBack += known && !isBack;
    unknown += !known;
    if (!s.made && isBack && shown >= 8) continue;
    ++shown;
    std::printf("  %s stall at %.2f s, %.1f ms: ", s.made ? "made" : "machine", seconds(s.stall.at),
                ms(s.stall.length));
    if (!s.pause) {
      std::printf("no pause after it\n");
    } else if (!s.delay || !r.reference) {
      std::printf("first pause at %.2f s, nothing to tell 2 s after it\n", seconds(*s.pause));
    } else {
      std::printf(
          "excess %.1f ms; 2 s after the first pause (%.2f s) the delay is %.1f ms (%+.1f ms "
          "from the reference and the excess): %s\n",
          live::ms(static_cast<double>(s.excess)), seconds(*s.pause), ms(*s.delay),
          live::ms(static_cast<double>(*s.delay) - static_cast<double>(*r.reference) -
                   static_cast<double>(s.excess)),
          isBack ? "back" : "NOT back");
    }
  }
  std::printf("  after the stalls, 2 s after the first pause: back %d, not back %d, unknown %d\n",
              back, notBack, unknown);
  if (!r.gaps.empty()) {
    std::printf("  gaps:");
    for (std::size_t k = 0; k < r.gaps.size() && k < 5; ++k)
      std::printf(" %.1f ms at %.2f s%s", ms(r.gaps[k].length), seconds(r.gaps[k].begin),
                  k + 1 < r.gaps.size() && k < 4 ? "," : "");
    std::printf("%s\n", r.gaps.size() > 5 ? ", ..." : "");
  }
  if (r.map) {
    const auto& m = *r.map;
    std::printf(
        "  mapped sample by sample: %zu lost quanta (%zu outside the stalls' windows), %zu "
        "foreign stretches, %zu cuts of quiet input, %zu refills\n",
        m.lost, m.lostOutside, m.foreign.size(), m.cuts, m.refills.size());
    for (const auto& f : m.foreign)
      std::printf("  foreign: %.1f ms at %.3f s\n", ms(f.length), seconds(f.at));
    for (const auto& f : m.refills)
      std::printf(
          "  refill: %zu frames at %.3f s, in a gap of %.0f ms, loudest repeated ms %.1f "
          "dBFS%s\n",
          f.frames, seconds(f.at), f.gapMs, f.loudestDb, f.allowed() ? "" : " (NOT allowed)");
  }
  std::printf("  %s\n", r.passed() ? "passed" : "FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kProgram = "live_soak";
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    bool read = value;
    if (a == "--minutes" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 0.01, 24 * 60, o.minutes);
    } else if (a == "--runs" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 1, 1000, o.runs);
    } else if (a == "--quantum" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 16, 8192, o.quantum);
    } else if (a == "--engines" && value) {
      o.engines = split(argv[++i]);
    } else if (a == "--rates" && value) {
      o.rates.clear();
      for (const auto& r : split(argv[++i]))
        read = read && bench::readWhole(kProgram, a, r, 8000, 384000, o.rates.emplace_back());
    } else if (a == "--stall-every" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 1, 3600, o.stallEvery);
    } else if (a == "--stall-ms" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 0, 10000, o.stallMs);
    } else if (a == "--plain") {
      o.plain = true;
      read = true;
    } else if (a == "--hog-cpu" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 0, CPU_SETSIZE - 1, o.hogCpu) &&
             bench::mayRunOn(kProgram, a, o.hogCpu);
    } else {
      return usage();
    }
    if (!read) return 2;
  }
  if (o.rates.empty() || o.engines.empty()) return usage();
  std::vector<live::NamedEngine> engines;
  const std::vector<live::NamedEngine> known = {live::passthrough(), live::rnnoise(),
                                                live::fastEnhancerS(), live::deepFilterNet3()};
  for (const auto& name : o.engines) {
    const auto found = std::find_if(known.begin(), known.end(),
                                    [&](const live::NamedEngine& e) { return e.name == name; });
    if (found == known.end()) {
      std::fprintf(stderr, "live_soak: no engine is called '%s'\n", name.c_str());
      return usage();
    }
    engines.push_back(*found);
  }
  // The reference is taken 10 s in; the first stall comes at 12 s and is
  // judged 2 s after the pause that follows it.
  const double runSeconds = o.minutes * 60.0 / o.runs;
  const double shortest = o.stallMs > 0 ? 18.5 : 12.0;
  if (runSeconds < shortest) {
    std::fprintf(stderr,
                 "live_soak: runs of %.1f s are too short%s: give each at least %.1f s (more "
                 "minutes or fewer runs)\n",
                 runSeconds, o.stallMs > 0 ? " to hold a stall" : " for a reference", shortest);
    return 2;
  }
  const char* session = std::getenv("VEYRA_PIPEWIRE_TEST_SESSION");
  if (session == nullptr || std::strcmp(session, "1") != 0) {
    std::fprintf(stderr, "live_soak: needs the private session of scripts/with-pipewire.sh\n");
    return 2;
  }
  if (o.hogCpu < 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) o.hogCpu = cpu;
  }

  std::printf(
      "Soak of the live path: %.1f min per engine and rate in %d runs of %.0f s, quantum %u, "
      "stalls of %.0f ms every %.0f s on CPU %d, probe threshold 5 ms, load %s at start\n",
      o.minutes, o.runs, runSeconds, o.quantum, o.stallMs, o.stallEvery, o.hogCpu,
      loadAverage().c_str());
  std::fflush(stdout);
  const auto speech = live::phrases(runSeconds - 0.5, 2.0);
  // A noise floor near -70 dBFS: speech is never exactly 0, pauses stay quiet hops.
  auto input = speech.clean;
  const auto floor = testsupport::whiteNoise(input.size(), 5, 0.0003f);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] += floor[k];

  struct Verdict {
    std::string engine;
    std::uint32_t rate = 0;
    int passed = 0, runs = 0;
  };
  std::vector<Verdict> verdicts;
  live::LiveRig rig(VEYRA_AUDIO_HOST_EXE, VEYRA_AUDIO_DRIVER_BUNDLE);
  for (const auto rate : o.rates) {
    if (!rig.at(o.quantum, rate)) {
      std::fprintf(stderr, "live_soak: %s\n", rig.error().c_str());
      return 1;
    }
    for (const auto& engine : engines) {
      Verdict v{engine.name, rate};
      for (int run = 1; run <= o.runs; ++run) {
        RunReport r;
        r.loadBefore = loadAverage();
        live::LegRunOptions options;
        options.stallThresholdNs = kProbeThresholdNs;
        options.probeThreads = testsupport::StallProbe::Threads::one;
        options.phrases = &speech.phrases;
        if (o.stallMs > 0) {
          options.hogCpu = o.hogCpu;
          options.stallLength = std::chrono::microseconds(std::llround(o.stallMs * 1000));
          // The first after the reference's second, the last with a pause and 2 s after it.
          for (double t = 12; t + 6 < runSeconds; t += o.stallEvery) options.stallsAt.push_back(t);
        }
        float gain = 1.0f;
        try {
          auto config =
              o.plain
                  ? live::applicationLegConfig(engine.engine, rig.microphone(), rig.companion(),
                                               veyra::nc::VADAggressiveness::off)
                  : live::applicationLegConfig(engine.engine, rig.microphone(), rig.companion());
          if (o.plain) config.dynamics = veyra::pipeline::DynamicsConfig::disabled();
          gain = config.outputGain;
          r.leg = live::playThroughLeg(rig.session(), config, live::loadEngine(engine.engine),
                                       input, speech.clean, options);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "live_soak: %s run %d: %s\n", engine.name.c_str(), run, e.what());
          return 1;
        }
        r.loadAfter = loadAverage();
        if (r.leg.recorded.empty()) {
          std::fprintf(stderr, "live_soak: %s run %d: the speech was never played\n",
                       engine.name.c_str(), run);
          return 1;
        }
        live::AlignOptions align;
        align.track = true;
        align.around = 12000;
        align.phrases = &speech.phrases;
        r.seconds = live::alignSeconds(r.leg.recorded, r.leg.reference, r.leg.played,
                                       speech.clean.size(), align);
        judge(r, speech.phrases);
        if (o.plain && engine.name == "passthrough" && rate == live::kRate)
          r.map = mapOutput(r, gain);
        print(engine.name, rate, run, o.runs, runSeconds, r);
        ++v.runs;
        v.passed += r.passed();
      }
      verdicts.push_back(v);
    }
  }

  std::printf(
      "\nSoak verdicts (quantum %u, %.0f s per run; a run passes with no underrun and no gap "
      "inside speech outside its stalls' windows, and the delay back at the reference plus the "
      "excess within 1 ms 2 s after the first pause after every stall and at its end):\n",
      o.quantum, runSeconds);
  for (const auto& v : verdicts)
    std::printf("  %-14s %6u Hz  %d of %d runs passed: %s\n", v.engine.c_str(), v.rate, v.passed,
                v.runs, v.passed == v.runs ? "met" : "MISSED");
  return 0;
}
