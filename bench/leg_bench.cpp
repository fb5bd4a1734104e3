// The whole outgoing leg: CPU share of one core (worker and runtime threads,
// per-thread CPU clocks) fed in real time, and the latency from a microphone
// sample to the same sample read from "Veyra Audio" through the real driver
// plug-in, against the leg's render delay (manual clock).
//
// BM_LegCpuPer10ms/<engine> reports (as its time) the CPU microseconds the
// leg's own threads spend per 10 ms of audio: 400 µs is 4 % of a core.
// VEYRA_LEG_BENCH_SECONDS sets the real-time run (default 3 s; 30 s for the
// figure of record). BM_LegLatencyAboveRenderDelay/<engine> reports the
// latency minus the render delay, in µs, as the buffers' time stamps give it
// (each input buffer's first frame captured one buffer before its cycle; a
// "Veyra Audio" frame's time is the companion's output time it was played at).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeyraAudioPipeline/EngineFactories.h"
#include "VeyraAudioPipeline/UnifiedAudioPipeline.h"
#include "VeyraAudio/DriverIdentity.h"
#include "platform/concurrency/Task.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/SimulatedDevices.h"
#include "testsupport/AudioFixtures.h"

namespace vp = veyra::pipeline;
namespace ca = platform::coreaudio;
using Engine = vp::UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000;

enum class Choice { passthrough, fastEnhancerS, dfn3 };

Engine engineFor(Choice c) {
  switch (c) {
    case Choice::fastEnhancerS:
      return Engine::fastEnhancer(sonarel::fastenhancer::FastEnhancerVariant::small);
    case Choice::dfn3:
      return Engine::dfn(sonarel::dfn::ModelVariant::standard, sonarel::core::ComputeBackend::cpu);
    default: return Engine::passthrough();
  }
}

class CurrentServer {
 public:
  explicit CurrentServer(ca::ClockMode clock)
      : server_(ca::AudioServer::create({clock})),
        previous_(ca::AudioServer::setCurrent(server_)) {}
  ~CurrentServer() { ca::AudioServer::setCurrent(previous_); }
  ca::AudioServer* operator->() const { return server_.get(); }

 private:
  std::shared_ptr<ca::AudioServer> server_;
  std::shared_ptr<ca::AudioServer> previous_;
};

// Speech under white noise at 0 dB, a few seconds (played in a loop).
std::vector<float> noisySpeech() {
  const auto& clean = testsupport::standardSpeech(48000);
  return testsupport::mixAtSnr(clean, testsupport::whiteNoise(clean.size(), 7, 0.1f), 0.0);
}

// A leg for the choice, gated by Silero 32 ms when it has an engine.
std::shared_ptr<vp::UnifiedAudioPipeline> makeLeg(
    Choice choice, std::uint32_t mic, std::uint32_t out, vp::PipelineObserver observer,
    vp::UnifiedAudioPipeline::TestHooks hooks,
    std::shared_ptr<vp::AsyncNoiseCancellationRuntime>* runtimeOut = nullptr) {
  vp::UnifiedPipelineConfig config;
  config.engine = engineFor(choice);
  config.inputDeviceID = mic;
  config.outputDeviceID = out;
  config.vad = choice == Choice::passthrough ? vp::UnifiedPipelineConfig::VADMode::disabled()
                                             : vp::UnifiedPipelineConfig::VADMode::enabled(
                                                   vp::PipelineVADModelVariant::silero32ms, 1500);
  std::shared_ptr<sonarel::core::StreamingEnhancer> enhancer;
  std::shared_ptr<vp::AsyncNoiseCancellationRuntime> runtime;
  if (choice == Choice::fastEnhancerS)
    enhancer = platform::concurrency::syncWait(vp::makeEngine(config.engine));
  if (choice == Choice::dfn3)
    runtime = platform::concurrency::syncWait(
        vp::AsyncNoiseCancellationRuntimeFactory::make({}, config.engine));
  if (runtimeOut != nullptr) *runtimeOut = runtime;
  return vp::UnifiedAudioPipeline::create(
      config, runtime ? vp::LegEngine::runtime(runtime) : vp::LegEngine::sync(enhancer),
      std::move(observer), vp::OutputRateResolver::coreAudio(), std::move(hooks));
}

