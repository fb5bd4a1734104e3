#include "testsupport/LiveBeside.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/SampleRateConverter.h"
#include "testsupport/StallHog.h"
#include "testsupport/StallProbe.h"
#include "testsupport/WindowMap.h"

namespace testsupport::live {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool pin(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(tid, sizeof one, &one) == 0;
}

bool waitUntil(const auto& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

BesideRun recordBeside(pw::Session& session, pid_t appPid, const BesideSetup& setup) {
  BesideRun run;
  run.rate = setup.rate;
  const auto capacity = setup.played.size() + 40 * static_cast<std::size_t>(setup.rate);
  // A feeder held up gets a session of its own: its data thread is then no
  // one else's, and the recorders miss nothing for it.
  const bool holding = setup.holdEvery.count() > 0 && setup.holdLength.count() > 0;
  std::shared_ptr<pw::Session> feederSession;
  if (holding) {
    try {
      feederSession = pw::Session::connect();
    } catch (const std::exception& e) {
      run.failure = std::string("no session for the feeder: ") + e.what();
      return run;
    }
  }
  MicrophoneFeeder feeder(setup.played, setup.rate);
  NodeRecorder leg(capacity, setup.rate), loopback(capacity, setup.rate),
      microphone(capacity, setup.rate);
  // A plain client: pw-loopback from the test microphone to a source of its own.
  Program loop(
      {"pw-loopback", "-n", "veyra-test-loopback", "-c", "1", "-m", "[ MONO ]", "--capture-props",
       std::string("node.dont-reconnect=true target.object=") + kTestMic, "--playback-props",
       "media.class=Audio/Source node.name=veyra-test-loopback-out"},
      {}, setup.logFolder / "pw-loopback.log");
  if (!loop.started()) {
    run.failure = "pw-loopback did not start";
    return run;
  }
  // Its source is there and its capture takes the test microphone.
  const auto ready = [&] {
    const auto state = session.state();
    const auto idOf = [](const auto& list, std::string_view name) {
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const auto& n) { return n.name == name; });
      return it == list.end() ? std::optional<std::uint32_t>() : it->id;
    };
    const auto mic = idOf(state.nodes, kTestMic);
    const auto capture = idOf(state.streams, "input.veyra-test-loopback");
    return idOf(state.nodes, "veyra-test-loopback-out") && mic && capture &&
           std::any_of(state.links.begin(), state.links.end(), [&](const auto& l) {
             return l.outputNode == *mic && l.inputNode == *capture;
           });
  };
  if (!waitUntil(ready, 5000ms)) {
    run.failure =
        "pw-loopback's source did not appear, or its capture is not linked to the test "
        "microphone: " +
        fileTail(setup.logFolder / "pw-loopback.log");
    return run;
  }
  leg.start(session, setup.legNode, setup.legChannels, "veyra-test-leg-recorder");
  loopback.start(session, "veyra-test-loopback-out", 1, "veyra-test-loopback-recorder");
  microphone.start(session, kTestMic, 1, "veyra-test-mic-recorder");
  feeder.start(holding ? *feederSession : session);
  std::this_thread::sleep_for(1000ms);
  run.pinned = "data threads not pinned";
  if (setup.cpu) {
    // veyra-nc's data loop is "veyra-pw-data", and so is the audio host's, which
    // carries the leg's output from the application into "Veyra Audio": both
    // processes carry the leg as pw-loopback's one data thread carries the
    // loopback, so all of them share the one processor and its pauses.
    // pw-loopback's is its thread besides the main one, raised to the same
    // real-time priority (it runs without one by default).
    const auto dataThreads = [](pid_t process) {
      std::vector<pid_t> out;
      if (process > 0)
        for (const auto& [tid, name] : threadsOf(process))
          if (name == "veyra-pw-data") out.push_back(tid);
      return out;
    };
    const std::vector<pid_t> app = dataThreads(appPid), host = dataThreads(setup.host.value_or(0));
    std::vector<pid_t> theirs;
    for (const auto& [tid, name] : threadsOf(loop.pid()))
      if (tid != loop.pid()) theirs.push_back(tid);
    sched_param param{};
    if (!app.empty()) sched_getparam(app.front(), &param);
    bool ok = !app.empty() && (!setup.host || !host.empty()) && !theirs.empty() &&
              param.sched_priority > 0;
    for (const pid_t tid : app) ok = pin(tid, *setup.cpu) && ok;
    for (const pid_t tid : host) ok = pin(tid, *setup.cpu) && ok;
    for (const pid_t tid : theirs)
      ok = sched_setscheduler(tid, SCHED_FIFO, &param) == 0 && pin(tid, *setup.cpu) && ok;
    run.pinned = "data threads (veyra-nc " + std::to_string(app.size()) + ", audio host " +
                 (setup.host ? std::to_string(host.size()) : std::string("left free")) +
                 ", pw-loopback " + std::to_string(theirs.size()) + ") on processor " +
                 std::to_string(*setup.cpu) + " at SCHED_FIFO " +
                 std::to_string(param.sched_priority) + (ok ? "" : " (failed)");
    if (!ok) {
      run.failure = "the data threads could not be pinned: " + run.pinned;
      return run;
    }
  }
  // At quantum 256 a cycle is 5.3 ms: a wake-up 5 ms late already costs the graph one.
  StallProbe probe(5'000'000);
  probe.start();
  run.load = loadAverage();
  feeder.arm();
  const auto seconds = static_cast<double>(setup.played.size()) / setup.rate;
  const auto spoken = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  std::atomic<bool> over{false};
  std::thread holder;
  if (holding)
    holder = std::thread([&] {
      const auto start = std::chrono::steady_clock::now();
      for (auto next = start + setup.holdEvery; next < start + spoken - 1000ms && !over.load();
           next += setup.holdEvery) {
        while (std::chrono::steady_clock::now() < next && !over.load())
          std::this_thread::sleep_for(5ms);
        if (!over.load()) feeder.holdUp(setup.holdLength);
      }
    });
  waitUntil([&] { return feeder.done(); }, spoken + 30s);
  over = true;
  {
    // Who fed the microphone and the loopback: nothing but the feeder and the microphone.
    const auto state = session.state();
    const auto nameOf = [&](std::uint32_t id) -> std::string {
      for (const auto& n : state.nodes)
        if (n.id == id) return n.name;
      for (const auto& n : state.streams)
        if (n.id == id) return n.name;
      return "node " + std::to_string(id);
    };
    for (const std::string_view fed : {std::string_view(kTestMicFeed), std::string_view(kTestMic),
                                       std::string_view("input.veyra-test-loopback")}) {
      std::vector<std::string> from;
      for (const auto& l : state.links)
        if (nameOf(l.inputNode) == fed) {
          auto name = nameOf(l.outputNode);
          if (std::find(from.begin(), from.end(), name) == from.end())
            from.push_back(std::move(name));
        }
      if (fed == kTestMic && from.empty()) continue;
      run.feeding += (run.feeding.empty() ? "" : "; ") + std::string(fed) + " from";
      for (const auto& f : from) run.feeding += " " + f;
      if (from.empty()) run.feeding += " nothing";
    }
  }
  if (holder.joinable()) holder.join();
  std::this_thread::sleep_for(1000ms);
  probe.stop();
  run.load += " then " + loadAverage();
  const bool looped = loop.running();
  loop.stop();
  feeder.stop();
  leg.stop();
  loopback.stop();
  microphone.stop();
  const auto origin = feeder.origin();
  if (!origin) {
    run.failure = "the speech was never played";
    return run;
  }
  if (!looped) {
    run.failure =
        "pw-loopback ended during the run: " + fileTail(setup.logFolder / "pw-loopback.log");
    return run;
  }
  const std::size_t length = setup.played.size() + setup.rate;
  run.played = setup.played;
  run.leg = leg.onTimeline(*origin, length);
  run.loopback = loopback.onTimeline(*origin, length);
  run.microphone = microphone.onTimeline(*origin, length);
  // The reference carried the speech, or there is nothing to hold the leg against.
  if (std::none_of(run.loopback.begin(), run.loopback.end(),
                   [](float v) { return std::abs(v) > 1e-3f; })) {
    run.failure = "the loopback's recording holds no sound (" + std::to_string(loopback.count()) +
                  " samples recorded): " + fileTail(setup.logFolder / "pw-loopback.log");
    return run;
  }
  const auto unobserved = [&](const NodeRecorder& r) {
    std::vector<std::uint8_t> mask(length, 0);
    for (const auto& m : r.timeline().missed(*origin))
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(std::min(m.at, length)),
                  std::min(m.length, length - std::min(m.at, length)), 1);
    // Before its first cycle and after its last, nothing was observed either.
    const auto n = r.timeline().count();
    if (n > 0) {
      const auto first = r.timeline()[0].position;
      if (first > *origin)
        std::fill_n(mask.begin(), std::min<std::size_t>(first - *origin, length), 1);
    }
    return mask;
  };
  // Both recorders run on one data thread of this process: a cycle that
  // thread missed, neither saw, and it is left out of both maps. A cycle only
  // one of them missed is one whose node handed it nothing while the other's
  // did: that client's output was missing there (the pw-loopback's, whose
  // output runs in the cycle of its input, shows its own missed cycles only
  // this way), and it counts against that client as the silence it was.
  auto both = unobserved(leg);
  const auto loopbackMissed = unobserved(loopback);
  for (std::size_t n = 0; n < both.size(); ++n) both[n] = both[n] && loopbackMissed[n];
  run.legUnobserved = both;
  run.loopbackUnobserved = std::move(both);
  std::map<int, std::pair<std::size_t, double>> byProcessor;
  for (const auto& s : probe.stallTimes()) {
    auto& [count, longest] = byProcessor[s.cpu];
    ++count;
    longest = std::max(longest, static_cast<double>(s.lateNs) / 1e6);
  }
  for (const auto& [cpu, c] : byProcessor) {
    char item[64];
    std::snprintf(item, sizeof item, "%sprocessor %d: %zu (longest %.1f ms)",
                  run.pausesByProcessor.empty() ? "" : ", ", cpu, c.first, c.second);
    run.pausesByProcessor += item;
  }
  for (const auto& s : probe.stallTimes()) {
    const auto at = feeder.timeline().positionAt(s.wokeNs - s.lateNs);
    if (!at || *at < *origin) continue;
    run.pauses.push_back(
        {static_cast<std::size_t>(*at - *origin),
         static_cast<std::size_t>(static_cast<double>(s.lateNs) * setup.rate / 1e9)});
  }
  // The holds: the feeder's own missed cycles follow each at once, as the
  // probe's pauses follow a stall.
  for (const auto& [began, ended] : feeder.holds()) {
    const auto at = feeder.timeline().positionAt(began);
    if (!at || *at < *origin) continue;
    ++run.holds;
    run.pauses.push_back(
        {static_cast<std::size_t>(*at - *origin),
         static_cast<std::size_t>(static_cast<double>(ended - began) * setup.rate / 1e9)});
  }
  std::sort(run.pauses.begin(), run.pauses.end(),
            [](const auto& a, const auto& b) { return a.at < b.at; });
  const double scale = static_cast<double>(setup.rate) / kRate;
  for (const auto& [b, e] : setup.phrases)
    run.phrases.emplace_back(static_cast<std::size_t>(b * scale),
                             static_cast<std::size_t>(e * scale));
  return run;
}

