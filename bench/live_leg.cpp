// veyra-nc itself on the private PipeWire session of scripts/with-pipewire.sh
// (scripts/bench.sh --live-cpu and --leg-memory run it there): the built
// veyra-audio-host serves the built driver, the application starts on Qt's
// offscreen platform with noise cancellation started from its stored settings
// (on launch, the engine chosen by hand, the test microphone, leveling off),
// and speech in pink noise is played into the test microphone.
//
//   live_leg cpu [--engines DFN3,FastEnhancerS] [--seconds S] [--runs N] [--cpu C]
//                [--perf DIR] [--hidden] [--env NAME=VALUE]...
//     The CPU time the microphone leg's own threads (its worker "veyra-leg" and
//     an engine runtime's worker "Sonarel.Async…") spend per 10 ms of audio over S
//     seconds (default 30) of speech with the Silero gate on (the settings'
//     default level, relaxed), read from /proc/<pid>/task/<tid>/schedstat;
//     with how often each of them was put on a processor per hop (its wake-ups
//     and preemptions) and its voluntary context switches per hop; the other
//     busy threads (the speakers leg's worker, the audio and main threads) are
//     listed, not counted. veyra-nc runs pinned to processor C when given
//     (taskset); the details also give how much of veyra-nc's memory is in transparent huge
//     pages (its model regions). A run's line:
//       live-cpu <engine> <µs per 10 ms> <load> <details>
//     and every thread of veyra-nc over the same window, each classed as a leg's
//     (both legs' workers, an engine runtime's), PipeWire's (the client's loops) or
//     the application's own (main thread, event reader, everything else), with
//     the application's own together:
//       live-threads <engine> <the application's own µs per 10 ms> <load> <windows> <per thread>
//     With --hidden veyra-nc runs on the X server of the environment (run it under
//     scripts/with-xvfb.sh --tray) and its main window is closed, through the window
//     manager, once the leg runs: the application as it runs all day with no window shown.
//     With --perf, `perf record -g` (cpu-clock) and `perf stat` (software
//     counters) watch the leg's threads during the window and write into DIR;
//     such a run's figure includes perf's own cost.
//
//   live_leg memory [--runs N] [--env NAME=VALUE]...
//     veyra-nc's peak resident size (VmHWM) with a DeepFilterNet3 leg gated by
//     Silero running for 12 s of speech, and the same with no leg ever started
//     and no model ever loaded (RNNoise chosen and not started on launch: the
//     application prepares a chosen DeepFilterNet3 at launch by loading it
//     once), the same speech played, N runs each (default 3), each a process
//     of its own. A run's lines (kB):
//       leg-memory leg <VmHWM> <VmRSS> <load>    leg-memory none <VmHWM> <VmRSS> <load>
//
//   live_leg beside [--engines passthrough] [--rate R] [--quantum Q] [--seconds S] [--runs N]
//                   [--cpu C] [--incoming] [--twin] [--display] [--by-windows] [--dump DIR]
//                   [--hold-every S --hold-ms L]
//     veyra-nc's leg beside plain PipeWire clients on the same input, for S seconds (default
//     180) of speech with pauses over a -70 dBFS floor (no gate): a pw-loopback from the test
//     microphone and a chain of two (a second pw-loopback from the first). Every data thread
//     is left where the system places it, as on a desktop, the loopbacks' at veyra-nc's
//     real-time priority; --cpu C pins them all (veyra-nc's, the audio host's, the loopbacks')
//     to processor C. One recorder records the microphone, "Veyra Audio", veyra-nc's own
//     playback stream into the host and the loopbacks in one stream, each channel mapped
//     sample by sample against what was played (the leg at its outgoing gain; passthrough at
//     the graph's own rate maps exactly; an engine, another rate or --by-windows: all by 5 ms
//     windows of correlation, where a lost quantum is a delay step of one quantum in speech
//     and a garbled stretch one the loopback played cleanly); the cycles the recorder missed,
//     and the one after each, count for no one. A run's lines give each client's own lost
//     quanta (input with sound the recorded microphone carried that it never played),
//     repeats, foreign or garbled and zero stretches, its delay behind the microphone at 10 s
//     and at the end, the probe's pauses per processor and the load. --incoming runs the
//     speakers leg instead: speech played into "Veyra Audio"'s sink, the leg's playback on the
//     test speaker beside a pw-loopback from the host's companion (no chain). --twin also runs
//     a plain client built as veyra-nc's device layer is (one data thread, two capture and two
//     playback streams, each capture handed to a playback stream in a later cycle, no leg)
//     and records it beside the others. --display runs veyra-nc on the X server of the
//     environment with its main window shown. --dump DIR keeps what was played, each recording
//     and the recorder's left-out cycles (raw 32-bit floats) and the logs. --hold-every S
//     --hold-ms L hold the test microphone's feeder (on a session of its own) up for L ms
//     every S seconds: input the graph never delivers, to every client alike; each hold
//     counts as a pause. Exits 1 when the leg lost more than 5 quanta of its own over the
//     chain's (the incoming leg: 3 over the loopback's), repeated more than the loopback,
//     garbled more than the loopback's count plus 2, or ended more than 1 ms off its delay at
//     10 s and the margin it logged as widened; after every engine and run has run.
//
//   live_leg judge DIR [--rate R] [--quantum Q] [--by-windows] [--engine E]
//     A run --dump kept, judged again; --engine names the run's engine (passthrough,
//     FastEnhancerS, RNNoise), judged as the run judged it.
//
// --env sets a variable in veyra-nc's environment (to try a setting side by side); --wrap
// "CMD ARG..." starts veyra-nc under a command (a memory profiler, say); --app PATH runs
// another build of veyra-nc (an earlier one, side by side).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VeyraAudioHost/AudioHost.h"
#include "bench/Arguments.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/LiveBeside.h"
#include "testsupport/LiveLeg.h"
#include "testsupport/LivePath.h"
#include "testsupport/StallHog.h"
#include "testsupport/StallProbe.h"
#include "testsupport/StallWindows.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace live = testsupport::live;
namespace pw = platform::coreaudio::pipewire;
using namespace std::chrono_literals;

constexpr std::uint32_t kQuantum = 1024;
constexpr std::uint32_t kHostRate = live::kRate;