// ---- CPU share ---------------------------------------------------------------------------

struct ThreadCpu {
  std::string name;
  double seconds = 0;
};

// Every thread of this process: name and CPU time from its own CPU clock.
std::map<pid_t, ThreadCpu> threadCpuTimes() {
  std::map<pid_t, ThreadCpu> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0) continue;
    // The kernel's per-thread CPU clock of `tid` (CPUCLOCK_SCHED, per thread).
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) continue;
    std::ifstream comm("/proc/self/task/" + std::string(entry->d_name) + "/comm");
    std::string name;
    std::getline(comm, name);
    threads[tid] = {name, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9};
  }
  ::closedir(dir);
  return threads;
}

double benchSeconds() {
  const char* text = std::getenv("VEYRA_LEG_BENCH_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 3.0;
  return seconds > 0 ? seconds : 3.0;
}

// The leg runs in real time: its worker thread, the runtime's thread and the
// audio server's IO threads. Counted are the threads the leg brings (all but
// the audio server's IO and notification threads and this one).
void legCpu(benchmark::State& state, Choice choice) {
  const double seconds = benchSeconds();
  for (auto _ : state) {
    CurrentServer server(ca::ClockMode::realtime);
    auto micConfig = ca::SimulatedDeviceConfig{};
    micConfig.name = "Bench Mic";
    micConfig.nominalSampleRate = kRate;
    micConfig.inputChannels = {1};
    micConfig.ioFrames = 512;
    micConfig.source = ca::ScriptedSource{noisySpeech(), true};
    const auto mic = server->simulated().addDevice(micConfig);
    ca::SimulatedDeviceConfig outConfig;
    outConfig.name = "Bench Out";
    outConfig.nominalSampleRate = kRate;
    outConfig.outputChannels = {2};
    outConfig.ioFrames = 480;
    const auto out = server->simulated().addDevice(outConfig);
    std::atomic<std::int64_t> hops{0};
    vp::PipelineObserver observer;
    observer.onHop = [&hops](const vp::PipelineHopMetrics&) { hops.fetch_add(1); };
    std::shared_ptr<vp::UnifiedAudioPipeline> leg;
    std::shared_ptr<vp::AsyncNoiseCancellationRuntime> runtime;
    try {
      leg = makeLeg(choice, mic, out, observer, {}, &runtime);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    const auto before = threadCpuTimes();
    const auto wallStart = std::chrono::steady_clock::now();
    leg->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = threadCpuTimes();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const auto snapshot = leg->statusSnapshot();
    // How often the runtime's worker woke: each wake-up is a context switch.
    if (runtime) {
      if (const auto d = runtime->diagnostics()) {
        state.counters["wakeSignaled"] = static_cast<double>(d->workerWakeSignaledCount);
        state.counters["wakeTimeout"] = static_cast<double>(d->workerWakeTimeoutCount);
      }
    }
    leg->stop();

    double legSeconds = 0;
    std::string counted;
    for (const auto& [tid, t] : after) {
      if (tid == self || t.name.rfind("audio", 0) == 0 || t.name.rfind("ca-", 0) == 0) continue;
      const auto was = before.find(tid);
      const double used = t.seconds - (was != before.end() ? was->second.seconds : 0.0);
      if (used < 1e-4) continue;
      legSeconds += used;
      char line[96];
      std::snprintf(line, sizeof line, "%s%s %.2f%%", counted.empty() ? "" : ", ", t.name.c_str(),
                    100 * used / wall);
      counted += line;
    }
    const double share = legSeconds / wall;
    state.SetIterationTime(share * 0.010);  // CPU seconds per 10 ms of audio
    state.counters["cpu_share_pct"] = 100 * share;
    state.counters["hops"] = static_cast<double>(hops.load());
    state.counters["underruns"] = static_cast<double>(snapshot.outputUnderrunCount);
    state.SetLabel(counted + " over " + std::to_string(static_cast<int>(std::lround(wall))) + " s");
  }
}

// ---- latency ---------------------------------------------------------------------------------

std::filesystem::path driverBundle() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "VeyraAudio.driver";
}

// One device's input stream as its IO procedure saw it: the samples, and the
// host time (ns) of its first sample.
struct Stream {
  std::vector<float> samples;
  double firstHostNs = -1;
};

// Mic sample to "Veyra Audio" sample: the mic's own IO procedure and the call
// application's on "Veyra Audio" time-stamp their buffers; the lag between
// the two streams (best SI-SDR against the mic) turns into host time.
void legLatency(benchmark::State& state, Choice choice) {
  for (auto _ : state) {
    CurrentServer server(ca::ClockMode::manual);
    server->plugIns().setClientBundleID(veyra::identity::kApplicationBundleID);
    ca::AudioObjectID plugIn = 0;
    if (server->plugIns().loadBundle(driverBundle().string(), &plugIn) != 0) {
      state.SkipWithError("driver bundle not loaded");
      return;
    }
    const auto main =
        ca::translateUIDToDevice(ca::kAudioObjectSystemObject, veyra::identity::kMainDeviceUID)
            .value_or(0);
    const auto companion =
        ca::translateUIDToDevice(ca::kAudioObjectSystemObject, veyra::identity::kCompanionDeviceUID)
            .value_or(0);
    ca::SimulatedDeviceConfig micConfig;
    micConfig.name = "Bench Mic";
    micConfig.nominalSampleRate = kRate;
    micConfig.inputChannels = {1};
    micConfig.ioFrames = 512;
    // Noise for the passthrough leg; clean speech (which the gate opens for
    // and the engines keep) for the others.
    const auto source = choice == Choice::passthrough
                            ? testsupport::whiteNoise(static_cast<std::size_t>(kRate * 4), 3)
                            : testsupport::standardSpeech(48000);
    micConfig.source = ca::ScriptedSource{source, true};
    const auto mic = server->simulated().addDevice(micConfig);

    // Both the simulated microphone and the plug-in host stamp an input
    // buffer with the time of its cycle, which runs when the buffer's last
    // frame is in: its first frame was captured one buffer earlier.
    Stream micStream, veyraStream;
    const std::size_t capacity = static_cast<std::size_t>(kRate * 12);
    micStream.samples.reserve(capacity);
    veyraStream.samples.reserve(capacity);
    auto recorder = [&](Stream& stream, std::uint32_t channels, double stampOffsetFrames) {
      return
          [&stream, channels, stampOffsetFrames, capacity](
              const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
              const ca::AudioTimeStamp* inTime, ca::AudioBufferList*, const ca::AudioTimeStamp*) {
            if (in == nullptr || in->mNumberBuffers == 0) return;
            const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
            const std::size_t frames = in->mBuffers[0].mDataByteSize / (4 * channels);
            if (stream.firstHostNs < 0 && inTime != nullptr)
              stream.firstHostNs =
                  static_cast<double>(inTime->mHostTime) - stampOffsetFrames * 1e9 / kRate;
            for (std::size_t i = 0; i < frames && stream.samples.size() < capacity; ++i)
              stream.samples.push_back(data[i * channels]);
          };
    };
    ca::AudioDeviceIOProcID micProc = nullptr, veyraProc = nullptr;
    ca::AudioDeviceCreateIOProcIDWithBlock(&micProc, mic, nullptr, recorder(micStream, 1, 512));
    ca::AudioDeviceCreateIOProcIDWithBlock(&veyraProc, main, nullptr,
                                           recorder(veyraStream, 2, 480));
    vp::UnifiedAudioPipeline::TestHooks hooks;
    hooks.manualWorker = true;
    hooks.uptimeNanoseconds = [&server] { return server->hostTime(); };
    std::shared_ptr<vp::UnifiedAudioPipeline> leg;
    std::shared_ptr<vp::AsyncNoiseCancellationRuntime> runtime;
    try {
      leg = makeLeg(choice, mic, companion, {}, hooks, &runtime);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    ca::AudioDeviceStart(main, veyraProc);
    ca::AudioDeviceStart(mic, micProc);
    leg->start();
    // On its own thread the worker runs as soon as the input callback wakes
    // it: a quarter-millisecond step stands in for that.
    for (int step = 0; step < 40000; ++step) {
      server->advance(250us);
      leg->runWorkerUntilIdle();
      // The runtime works beside the manual clock: let it take its input each
      // step and, once a hop, have half a hop of real time to run a batch
      // (in real time it has the whole 10 ms).
      for (int k = 0; runtime && k < 20000 && !runtime->isCaughtUp(); ++k)
        std::this_thread::sleep_for(100us);
      if (runtime && step % 40 == 0) std::this_thread::sleep_for(5ms);
    }
    const auto renderDelay = leg->isProcessedOnly() ? leg->renderDelayHops() : 0;
    const auto snapshot = leg->statusSnapshot();
    leg->stop();
    ca::AudioDeviceStop(main, veyraProc);
    ca::AudioDeviceStop(mic, micProc);
    ca::AudioDeviceDestroyIOProcID(main, veyraProc);
    ca::AudioDeviceDestroyIOProcID(mic, micProc);

    // The Veyra stream lags the mic stream by `lag` samples of its own count.
    const std::size_t from = static_cast<std::size_t>(kRate * 2);
    const std::size_t span = static_cast<std::size_t>(kRate * 4);
    if (micStream.samples.size() < from + span ||
        veyraStream.samples.size() < from + span + static_cast<std::size_t>(kRate)) {
      state.SkipWithError("streams too short");
      return;
    }
    const std::span<const float> reference(micStream.samples.data() + from, span);
    double best = -1e9;
    std::ptrdiff_t bestLag = 0;
    const auto offsetFrames = (micStream.firstHostNs - veyraStream.firstHostNs) * kRate /
                              1e9;  // mic start in Veyra's count
    auto consider = [&](std::ptrdiff_t lag) {
      const auto at = static_cast<std::ptrdiff_t>(from) + lag +
                      static_cast<std::ptrdiff_t>(std::llround(offsetFrames));
      if (lag < 0 || at < 0 || static_cast<std::size_t>(at) + span > veyraStream.samples.size())
        return;
      const double v = testsupport::siSdr(
          std::span<const float>(veyraStream.samples.data() + at, span), reference);
      if (v > best) best = v, bestLag = lag;
    };
    for (std::ptrdiff_t lag = 0; lag < 48000; lag += 8) consider(lag);  // coarse, then fine
    const auto coarse = bestLag;
    for (auto lag = coarse - 8; lag <= coarse + 8; ++lag) consider(lag);
    const double latencyUs = static_cast<double>(bestLag) / kRate * 1e6;
    const double renderDelayUs = static_cast<double>(renderDelay) * 10'000.0;
    state.SetIterationTime(std::max(0.0, latencyUs - renderDelayUs) * 1e-6);
    state.counters["latency_ms"] = latencyUs / 1000;
    state.counters["render_delay_ms"] = renderDelayUs / 1000;
    state.counters["above_ms"] = (latencyUs - renderDelayUs) / 1000;
    state.counters["match_db"] = best;
    state.counters["underruns"] = static_cast<double>(snapshot.outputUnderrunCount);
    // What makes up the latency besides the render delay: the microphone's
    // 512-frame buffer, the hop filling up, the output ring's start cushion
    // (fitted to the two devices' cadences) and the companion's output buffer
    // ahead of its cycle.
    state.counters["cushion_ms"] = static_cast<double>(leg->outputCushionFrames()) / 48.0;
    // The part of the render delay the worker itself holds a hop back (the
    // device buffers stand in for the rest).
    state.counters["worker_delay_ms"] =
        leg->isProcessedOnly() ? static_cast<double>(leg->outputDelayHops()) * 10.0 : 0.0;
  }
}

}  // namespace

BENCHMARK_CAPTURE(legCpu, Passthrough, Choice::passthrough)
    ->Name("BM_LegCpuPer10ms/Passthrough")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(legCpu, FastEnhancerS, Choice::fastEnhancerS)
    ->Name("BM_LegCpuPer10ms/FastEnhancerS")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(legCpu, DFN3, Choice::dfn3)
    ->Name("BM_LegCpuPer10ms/DFN3")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(legLatency, Passthrough, Choice::passthrough)
    ->Name("BM_LegLatencyAboveRenderDelay/Passthrough")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(legLatency, FastEnhancerS, Choice::fastEnhancerS)
    ->Name("BM_LegLatencyAboveRenderDelay/FastEnhancerS")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(legLatency, DFN3, Choice::dfn3)
    ->Name("BM_LegLatencyAboveRenderDelay/DFN3")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
