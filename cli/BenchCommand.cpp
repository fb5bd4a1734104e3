// veyra bench: offline measurements of the engines on 48 kHz WAV files or on
// a corpus folder of preset clips.
//
//   veyra bench gated   [--vad MODEL] [--preset NAME] [--warmup N] [--json] <input>...
//   veyra bench vad     [--model MODEL] [--warmup N] [--json] <input>...
//   veyra bench rnnoise [--warmup N] [--json] <input>...
//
// An input is a WAV file or a corpus folder laid out as the benchmark presets
// name their clips (test_samples/...; the silence preset, which names none,
// is looked for at test_samples/silence.wav). Plain text goes to standard
// output, or one JSON document with --json; a progress line goes to standard
// error on runs longer than a few seconds when it is a terminal (--progress
// forces it). Every failure is one line on standard error and a non-zero exit.
#include "BenchCommand.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/StreamingDenoiser.h"
#include "SonarelRNNoise/RNNoiseEngine.h"
#include "SonarelVAD/StreamingVADGate.h"
#include "SonarelVAD/VADEngine.h"
#include "SonarelVAD/VADModelVariant.h"
#include "TenVADKit/TenVADInference.h"
#include "VeyraAudioPipeline/Benchmark/BenchmarkSupport.h"
#include "VeyraAudioPipeline/Benchmark/GatedStreamingDenoiser.h"
#include "platform/foundation/Log.h"

namespace veyra::cli {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace veyra::pipeline;
using sonarel::core::SonarelError;
using sonarel::vad::VADModelVariant;

// Runs one of three offline measurements on audio clips and reports each clip as text or as an
// entry of one JSON document. `bench` picks the measurement, `parse` turns the arguments into
// `Options`, and `loadClips` supplies mono samples. Each measurement first loads its models once
// as a probe, then builds a new engine for each run so that no state passes from clip to clip. It
// times single hops or windows and hands the raw times to summary types for printing. Failures
// travel up as exceptions to `bench`, which turns them into a message and an exit code.
constexpr int kRate = 48000;
constexpr std::size_t kHop = 480;
// One hop is 480 / 48000 s = 10 ms of audio, so a hop that takes longer falls behind real time.
constexpr double kHopBudgetMs = 10.0;
constexpr std::string_view kSilenceClip = "test_samples/silence.wav";

/// Ends the command: one line on standard error, then `status` as exit code.
struct CommandError : std::runtime_error {
  CommandError(const std::string& message, int status_ = 1)
      : std::runtime_error(message), status(status_) {}
  // 2 marks a mistake on the command line, such as an unknown option or model name; 1 is the
  // default for other failures.
  int status;
};

struct ModelChoice {
  std::string_view name;
  VADModelVariant variant;
};
// The names `--vad` and `--model` accept. The message in `vadModel` and the usage text repeat them
// by hand, so a new entry has to be added there as well.
constexpr ModelChoice kVADModels[] = {{"silero-32", VADModelVariant::silero32ms},
                                      {"silero-256", VADModelVariant::silero256ms},
                                      {"ten-vad", VADModelVariant::tenVad}};

/// The CPU where the model runs there; TEN VAD runs only as a compiled graph.
sonarel::core::ComputeBackend vadBackend(VADModelVariant variant) {
  const auto supported = sonarel::vad::supportedBackends(variant);
  // Without CPU support the first backend in the set is taken, so the set must hold at least one.
  return supported.contains(sonarel::core::ComputeBackend::cpu) ? sonarel::core::ComputeBackend::cpu
                                                                : *supported.begin();
}

// Also serves as a check: `parse` calls it only for the exception it throws on an unknown name.
VADModelVariant vadModel(std::string_view name) {
  for (const auto& m : kVADModels) {
    if (m.name == name) return m.variant;
  }
  throw CommandError(
      "unknown VAD model '" + std::string(name) + "' (silero-32, silero-256 or ten-vad)", 2);
}

struct Options {
  std::string command;
  bool json = false;
  // On by default only when standard error is a terminal. `--progress` can switch it on, and no
  // option switches it off.
  bool progress = ::isatty(STDERR_FILENO) == 1;
  bool verbose = false;
  // Counted in hops for `gated` and `rnnoise`, in windows for `vad`.
  std::int64_t warmup = 10;
  // Applies to inputs that are single files. Clips found in a corpus folder carry the preset they
  // were found under.
  std::optional<BenchmarkCorpusPreset> preset;
  std::string vadModel = "silero-32";
  std::vector<std::string> inputs;
};

// `argv` starts after the benchmark name. Options and inputs may come in any order, and inputs
// keep theirs. An option that belongs to another benchmark, such as `--vad` under `vad`, falls
// through to the unknown option error.
Options parse(std::string command, int argc, char** argv) {
  Options o;
  o.command = std::move(command);
  // Moves the caller's index on, so that the loop does not read the value again as an input. The
  // next argument is taken whatever it looks like: `--warmup --json` fails as a bad number.
  const auto value = [&](int& i, const char* flag) -> std::string {
    if (i + 1 >= argc) throw CommandError(std::string(flag) + " needs a value", 2);
    return argv[++i];
  };
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--warmup") {
      const std::string v = value(i, "--warmup");
      char* end = nullptr;
      // `end` must reach the terminator, so `10x` is refused. An empty string would pass that
      // test, since nothing is parsed and `end` already points at the terminator, so it is tested
      // on its own. `strtoll` clamps a number that is too large, and `benchGated` later cuts the
      // warm-up to the hop count.
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0)
        throw CommandError("--warmup takes a whole number of hops or windows", 2);
      o.warmup = n;
    } else if (a == "--preset" && o.command == "gated") {
      const std::string v = value(i, "--preset");
      o.preset = BenchmarkCorpusPresetFromRawValue(v);
      if (!o.preset)
        throw CommandError("unknown preset '" + v + "' (silence, speech, alternating or noise)", 2);
    } else if (a == "--vad" && o.command == "gated") {
      o.vadModel = value(i, "--vad");
      // Only the check matters here and the result is dropped; a wrong name thus fails before any
      // audio is read.
      vadModel(o.vadModel);
    } else if (a == "--model" && o.command == "vad") {
      o.vadModel = value(i, "--model");
      vadModel(o.vadModel);
    } else if (a.size() > 1 && a[0] == '-') {
      throw CommandError(
          "unknown option '" + std::string(a) + "' for 'veyra bench " + o.command + "'", 2);
    } else {
      // A lone `-` also ends up here, because the option test needs more than one character. A
      // file whose name begins with a dash has to be given as `./-name.wav`.
      o.inputs.emplace_back(a);
    }
  }
  if (o.inputs.empty())
    throw CommandError("no input: give a 48 kHz WAV file or a corpus folder", 2);
  return o;
}