bool waitUntil(const auto& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- /proc ------------------------------------------------------------------------------------

struct ThreadSample {
  std::string name;
  pid_t tid = 0;
  std::uint64_t cpuNs = 0;      // schedstat: time on a processor
  std::uint64_t runs = 0;       // schedstat: times put on a processor
  std::uint64_t voluntary = 0;  // status: voluntary_ctxt_switches
  std::uint64_t involuntary = 0;
};

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint64_t statusField(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

std::map<pid_t, ThreadSample> threadSamples(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (tid <= 0) continue;
    ThreadSample s;
    s.tid = tid;
    s.name = firstLine(entry.path() / "comm");
    std::istringstream stat(firstLine(entry.path() / "schedstat"));
    std::uint64_t wait = 0;
    stat >> s.cpuNs >> wait >> s.runs;
    s.voluntary = statusField(entry.path() / "status", "voluntary_ctxt_switches");
    s.involuntary = statusField(entry.path() / "status", "nonvoluntary_ctxt_switches");
    out[tid] = s;
  }
  return out;
}

// The microphone leg's own threads: its worker (the first "veyra-leg": the speakers leg, which
// passes its audio through, starts after it) and an engine runtime's worker ("Sonarel.Async…").
std::set<pid_t> legThreads(const std::map<pid_t, ThreadSample>& threads) {
  std::set<pid_t> out;
  for (const auto& [tid, s] : threads)
    if (s.name.rfind("Sonarel.Async", 0) == 0) out.insert(tid);
  for (const auto& [tid, s] : threads)  // in tid order: the first started first
    if (s.name == "veyra-leg") {
      out.insert(tid);
      break;
    }
  return out;
}

// What a thread of veyra-nc is for, by its name: a leg's (both legs' workers,
// an engine runtime's worker), PipeWire's (the client's thread loop and data
// loop), or the application's own (main thread, X11 event reader, pools, …).
enum class ThreadClass { leg, pipewire, application };

ThreadClass classOf(const std::string& name) {
  if (name.rfind("veyra-leg", 0) == 0 || name.rfind("Sonarel.Async", 0) == 0)
    return ThreadClass::leg;
  // "veyra-pw": the client's thread loop; "veyra-pw-data": its data loop.
  if (name.rfind("veyra-pw", 0) == 0) return ThreadClass::pipewire;
  return ThreadClass::application;
}

const char* className(ThreadClass c) {
  switch (c) {
    case ThreadClass::leg: return "leg";
    case ThreadClass::pipewire: return "PipeWire";
    case ThreadClass::application: return "application";
  }
  return "?";
}

// ---- the application --------------------------------------------------------------------------

struct EngineRow {
  const char* name;      // as the goals table names it
  const char* engineID;  // the application's stored choice
};
constexpr EngineRow kEngines[] = {{"DFN3", "dfn-cpu"},
                                  {"FastEnhancerS", "fe-small"},
                                  {"RNNoise", "rnnoise"},
                                  {"passthrough", "passthrough"}};

struct Rig {
  testsupport::TempDir dir{"veyra-live-leg"};
  std::shared_ptr<pw::Session> session;
  std::unique_ptr<live::AudioHostProcess> service;

  bool start(std::uint32_t rate = kHostRate, std::uint32_t quantum = kQuantum) {
    session = pw::Session::connect();
    if (!session || !live::forceRate(*session, rate) || !live::forceQuantum(*session, quantum))
      return false;
    fs::create_directories(dir.path() / "HAL");
    live::stageDriver(VEYRA_AUDIO_DRIVER_BUNDLE, dir.path() / "HAL/VeyraAudio.driver", "1.0.0");
    service = std::make_unique<live::AudioHostProcess>(
        VEYRA_AUDIO_HOST_EXE, dir.path() / "HAL", dir.path() / "state", dir.path() / "service.log");
    if (!service->startAndWait(*session)) {
      std::fprintf(stderr, "live_leg: the service did not start\n%s\n", service->log().c_str());
      return false;
    }
    return true;
  }
  ~Rig() {
    if (service) service->stop(SIGTERM);
    if (session) {
      live::forceQuantum(*session, 0);
      live::forceRate(*session, 0);
    }
  }
};

// The application's home for one run: settings that choose `engineID` by hand with the Silero
// gate at the default level and leveling off, and start it on launch or not.
fs::path prepareHome(const fs::path& root, const std::string& tag, const char* engineID,
                     bool startOnLaunch, bool gateOff = false) {
  const fs::path home = root / tag;
  fs::remove_all(home);
  const fs::path config = home / "config/app.marovel.veyra";
  fs::create_directories(config);
  std::ofstream(config / "defaults.json")
      << "{\"nc.seenOnboarding\": true, \"nc.startOnLaunch\": "
      << (startOnLaunch ? "true" : "false") << ", \"nc.mode\": \"manual\", \"nc.dynamics\": false, "
      << (gateOff ? "\"nc.vad.level\": \"off\", " : "") << "\"nc.engine\": \"" << engineID
      << "\", \"nc.device.input.uid\": \"" << live::kTestMic << "\"}";
  return home;
}

std::vector<std::string> appEnvironment(const fs::path& home, const std::vector<std::string>& extra,
                                        bool onTheDisplay = false) {
  std::vector<std::string> env = {
      "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      onTheDisplay ? "QT_QPA_PLATFORM=xcb" : "QT_QPA_PLATFORM=offscreen",
      "VEYRA_AUDIO_BACKEND=pipewire"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Speech with short pauses (the gate's hangover bridges them) in pink noise at 5 dB SNR.
std::vector<float> noisySpeech(double seconds) {
  const auto speech = live::phrases(seconds, 0.3);
  return testsupport::mixAtSnr(speech.clean, testsupport::pinkNoise(speech.clean.size(), 23), 5.0);
}

struct Options {
  std::vector<std::string> engines = {"DFN3", "FastEnhancerS"};
  double seconds = 30;
  bool hidden = false;  // veyra-nc on the X server, its main window closed
  int runs = 1;
  std::optional<int> cpu;
  double holdEvery = 0, holdMs = 0;  // beside: the feeder held up
  std::optional<fs::path> perf;
  std::vector<std::string> env;    // NAME=VALUE for veyra-nc
  std::vector<std::string> wrap;   // a command veyra-nc starts under
  std::string app = VEYRA_NC_EXE;  // another veyra-nc (a build of another commit, side by side)
  // stall
  std::uint32_t rate = kHostRate;
  std::uint32_t quantum = kQuantum;
  double stallMs = 150;
  double firstStall = 12;  // seconds into the speech
  double every = 20;       // seconds between stalls
  bool gate = false;       // the settings' voice gate (off: the transport and the engine alone)
  // Forces the graph to another quantum this many seconds into the speech (0: never).
  double switchAt = 0;
  std::uint32_t switchTo = 0;
  // beside
  std::optional<fs::path> dump;
  bool incoming = false;   // the speakers leg, fed through "Veyra Audio"'s sink
  bool twin = false;       // beside it, a plain client built as the application's device layer
  bool display = false;    // veyra-nc on the X server of the environment, its main window shown
  bool byWindows = false;  // judge by 5 ms windows even where the map is sample-exact
};

// veyra-nc's command line: under the wrapping command, pinned when asked.
std::vector<std::string> appCommand(const Options& o, bool pinned) {
  std::vector<std::string> args = o.wrap;
  if (pinned && o.cpu) args.insert(args.begin(), {"taskset", "-c", std::to_string(*o.cpu)});
  args.push_back(o.app);
  return args;
}

// Waits until veyra-nc's leg runs from the test microphone into the companion; false (and
// its log's tail) when it did not.
bool legStarted(live::Program& app, const Rig& rig, const EngineRow& engine, const fs::path& log) {
  if (app.pid() > 0 &&
      waitUntil([&] { return !app.running() || live::applicationLegRunning(rig.session->state()); },
                60s) &&
      app.running())
    return true;
  std::fprintf(stderr, "live_leg: %s: noise cancellation did not start\n%s\n", engine.name,
               live::fileTail(log).c_str());
  return false;
}

// Runs a command, its output thrown away; its standard output when `output` is given.
bool runQuietly(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (output) *output = text;
  return ::pclose(pipe) == 0;
}

// veyra-nc's visible windows larger than its tray icon (the main window once it maps).
std::vector<std::string> shownWindows() {
  std::string list;
  runQuietly("xdotool search --onlyvisible --classname veyra-nc", &list);
  std::vector<std::string> shown;
  std::istringstream ids(list);
  for (std::string id; ids >> id;) {
    std::string geometry;
    runQuietly("xdotool getwindowgeometry --shell " + id, &geometry);
    const auto at = geometry.find("WIDTH=");
    if (at != std::string::npos && std::atoi(geometry.c_str() + at + 6) > 200) shown.push_back(id);
  }
  return shown;
}

// Closes veyra-nc's main window as a user does (the window manager's Alt+F4; with
// a tray it hides): true once no window of it is shown.
bool closeEveryWindow() {
  std::vector<std::string> shown;
  waitUntil([&] { return !(shown = shownWindows()).empty(); }, 30s);
  for (const auto& id : shown)
    runQuietly("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
  return waitUntil([] { return shownWindows().empty(); }, 10s);
}

// ---- cpu ---------------------------------------------------------------------------------

int runCpu(const Options& o, Rig& rig, const EngineRow& engine, int run) {
  const fs::path home = prepareHome(
      rig.dir.path(), std::string(engine.name) + "-" + std::to_string(run), engine.engineID, true);
  const fs::path log = home / "veyra-nc.log";
  const double warmUp = 3.0;  // the gate's first onset, the engine's first batches
  const auto input = noisySpeech(warmUp + o.seconds + 3.0);
  live::MicrophoneFeeder feeder(input);
  live::NodeRecorder veyraAudio(static_cast<std::size_t>((warmUp + o.seconds + 30) * live::kRate));
  live::Program app(appCommand(o, true), appEnvironment(home, o.env, o.hidden), log);
  if (!legStarted(app, rig, engine, log)) return 1;
  if (o.hidden && !closeEveryWindow()) {
    std::fprintf(stderr, "live_leg: %s: veyra-nc's main window did not close\n", engine.name);
    return 1;
  }
  veyraAudio.start(*rig.session, veyra::audiohost::kSourceNodeName, 2);
  feeder.start(*rig.session);
  std::this_thread::sleep_for(500ms);
  feeder.arm();
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));

  const pid_t pid = app.pid();
  const auto load = loadAverage();
  const auto before = threadSamples(pid);
  const std::size_t recordedBefore = veyraAudio.count();
  std::unique_ptr<live::Program> perfRecord, perfStat;
  if (o.perf) {
    std::string tids;
    for (const pid_t tid : legThreads(before))
      tids += (tids.empty() ? "" : ",") + std::to_string(tid);
    fs::create_directories(*o.perf);
    const auto stem = (*o.perf / (std::string(engine.name) + "-" + std::to_string(run))).string();
    const auto span = std::to_string(static_cast<int>(std::lround(o.seconds)));
    perfRecord = std::make_unique<live::Program>(
        std::vector<std::string>{"perf", "record", "-g", "-e", "cpu-clock", "-F", "2000", "-t",
                                 tids, "-o", stem + ".perf.data", "--", "sleep", span},
        std::vector<std::string>{}, stem + ".perf-record.log");
    perfStat = std::make_unique<live::Program>(
        std::vector<std::string>{"perf", "stat", "-e",
                                 "task-clock,context-switches,cpu-migrations,page-faults", "-t",
                                 tids, "-o", stem + ".perf-stat.txt", "--", "sleep", span},
        std::vector<std::string>{}, stem + ".perf-stat.log");
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto after = threadSamples(pid);
  // The model regions backed by transparent huge pages (the process's only advised memory).
  const std::uint64_t hugeKb =
      statusField(fs::path("/proc") / std::to_string(pid) / "smaps_rollup", "AnonHugePages");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t recordedAfter = veyraAudio.count();
  if (perfRecord) perfRecord->wait();
  if (perfStat) perfStat->wait();
  const bool alive = app.running();
  app.stop();
  feeder.stop();
  veyraAudio.stop();
  if (!alive) {
    std::fprintf(stderr, "live_leg: %s: veyra-nc ended during the run\n%s\n", engine.name,
                 live::fileTail(log).c_str());
    return 1;
  }

  // Hops of the output that carried sound (the engine ran and its output was wanted).
  std::size_t hopsOut = 0, soundHops = 0;
  const auto& rec = veyraAudio.samples();
  for (std::size_t at = recordedBefore; at + live::kHop <= recordedAfter; at += live::kHop) {
    ++hopsOut;
    soundHops += std::any_of(rec.begin() + static_cast<std::ptrdiff_t>(at),
                             rec.begin() + static_cast<std::ptrdiff_t>(at + live::kHop),
                             [](float x) { return x != 0.0f; });
  }
  const double hops = wall * 100.0;
  double legNs = 0;
  std::string threads;
  const auto counted = legThreads(before);
  for (const auto& [tid, s] : after) {
    const bool ours = counted.count(tid) != 0;
    const auto was = before.find(tid);
    const ThreadSample zero;
    const ThreadSample& b = was != before.end() ? was->second : zero;
    const double ns = static_cast<double>(s.cpuNs - b.cpuNs);
    if (!ours && ns < 0.001 * wall * 1e9) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s%s%s %.1f µs/10ms, %.2f runs/hop, %.2f voluntary + %.2f involuntary "
                  "switches/hop",
                  threads.empty() ? "" : "; ", ours ? "" : "(not counted) ", s.name.c_str(),
                  ns / 1000.0 / hops, static_cast<double>(s.runs - b.runs) / hops,
                  static_cast<double>(s.voluntary - b.voluntary) / hops,
                  static_cast<double>(s.involuntary - b.involuntary) / hops);
    threads += line;
    if (ours) legNs += ns;
  }
  // Every thread over the same window, and the application's own together.
  double applicationNs = 0;
  std::string everyThread;
  for (const auto& [tid, s] : after) {
    const auto was = before.find(tid);
    const ThreadSample zero;
    const ThreadSample& b = was != before.end() ? was->second : zero;
    const double ns = static_cast<double>(s.cpuNs - b.cpuNs);
    const ThreadClass c = classOf(s.name);
    if (c == ThreadClass::application) applicationNs += ns;
    char line[160];
    std::snprintf(line, sizeof line, "%s%s%s [%s, %d] %.2f µs/10ms, %.3f runs/hop",
                  everyThread.empty() ? "" : "; ", s.name.c_str(), tid == pid ? " (main)" : "",
                  className(c), tid, ns / 1000.0 / hops,
                  static_cast<double>(s.runs - b.runs) / hops);
    everyThread += line;
  }
  std::printf("live-threads\t%s\t%.2f\t%s\t%s\t%s\n", engine.name, applicationNs / 1000.0 / hops,
              load.c_str(), o.hidden ? "no window shown" : "main window shown",
              everyThread.c_str());
  std::printf(
      "live-cpu\t%s\t%.1f\t%s\t%.0f s%s, output with sound on %.0f%% of hops, %llu kB in huge "
      "pages; %s\n",
      engine.name, legNs / 1000.0 / hops, load.c_str(), wall,
      o.cpu ? (", veyra-nc on CPU " + std::to_string(*o.cpu)).c_str() : ", not pinned",
      hopsOut ? 100.0 * static_cast<double>(soundHops) / static_cast<double>(hopsOut) : 0.0,
      static_cast<unsigned long long>(hugeKb), threads.c_str());
  std::fflush(stdout);
  return 0;
}

// ---- stall ---------------------------------------------------------------------------------

// One stall of the leg's processor as it lands on the run's timeline, and the
// delay from the microphone to "Veyra Audio" around it.
struct StallRow {
  live::TimelineStall at;
  std::optional<std::size_t> before, after, afterPause;  // delays in 48 kHz samples
  std::optional<std::size_t> pause;                      // where the first pause after it begins
  bool disturbed = false;  // the machine stalled too, within its window
};

std::string delayText(std::optional<std::size_t> delay) {
  if (!delay) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", live::ms(static_cast<double>(*delay)));
  return text;
}

// Speech with pauses (four phrases in turn, `pause` s apart) over a noise floor near -70 dBFS:
// the speech is never exactly 0, the pauses stay quiet hops.
live::Speech speechWithFloor(double seconds, double pause, std::vector<float>& input) {
  auto speech = live::phrases(seconds, pause);
  input = speech.clean;
  const auto floor = testsupport::whiteNoise(input.size(), 5, 0.0003f);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] += floor[k];
  return speech;
}

// veyra-nc at the graph's rate and quantum with the leg's threads pinned to one processor,
// which a real-time busy loop takes `stallMs` now and then (mid-phrase); the test microphone
// and "Veyra Audio" recorded from outside at the graph's rate, then brought to 48 kHz alike,
// and the delay between them per second with speech.
int runStall(const Options& o, Rig& rig, const EngineRow& engine, int run) {
  const fs::path home =
      prepareHome(rig.dir.path(), std::string("stall-") + engine.name + "-" + std::to_string(run),
                  engine.engineID, true, !o.gate);
  const fs::path log = home / "veyra-nc.log";
  const std::uint32_t rate = o.rate;
  std::vector<float> input;
  const auto speech = speechWithFloor(o.seconds, 1.0, input);
  const auto atGraph = live::atRate(input, kHostRate, rate);
  const std::size_t capacity = atGraph.size() + 40 * static_cast<std::size_t>(rate);
  live::MicrophoneFeeder feeder(atGraph, rate);
  live::NodeRecorder veyraAudio(capacity, rate), microphone(capacity, rate);
  live::Program app(appCommand(o, false), appEnvironment(home, o.env), log);
  if (!legStarted(app, rig, engine, log)) return 1;
  veyraAudio.start(*rig.session, veyra::audiohost::kSourceNodeName, 2);
  microphone.start(*rig.session, live::kTestMic, 1, "veyra-test-mic-recorder");
  feeder.start(*rig.session);
  std::this_thread::sleep_for(1000ms);
  int pinned = 0;
  if (o.cpu) pinned = testsupport::pinThreads(app.pid(), testsupport::isLegThread, *o.cpu);
  // At quantum 256 a cycle is 5.3 ms: a wake-up 5 ms late already costs the graph one.
  testsupport::StallProbe probe(5'000'000);
  probe.start();
  const auto loadBefore = loadAverage();
  feeder.arm();
  const auto armed = std::chrono::steady_clock::now();
  std::thread switcher;
  if (o.switchAt > 0)
    switcher = std::thread([&] {
      std::this_thread::sleep_until(armed + std::chrono::duration<double>(o.switchAt));
      live::forceQuantum(*rig.session, o.switchTo);
    });
  // What the recorder is told, once a second (where a delay that moved sits: the leg declares
  // what it holds between its devices).
  std::vector<std::pair<double, double>> toldTrack;  // seconds into the speech, ms
  const auto toldMsNow = [&]() -> std::optional<double> {
    const auto t = veyraAudio.stream().upstreamLatency();
    if (!t) return std::nullopt;
    return (t->quantum * static_cast<double>(veyraAudio.stream().lastFrames()) + t->frames) *
               1000.0 / rate +
           static_cast<double>(t->ns) / 1e6;
  };
  std::atomic<bool> sampling{true};
  std::thread toldSampler([&] {
    for (auto next = armed; sampling.load(std::memory_order_relaxed); next += 1s) {
      std::this_thread::sleep_until(next);
      if (const auto told = toldMsNow())
        toldTrack.emplace_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count(), *told);
    }
  });
  std::vector<testsupport::StallHog::Stall> made;
  if (o.cpu && o.stallMs > 0) {
    const testsupport::StallHog hog(*o.cpu);
    // Mid-phrase: 0.4 s into the phrase that holds (or follows) each planned moment.
    for (double t = o.firstStall; t + 4 < o.seconds; t += o.every) {
      const auto at = static_cast<std::size_t>(t * live::kRate);
      const auto phrase = std::find_if(speech.phrases.begin(), speech.phrases.end(),
                                       [&](const auto& p) { return p.second > at; });
      if (phrase == speech.phrases.end()) break;
      const double when =
          static_cast<double>(std::max(at, phrase->first + 2 * live::kRate / 5)) / live::kRate;
      std::this_thread::sleep_until(armed + std::chrono::duration<double>(when));
      made.push_back(hog.stall(std::chrono::microseconds(std::llround(o.stallMs * 1000))));
    }
  }
  waitUntil([&] { return feeder.done() || !app.running(); },
            std::chrono::milliseconds(static_cast<std::int64_t>(o.seconds * 1000)) + 30s);
  std::this_thread::sleep_for(1000ms);
  probe.stop();
  sampling.store(false, std::memory_order_relaxed);
  toldSampler.join();
  if (switcher.joinable()) switcher.join();
  const double toldMs = toldMsNow().value_or(-1);
  const auto graphQuantum = veyraAudio.stream().lastFrames();
  const bool alive = app.running();
  app.stop();
  feeder.stop();
  veyraAudio.stop();
  microphone.stop();
  const auto loadAfter = loadAverage();
  if (o.switchAt > 0) live::forceQuantum(*rig.session, o.quantum);
  const auto origin = feeder.origin();
  if (!alive || !origin) {
    std::fprintf(stderr, "live_leg: %s: %s\n%s\n", engine.name,
                 alive ? "the speech was never played" : "veyra-nc ended during the run",
                 live::fileTail(log).c_str());
    return 1;
  }

  // Both recordings at 48 kHz, on the timeline from the first speech sample on.
  const std::size_t lengthAtGraph = atGraph.size() + rate;
  const auto recorded =
      live::atRate(veyraAudio.onTimeline(*origin, lengthAtGraph), rate, kHostRate);
  const auto heard = live::atRate(microphone.onTimeline(*origin, lengthAtGraph), rate, kHostRate);
  const std::size_t length = std::min(recorded.size(), heard.size());
  const auto onTimeline = [&](std::int64_t ns, double lengthNs) {
    const auto position = feeder.timeline().positionAt(ns);
    live::TimelineStall out;
    if (position && *position > *origin)
      out.at =
          static_cast<std::size_t>(static_cast<double>(*position - *origin) * kHostRate / rate);
    out.length = static_cast<std::size_t>(lengthNs * kHostRate / 1e9);
    return out;
  };
  std::vector<live::TimelineStall> machine;
  for (const auto& s : probe.stallTimes())
    machine.push_back(onTimeline(s.wokeNs - s.lateNs, static_cast<double>(s.lateNs)));
  const auto machineWindows = live::stallWindows(machine, speech.phrases, length);

  live::AlignOptions align;
  align.track = true;
  align.around = 12000;
  align.phrases = &speech.phrases;
  const auto seconds = live::alignSeconds(recorded, heard, heard, length, align);
  if (seconds.lags.empty()) {
    std::fprintf(stderr, "live_leg: %s: no second with speech came through\n", engine.name);
    return 1;
  }
  const auto delayNear = [&](std::size_t at, bool beforeIt) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < seconds.starts.size(); ++k) {
      const auto begin = seconds.starts[k];
      if (beforeIt && begin + live::kRate <= at) found = seconds.delayAt(k);
      if (!beforeIt && begin >= at) return seconds.delayAt(k);
    }
    return found;
  };
  const auto reference = delayNear(10 * live::kRate, true);
  std::vector<StallRow> rows;
  for (const auto& s : made) {
    StallRow row;
    row.at = onTimeline(s.beganNs, static_cast<double>(s.endedNs - s.beganNs));
    row.before = delayNear(row.at.at, true);
    row.after = delayNear(row.at.at + row.at.length, false);
    row.pause = live::firstPauseAfter(speech.phrases, row.at.at + row.at.length);
    if (row.pause) row.afterPause = delayNear(*row.pause + 2 * live::kRate, false);
    const live::Window mine{row.at.at > live::kRate ? row.at.at - live::kRate : 0,
                            row.pause ? *row.pause + 3 * live::kRate : length};
    row.disturbed = std::any_of(machine.begin(), machine.end(), [&](const auto& m) {
      return mine.covers(m.at, m.at + m.length + 1);
    });
    rows.push_back(row);
  }
  const auto micGaps = live::zeroStretches(seconds.clean, seconds.inSpeech, 48);
  const auto veyraGaps = live::zeroStretches(seconds.recorded, seconds.inSpeech, 48);
  const auto endDelay = seconds.delayAt(seconds.lags.size() - 1);

  std::printf(
      "live-stall %s run %d: %u Hz, quantum %u, %.0f s of speech, gate %s, load %s then %s; leg "
      "threads pinned: %d%s\n",
      engine.name, run, rate, graphQuantum, o.seconds, o.gate ? "on" : "off", loadBefore.c_str(),
      loadAfter.c_str(), pinned, o.cpu ? (" on CPU " + std::to_string(*o.cpu)).c_str() : "");
  std::printf(
      "  delay: reference (10 s) %s ms, at the end %s ms; told to the recorder %.1f ms; zero "
      "stretches (48 samples or more) inside speech: Veyra Audio %zu, microphone %zu; machine "
      "stalls (probe, 5 ms) %zu%s\n",
      delayText(reference).c_str(), delayText(endDelay).c_str(), toldMs, veyraGaps.size(),
      micGaps.size(), machine.size(),
      machine.empty() ? "" : (" (" + live::describeStalls(machine) + ")").c_str());
  for (const auto& row : rows)
    std::printf(
        "  stall at %.2f s, %.1f ms: delay before %s ms, right after %s ms, 2 s after the first "
        "pause (%s) %s ms%s\n",
        static_cast<double>(row.at.at) / live::kRate, live::ms(row.at.length),
        delayText(row.before).c_str(), delayText(row.after).c_str(),
        row.pause
            ? (std::to_string(static_cast<double>(*row.pause) / live::kRate).substr(0, 5) + " s")
                  .c_str()
            : "none",
        delayText(row.afterPause).c_str(), row.disturbed ? " (the machine stalled too)" : "");
  // The delay over the run, a line per 10 s: where it moved.
  std::string track;
  for (std::size_t k = 0; k < seconds.starts.size(); ++k) {
    char item[48];
    std::snprintf(item, sizeof item, " %.0f:%.1f",
                  static_cast<double>(seconds.starts[k]) / live::kRate,
                  live::ms(static_cast<double>(seconds.delayAt(k))));
    track += item;
  }
  std::printf("  delay per second with speech (s:ms):%s\n", track.c_str());
  std::string toldText;
  for (const auto& [at, toldAt] : toldTrack) {
    char item[48];
    std::snprintf(item, sizeof item, " %.0f:%.1f", at, toldAt);
    toldText += item;
  }
  std::printf("  told to the recorder per second (s:ms):%s\n", toldText.c_str());
  std::fflush(stdout);
  (void)machineWindows;
  return 0;
}