namespace {

std::size_t unexplained(const std::vector<BesideVerdict::Zero>& zeros, std::int64_t delay) {
  std::size_t out = 0;
  std::optional<std::size_t> lastPause;
  for (const auto& z : zeros) {
    if (!z.afterPause(delay)) {
      ++out;
      continue;
    }
    // At most one for a pause.
    if (lastPause == z.pauseEnd) ++out;
    lastPause = z.pauseEnd;
  }
  return out;
}

}  // namespace

std::size_t BesideVerdict::unexplainedZeros() const { return unexplained(zeros, legDelay); }

std::size_t BesideVerdict::unexplainedLoopbackZeros() const {
  return unexplained(loopbackZeros, legDelay);
}

bool BesideVerdict::keepsWhatTheLoopbackKeeps() const {
  return legLost <= loopbackLost + 2 && legForeign <= loopbackForeign + 2 &&
         unexplainedZeros() == 0;
}

std::string BesideVerdict::report() const {
  std::ostringstream out;
  out << (byWindows ? "by 5 ms windows; " : "sample by sample; ") << "leg: delay " << legDelay
      << " samples beside the loopback, lost quanta " << legLost << " (of " << leg.lost.size()
      << (byWindows ? " delay steps of a quantum in speech), garbled stretches the loopback played "
                      "cleanly "
                    : " forward jumps over sound), foreign stretches ")
      << legForeign
      << (legForeignTheEngines > 0 ? " (and " + std::to_string(legForeignTheEngines) +
                                         " that fit what the engine makes of the microphone)"
                                   : std::string())
      << ", zero stretches in speech " << leg.zeros.size() << " (" << zeros.size()
      << " the loopback does not share, " << unexplainedZeros()
      << " not within one leg delay after a probe pause, or a second one for a pause)"
      << ", keeper cuts " << leg.cuts.size() << ", repeats " << leg.repeats.size()
      << "; loopback: lost quanta " << loopbackLost << " (of " << loopback.lost.size()
      << (byWindows ? "), garbled stretches the leg played cleanly " : "), foreign stretches ")
      << loopbackForeign << ", zero stretches in speech " << loopback.zeros.size() << " ("
      << loopbackZeros.size() << " the leg does not share, " << unexplainedLoopbackZeros()
      << " not within one leg delay after a probe pause, or a second one for a pause)";
  const auto ms = [](const std::optional<double>& d) {
    char text[32];
    std::snprintf(text, sizeof text, d ? "%.1f ms" : "-", d.value_or(0.0));
    return std::string(text);
  };
  out << "; the leg behind the loopback at 10 s " << ms(legDelayAt10s) << ", at the end "
      << ms(legDelayAtEnd);
  char reference[96];
  std::snprintf(reference, sizeof reference,
                "; of the played speech the microphone carried %.1f %%, the loopback %.1f %%",
                100 * microphoneCarried, 100 * loopbackCarried);
  out << reference;
  return out.str();
}