// --- Clips ------------------------------------------------------------------------

struct Clip {
  std::string name;
  fs::path path;
  // Empty for a single file without `--preset`; JSON then shows null, and the warning analysis
  // gets no preset.
  std::optional<BenchmarkCorpusPreset> preset;
  // Mono at 48 kHz, finite and never empty: `readClip` throws on a file that would break this.
  std::vector<float> samples;

  double seconds() const { return static_cast<double>(samples.size()) / kRate; }
};

// Reads the whole file into memory and mixes it down to mono. It does not resample: a file at
// another rate is refused, since the hop size and budget hold only at 48 kHz.
std::vector<float> readClip(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle to ask after a failed open, so `sf_strerror(nullptr)` supplies the reason.
  if (file == nullptr)
    throw CommandError("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  // No object owns the handle, so the checks below call this before they throw.
  const auto close = [&] { sf_close(file); };
  if (info.samplerate != kRate) {
    close();
    throw CommandError(
        path.string() + " is " + std::to_string(info.samplerate) +
        " Hz; veyra bench takes 48000 Hz WAV files (convert it first, e.g. with sox)");
  }
  if (info.frames <= 0 || info.channels <= 0) {
    close();
    throw CommandError("cannot read " + path.string() + ": it holds no audio");
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  // `sf_readf_float` counts frames, not single samples, so the result compares directly with
  // `info.frames`. A smaller count means the header promises more audio than the file holds.
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  close();
  if (got != info.frames)
    throw CommandError("cannot read " + path.string() + ": the file is truncated");
  std::vector<float> mono(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    // The channels are averaged, not summed, so the mix stays within their range: 0.5 and 0.1 give
    // 0.3.
    for (int c = 0; c < info.channels; ++c)
      sum += interleaved[i * static_cast<std::size_t>(info.channels) + c];
    mono[i] = sum / static_cast<float>(info.channels);
  }
  // Float files can hold such values. Testing after the mix is enough, because a NaN or an
  // infinity in one channel makes the sum non-finite too.
  if (!std::all_of(mono.begin(), mono.end(), [](float v) { return std::isfinite(v); })) {
    throw CommandError("cannot use " + path.string() + ": it holds NaN or infinite samples");
  }
  return mono;
}

/// Every clip of every input, all read and checked before any run starts.
std::vector<Clip> loadClips(const Options& o) {
  std::vector<Clip> clips;
  for (const std::string& input : o.inputs) {
    const fs::path root(input);
    std::error_code ec;
    // With the error code overload a missing path is simply not a directory. It goes on to
    // `readClip`, whose message then names the path.
    if (!fs::is_directory(root, ec)) {
      clips.push_back(Clip{root.filename().string(), root, o.preset, readClip(root)});
      continue;
    }
    bool found = false;
    for (const auto preset : BenchmarkCorpusPresetAllCases) {
      // `clipPath` gives no path for the silence preset, and the fixed name takes its place.
      const fs::path clip = root / clipPath(preset).value_or(kSilenceClip);
      // Missing clips are passed over, so a partial corpus works. Only a folder with none of them
      // is an error.
      if (!fs::exists(clip, ec)) continue;
      clips.push_back(Clip{std::string(rawValue(preset)), clip, preset, readClip(clip)});
      found = true;
    }
    if (!found) {
      throw CommandError(
          input +
          " holds none of the corpus clips (make a corpus with scripts/make-bench-corpus.sh)");
    }
  }
  return clips;
}

// --- Progress ----------------------------------------------------------------------

/// A progress line on standard error, shown once a run has taken 2 s.
class Progress {
 public:
  // A total of 0 occurs when the clips are shorter than one step. It is raised to 1 because
  // `advance` divides by it.
  Progress(bool enabled, std::int64_t total)
      : enabled_(enabled), total_(std::max<std::int64_t>(total, 1)) {}
  // Also runs when an exception leaves the measurement, so the error message starts on an empty
  // terminal line.
  ~Progress() { clear(); }

  void label(std::string text) { label_ = std::move(text); }
  // The measurements call this once per timed step, after the step's time is taken, so printing
  // does not add to the latencies. It does fall inside the wall time that the `vad` and `rnnoise`
  // runs report.
  void advance() {
    done_ += 1;
    if (!enabled_) return;
    const auto now = Clock::now();
    // Nothing shows in the first 2 seconds, which keeps short runs quiet. After that, updates come
    // at most four times a second.
    if (now - start_ < std::chrono::seconds(2) || now - lastShown_ < std::chrono::milliseconds(250))
      return;
    lastShown_ = now;
    // The total is worked out from the clip sizes beforehand, and the cap keeps the figure at 100
    // should the steps run past it.
    const int percent = static_cast<int>(100 * std::min(done_, total_) / total_);
    // A terminal line is redrawn in place: `\r` goes back to its start and `\033[K` erases what a
    // longer label left behind. Elsewhere, as when `--progress` is used with a log file, whole
    // lines are written, at most one a second.
    if (tty_) {
      std::fprintf(stderr, "\rveyra bench: %s %3d%%\033[K", label_.c_str(), percent);
    } else if (now - lastLine_ >= std::chrono::seconds(1)) {
      lastLine_ = now;
      std::fprintf(stderr, "veyra bench: %s %3d%%\n", label_.c_str(), percent);
    }
    std::fflush(stderr);
    shown_ = true;
  }
  // Has to run before text results are printed, or they would be mixed up with the progress line.
  // Full lines written to a file are left as they are.
  void clear() {
    if (shown_ && tty_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }

 private:
  bool enabled_;
  bool tty_ = ::isatty(STDERR_FILENO) == 1;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::string label_;
  bool shown_ = false;
  // Set on construction. The measurements build this object after the model probe, so probing does
  // not count towards the 2 seconds.
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastShown_{};
  Clock::time_point lastLine_{};
};

double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

/// Builds something that loads a model; a missing or broken model ends the
/// command with a line that names it.
template <typename Make>
auto loadModel(std::string_view what, Make&& make) {
  try {
    return make();
  } catch (const SonarelError& e) {
    using Kind = SonarelError::Kind;
    // Only the kinds that mean a missing or broken model get the message with the model's name.
    // Other errors are rethrown unchanged and reach the general handler in `bench`, which returns
    // 1.
    if (e.kind() == Kind::resourceNotFound || e.kind() == Kind::invalidResource ||
        e.kind() == Kind::modelLoadFailed) {
      throw CommandError("the " + std::string(what) + " model is not available (" + e.what() + ")");
    }
    throw;
  } catch (const tenvad::TenVADGraphInferenceError& e) {
    // The TEN VAD errors are separate types, so they need their own handlers. Here too only the
    // missing resource is reworded.
    if (e.kind() != tenvad::TenVADGraphInferenceError::Kind::modelResourceMissing) throw;
    throw CommandError("the " + std::string(what) + " model is not available (none in " +
                       std::string(tenvad::kTenVADBundleName) + ".bundle)");
  } catch (const tenvad::TenVADModelInferenceError& e) {
    if (e.kind() != tenvad::TenVADModelInferenceError::Kind::modelResourceMissing) throw;
    throw CommandError("the " + std::string(what) + " model is not available (none in " +
                       std::string(tenvad::kTenVADBundleName) + ".bundle)");
  }
}

// --- JSON -------------------------------------------------------------------------------

json toJSON(const LatencyStats& s) {
  // `json` is the ordered variant, so keys appear in the order they are written in these
  // functions.
  return json{{"p50", s.p50}, {"p95", s.p95},   {"p99", s.p99},
              {"max", s.max}, {"mean", s.mean}, {"count", s.count}};
}

json toJSON(const GatedStateSummary& s) {
  // `firstOpenHop` becomes null when the gate stayed closed, which keeps it apart from a gate that
  // opened at hop 0.
  return json{{"totalHops", s.totalHops},
              {"activeHops", s.activeHops},
              {"openRatio", s.openRatio},
              {"transitionCount", s.transitionCount},
              {"firstOpenHop", s.firstOpenHop ? json(*s.firstOpenHop) : json(nullptr)}};
}

json toJSON(const GatedBenchmarkResult& r) {
  return json{{"stateSummary", toJSON(r.stateSummary)},
              {"latencySummary",
               {{"allHopStats", toJSON(r.latencySummary.allHopStats)},
                {"vadUpdateHopStats", toJSON(r.latencySummary.vadUpdateHopStats)},
                {"dfnRunHopStats", toJSON(r.latencySummary.dfnRunHopStats)}}},
              {"totalDFNHops", r.totalDFNHops},
              {"totalDFNBatches", r.totalDFNBatches},
              {"totalInputSamples", r.totalInputSamples},
              {"totalOutputSamples", r.totalOutputSamples}};
}

json toJSON(const ComputeSavingsSummary& s) {
  return json{{"scheduledBatchCount", s.scheduledBatchCount},
              {"executedPredictBatchCount", s.executedPredictBatchCount},
              {"skippedPredictBatchCount", s.skippedPredictBatchCount},
              {"skipRatio", s.skipRatio()},
              {"executedRatio", s.executedRatio()}};
}

json toJSON(const OutputParitySummary& p) {
  // Each delta is output minus input samples, as `benchGated` fills them, so 0 means that as many
  // samples came out as went in.
  return json{{"skipEnabledGatedDeltaSamples", p.skipEnabledGatedDeltaSamples},
              {"noSkipGatedDeltaSamples", p.noSkipGatedDeltaSamples},
              {"alwaysOnDeltaSamples", p.alwaysOnDeltaSamples},
              {"skipEnabledMinusNoSkip", p.skipEnabledMinusNoSkip()},
              {"skipEnabledMinusAlwaysOn", p.skipEnabledMinusAlwaysOn()},
              {"skipMatchesNoSkip", p.skipMatchesNoSkip(0)}};
}

json toJSON(const VADModelBenchmarkSummary& s) {
  // Starts as an array on purpose: a default `json` value would come out as null, not `[]`, for a
  // clip without segments.
  json segments = json::array();
  for (const auto& seg : s.segments)
    segments.push_back(json{{"startMs", seg.startMs}, {"endMs", seg.endMs}});
  return json{{"modelName", s.modelName},
              {"sampleRate", s.sampleRate},
              {"totalSamples", s.totalSamples},
              {"totalWindows", s.totalWindows},
              {"activeWindows", s.activeWindows},
              {"activeRatio", s.activeRatio},
              {"averageScore", s.averageScore},
              {"maxScore", s.maxScore},
              {"threshold", s.threshold},
              {"allWindowStats", toJSON(s.allWindowStats)},
              {"steadyWindowStats", toJSON(s.steadyWindowStats)},
              {"warmupWindowsRequested", s.warmupWindowsRequested},
              {"warmupWindowsApplied", s.warmupWindowsApplied},
              {"windowBudgetMs", s.windowBudgetMs},
              {"overBudgetCount", s.overBudgetCount},
              {"wallTimeMs", s.wallTimeMs},
              {"durationSeconds", s.durationSeconds},
              {"realtimeFactor", s.realtimeFactor},
              {"windowsPerSecond", s.windowsPerSecond},
              {"segments", segments}};
}

json toJSON(const RNNoiseBenchmarkSummary& s) {
  return json{{"allHopStats", toJSON(s.allHopStats)},
              {"steadyHopStats", toJSON(s.steadyHopStats)},
              {"warmupHopsRequested", s.warmupHopsRequested},
              {"warmupHopsApplied", s.warmupHopsApplied},
              {"hopBudgetMs", s.hopBudgetMs},
              {"overBudgetCount", s.overBudgetCount},
              {"wallTimeMs", s.wallTimeMs},
              {"inputDurationSeconds", s.inputDurationSeconds},
              {"overallRTF", s.overallRTF},
              {"steadyRTF", s.steadyRTF},
              {"samplesPerSecond", s.samplesPerSecond},
              {"outputSummary",
               {{"inputSamples", s.outputSummary.inputSamples},
                {"outputSamples", s.outputSummary.outputSamples},
                {"allFinite", s.outputSummary.allFinite},
                {"sampleDelta", s.outputSummary.sampleDelta()}}}};
}

// The part that the entries of all three benchmarks share; each caller adds its own results to the
// returned object.
json clipJSON(const Clip& clip) {
  return json{{"clip", clip.name},
              {"path", clip.path.string()},
              {"preset", clip.preset ? json(std::string(rawValue(*clip.preset))) : json(nullptr)},
              {"inputSamples", clip.samples.size()},
              {"durationSeconds", clip.seconds()}};
}

// --- Plain text ------------------------------------------------------------------------

void printClipHeader(const Clip& clip) {
  std::printf("%s (%s, %.2f s", clip.name.c_str(), clip.path.c_str(), clip.seconds());
  if (clip.preset) std::printf(", preset %s", std::string(rawValue(*clip.preset)).c_str());
  std::printf(")\n");
}

void printStatsHeader(const char* unit) {
  // The column widths repeat those in `printStats`; change both together or the table no longer
  // lines up.
  std::printf("  %-22s %8s %8s %8s %8s %8s %7s\n", unit, "p50", "p95", "p99", "max", "mean",
              "count");
}

void printStats(const char* label, const LatencyStats& s) {
  std::printf("  %-22s %8.3f %8.3f %8.3f %8.3f %8.3f %7lld\n", label, s.p50, s.p95, s.p99, s.max,
              s.mean, static_cast<long long>(s.count));
}

// --- gated ---------------------------------------------------------------------------------

struct GatedRun {
  // One state per full hop, in the same order as `hopMs`.
  std::vector<sonarel::vad::VADGateState> states;
  std::vector<double> hopMs;
  // Time of the whole hop for those hops where the VAD model ran, not the time of the model alone.
  // `dfnMs` does the same for hops that executed a denoiser batch, and one hop can be in both
  // lists.
  std::vector<double> vadMs;
  std::vector<double> dfnMs;
  // Hops for which the gate asked for the denoiser. This is not the size of `dfnMs`, which counts
  // hops where a batch was really executed.
  std::int64_t dfnHops = 0;
  std::int64_t outputSamples = 0;
  // The batch counters of the whole run, read from the pipeline after the flush.
  std::int64_t scheduled = 0;
  std::int64_t executed = 0;
  std::int64_t skipped = 0;
};

// Shared by the always-on and the gated runs. Their times and sample counts can be compared only
// while both use the same settings.
sonarel::dfn::StreamingDenoiser::Config denoiserConfig() {
  auto c = sonarel::dfn::StreamingDenoiser::Config::defaults;
  c.variant = sonarel::dfn::ModelVariant::standard;
  c.backend = sonarel::core::ComputeBackend::cpu;
  c.compensateDelay = true;
  c.enableProfiling = false;
  return c;
}

sonarel::vad::StreamingVADGate::Config gateConfig(VADModelVariant variant) {
  const auto& d = sonarel::vad::StreamingVADGate::Config::defaults;
  // The values are matched to fields by position, so they must follow the order of the gate's
  // `Config`. Apart from the model and its backend, the settings listed from `d` are the gate's
  // defaults.
  return {variant,
          std::nullopt,
          vadBackend(variant),
          d.energyFloorDB,
          d.energyFloorHysteresisDB,
          d.silenceResetAfterMs,
          d.processEveryNthHop};
}

// Sends one clip through a newly built gated denoiser. Full hops are timed one by one; the rest of
// the clip and the flush are not timed, but their output is counted. A clip of 1000 samples gives
// 2 timed hops and a rest of 40 samples.
GatedRun runGated(const Clip& clip, sonarel::dfn::ClosedBatchPolicy policy, VADModelVariant variant,
                  Progress& progress) {
  GatedStreamingDenoiser::Config config = GatedStreamingDenoiser::Config::defaults();
  config.vad = gateConfig(variant);
  config.denoiser = denoiserConfig();
  config.closedBatchPolicy = policy;
  auto denoiser =
      loadModel("DeepFilterNet3", [&] { return std::make_unique<GatedStreamingDenoiser>(config); });

  GatedRun run;
  const std::span<const float> x(clip.samples);
  const std::size_t hops = x.size() / kHop;
  for (std::size_t k = 0; k < hops; ++k) {
    const auto start = Clock::now();
    const auto step = denoiser->processHopMeasured(x.subspan(k * kHop, kHop));
    // Taken before the bookkeeping below, so that the growing vectors do not count as hop time.
    const double ms = elapsedMs(start);
    run.states.push_back(step.decision.state);
    run.hopMs.push_back(ms);
    if (step.didUpdateVAD) run.vadMs.push_back(ms);
    if (step.didExecutePredictBatch) run.dfnMs.push_back(ms);
    if (step.decision.shouldRunDenoiser) run.dfnHops += 1;
    run.outputSamples += static_cast<std::int64_t>(step.output.size());
    progress.advance();
  }
  // The rest is shorter than one hop, and empty when the clip length is a multiple of 480. Without
  // this call and the flush, the output count could not be compared with the clip length.
  run.outputSamples += static_cast<std::int64_t>(denoiser->process(x.subspan(hops * kHop)).size());
  run.outputSamples += static_cast<std::int64_t>(denoiser->flush().size());
  // Read only now, so that batches run by the flush are included.
  run.scheduled = denoiser->pipeline().totalBatches();
  run.executed = denoiser->pipeline().executedPredictBatchCount();
  run.skipped = denoiser->pipeline().skippedPredictBatchCount();
  return run;
}

struct AlwaysOnRun {
  std::vector<double> hopMs;
  std::int64_t outputSamples = 0;
};

// The baseline without a gate: the denoiser alone gets the whole clip, with the same settings and
// hop size as the gated runs.
AlwaysOnRun runAlwaysOn(const Clip& clip, Progress& progress) {
  auto denoiser = loadModel("DeepFilterNet3", [] {
    return sonarel::dfn::StreamingDenoiser::createSynchronously(denoiserConfig());
  });
  AlwaysOnRun run;
  const std::span<const float> x(clip.samples);
  for (std::size_t at = 0; at < x.size(); at += kHop) {
    // The last piece may be shorter. It is processed for the sample count but not timed, since a
    // partial hop would pull the latency figures down.
    const std::size_t n = std::min(kHop, x.size() - at);
    const auto start = Clock::now();
    const auto out = denoiser->process(x.subspan(at, n));
    if (n == kHop) run.hopMs.push_back(elapsedMs(start));
    run.outputSamples += static_cast<std::int64_t>(out.size());
    if (n == kHop) progress.advance();
  }
  run.outputSamples += static_cast<std::int64_t>(denoiser->flush().size());
  return run;
}

// Runs each clip three times: always-on, gated, and gated with closed batches skipped. The gate
// summary, hop times and budget count come from the second run. The third supplies the batch
// savings and its own output count.
int benchGated(const Options& o) {
  const VADModelVariant variant = vadModel(o.vadModel);
  const std::vector<Clip> clips = loadClips(o);
  // Load both models once up front, so that a missing one is reported before any run.
  loadModel("DeepFilterNet3",
            [] { return sonarel::dfn::StreamingDenoiser::createSynchronously(denoiserConfig()); });
  loadModel("VAD " + o.vadModel,
            [&] { return std::make_unique<sonarel::vad::StreamingVADGate>(gateConfig(variant)); });

  std::int64_t total = 0;
  // The factor 3 stands for the three runs per clip: a clip of 10 s has 1000 hops and adds 3000
  // steps.
  for (const Clip& c : clips) total += 3 * static_cast<std::int64_t>(c.samples.size() / kHop);
  Progress progress(o.progress, total);

  json out{{"command", "bench gated"},
           {"vadModel", o.vadModel},
           {"warmupHops", o.warmup},
           {"clips", json::array()}};
  for (const Clip& clip : clips) {
    progress.label(clip.name + ": always-on");
    const AlwaysOnRun always = runAlwaysOn(clip, progress);
    progress.label(clip.name + ": gated");
    const GatedRun gated =
        runGated(clip, sonarel::dfn::ClosedBatchPolicy::disabled, variant, progress);
    progress.label(clip.name + ": gated, closed batches skipped");
    const GatedRun skipping = runGated(
        clip, sonarel::dfn::ClosedBatchPolicy::skipIfAllReferencedFramesClosed, variant, progress);

    const auto n = static_cast<std::int64_t>(clip.samples.size());
    const GatedBenchmarkResult result{
        GatedStateSummary::make(gated.states),
        GatedLatencySummary{LatencyStats::make(gated.hopMs), LatencyStats::make(gated.vadMs),
                            LatencyStats::make(gated.dfnMs)},
        gated.dfnHops,
        gated.executed,
        n,
        gated.outputSamples};
    const ComputeSavingsSummary savings{skipping.scheduled, skipping.executed, skipping.skipped};
    // The order is skipping, gated without skipping, always-on. All three are integers, so a swap
    // would compile and mislabel the report.
    const OutputParitySummary parity{skipping.outputSamples - n, gated.outputSamples - n,
                                     always.outputSamples - n};

    const auto hopCount = static_cast<std::int64_t>(gated.hopMs.size());
    // Capped so that `begin() + warmup` stays inside the vector. With 5 hops and a warm-up of 10,
    // all 5 count as warm-up and no steady hops are left.
    const std::int64_t warmup = std::min(hopCount, o.warmup);
    const std::int64_t steadyHops = hopCount - warmup;
    // Counts only hops after the warm-up, and only those strictly above 10 ms.
    const auto overBudget =
        static_cast<std::int64_t>(std::count_if(gated.hopMs.begin() + warmup, gated.hopMs.end(),
                                                [](double ms) { return ms > kHopBudgetMs; }));
    std::vector<std::string> warnings = BenchmarkWarningAnalyzer::warnings(
        result.stateSummary, gated.outputSamples, always.outputSamples, overBudget, steadyHops,
        clip.preset);
    // These warnings compare the skipping run with the plain gated run and are appended to the
    // first list, so both outputs show a single list.
    for (auto& w : BenchmarkWarningAnalyzer::skipWarnings(skipping.outputSamples,
                                                          gated.outputSamples, skipping.skipped,
                                                          skipping.scheduled, clip.preset)) {
      warnings.push_back(std::move(w));
    }

    // In JSON mode the clip is only collected; `continue` skips the text report.
    if (o.json) {
      json c = clipJSON(clip);
      c["result"] = toJSON(result);
      c["alwaysOnHopStats"] = toJSON(LatencyStats::make(always.hopMs));
      c["computeSavings"] = toJSON(savings);
      c["outputParity"] = toJSON(parity);
      c["steadyHops"] = steadyHops;
      c["overBudgetHops"] = overBudget;
      c["warnings"] = warnings;
      out["clips"].push_back(std::move(c));
      continue;
    }
    progress.clear();
    printClipHeader(clip);
    const auto& s = result.stateSummary;
    std::printf("  gate (%s): active %.1f%% of %lld hops, %lld transitions, ", o.vadModel.c_str(),
                s.openRatio * 100.0, static_cast<long long>(s.totalHops),
                static_cast<long long>(s.transitionCount));
    if (s.firstOpenHop)
      std::printf("first open at hop %lld\n", static_cast<long long>(*s.firstOpenHop));
    else
      std::printf("never open\n");
    printStatsHeader("hop time (ms)");
    printStats("always-on", LatencyStats::make(always.hopMs));
    printStats("gated, every hop", result.latencySummary.allHopStats);
    printStats("gated, VAD model ran", result.latencySummary.vadUpdateHopStats);
    printStats("gated, DFN model ran", result.latencySummary.dfnRunHopStats);
    std::printf(
        "  model batches with closed batches skipped: %lld scheduled, %lld run, %lld skipped "
        "(%.1f%%)\n",
        static_cast<long long>(savings.scheduledBatchCount),
        static_cast<long long>(savings.executedPredictBatchCount),
        static_cast<long long>(savings.skippedPredictBatchCount), savings.skipRatio() * 100.0);
    std::printf(
        "  output minus input samples: always-on %lld, gated %lld, gated with skipping %lld\n",
        static_cast<long long>(parity.alwaysOnDeltaSamples),
        static_cast<long long>(parity.noSkipGatedDeltaSamples),
        static_cast<long long>(parity.skipEnabledGatedDeltaSamples));
    std::printf("  over the 10 ms budget: %lld of %lld steady hops\n",
                static_cast<long long>(overBudget), static_cast<long long>(steadyHops));
    if (warnings.empty()) std::printf("  no warnings\n");
    for (const auto& w : warnings) std::printf("  warning: %s\n", w.c_str());
    std::printf("\n");
  }
  progress.clear();
  // The document is written once, after the last clip. If a clip fails on the way, standard output
  // holds no half-finished JSON.
  if (o.json) std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

// --- vad -------------------------------------------------------------------------------------

int benchVAD(const Options& o) {
  const VADModelVariant variant = vadModel(o.vadModel);
  const std::vector<Clip> clips = loadClips(o);
  const sonarel::vad::VADEngine::Config engineConfig{variant, vadBackend(variant)};
  loadModel("VAD " + o.vadModel, [&] { return sonarel::vad::VADEngine::makeEngine(engineConfig); });

  const auto chunk = static_cast<std::size_t>(sonarel::vad::chunkSamples(variant));
  std::int64_t total = 0;
  // Dividing by 3 gives the length at 16 kHz, then whole windows are counted. With windows of 512
  // samples, one second is 48000 / 3 = 16000 samples, or 31 windows.
  for (const Clip& c : clips) total += static_cast<std::int64_t>(c.samples.size() / 3 / chunk);
  Progress progress(o.progress, total);
  // The same threshold is passed to the summary for all clips; it is the opening threshold of the
  // model's default profile.
  const float threshold = sonarel::vad::VADThresholdProfile::defaultProfile(variant).openThreshold;
  const double windowMs = sonarel::vad::chunkDurationMs(variant);

  json out{{"command", "bench vad"}, {"model", o.vadModel}, {"clips", json::array()}};
  for (const Clip& clip : clips) {
    progress.label(clip.name);
    auto engine = loadModel("VAD " + o.vadModel,
                            [&] { return sonarel::vad::VADEngine::makeEngine(engineConfig); });
    // The clips are at 48 kHz and the model is fed 16 kHz. The conversion happens before the wall
    // clock starts, so it is not in the real-time factor.
    const std::vector<float> x16 = sonarel::core::AudioDSPUtilities::decimateBy3(clip.samples);
    std::vector<float> scores;
    std::vector<double> latencies;
    const auto wallStart = Clock::now();
    // A tail shorter than one window is dropped, not padded. The test adds instead of subtracting
    // because the sizes are unsigned: `x16.size() - chunk` would wrap around for a clip shorter
    // than one window, which here gives no windows at all.
    for (std::size_t at = 0; at + chunk <= x16.size(); at += chunk) {
      const auto start = Clock::now();
      scores.push_back(engine->predict(std::span<const float>(x16).subspan(at, chunk)));
      latencies.push_back(elapsedMs(start));
      progress.advance();
    }
    const double wallMs = elapsedMs(wallStart);
    // Scores and latencies are parallel lists, one entry per window in time order. Both are empty
    // for a clip shorter than a window.
    const auto summary = VADModelBenchmarkSummary::make(
        o.vadModel, 16000, static_cast<std::int64_t>(x16.size()), scores, latencies, o.warmup,
        std::nullopt, windowMs, wallMs, threshold);
    if (o.json) {
      json c = clipJSON(clip);
      c["summary"] = toJSON(summary);
      out["clips"].push_back(std::move(c));
      continue;
    }
    progress.clear();
    printClipHeader(clip);
    std::printf(
        "  %s: %lld windows of %.0f ms, %lld at or above %.2f (%.1f%%), mean score %.3f, max "
        "%.3f\n",
        summary.modelName.c_str(), static_cast<long long>(summary.totalWindows), windowMs,
        static_cast<long long>(summary.activeWindows), static_cast<double>(summary.threshold),
        summary.activeRatio * 100.0, summary.averageScore, static_cast<double>(summary.maxScore));
    printStatsHeader("window time (ms)");
    printStats("every window", summary.allWindowStats);
    printStats("after warm-up", summary.steadyWindowStats);
    std::printf(
        "  real-time factor %.1f (%.0f windows/s), %lld steady windows over the %.0f ms budget\n",
        summary.realtimeFactor, summary.windowsPerSecond,
        static_cast<long long>(summary.overBudgetCount), summary.windowBudgetMs);
    if (summary.segments.empty()) std::printf("  no speech segments\n");
    for (const auto& seg : summary.segments) {
      std::printf("  speech %8.3f s – %8.3f s\n", seg.startMs / 1000.0, seg.endMs / 1000.0);
    }
    std::printf("\n");
  }
  progress.clear();
  if (o.json) std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

// --- rnnoise ------------------------------------------------------------------------------

int benchRNNoise(const Options& o) {
  const std::vector<Clip> clips = loadClips(o);
  loadModel("RNNoise", [] { return std::make_unique<sonarel::rnnoise::RNNoiseEngine>(); });
  std::int64_t total = 0;
  for (const Clip& c : clips) total += static_cast<std::int64_t>(c.samples.size() / kHop);
  Progress progress(o.progress, total);

  json out{{"command", "bench rnnoise"}, {"clips", json::array()}};
  for (const Clip& clip : clips) {
    progress.label(clip.name);
    auto engine =
        loadModel("RNNoise", [] { return std::make_unique<sonarel::rnnoise::RNNoiseEngine>(); });
    const std::span<const float> x(clip.samples);
    std::vector<double> latencies;
    std::int64_t outputSamples = 0;
    bool allFinite = true;
    // Used for both the hops and the flush, so the sample count and the finite check cover all
    // output. Once `allFinite` is false it stays false, and later samples are no longer scanned.
    const auto account = [&](const std::vector<float>& y) {
      outputSamples += static_cast<std::int64_t>(y.size());
      allFinite =
          allFinite && std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); });
    };
    const auto wallStart = Clock::now();
    for (std::size_t at = 0; at < x.size(); at += kHop) {
      const std::size_t n = std::min(kHop, x.size() - at);
      const auto start = Clock::now();
      const auto y = engine->process(x.subspan(at, n));
      // A short last piece is processed and counted but not timed, so each latency stands for a
      // full 480-sample hop.
      if (n == kHop) {
        latencies.push_back(elapsedMs(start));
        progress.advance();
      }
      // Comes after the latency is taken, so scanning the output does not lengthen the hop. The
      // scan is still part of the wall time.
      account(y);
    }
    account(engine->flush());
    const double wallMs = elapsedMs(wallStart);
    const auto summary = RNNoiseBenchmarkSummary::make(
        static_cast<std::int64_t>(x.size()), outputSamples, latencies, o.warmup, kRate,
        static_cast<std::int64_t>(kHop), allFinite, wallMs);
    if (o.json) {
      json c = clipJSON(clip);
      c["summary"] = toJSON(summary);
      out["clips"].push_back(std::move(c));
      continue;
    }
    progress.clear();
    printClipHeader(clip);
    printStatsHeader("hop time (ms)");
    printStats("every hop", summary.allHopStats);
    printStats("after warm-up", summary.steadyHopStats);
    std::printf(
        "  real-time factor %.1f overall, %.1f steady; %.0f samples/s; %lld steady hops over %.0f "
        "ms\n",
        summary.overallRTF, summary.steadyRTF, summary.samplesPerSecond,
        static_cast<long long>(summary.overBudgetCount), summary.hopBudgetMs);
    std::printf("  output %lld samples for %lld in (%+lld), %s\n\n",
                static_cast<long long>(summary.outputSummary.outputSamples),
                static_cast<long long>(summary.outputSummary.inputSamples),
                static_cast<long long>(summary.outputSummary.sampleDelta()),
                summary.outputSummary.allFinite ? "all finite" : "NOT all finite");
  }
  progress.clear();
  if (o.json) std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

/// One line: newlines inside a message become spaces.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

// Prints only the indented bench lines, without a heading. The caller writes `usage:` first, as
// `bench` does for `--help`.
void printBenchUsage(std::FILE* to) {
  std::fprintf(
      to,
      "       veyra bench gated [--vad MODEL] [--preset NAME] [--warmup HOPS] [--json] <input>...\n"
      "       veyra bench vad [--model MODEL] [--warmup WINDOWS] [--json] <input>...\n"
      "       veyra bench rnnoise [--warmup HOPS] [--json] <input>...\n"
      "         (every bench also takes --progress and --verbose: the engines' log lines)\n"
      "         MODEL: silero-32 (default), silero-256 or ten-vad; an input is a 48 kHz WAV file "
      "or a\n"
      "         corpus folder (test_samples/... as scripts/make-bench-corpus.sh makes it)\n");
}

// `argv[0]` is the benchmark name here, not the program. Returns the exit code: 0 on success, the
// status of a `CommandError`, or 1 for another standard exception.
int bench(int argc, char** argv) {
  try {
    if (argc < 1) throw CommandError("which benchmark? gated, vad or rnnoise", 2);
    const std::string command = argv[0];
    // Help is recognised only in first place; after a benchmark name, `parse` refuses `--help` as
    // an unknown option.
    if (command == "--help" || command == "-h") {
      std::printf("usage:\n");
      printBenchUsage(stdout);
      return 0;
    }
    // Checked before `parse`, which uses the name to decide which options are allowed, and before
    // the choice below, which takes any name left over as `rnnoise`.
    if (command != "gated" && command != "vad" && command != "rnnoise") {
      throw CommandError("unknown benchmark '" + command + "' (gated, vad or rnnoise)", 2);
    }
    const Options options = parse(command, argc - 1, argv + 1);
    // The engines' log lines (model cache and loading notes) stay off the
    // terminal unless asked for, so that a failure reads as one line.
    platform::foundation::ScopedLogCapture logs;
    // Prints the captured lines after the run, not while it goes on. They go to standard error, so
    // JSON on standard output stays intact with `--verbose`.
    const auto printLogs = [&] {
      if (!options.verbose) return;
      for (const auto& e : logs.entries()) {
        std::fprintf(stderr, "[%s:%s] %s: %s\n", e.subsystem.c_str(), e.category.c_str(),
                     std::string(platform::foundation::logLevelName(e.level)).c_str(),
                     e.message.c_str());
      }
    };
    try {
      const int status = command == "gated" ? benchGated(options)
                         : command == "vad" ? benchVAD(options)
                                            : benchRNNoise(options);
      printLogs();
      return status;
    } catch (...) {
      // The inner `try` is needed because `logs` is gone by the time the outer handlers run. The
      // lines are printed here and the same exception is passed on.
      printLogs();
      throw;
    }
  } catch (const CommandError& e) {
    // This handler must stay before the general one: `CommandError` is also a `std::exception`,
    // and its status would otherwise be replaced by 1.
    std::fprintf(stderr, "veyra: %s\n", oneLine(e.what()).c_str());
    return e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veyra: %s\n", oneLine(e.what()).c_str());
    return 1;
  }
}

}  // namespace veyra::cli