// ---- beside --------------------------------------------------------------------------------

// What runBeside answers when the run went through and the leg lost more than the loopback.
constexpr int kLostMoreThanTheLoopback = 3;

void writeRaw(const fs::path& file, const std::vector<float>& samples) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// veyra-nc and a pw-loopback from the same test microphone, side by side (their data threads on
// processor C at the same real-time priority when --cpu is given), both recorded from outside
// and mapped sample by sample against what was played.
int runBeside(const Options& o, Rig& rig, const EngineRow& engine, int run) {
  const fs::path home =
      prepareHome(rig.dir.path(), std::string("beside-") + engine.name + "-" + std::to_string(run),
                  engine.engineID, true, !o.gate);
  const fs::path log = home / "veyra-nc.log";
  std::vector<float> input;
  const auto speech = speechWithFloor(o.seconds, 1.0, input);
  // Beside the application, a plain client built as its device layer is (--twin).
  std::optional<live::Program> twin;
  if (o.twin) {
    std::vector<std::string> env;
    if (o.dump) {
      fs::create_directories(*o.dump);
      env.push_back("VEYRA_TWIN_TRACE=" +
                    (*o.dump / ("twin-trace-" + std::to_string(run) + ".txt")).string());
    }
    twin.emplace(std::vector<std::string>{fs::read_symlink("/proc/self/exe"), "twin"}, env,
                 home / "twin.log");
    if (!waitUntil(
            [&] {
              const auto state = rig.session->state();
              return std::any_of(state.streams.begin(), state.streams.end(),
                                 [](const auto& n) { return n.name == "veyra-twin-output"; });
            },
            10s)) {
      std::fprintf(stderr, "live_leg: the twin did not start\n%s\n",
                   live::fileTail(home / "twin.log").c_str());
      return 1;
    }
  }
  live::Program app(appCommand(o, false), appEnvironment(home, o.env, o.display), log);
  if (!legStarted(app, rig, engine, log)) return 1;
  live::BesideSetup setup;
  setup.rate = o.rate;
  setup.played = live::atRate(input, kHostRate, o.rate);
  setup.phrases = speech.phrases;
  if (o.incoming) {
    // What a call application plays into "Veyra Audio", as the speakers leg
    // takes it from the host's companion and plays it on the speakers.
    setup.feedTarget = veyra::audiohost::kSinkNodeName;
    setup.source = veyra::audiohost::kCompanionOutNodeName;
    setup.sourceChannels = 2;
    setup.leg = {"veyra-output", ""};
    setup.chain = false;
  } else {
    setup.leg = {veyra::audiohost::kSourceNodeName, ""};
    setup.legStream =
        live::BesideNode{"veyra-driver-output", veyra::audiohost::kCompanionInNodeName};
  }
  if (o.twin) setup.others.push_back({"veyra-twin-output", ""});
  setup.cpu = o.cpu;
  if (rig.service) setup.host = rig.service->pid();
  setup.logFolder = home;
  setup.holdEvery = std::chrono::milliseconds(static_cast<std::int64_t>(o.holdEvery * 1000));
  setup.holdLength = std::chrono::milliseconds(static_cast<std::int64_t>(o.holdMs));
  const auto beside = live::recordBeside(*rig.session, app.pid(), setup);
  const bool alive = app.running();
  app.stop();
  if (twin) twin->stop(SIGTERM);
  if (!beside.failure.empty() || !alive) {
    std::fprintf(stderr, "live_leg: %s: %s\n%s\n", engine.name,
                 alive ? beside.failure.c_str() : "veyra-nc ended during the run",
                 live::fileTail(log).c_str());
    return 1;
  }
  // Only passthrough at the leg's own rate comes out sample-exact.
  const bool passthrough = o.incoming || std::string_view(engine.name) == "passthrough";
  live::BesideJudging judging;
  judging.legGain = o.incoming ? 1.0f : judging.legGain;
  judging.byWindows = o.byWindows || !passthrough || o.rate != kHostRate;
  judging.quantum = o.quantum;
  judging.denoised = !passthrough;
  // What the engine itself makes of the played input is no fault of the leg's
  // (the engines the leg runs in its own worker; DeepFilterNet runs apart).
  const std::optional<live::NamedEngine> reference =
      o.incoming                                         ? std::nullopt
      : std::string_view(engine.name) == "FastEnhancerS" ? std::optional(live::fastEnhancerS())
      : std::string_view(engine.name) == "RNNoise"       ? std::optional(live::rnnoise())
                                                         : std::nullopt;
  if (judging.byWindows && reference) {
    try {
      judging.engineReferences =
          live::engineReferences(reference->engine, beside.played, o.rate, judging.legGain);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "live_leg: %s: %s\n", engine.name, e.what());
      return 1;
    }
  }
  const auto verdict = live::judgeBeside(beside, judging);
  // The output margin the legs widened for a late worker, as they logged it
  // (in samples at the host's rate): what the delay may have grown by.
  double widened = 0.0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find("output margin now "); at != std::string::npos)
        widened = std::max(widened, live::ms(std::strtod(line.c_str() + at + 18, nullptr)));
  }
  std::printf(
      "live-beside %s%s run %d: %u Hz, quantum %u, %.0f s, load %s; %s; probe pauses %zu (%s); "
      "feeder held up %zu times\n  %s\n  widened margin %.1f ms\n",
      o.incoming ? "incoming " : "", engine.name, run, o.rate, o.quantum, o.seconds,
      beside.load.c_str(), beside.pinned.c_str(), beside.pauses.size() - beside.holds,
      beside.pausesByProcessor.c_str(), beside.holds, verdict.report().c_str(), widened);
  for (const auto& z : verdict.zeros)
    std::printf("  zero stretch at %.3f s, %zu samples: %s\n",
                static_cast<double>(z.stretch.at) / o.rate, z.stretch.length,
                z.pauseEnd ? (std::to_string((static_cast<double>(z.stretch.at) -
                                              static_cast<double>(*z.pauseEnd)) /
                                             o.rate * 1000.0) +
                              " ms after the end of a pause")
                                 .c_str()
                           : "no pause before it");
  const auto steps = [&](const char* who, const live::BesideClient& c) {
    for (const auto& s : c.map.lost)
      std::printf("  %s: lost step at %.3f s, %lld samples\n", who,
                  static_cast<double>(s.at) / o.rate, static_cast<long long>(s.frames));
    for (const auto& s : c.map.repeats)
      std::printf("  %s: repeat at %.3f s, %lld samples\n", who, static_cast<double>(s.at) / o.rate,
                  static_cast<long long>(s.frames));
  };
  if (o.dump) {
    steps("leg", verdict.leg);
    steps("own stream", verdict.legStream);
    steps("loopback", verdict.loopback);
    steps("chain", verdict.chain);
    for (std::size_t k = 0; k < verdict.others.size(); ++k)
      steps(verdict.otherNames[k].c_str(), verdict.others[k]);
    const fs::path dump = *o.dump / (std::string(o.incoming ? "incoming-" : "") + engine.name +
                                     "-" + std::to_string(o.rate) + "-" +
                                     std::to_string(o.quantum) + "-" + std::to_string(run));
    fs::create_directories(dump);
    writeRaw(dump / "played.f32", beside.played);
    writeRaw(dump / "source.f32", beside.microphone);
    writeRaw(dump / "veyra.f32", beside.leg);
    writeRaw(dump / "stream.f32", beside.legStream);
    writeRaw(dump / "loopback.f32", beside.loopback);
    writeRaw(dump / "chain.f32", beside.chain);
    for (std::size_t k = 0; k < beside.others.size(); ++k)
      writeRaw(dump / (beside.otherNames[k] + ".f32"), beside.others[k]);
    std::vector<float> unobserved(beside.unobserved.begin(), beside.unobserved.end());
    writeRaw(dump / "unobserved.f32", unobserved);
    std::ofstream(dump / "origin.txt") << beside.origin << "\n";
    fs::copy_file(log, dump / "veyra-nc.log", fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(home))
      if (entry.path().extension() == ".log" &&
          entry.path().filename().string().rfind("veyra-test", 0) == 0)
        fs::copy_file(entry.path(), dump / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
  }
  // The incoming leg beside its loopback: at most 3 more lost quanta. The
  // outgoing one beside the chain of two: at most 5 more in a run (a run is
  // minutes long, its machine a shared one).
  const bool kept = verdict.keepsItsInput(o.incoming ? 3 : 5);
  const bool delayKept = verdict.leg.delayAt10s && verdict.leg.delayAtEnd &&
                         *verdict.leg.delayAtEnd >= *verdict.leg.delayAt10s - 1.0 &&
                         *verdict.leg.delayAtEnd <= *verdict.leg.delayAt10s + widened + 1.0;
  if (!kept)
    std::printf(
        "  the leg lost more than the plain clients beside it (own lost quanta over the "
        "reference's allowance, more repeats than the loopback, or garbled or foreign "
        "stretches over its count plus 2)\n");
  if (!delayKept)
    std::printf(
        "  the leg's delay at the end is not within 1 ms of its delay at 10 s and the "
        "margin it widened\n");
  std::fflush(stdout);
  return kept && delayKept ? 0 : kLostMoreThanTheLoopback;
}