std::string BesideVerdict::referenceFault() const {
  if (microphoneCarried >= 0.9 && loopbackCarried >= 0.9) return {};
  char text[256];
  std::snprintf(text, sizeof text,
                "%s: of the played speech the microphone's own recording carried %.1f %% (level "
                "%+.2f dB), the loopback's %.1f %% (level %+.2f dB); ",
                microphoneCarried < 0.9 ? "the microphone did not hand on what was played"
                                        : "the loopback did not carry the microphone",
                100 * microphoneCarried, microphoneLevel, 100 * loopbackCarried, loopbackLevel);
  return text + feeding;
}

namespace {

// How the leg and the loopback are mapped by windows at `rate`.
WindowMapOptions besideWindows(std::uint32_t rate, const BesideJudging& judging) {
  WindowMapOptions options;
  options.windowFrames = rate / 200;
  options.quantum = judging.quantum;
  options.searchFrames = 3 * static_cast<std::size_t>(rate);
  options.trackFrames = std::max<std::size_t>(8192, 4 * judging.quantum);
  options.zeroFrames = 48;
  options.cutFrames = (9 * static_cast<std::size_t>(rate) + 47999) / 48000;
  if (judging.denoised) options.heldDownBelow = 0.316f;
  return options;
}

// How much later than `input` an engine's `output` plays it (0 to `most`
// samples): where the loudest quarter second of input correlates best.
std::size_t engineDelay(const std::vector<float>& output, const std::vector<float>& input,
                        std::size_t most) {
  const std::size_t block = 12000;
  if (input.size() < block || output.size() < block + most) return 0;
  std::vector<double> energy(input.size() + 1, 0.0);
  for (std::size_t k = 0; k < input.size(); ++k)
    energy[k + 1] = energy[k] + static_cast<double>(input[k]) * input[k];
  std::size_t loudest = 0;
  for (std::size_t at = 0; at + block <= input.size() && at + block + most <= output.size();
       at += block / 4)
    if (energy[at + block] - energy[at] > energy[loudest + block] - energy[loudest]) loudest = at;
  std::size_t best = 0;
  double bestScore = -2.0;
  for (std::size_t lag = 0; lag <= most; ++lag) {
    double dot = 0, out = 0;
    for (std::size_t j = 0; j < block; ++j) {
      const double y = output[loudest + lag + j];
      dot += y * input[loudest + j];
      out += y * y;
    }
    const double score = out > 0 ? dot / std::sqrt(out) : -1.0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

}  // namespace

std::vector<std::vector<float>> engineReferences(
    const veyra::pipeline::UnifiedPipelineConfig::Engine& engine, const std::vector<float>& played,
    std::uint32_t rate, float gain) {
  constexpr std::size_t kPhases = 4;
  std::vector<std::vector<float>> references(kPhases);
  if (played.empty() || rate == 0) return {};
  std::vector<std::string> failures(kPhases);
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < kPhases; ++p)
    threads.emplace_back([&, p] {
      try {
        auto made = platform::concurrency::syncWait(veyra::pipeline::makeEngine(engine, {}));
        if (!made) throw std::runtime_error("no engine was made");
        const auto engineRate = static_cast<double>(made->sampleRate());
        const auto hop = static_cast<std::size_t>(std::max<std::int64_t>(made->hopSize(), 1));
        auto input = engineRate == rate
                         ? played
                         : platform::coreaudio::resampleMono(played, rate, engineRate);
        const auto length = input.size();
        // The engine's hops fall a quarter of a hop further on in each phase.
        const auto lead = p * hop / kPhases;
        input.insert(input.begin(), lead, 0.0f);
        const auto most = 8 * hop;  // more than any engine here holds back
        input.resize((input.size() + most + hop - 1) / hop * hop, 0.0f);
        std::vector<float> output;
        output.reserve(input.size());
        for (std::size_t at = 0; at < input.size(); at += hop) {
          const auto got = made->process(std::span<const float>(input).subspan(at, hop));
          for (const float x : got) output.push_back(gain * x);
        }
        // Aligned with the input: what the engine made of input sample k.
        // Its delay is measured: an engine's declared latency may be a
        // contract value, not its own.
        const auto from = std::min(output.size(), lead + engineDelay(output, input, most));
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(from));
        output.resize(length, 0.0f);
        if (engineRate != rate)
          output = platform::coreaudio::resampleMono(output, engineRate, rate);
        output.resize(played.size(), 0.0f);
        references[p] = std::move(output);
      } catch (const std::exception& e) {
        failures[p] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures)
    if (!f.empty())
      throw std::runtime_error("the engine could not be run on the played input: " + f);
  return references;
}

BesideVerdict judgeBeside(const BesideRun& run, const BesideJudging& judging) {
  BesideVerdict v;
  v.byWindows = judging.byWindows;
  if (judging.byWindows) {
    const auto options = besideWindows(run.rate, judging);
    const auto leg = mapWindows(run.leg, run.played, options, run.legUnobserved);
    const auto loopback = mapWindows(run.loopback, run.played, options, run.loopbackUnobserved);
    v.leg = leg.map;
    v.loopback = loopback.map;
    // Against what the engine made, the windows it held down count too (to
    // -60 dBFS): where it holds a sound further down from one hop phase than
    // from another, what the leg played is still its doing.
    auto byEngineOptions = options;
    byEngineOptions.speechRms = 0.001f;
    std::vector<WindowMap> byEngine;
    for (const auto& reference : judging.engineReferences)
      byEngine.push_back(mapWindows(run.leg, reference, byEngineOptions, run.legUnobserved));
    std::vector<const WindowMap*> references;
    for (const auto& m : byEngine) references.push_back(&m);
    v.legForeign = garbledBeside(leg, loopback, 0.95f, references);
    v.legForeignTheEngines = garbledBeside(leg, loopback) - v.legForeign;
    v.loopbackForeign = garbledBeside(loopback, leg);
  } else {
    SampleMapOptions legOptions;
    legOptions.gain = judging.legGain;
    legOptions.searchFrames = 3 * run.rate;
    legOptions.millisecondFrames = run.rate / 1000;
    SampleMapOptions loopOptions = legOptions;
    loopOptions.gain = 1.0f;
    v.leg = mapSamples(run.leg, run.played, legOptions, run.legUnobserved);
    v.loopback = mapSamples(run.loopback, run.played, loopOptions, run.loopbackUnobserved);
    v.legForeign = v.leg.foreign.size();
    v.loopbackForeign = v.loopback.foreign.size();
  }
  // The delay a map stood at, at an output sample: the lag that most of the
  // output played in the last second before it with any played (a pause plays
  // nothing a window map places), looking back at most 10 s.
  const auto delayAt = [&](const SampleMap& map, std::size_t at) -> std::optional<double> {
    for (std::size_t back = 0; back < 10; ++back) {
      const std::size_t to = at > back * run.rate ? at - back * run.rate : 0;
      const std::size_t from = to > run.rate ? to - run.rate : 0;
      std::map<std::int64_t, std::size_t> byLag;
      for (const auto& r : map.runs) {
        const std::size_t begin = std::max(r.outBegin, from), end = std::min(r.outEnd, to);
        if (begin < end) byLag[r.lag] += end - begin;
      }
      std::optional<double> out;
      std::size_t most = 0;
      for (const auto& [lag, n] : byLag)
        if (n > most) {
          most = n;
          out = static_cast<double>(lag) * 1000.0 / run.rate;
        }
      if (out) return out;
    }
    return std::nullopt;
  };
  const std::size_t at10s = 10 * static_cast<std::size_t>(run.rate);
  const auto beside = [&](std::size_t at) -> std::optional<double> {
    const auto leg = delayAt(v.leg, at), loopback = delayAt(v.loopback, at);
    if (!leg || !loopback) return std::nullopt;
    return *leg - *loopback;
  };
  v.legDelayAt10s = beside(at10s);
  v.legDelayAtEnd = beside(run.played.size());
  // The leg's delay: where it played an input sample, less where the
  // loopback did (the feeder's own missed cycles move both alike), the most
  // usual over the input both carried.
  const auto placed = [&](const SampleMap& map) {
    std::vector<std::int64_t> at(run.played.size(), -1);
    for (const auto& r : map.runs)
      for (std::size_t n = r.outBegin; n < r.outEnd; ++n) {
        const auto m = static_cast<std::int64_t>(n) - r.lag;
        if (m >= 0 && m < static_cast<std::int64_t>(at.size()))
          at[static_cast<std::size_t>(m)] = static_cast<std::int64_t>(n);
      }
    return at;
  };
  const auto legAt = placed(v.leg), loopAt = placed(v.loopback);
  std::map<std::int64_t, std::size_t> byDelay;
  for (std::size_t m = 0; m < legAt.size(); m += 16)
    if (legAt[m] >= 0 && loopAt[m] >= 0) ++byDelay[legAt[m] - loopAt[m]];
  std::size_t most = 0;
  for (const auto& [delay, n] : byDelay)
    if (n > most) {
      most = n;
      v.legDelay = delay;
    }
  // The reference: the microphone handed on what was played, and the loopback carried it.
  {
    const std::size_t ms = run.rate / 1000;
    std::vector<std::uint8_t> speech(run.played.size(), 0);
    for (std::size_t at = 0; at + ms <= run.played.size(); at += ms) {
      double sum = 0;
      for (std::size_t k = at; k < at + ms; ++k)
        sum += static_cast<double>(run.played[k]) * run.played[k];
      if (sum / static_cast<double>(ms) >= 1e-4)
        std::fill_n(speech.begin() + static_cast<std::ptrdiff_t>(at), ms, 1);
    }
    const auto carriedSpeech = [&](const SampleMap& map) {
      std::size_t in = 0, carried = 0;
      for (std::size_t m = 0; m < speech.size(); ++m)
        if (speech[m]) {
          ++in;
          carried += m < map.carried.size() && map.carried[m];
        }
      return in == 0 ? 0.0 : static_cast<double>(carried) / static_cast<double>(in);
    };
    const auto level = [&](const std::vector<float>& recorded) {
      double r = 0, p = 0;
      for (const float x : recorded) r += static_cast<double>(x) * x;
      for (const float x : run.played) p += static_cast<double>(x) * x;
      return r > 0 && p > 0 ? 10.0 * std::log10(r / p) : -200.0;
    };
    SampleMapOptions micOptions;
    micOptions.searchFrames = 3 * run.rate;
    micOptions.millisecondFrames = ms;
    const auto microphone =
        mapSamples(run.microphone, run.played, micOptions, run.loopbackUnobserved);
    v.microphoneCarried = carriedSpeech(microphone);
    v.loopbackCarried = carriedSpeech(v.loopback);
    v.microphoneLevel = level(run.microphone);
    v.loopbackLevel = level(run.loopback);
    v.feeding = run.feeding;
  }
  // A lost quantum is one's own when the other carried (nine tenths of) that
  // input, wherever in the step's span it lay: a map of windows knows only
  // the input between the windows on either side of the step, and a gap
  // played early (the input before it came late) steps past input of
  // which the other one lost the same.
  const auto carried = [](const SampleMap& other, const SampleMap::Step& s) {
    const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(s.frames, 0));
    const auto span = std::max(s.span, frames);
    const auto end = std::min(s.inputFrom + span, other.carried.size());
    if (frames == 0 || end < s.inputFrom + frames) {
      // The step runs past what the other one was measured over: as it stands.
      std::size_t n = 0;
      const auto to = std::min(s.inputFrom + frames, other.carried.size());
      for (std::size_t m = s.inputFrom; m < to; ++m) n += other.carried[m];
      return to > s.inputFrom && n * 10 >= (to - s.inputFrom) * 9;
    }
    // The least the other one carried of any `frames` in a row within the span.
    std::size_t n = 0;
    for (std::size_t m = s.inputFrom; m < s.inputFrom + frames; ++m) n += other.carried[m];
    std::size_t least = n;
    for (std::size_t m = s.inputFrom + frames; m < end; ++m) {
      n += other.carried[m];
      n -= other.carried[m - frames];
      least = std::min(least, n);
    }
    return least * 10 >= frames * 9;
  };
  for (const auto& s : v.leg.lost) v.legLost += carried(v.loopback, s);
  for (const auto& s : v.loopback.lost) v.loopbackLost += carried(v.leg, s);
  // One's zero stretches: shared when the other played those input samples
  // as zeros too (it did not carry them).
  const auto unshared = [&](const SampleMap& own, const SampleMap& other) {
    std::vector<BesideVerdict::Zero> out;
    for (const auto& z : own.zeros) {
      const auto from = z.inputAt;
      std::size_t carriedByOther = 0;
      for (std::int64_t m = std::max<std::int64_t>(from, 0);
           m < from + static_cast<std::int64_t>(z.length) &&
           m < static_cast<std::int64_t>(other.carried.size());
           ++m)
        carriedByOther += other.carried[static_cast<std::size_t>(m)];
      if (carriedByOther * 2 < z.length) continue;
      BesideVerdict::Zero zero{z, std::nullopt};
      for (const auto& p : run.pauses)
        if (p.at <= z.at) zero.pauseEnd = p.at + p.length;
      out.push_back(zero);
    }
    return out;
  };
  v.zeros = unshared(v.leg, v.loopback);
  v.loopbackZeros = unshared(v.loopback, v.leg);
  return v;
}

}  // namespace testsupport::live
