#include "testsupport/LiveBeside.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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

namespace {

// A plain client: pw-loopback from `from` to a source of its own, `name`-out,
// of the same channels (mono, or front left and right).
std::unique_ptr<Program> startLoopback(const std::string& name, const std::string& from,
                                       std::uint32_t channels, const fs::path& logFolder) {
  return std::make_unique<Program>(
      std::vector<std::string>{"pw-loopback", "-n", name, "-c", channels == 2 ? "2" : "1", "-m",
                               channels == 2 ? "[ FL FR ]" : "[ MONO ]", "--capture-props",
                               "node.dont-reconnect=true target.object=" + from, "--playback-props",
                               "media.class=Audio/Source node.name=" + name + "-out"},
      std::vector<std::string>{}, logFolder / (name + ".log"));
}

std::optional<std::uint32_t> nodeNamed(const pw::SessionState& state, std::string_view name,
                                       std::string_view playsInto = {}) {
  std::optional<std::uint32_t> into;
  if (!playsInto.empty()) {
    into = nodeNamed(state, playsInto);
    if (!into) return std::nullopt;
  }
  const auto matches = [&](std::uint32_t id, const std::string& n) {
    if (n != name) return false;
    if (!into) return true;
    return std::any_of(state.links.begin(), state.links.end(),
                       [&](const auto& l) { return l.outputNode == id && l.inputNode == *into; });
  };
  for (const auto& n : state.nodes)
    if (matches(n.id, n.name)) return n.id;
  for (const auto& n : state.streams)
    if (matches(n.id, n.name)) return n.id;
  return std::nullopt;
}

// Whether the capture stream `capture` takes node `from`.
bool takes(const pw::SessionState& state, std::string_view capture, std::string_view from) {
  const auto c = nodeNamed(state, capture), f = nodeNamed(state, from);
  return c && f && std::any_of(state.links.begin(), state.links.end(), [&](const auto& l) {
           return l.outputNode == *f && l.inputNode == *c;
         });
}

std::string schedulingOf(pid_t tid) {
  sched_param param{};
  const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  if (policy < 0 || sched_getparam(tid, &param) != 0) return "gone";
  if (policy == SCHED_FIFO) return "SCHED_FIFO " + std::to_string(param.sched_priority);
  if (policy == SCHED_RR) return "SCHED_RR " + std::to_string(param.sched_priority);
  return "not real-time";
}

}  // namespace