// ---- a plain twin of the application's transport -----------------------------------------------

// A plain client built as the application's device layer is, with no leg in
// it: one session (one data thread) with two capture and two playback streams
// of the same flags, each capture handing its frames to a playback stream
// through a FIFO, as the leg's rings hand the microphone's cycles to the
// driver's playback stream in a later cycle. The first pair takes the test
// microphone and plays into a node of its own ("veyra-twin-output", linked
// only by the recorder); the second takes the microphone too and plays on the
// test speaker. Its playback starts with the latest cycle captured. Runs until
// SIGTERM; with VEYRA_TWIN_TRACE=FILE it writes each playback cycle's graph
// position, frames and what it found waiting there.
class TwinPair {
 public:
  static constexpr std::size_t kTrace = 1 << 20;
  TwinPair() : fifo_(48000 * 10) {}
  void start(pw::Session& session, const std::string& name, const std::string& from,
             std::optional<std::string> to) {
    pw::StreamOptions in;
    in.capture = true;
    in.nodeName = name + "-input";
    in.target = from;
    in.processCycle = &TwinPair::capture;
    in.context = this;
    capture_ = session.createStream(std::move(in));
    pw::StreamOptions out;
    out.capture = false;
    out.nodeName = name + "-output";
    out.target = std::move(to);
    out.autoconnect = out.target.has_value();
    out.processCycle = &TwinPair::playback;
    out.context = this;
    playback_ = session.createStream(std::move(out));
  }
  void writeTrace(const char* file) const {
    FILE* f = std::fopen(file, "w");
    if (!f) return;
    for (std::size_t k = 0; k < std::min(traced_, kTrace); ++k)
      std::fprintf(f, "%c %llu %u %llu\n", trace_[k].capture ? 'c' : 'p',
                   static_cast<unsigned long long>(trace_[k].position), trace_[k].frames,
                   static_cast<unsigned long long>(trace_[k].waiting));
    std::fclose(f);
  }

 private:
  struct Traced {
    bool capture;
    std::uint64_t position;
    std::uint32_t frames;
    std::uint64_t waiting;
  };
  void note(bool capture, const pw::StreamCycle& cycle, std::uint32_t frames,
            std::uint64_t waiting) noexcept {
    if (traced_ < kTrace) trace_[traced_] = {capture, cycle.position, frames, waiting};
    ++traced_;
  }
  static void capture(void* ctx, float* samples, std::uint32_t frames, std::uint32_t,
                      const pw::StreamCycle& cycle) noexcept {
    auto* t = static_cast<TwinPair*>(ctx);
    const auto w = t->write_, r = t->read_;
    const auto n = std::min<std::uint64_t>(frames, t->fifo_.size() - (w - r));
    for (std::uint64_t k = 0; k < n; ++k) t->fifo_[(w + k) % t->fifo_.size()] = samples[k];
    t->write_ = w + n;
    t->note(true, cycle, frames, w + n - r);
  }
  static void playback(void* ctx, float* samples, std::uint32_t frames, std::uint32_t,
                       const pw::StreamCycle& cycle) noexcept {
    auto* t = static_cast<TwinPair*>(ctx);
    auto r = t->read_;
    const auto w = t->write_;
    // It starts with the latest cycle captured, and plays what there is from then on.
    if (!t->started_) {
      if (w - r < frames) {
        std::fill(samples, samples + frames, 0.0f);
        return;
      }
      r = w - frames;
      t->started_ = true;
    }
    t->note(false, cycle, frames, w - r);
    const auto n = std::min<std::uint64_t>(frames, w - r);
    for (std::uint64_t k = 0; k < n; ++k) samples[k] = t->fifo_[(r + k) % t->fifo_.size()];
    std::fill(samples + n, samples + frames, 0.0f);
    t->read_ = r + n;
  }