BesideRun recordBeside(pw::Session& session, pid_t appPid, const BesideSetup& setup) {
  BesideRun run;
  run.rate = setup.rate;
  const auto capacity = setup.played.size() + 40 * static_cast<std::size_t>(setup.rate);
  // A feeder held up gets a session of its own: its data thread is then no
  // one else's, and the recorder misses nothing for it.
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
  // The plain clients: a loopback from the source, and a chain of two.
  std::vector<std::unique_ptr<Program>> loops;
  loops.push_back(
      startLoopback("veyra-test-loopback", setup.source, setup.sourceChannels, setup.logFolder));
  // The chain's second hop starts once the first hop's source is there: a
  // capture whose target is missing never links to it.
  if (setup.chain) {
    loops.push_back(
        startLoopback("veyra-test-chain-a", setup.source, setup.sourceChannels, setup.logFolder));
    if (waitUntil([&] { return nodeNamed(session.state(), "veyra-test-chain-a-out").has_value(); },
                  5000ms))
      loops.push_back(startLoopback("veyra-test-chain", "veyra-test-chain-a-out",
                                    setup.sourceChannels, setup.logFolder));
  }
  const auto logs = [&] {
    std::string text;
    for (const auto& name : {"veyra-test-loopback", "veyra-test-chain-a", "veyra-test-chain"}) {
      const auto file = setup.logFolder / (std::string(name) + ".log");
      if (fs::exists(file)) text += std::string(name) + ": " + fileTail(file, 8) + "\n";
    }
    return text;
  };
  for (const auto& l : loops)
    if (!l->started()) {
      run.failure = "pw-loopback did not start";
      return run;
    }
  // Their sources are there and their captures take what they should.
  const auto ready = [&] {
    const auto state = session.state();
    return nodeNamed(state, "veyra-test-loopback-out") &&
           takes(state, "input.veyra-test-loopback", setup.source) &&
           (!setup.chain || (nodeNamed(state, "veyra-test-chain-out") &&
                             takes(state, "input.veyra-test-chain-a", setup.source) &&
                             takes(state, "input.veyra-test-chain", "veyra-test-chain-a-out")));
  };
  if (!waitUntil(ready, 5000ms)) {
    run.failure =
        "a pw-loopback's source did not appear, or its capture is not linked to what it "
        "should take: " +
        logs();
    return run;
  }
  // One recorder, a channel for each: the source, the leg, the application's
  // own stream, the loopback, the chain.
  std::vector<std::pair<std::string, std::string>> channels = {
      {setup.source, ""}, {setup.leg.name, setup.leg.playsInto}};
  if (setup.legStream) channels.emplace_back(setup.legStream->name, setup.legStream->playsInto);
  channels.emplace_back("veyra-test-loopback-out", "");
  if (setup.chain) channels.emplace_back("veyra-test-chain-out", "");
  for (const auto& other : setup.others) channels.emplace_back(other.name, other.playsInto);
  ChannelRecorder recorder(capacity, static_cast<std::uint32_t>(channels.size()), setup.rate);
  recorder.start(session, "veyra-test-beside-recorder");
  std::vector<std::uint32_t> ports;
  const bool linked = waitUntil(
      [&] {
        const auto state = session.state();
        ports.clear();
        for (const auto& [name, into] : channels) {
          const auto node = nodeNamed(state, name, into);
          const auto port = node ? firstOutputPort(state, *node) : std::nullopt;
          if (!port) return false;
          ports.push_back(*port);
        }
        // The recorder's own ports come once its format is set.
        const auto self = recorder.stream().nodeID();
        return self != 0 && static_cast<std::size_t>(std::count_if(
                                state.ports.begin(), state.ports.end(), [&](const auto& p) {
                                  return p.node == self && !p.output;
                                })) == channels.size();
      },
      5000ms);
  std::string unlinked;
  for (std::uint32_t c = 0; linked && c < ports.size(); ++c)
    if (!recorder.link(session, c, ports[c])) unlinked += " " + channels[c].first;
  if (!linked || !unlinked.empty()) {
    run.failure = "the recorder could not be linked to" +
                  (linked ? unlinked : std::string(" every node it records"));
    return run;
  }
  feeder.start(holding ? *feederSession : session, setup.feedTarget);
  std::this_thread::sleep_for(1000ms);

  // The data threads: veyra-nc's data loop is "veyra-pw-data", and so is the
  // audio host's, which carries the leg's output into "Veyra Audio"; a
  // pw-loopback's is its thread besides the main one, run at the application's
  // real-time priority (a desktop's loopbacks run inside the server, at its).
  const auto dataThreads = [](pid_t process) {
    std::vector<pid_t> out;
    if (process > 0)
      for (const auto& [tid, name] : threadsOf(process))
        if (name == "veyra-pw-data") out.push_back(tid);
    return out;
  };
  const std::vector<pid_t> app = dataThreads(appPid), host = dataThreads(setup.host.value_or(0));
  std::vector<pid_t> theirs;
  for (const auto& l : loops)
    for (const auto& [tid, name] : threadsOf(l->pid()))
      if (tid != l->pid()) theirs.push_back(tid);
  sched_param param{};
  if (!app.empty()) sched_getparam(app.front(), &param);
  bool ok =
      !app.empty() && (!setup.host || !host.empty()) && !theirs.empty() && param.sched_priority > 0;
  for (const pid_t tid : theirs) ok = sched_setscheduler(tid, SCHED_FIFO, &param) == 0 && ok;
  if (setup.cpu) {
    for (const pid_t tid : app) ok = pin(tid, *setup.cpu) && ok;
    for (const pid_t tid : host) ok = pin(tid, *setup.cpu) && ok;
    for (const pid_t tid : theirs) ok = pin(tid, *setup.cpu) && ok;
  }
  run.pinned = std::string(setup.cpu ? "data threads on processor " + std::to_string(*setup.cpu)
                                     : "data threads not pinned") +
               " (veyra-nc's " + std::to_string(app.size()) + " at " +
               (app.empty() ? std::string("-") : schedulingOf(app.front())) +
               ", the audio host's " +
               (host.empty() ? std::string("-") : schedulingOf(host.front())) +
               ", the loopbacks' " + std::to_string(theirs.size()) + " at " +
               (theirs.empty() ? std::string("-") : schedulingOf(theirs.front())) + ")" +
               (ok ? "" : " (failed)");
  if (!ok) {
    run.failure = "the data threads could not be placed: " + run.pinned;
    return run;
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
    // Who fed the source and the loopback: nothing but the feeder and the source.
    const auto state = session.state();
    const auto nameOf = [&](std::uint32_t id) -> std::string {
      for (const auto& n : state.nodes)
        if (n.id == id) return n.name;
      for (const auto& n : state.streams)
        if (n.id == id) return n.name;
      return "node " + std::to_string(id);
    };
    for (const std::string& fed :
         {setup.feedTarget, setup.source, std::string("input.veyra-test-loopback")}) {
      std::vector<std::string> from;
      for (const auto& l : state.links)
        if (nameOf(l.inputNode) == fed) {
          auto name = nameOf(l.outputNode);
          if (std::find(from.begin(), from.end(), name) == from.end())
            from.push_back(std::move(name));
        }
      if (fed == setup.source && from.empty()) continue;
      run.feeding += (run.feeding.empty() ? "" : "; ") + fed + " from";
      for (const auto& f : from) run.feeding += " " + f;
      if (from.empty()) run.feeding += " nothing";
    }
  }
  if (holder.joinable()) holder.join();
  std::this_thread::sleep_for(1000ms);
  probe.stop();
  run.load += " then " + loadAverage();
  bool looped = true;
  for (const auto& l : loops) looped = l->running() && looped;
  loops.clear();
  feeder.stop();
  recorder.stop();
  const auto origin = feeder.origin();
  if (!origin) {
    run.failure = "the speech was never played";
    return run;
  }
  if (!looped) {
    run.failure = "a pw-loopback ended during the run: " + logs();
    return run;
  }
  const std::size_t length = setup.played.size() + setup.rate;
  run.origin = *origin;
  run.played = setup.played;
  std::uint32_t c = 0;
  run.microphone = recorder.onTimeline(c++, *origin, length);
  run.leg = recorder.onTimeline(c++, *origin, length);
  if (setup.legStream) run.legStream = recorder.onTimeline(c++, *origin, length);
  run.loopback = recorder.onTimeline(c++, *origin, length);
  if (setup.chain) run.chain = recorder.onTimeline(c++, *origin, length);
  for (const auto& other : setup.others) {
    run.others.push_back(recorder.onTimeline(c++, *origin, length));
    run.otherNames.push_back(other.name);
  }
  // The reference carried the speech, or there is nothing to hold the leg against.
  if (std::none_of(run.loopback.begin(), run.loopback.end(),
                   [](float v) { return std::abs(v) > 1e-3f; })) {
    run.failure = "the loopback's recording holds no sound (" + std::to_string(recorder.count()) +
                  " frames recorded): " + logs();
    return run;
  }
  // The cycles the recorder missed, it missed on every channel: no client's.
  // So is the cycle after them: a node the graph starts itself hands its
  // buffer of the missed cycle over then, one cycle late (a node another
  // starts, a pw-loopback's output, the buffer of its own cycle), and which
  // quantum the late recorder goes without says nothing of the client.
  run.unobserved.assign(length, 0);
  const auto unobserve = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= *origin) return;
    const auto begin = std::min<std::size_t>(from > *origin ? from - *origin : 0, length);
    const auto end = std::min<std::size_t>(to - *origin, length);
    if (begin < end)
      std::fill(run.unobserved.begin() + static_cast<std::ptrdiff_t>(begin),
                run.unobserved.begin() + static_cast<std::ptrdiff_t>(end), 1);
  };
  const auto& cycles = recorder.timeline();
  for (std::size_t k = 0; k + 1 < cycles.count(); ++k) {
    const auto end = cycles[k].position + (cycles[k + 1].firstSample - cycles[k].firstSample);
    if (cycles[k + 1].position <= end) continue;
    const auto after = k + 2 < cycles.count()
                           ? cycles[k + 2].firstSample - cycles[k + 1].firstSample
                           : recorder.count() - cycles[k + 1].firstSample;
    unobserve(end, cycles[k + 1].position + after);
  }
  // Before its first cycle nothing was observed either.
  if (recorder.timeline().count() > 0) {
    const auto first = recorder.timeline()[0].position;
    if (first > *origin)
      std::fill_n(run.unobserved.begin(), std::min<std::size_t>(first - *origin, length), 1);
  }
  std::map<int, std::pair<std::size_t, double>> byProcessor;
  for (const auto& s : probe.stallTimes()) {
    auto& [count, longest] = byProcessor[s.cpu];
    ++count;
    longest = std::max(longest, static_cast<double>(s.lateNs) / 1e6);
  }
  for (const auto& [cpu, p] : byProcessor) {
    char item[64];
    std::snprintf(item, sizeof item, "%sprocessor %d: %zu (longest %.1f ms)",
                  run.pausesByProcessor.empty() ? "" : ", ", cpu, p.first, p.second);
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

bool BesideVerdict::keepsItsInput(std::size_t lostAllowance) const {
  return leg.lost <= reference().lost + lostAllowance && leg.foreign <= loopback.foreign + 2 &&
         leg.repeats <= loopback.repeats;
}

bool BesideVerdict::keepsWhatTheLoopbackKeeps() const {
  return keepsItsInput(2) && unexplainedZeros() == 0;
}

std::string BesideVerdict::report() const {
  std::ostringstream out;
  const auto ms = [](const std::optional<double>& d) {
    char text[32];
    std::snprintf(text, sizeof text, d ? "%.1f ms" : "-", d.value_or(0.0));
    return std::string(text);
  };
  const auto client = [&](const char* name, const BesideClient& c) {
    if (!c.recorded) return;
    out << "; " << name << ": own lost quanta " << c.lost << " (of " << c.map.lost.size()
        << (byWindows ? " delay steps of a quantum in speech" : " forward jumps over sound")
        << "), repeats " << c.repeats << (byWindows ? ", garbled " : ", foreign ") << c.foreign
        << ", zero stretches in speech " << c.map.zeros.size() << ", behind the source "
        << ms(c.delayAt10s) << " at 10 s, " << ms(c.delayAtEnd) << " at the end";
  };
  out << (byWindows ? "by 5 ms windows" : "sample by sample");
  client("leg", leg);
  out << " (keeper cuts " << leg.map.cuts.size() << ", delay " << legDelay
      << " samples behind the source";
  if (legForeignTheEngines > 0)
    out << ", and " << legForeignTheEngines
        << " garbled stretches that fit what the engine makes of the input";
  out << "; " << zeros.size() << " zero stretches the loopback does not share, "
      << unexplainedZeros()
      << " not within one leg delay after a probe pause, or a second one for a pause)";
  client("the application's own stream", legStream);
  client("loopback", loopback);
  out << " (" << loopbackZeros.size() << " zero stretches the leg does not share, "
      << unexplainedLoopbackZeros() << " away from a pause)";
  client("chain of two", chain);
  for (std::size_t k = 0; k < others.size() && k < otherNames.size(); ++k)
    client(otherNames[k].c_str(), others[k]);
  char reference[96];
  std::snprintf(reference, sizeof reference,
                "; of the played speech the source carried %.1f %%, the loopback %.1f %%",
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
  const auto& unobserved = run.unobserved;
  // The source: what the graph handed every client, mapped exactly.
  SampleMapOptions exact;
  exact.searchFrames = 3 * run.rate;
  exact.millisecondFrames = run.rate / 1000;
  const auto source = mapSamples(run.microphone, run.played, exact, unobserved);
  if (judging.byWindows) {
    const auto options = besideWindows(run.rate, judging);
    // A step where the output fits what the engine made of the input at the
    // delay it stood at is the engine's likeness, not the leg's step.
    std::vector<const std::vector<float>*> madeByTheEngine;
    for (const auto& reference : judging.engineReferences) madeByTheEngine.push_back(&reference);
    auto leg = mapWindows(run.leg, run.played, options, unobserved);
    excuseStepsTheEngineMade(leg, run.leg, madeByTheEngine, options);
    const auto loopback = mapWindows(run.loopback, run.played, options, unobserved);
    v.leg.map = leg.map;
    v.loopback.map = loopback.map;
    // Against what the engine made, the windows it held down count too (to
    // -60 dBFS): where it holds a sound further down from one hop phase than
    // from another, what the leg played is still its doing.
    auto byEngineOptions = options;
    byEngineOptions.speechRms = 0.001f;
    const auto garbledNotTheEngines = [&](const std::vector<float>& output, const WindowMap& map) {
      std::vector<WindowMap> byEngine;
      for (const auto& reference : judging.engineReferences)
        byEngine.push_back(mapWindows(output, reference, byEngineOptions, unobserved));
      std::vector<const WindowMap*> references;
      for (const auto& m : byEngine) references.push_back(&m);
      return garbledBeside(map, loopback, 0.95f, references);
    };
    v.leg.foreign = garbledNotTheEngines(run.leg, leg);
    v.legForeignTheEngines = garbledBeside(leg, loopback) - v.leg.foreign;
    v.loopback.foreign = garbledBeside(loopback, leg);
    if (!run.legStream.empty()) {
      auto stream = mapWindows(run.legStream, run.played, options, unobserved);
      excuseStepsTheEngineMade(stream, run.legStream, madeByTheEngine, options);
      v.legStream.map = stream.map;
      v.legStream.foreign = garbledNotTheEngines(run.legStream, stream);
    }
    if (!run.chain.empty()) {
      const auto chain = mapWindows(run.chain, run.played, options, unobserved);
      v.chain.map = chain.map;
      v.chain.foreign = garbledBeside(chain, leg);
    }
    for (const auto& other : run.others) {
      const auto map = mapWindows(other, run.played, options, unobserved);
      v.others.emplace_back().map = map.map;
      v.others.back().foreign = garbledBeside(map, leg);
    }
  } else {
    SampleMapOptions legOptions = exact;
    legOptions.gain = judging.legGain;
    v.leg.map = mapSamples(run.leg, run.played, legOptions, unobserved);
    v.loopback.map = mapSamples(run.loopback, run.played, exact, unobserved);
    if (!run.legStream.empty())
      v.legStream.map = mapSamples(run.legStream, run.played, legOptions, unobserved);
    if (!run.chain.empty()) v.chain.map = mapSamples(run.chain, run.played, exact, unobserved);
    for (const auto& other : run.others)
      v.others.emplace_back().map = mapSamples(other, run.played, exact, unobserved);
    for (auto* c : {&v.leg, &v.legStream, &v.loopback, &v.chain})
      c->foreign = c->map.foreign.size();
    for (auto& c : v.others) c.foreign = c.map.foreign.size();
  }
  v.leg.recorded = v.loopback.recorded = true;
  v.legStream.recorded = !run.legStream.empty();
  v.chain.recorded = !run.chain.empty();
  for (auto& c : v.others) c.recorded = true;
  v.otherNames = run.otherNames;
  std::vector<BesideClient*> clients = {&v.leg, &v.legStream, &v.loopback, &v.chain};
  for (auto& c : v.others) clients.push_back(&c);

  // A client's own loss: a step over input with sound that the source carried
  // (nine tenths of it, wherever in the step's span it lay: a map of windows
  // knows only the input between the windows on either side of the step).
  const auto carried = [&](const SampleMap::Step& s) {
    const auto& other = source.carried;
    const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(s.frames, 0));
    const auto span = std::max(s.span, frames);
    const auto end = std::min(s.inputFrom + span, other.size());
    if (frames == 0 || end < s.inputFrom + frames) {
      // The step runs past what the source was measured over: as it stands.
      std::size_t n = 0;
      const auto to = std::min(s.inputFrom + frames, other.size());
      for (std::size_t m = s.inputFrom; m < to; ++m) n += other[m];
      return to > s.inputFrom && n * 10 >= (to - s.inputFrom) * 9;
    }
    // The least the source carried of any `frames` in a row within the span.
    std::size_t n = 0;
    for (std::size_t m = s.inputFrom; m < s.inputFrom + frames; ++m) n += other[m];
    std::size_t least = n;
    for (std::size_t m = s.inputFrom + frames; m < end; ++m) {
      n += other[m];
      n -= other[m - frames];
      least = std::min(least, n);
    }
    return least * 10 >= frames * 9;
  };
  // Input with sound played again: by windows every step back in speech; a
  // sample map's back jumps of 64 samples or more over a millisecond at -50
  // dBFS or above (the keeper stretches only quiet hops).
  const std::size_t ms = std::max<std::size_t>(run.rate / 1000, 1);
  const auto repeatedSound = [&](const SampleMap::Step& s) {
    if (judging.byWindows) return true;
    const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(-s.frames, 0));
    if (frames < 64) return false;
    const auto to = std::min(s.inputFrom + frames, run.played.size());
    const double floor = static_cast<double>(0.0031623f) * 0.0031623f;
    for (std::size_t at = s.inputFrom; at < to; at += ms) {
      const auto end = std::min(at + ms, to);
      double sum = 0;
      for (std::size_t k = at; k < end; ++k)
        sum += static_cast<double>(run.played[k]) * run.played[k];
      if (!(sum / static_cast<double>(end - at) < floor)) return true;
    }
    return false;
  };

  // How far a map stood behind the source, at an output sample: over the
  // output both placed in the last second before it (looking back at most
  // 10 s), the most usual difference of their lags at the same output
  // sample. A recorder's missed cycle moves both at the same sample; the
  // most usual lag of each taken apart may fall either side of it.
  const auto behindTheSource = [&](const SampleMap& map, std::size_t at) -> std::optional<double> {
    for (std::size_t back = 0; back < 10; ++back) {
      const std::size_t to = at > back * run.rate ? at - back * run.rate : 0;
      const std::size_t from = to > run.rate ? to - run.rate : 0;
      std::map<std::int64_t, std::size_t> byDifference;
      auto s = source.runs.begin();
      for (const auto& r : map.runs) {
        const std::size_t begin = std::max(r.outBegin, from), end = std::min(r.outEnd, to);
        if (begin >= end) continue;
        while (s != source.runs.end() && s->outEnd <= begin) ++s;
        for (auto t = s; t != source.runs.end() && t->outBegin < end; ++t) {
          const std::size_t b = std::max(begin, t->outBegin), e = std::min(end, t->outEnd);
          if (b < e) byDifference[r.lag - t->lag] += e - b;
        }
      }
      std::optional<double> out;
      std::size_t most = 0;
      for (const auto& [difference, n] : byDifference)
        if (n > most) {
          most = n;
          out = static_cast<double>(difference) * 1000.0 / run.rate;
        }
      if (out) return out;
    }
    return std::nullopt;
  };
  const std::size_t at10s = 10 * static_cast<std::size_t>(run.rate);
  for (auto* c : clients) {
    if (!c->recorded) continue;
    const auto behind = [&](std::size_t at) { return behindTheSource(c->map, at); };
    c->delayAt10s = behind(at10s);
    c->delayAtEnd = behind(run.played.size());
  }
  // The leg's delay: where it played an input sample, less where the source
  // did (the feeder's own missed cycles move both alike), the most usual over
  // the input both carried.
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
  const auto sourceAt = placed(source);
  const auto usualDelay = [&](const SampleMap& map) {
    const auto at = placed(map);
    std::map<std::int64_t, std::size_t> byDelay;
    for (std::size_t m = 0; m < at.size(); m += 16)
      if (at[m] >= 0 && sourceAt[m] >= 0) ++byDelay[at[m] - sourceAt[m]];
    std::int64_t delay = 0;
    std::size_t most = 0;
    for (const auto& [d, n] : byDelay)
      if (n > most) {
        most = n;
        delay = d;
      }
    return delay;
  };
  v.legDelay = usualDelay(v.leg.map);
  for (auto* c : clients) {
    if (!c->recorded) continue;
    for (const auto& s : c->map.lost) c->lost += carried(s);
    for (const auto& s : c->map.repeats) c->repeats += repeatedSound(s);
  }
  // The reference: the source handed on what was played, and the loopback carried it.
  {
    std::vector<std::uint8_t> speech(run.played.size(), 0);
    for (std::size_t at = 0; at + ms <= run.played.size(); at += ms) {
      double sum = 0;
      for (std::size_t k = at; k < at + ms; ++k)
        sum += static_cast<double>(run.played[k]) * run.played[k];
      if (sum / static_cast<double>(ms) >= 1e-4)
        std::fill_n(speech.begin() + static_cast<std::ptrdiff_t>(at), ms, 1);
    }
    const auto carriedSpeech = [&](const SampleMap& map) {
      std::size_t in = 0, n = 0;
      for (std::size_t m = 0; m < speech.size(); ++m)
        if (speech[m]) {
          ++in;
          n += m < map.carried.size() && map.carried[m];
        }
      return in == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(in);
    };
    const auto level = [&](const std::vector<float>& recorded) {
      double r = 0, p = 0;
      for (const float x : recorded) r += static_cast<double>(x) * x;
      for (const float x : run.played) p += static_cast<double>(x) * x;
      return r > 0 && p > 0 ? 10.0 * std::log10(r / p) : -200.0;
    };
    // The loopback is exact whatever the leg is judged by.
    const auto loopbackExact = judging.byWindows
                                   ? mapSamples(run.loopback, run.played, exact, unobserved)
                                   : v.loopback.map;
    v.microphoneCarried = carriedSpeech(source);
    v.loopbackCarried = carriedSpeech(loopbackExact);
    v.microphoneLevel = level(run.microphone);
    v.loopbackLevel = level(run.loopback);
    v.feeding = run.feeding;
  }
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
  v.zeros = unshared(v.leg.map, v.loopback.map);
  v.loopbackZeros = unshared(v.loopback.map, v.leg.map);
  return v;
}

}  // namespace testsupport::live