  // One data thread runs both streams.
  std::vector<float> fifo_;
  std::uint64_t write_ = 0, read_ = 0;
  bool started_ = false;
  std::vector<Traced> trace_ = std::vector<Traced>(kTrace);
  std::size_t traced_ = 0;
  std::unique_ptr<pw::Stream> capture_, playback_;
};

int runTwinProcess() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::shared_ptr<pw::Session> session;
  try {
    session = pw::Session::connect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_leg twin: %s\n", e.what());
    return 1;
  }
  TwinPair outgoing, incoming;
  outgoing.start(*session, "veyra-twin", live::kTestMic, std::nullopt);
  incoming.start(*session, "veyra-twin-speakers", live::kTestMic, std::string("test-speaker"));
  std::fprintf(stderr, "live_leg twin: running\n");
  int signal = 0;
  sigwait(&stop, &signal);
  if (const char* trace = std::getenv("VEYRA_TWIN_TRACE")) outgoing.writeTrace(trace);
  return 0;
}

// ---- judging a dump again
// ------------------------------------------------------------------------

std::vector<float> readRaw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> out;
  if (!in) return out;
  in.seekg(0, std::ios::end);
  out.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return out;
}

// live_leg judge DIR [--quantum Q] [--rate R] [--by-windows] [--engine E]: a run that --dump kept,
// judged again (the played input, each recording and the cycles the recorder left out as they
// were).
int runJudge(const Options& o, const fs::path& dir) {
  live::BesideRun run;
  run.rate = o.rate;
  run.played = readRaw(dir / "played.f32");
  run.microphone = readRaw(dir / "source.f32");
  run.leg = readRaw(dir / "veyra.f32");
  run.legStream = readRaw(dir / "stream.f32");
  run.loopback = readRaw(dir / "loopback.f32");
  run.chain = readRaw(dir / "chain.f32");
  if (fs::exists(dir / "veyra-twin-output.f32")) {
    run.others.push_back(readRaw(dir / "veyra-twin-output.f32"));
    run.otherNames.push_back("veyra-twin-output");
  }
  const auto unobserved = readRaw(dir / "unobserved.f32");
  run.unobserved.assign(unobserved.size(), 0);
  for (std::size_t n = 0; n < unobserved.size(); ++n) run.unobserved[n] = unobserved[n] != 0.0f;
  if (run.played.empty() || run.leg.empty() || run.loopback.empty()) {
    std::fprintf(stderr, "live_leg: %s holds no run\n", dir.c_str());
    return 2;
  }
  live::BesideJudging judging;
  judging.byWindows = o.byWindows;
  judging.quantum = o.quantum;
  // The run's engine, as the run judged it: a denoiser's held-down windows,
  // and what the engine itself makes of the played input.
  if (!o.engines.empty()) {
    const auto& name = o.engines.front();
    const std::optional<live::NamedEngine> reference =
        name == "FastEnhancerS" ? std::optional(live::fastEnhancerS())
        : name == "RNNoise"     ? std::optional(live::rnnoise())
                                : std::nullopt;
    if (name != "passthrough" && !reference) {
      std::fprintf(stderr, "live_leg: judge knows no engine %s\n", name.c_str());
      return 2;
    }
    judging.byWindows = judging.byWindows || reference.has_value();
    judging.denoised = reference.has_value();
    if (reference) {
      try {
        judging.engineReferences =
            live::engineReferences(reference->engine, run.played, o.rate, judging.legGain);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "live_leg: %s: %s\n", name.c_str(), e.what());
        return 1;
      }
    }
  }
  const auto verdict = live::judgeBeside(run, judging);
  std::printf("%s\n  keeps its input: %s\n", verdict.report().c_str(),
              verdict.keepsItsInput(5) ? "yes" : "no");
  for (const auto& z : verdict.zeros)
    std::printf("  zero stretch at %.3f s, %zu samples\n",
                static_cast<double>(z.stretch.at) / o.rate, z.stretch.length);
  for (const auto& st : verdict.leg.map.lost)
    std::printf("  leg step at %.3f s, %lld\n", static_cast<double>(st.at) / o.rate,
                static_cast<long long>(st.frames));
  for (const auto& st : verdict.leg.map.repeats)
    std::printf("  leg step at %.3f s, %lld\n", static_cast<double>(st.at) / o.rate,
                static_cast<long long>(st.frames));
  return 0;
}

// ---- memory ------------------------------------------------------------------------------

int runMemory(const Options& o, Rig& rig, bool withLeg, int run) {
  // Without a leg: RNNoise chosen and nothing started, so that no model is ever loaded (the
  // application prepares a chosen DeepFilterNet3 at launch by loading it once).
  const fs::path home =
      prepareHome(rig.dir.path(), (withLeg ? "leg-" : "none-") + std::to_string(run),
                  withLeg ? "dfn-cpu" : "rnnoise", withLeg);
  const fs::path log = home / "veyra-nc.log";
  const auto input = noisySpeech(12.0);
  live::MicrophoneFeeder feeder(input);
  live::Program app(appCommand(o, false), appEnvironment(home, o.env), log);
  if (app.pid() <= 0) return 1;
  if (withLeg) {
    if (!waitUntil(
            [&] { return !app.running() || live::applicationLegRunning(rig.session->state()); },
            60s) ||
        !app.running()) {
      std::fprintf(stderr, "live_leg: noise cancellation did not start\n%s\n",
                   live::fileTail(log).c_str());
      return 1;
    }
  } else {
    // As long as a leg takes to start on a quiet machine, and the application is up.
    std::this_thread::sleep_for(3s);
  }
  feeder.start(*rig.session);
  feeder.arm();
  waitUntil([&] { return feeder.done() || !app.running(); }, 30s);
  const fs::path status = "/proc/" + std::to_string(app.pid()) + "/status";
  const auto hwm = statusField(status, "VmHWM");
  const auto rss = statusField(status, "VmRSS");
  const bool alive = app.running();
  app.stop();
  feeder.stop();
  if (!alive || hwm == 0) {
    std::fprintf(stderr, "live_leg: veyra-nc ended during the run\n%s\n",
                 live::fileTail(log).c_str());
    return 1;
  }
  std::printf("leg-memory\t%s\t%llu\t%llu\t%s\n", withLeg ? "leg" : "none",
              static_cast<unsigned long long>(hwm), static_cast<unsigned long long>(rss),
              loadAverage().c_str());
  std::fflush(stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: live_leg cpu [--engines DFN3,FastEnhancerS,RNNoise] [--seconds S] "
               "[--runs N] [--cpu C] [--perf DIR] [--hidden] [--env NAME=VALUE]... [--wrap CMD]\n"
               "       live_leg memory [--runs N] [--env NAME=VALUE]... [--wrap CMD]\n"
               "       live_leg stall [--engines passthrough,FastEnhancerS,RNNoise,DFN3] "
               "[--rate R] [--quantum Q] [--seconds S] [--runs N] [--cpu C] [--stall-ms MS] "
               "[--first-stall S] [--every S] [--gate] [--switch-quantum T:Q]\n"
               "       live_leg beside [--engines passthrough] [--rate R] [--quantum Q] "
               "[--seconds S] [--runs N] [--cpu C] [--incoming] [--twin] [--display] "
               "[--by-windows] [--dump DIR]\n"
               "                       [--hold-every S --hold-ms L]\n"
               "       live_leg judge DIR [--rate R] [--quantum Q] [--by-windows] "
               "[--engine E]\n"
               "  --app PATH runs another veyra-nc\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "twin") return runTwinProcess();
  if (mode == "judge") {
    if (argc < 3) return usage();
    Options o;
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      const bool value = i + 1 < argc;
      bool read = true;
      if (a == "--quantum" && value)
        read = bench::readWhole("live_leg", a, argv[++i], 16, 8192, o.quantum);
      else if (a == "--rate" && value)
        read = bench::readWhole("live_leg", a, argv[++i], 8000, 384000, o.rate);
      else if (a == "--by-windows")
        o.byWindows = true;
      else if (a == "--engine" && value)
        o.engines = {argv[++i]};
      else
        return usage();
      if (!read) return 2;
    }
    if (o.engines.size() != 1 || o.engines.front() == "DFN3") o.engines.clear();
    return runJudge(o, argv[2]);
  }
  if (mode != "cpu" && mode != "memory" && mode != "stall" && mode != "beside") return usage();
  Options o;
  if (mode == "memory") o.runs = 3;
  if (mode == "stall") {
    o.engines = {"passthrough", "FastEnhancerS"};
    o.seconds = 60;
  }
  if (mode == "beside") {
    o.engines = {"passthrough"};
    o.seconds = 180;
  }
  constexpr const char* kProgram = "live_leg";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    bool read = true;
    if (a == "--engines" && value) {
      o.engines.clear();
      std::stringstream list(argv[++i]);
      for (std::string e; std::getline(list, e, ',');) o.engines.push_back(e);
    } else if (a == "--seconds" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 1, 24 * 3600, o.seconds);
    } else if (a == "--runs" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 1, 1000, o.runs);
    } else if (a == "--cpu" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 0, CPU_SETSIZE - 1, o.cpu.emplace()) &&
             bench::mayRunOn(kProgram, a, *o.cpu);
    } else if (a == "--app" && value) {
      o.app = argv[++i];
    } else if (a == "--hidden") {
      o.hidden = true;
    } else if (a == "--perf" && value) {
      o.perf = fs::path(argv[++i]);
    } else if (a == "--env" && value && std::strchr(argv[i + 1], '=') != nullptr) {
      o.env.push_back(argv[++i]);
    } else if (a == "--rate" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 8000, 384000, o.rate);
    } else if (a == "--quantum" && value) {
      read = bench::readWhole(kProgram, a, argv[++i], 16, 8192, o.quantum);
    } else if (a == "--stall-ms" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 0, 10000, o.stallMs);
    } else if (a == "--first-stall" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 0, 24 * 3600, o.firstStall);
    } else if (a == "--every" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 1, 24 * 3600, o.every);
    } else if (a == "--switch-quantum" && value) {
      // T:Q
      const std::string_view spec = argv[++i];
      const auto colon = spec.find(':');
      if (colon == std::string_view::npos) return usage();
      read = bench::readNumber(kProgram, a, spec.substr(0, colon), 0.1, 24 * 3600, o.switchAt) &&
             bench::readWhole(kProgram, a, spec.substr(colon + 1), 16, 8192, o.switchTo);
    } else if (a == "--hold-every" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 0.5, 3600, o.holdEvery);
    } else if (a == "--hold-ms" && value) {
      read = bench::readNumber(kProgram, a, argv[++i], 1, 1000, o.holdMs);
    } else if (a == "--incoming") {
      o.incoming = true;
    } else if (a == "--twin") {
      o.twin = true;
    } else if (a == "--display") {
      o.display = true;
    } else if (a == "--by-windows") {
      o.byWindows = true;
    } else if (a == "--dump" && value) {
      o.dump = fs::path(argv[++i]);
    } else if (a == "--gate") {
      o.gate = true;
    } else if (a == "--wrap" && value) {
      std::stringstream words(argv[++i]);
      for (std::string w; words >> w;) o.wrap.push_back(w);
    } else {
      return usage();
    }
    if (!read) return 2;
  }
  for (const auto& name : o.engines) {
    if (std::none_of(std::begin(kEngines), std::end(kEngines),
                     [&](const EngineRow& e) { return name == e.name; })) {
      std::fprintf(stderr, "live_leg: no engine is called '%s'\n", name.c_str());
      return usage();
    }
  }
  const char* session = std::getenv("VEYRA_PIPEWIRE_TEST_SESSION");
  if (session == nullptr || std::strcmp(session, "1") != 0) {
    std::fprintf(stderr, "live_leg: needs the private session of scripts/with-pipewire.sh\n");
    return 2;
  }
  Rig rig;
  if (!(mode == "stall" || mode == "beside" ? rig.start(o.rate, o.quantum) : rig.start())) {
    std::fprintf(stderr, "live_leg: the session could not be set up\n");
    return 1;
  }
  if (mode == "memory") {
    for (int run = 1; run <= o.runs; ++run)
      if (runMemory(o, rig, false, run) != 0 || runMemory(o, rig, true, run) != 0) return 1;
    return 0;
  }
  bool lostMore = false;
  for (const auto& name : o.engines) {
    const auto* row = std::find_if(std::begin(kEngines), std::end(kEngines),
                                   [&](const EngineRow& e) { return name == e.name; });
    if (row == std::end(kEngines)) return usage();
    for (int run = 1; run <= o.runs; ++run) {
      const int result = mode == "stall"    ? runStall(o, rig, *row, run)
                         : mode == "beside" ? runBeside(o, rig, *row, run)
                                            : runCpu(o, rig, *row, run);
      // A beside run that lost more than the loopback fails the whole, after the rest ran.
      if (result == kLostMoreThanTheLoopback)
        lostMore = true;
      else if (result != 0)
        return 1;
    }
  }
  return lostMore ? 1 : 0;
}
