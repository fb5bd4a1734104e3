// Offline measures of engines, the gated denoiser and voice-activity models.
#include "VeyraAudioPipeline/Benchmark/BenchmarkSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace veyra::pipeline {

namespace {

using sonarel::vad::VADGateState;

/// The samples after the warm-up, or all of them when the warm-up takes everything.
struct SteadySplit {
  // How many samples the warm-up really covered, from 0 to the sample count; it keeps that value
  // even when `steady` falls back to all samples.
  std::int64_t applied = 0;
  // A view into the caller's samples, valid only as long as they are.
  std::span<const double> steady;
};

// Clamps the requested warm-up before cutting it off. Of 10 samples, a request of 3 leaves 7
// steady ones; a request of 25 applies 10 and then falls back to all 10; a negative request
// applies 0.
SteadySplit steadySplit(std::span<const double> samples, std::int64_t requested) {
  const auto n = static_cast<std::int64_t>(samples.size());
  SteadySplit s;
  s.applied = std::min(n, std::max<std::int64_t>(requested, 0));
  s.steady = samples.subspan(static_cast<std::size_t>(s.applied));
  if (s.steady.empty()) s.steady = samples;
  return s;
}

// A sample exactly on the budget is within it.
std::int64_t countOver(std::span<const double> samples, double budget) {
  return static_cast<std::int64_t>(
      std::count_if(samples.begin(), samples.end(), [budget](double v) { return v > budget; }));
}

/// A ratio as a percentage with one decimal, e.g. "3.0%".
std::string percent(double ratio) {
  char text[64];
  // Rounding can hide which side of a limit a ratio is on: 0.9504 prints as "95.0%" though it is
  // above 0.95.
  std::snprintf(text, sizeof text, "%.1f%%", ratio * 100.0);
  return text;
}

constexpr std::string_view kDash = " \u2014 ";         // em dash with a space on each side
constexpr std::string_view kNarrowNoBreak = "\u202F";  // between ">" and "95%"

// The one split between presets that should open the gate and those that should not; the warnings
// below and `expectsSpeech` all rely on it.
bool isSpeechPreset(BenchmarkCorpusPreset p) {
  return p == BenchmarkCorpusPreset::speech || p == BenchmarkCorpusPreset::alternating;
}

}  // namespace

// Sorts a copy, so the caller's samples keep their time order, and reads each percentile straight
// from a sorted position without interpolating.
LatencyStats LatencyStats::make(std::span<const double> samples) {
  LatencyStats s;
  const std::size_t n = samples.size();
  // Must come first: with no samples, `n - 1` would wrap around and `sorted.back()` would be
  // undefined.
  if (n == 0) return s;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const auto percentile = [&](double p) {
    // The position is rounded down. With 10 samples, p50 reads index 4 (from 4.5) and both p95 and
    // p99 read index 8, so the single slowest sample shows only in `max`; with 200 samples p99
    // reads index 197.
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(n - 1));
    return sorted[std::min(n - 1, index)];
  };
  s.p50 = percentile(50);
  s.p95 = percentile(95);
  s.p99 = percentile(99);
  s.max = sorted.back();
  s.mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(n);
  s.count = static_cast<std::int64_t>(n);
  return s;
}

// One pass over the states, one per hop. Closed, open, open, closed gives 2 active hops, 2
// transitions, a first open hop of 1 and an `openRatio` of 0.5.
GatedStateSummary GatedStateSummary::make(std::span<const VADGateState> states) {
  GatedStateSummary s;
  s.totalHops = static_cast<std::int64_t>(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Every state but `closed` is active, whereas `firstOpenHop` needs `open` itself. `openRatio`
    // is therefore the share of hops that are not closed.
    if (states[i] != VADGateState::closed) s.activeHops += 1;
    // The first hop has no predecessor, so a clip that starts open does not count that as a
    // transition.
    if (i >= 1 && states[i] != states[i - 1]) s.transitionCount += 1;
    if (!s.firstOpenHop && states[i] == VADGateState::open)
      s.firstOpenHop = static_cast<std::int64_t>(i);
  }
  s.openRatio =
      s.totalHops == 0 ? 0.0 : static_cast<double>(s.activeHops) / static_cast<double>(s.totalHops);
  return s;
}

// 30 skipped of 120 scheduled batches give 0.25; with nothing scheduled the answer is 0 instead of
// a division by zero.
double ComputeSavingsSummary::skipRatio() const noexcept {
  if (scheduledBatchCount <= 0) return 0;
  return static_cast<double>(skippedPredictBatchCount) / static_cast<double>(scheduledBatchCount);
}

// Computed from its own counter, not as 1 − `skipRatio`, so the two add up to 1 only if the
// counters cover every scheduled batch.
double ComputeSavingsSummary::executedRatio() const noexcept {
  if (scheduledBatchCount <= 0) return 0;
  return static_cast<double>(executedPredictBatchCount) / static_cast<double>(scheduledBatchCount);
}

// Derives two speeds: the overall one from wall time and the steady one from the summed hop
// latencies after warm-up. Both are audio time over processing time, so larger is faster.
RNNoiseBenchmarkSummary RNNoiseBenchmarkSummary::make(std::int64_t inputSamples,
                                                      std::int64_t outputSamples,
                                                      std::span<const double> hopLatenciesMs,
                                                      std::int64_t warmupHops,
                                                      std::int64_t sampleRate, std::int64_t hopSize,
                                                      bool allFinite, double wallTimeMs) {
  RNNoiseBenchmarkSummary s;
  const SteadySplit split = steadySplit(hopLatenciesMs, warmupHops);
  s.allHopStats = LatencyStats::make(hopLatenciesMs);
  s.steadyHopStats = LatencyStats::make(split.steady);
  s.warmupHopsRequested = warmupHops;
  s.warmupHopsApplied = split.applied;
  // The time one hop of audio lasts, in milliseconds: 480 samples at 48000 Hz give 10 ms.
  s.hopBudgetMs = static_cast<double>(hopSize) * 1000.0 / static_cast<double>(sampleRate);
  // Counted over the same samples as `steadyHopStats`, so its share must be taken of that count
  // and not of all hops.
  s.overBudgetCount = countOver(split.steady, s.hopBudgetMs);
  s.wallTimeMs = wallTimeMs;
  s.inputDurationSeconds =
      sampleRate <= 0 ? 0.0 : static_cast<double>(inputSamples) / static_cast<double>(sampleRate);
  // 10 s of audio processed in 500 ms of wall time gives 20.
  s.overallRTF = wallTimeMs <= 0 ? 0.0 : s.inputDurationSeconds / (wallTimeMs / 1000.0);
  const double steadySumMs = std::accumulate(split.steady.begin(), split.steady.end(), 0.0);
  if (sampleRate > 0 && steadySumMs > 0) {
    // Audio time covers just the steady hops, to match the summed latencies: 100 hops of 480
    // samples at 48000 Hz are 1 s, and if they took 50 ms together the factor is 20.
    const double steadyAudioSeconds = static_cast<double>(split.steady.size()) *
                                      static_cast<double>(hopSize) /
                                      static_cast<double>(sampleRate);
    s.steadyRTF = steadyAudioSeconds / (steadySumMs / 1000.0);
  }
  s.samplesPerSecond =
      wallTimeMs <= 0 ? 0.0 : static_cast<double>(inputSamples) / (wallTimeMs / 1000.0);
  s.outputSummary = RNNoiseOutputSummary{inputSamples, outputSamples, allFinite};
  return s;
}

// Same split and statistics as for hops, but per window, with the budget handed in by the caller.
SEDBenchmarkSummary SEDBenchmarkSummary::make(std::int64_t windowCount,
                                              std::span<const double> windowLatenciesMs,
                                              std::int64_t warmupWindows, bool allMelValuesFinite,
                                              double windowBudgetMs, double wallTimeMs) {
  SEDBenchmarkSummary s;
  const SteadySplit split = steadySplit(windowLatenciesMs, warmupWindows);
  s.allWindowStats = LatencyStats::make(windowLatenciesMs);
  s.steadyWindowStats = LatencyStats::make(split.steady);
  s.warmupWindowsRequested = warmupWindows;
  s.warmupWindowsApplied = split.applied;
  s.windowBudgetMs = windowBudgetMs;
  s.overBudgetCount = countOver(split.steady, windowBudgetMs);
  s.wallTimeMs = wallTimeMs;
  // There is no sample count here, so the budget also serves as the audio time each window stands
  // for: 100 windows of 500 ms make 50 s. Changing the budget therefore changes `realtimeFactor`
  // as well.
  s.durationSeconds = windowBudgetMs * static_cast<double>(windowCount) / 1000.0;
  if (wallTimeMs > 0) {
    s.realtimeFactor = s.durationSeconds / (wallTimeMs / 1000.0);
    s.windowsPerSecond = static_cast<double>(windowCount) / (wallTimeMs / 1000.0);
  }
  s.allMelValuesFinite = allMelValuesFinite;
  return s;
}

// Takes window counts, ratios and segments from `scores`, and timing from `windowLatenciesMs`; the
// warm-up is cut from the timing only, so early windows still count as detections.
VADModelBenchmarkSummary VADModelBenchmarkSummary::make(
    std::string modelName, std::int64_t sampleRate, std::int64_t totalSamples,
    std::span<const float> scores, std::span<const double> windowLatenciesMs,
    std::int64_t warmupWindows, std::optional<double> windowBudgetMs, double windowMs,
    double wallTimeMs, float threshold) {
  VADModelBenchmarkSummary s;
  s.modelName = std::move(modelName);
  s.sampleRate = sampleRate;
  s.totalSamples = totalSamples;
  s.threshold = threshold;
  s.totalWindows = static_cast<std::int64_t>(scores.size());
  double sum = 0;
  for (const float score : scores) {
    // The threshold is inclusive, and the segment loop below must use the same test or its
    // segments would disagree with `activeWindows`.
    if (score >= threshold) s.activeWindows += 1;
    sum += static_cast<double>(score);
  }
  // Guards both the divisions and the dereference of `max_element`, which would be the end
  // iterator for no scores.
  if (!scores.empty()) {
    s.activeRatio = static_cast<double>(s.activeWindows) / static_cast<double>(s.totalWindows);
    s.averageScore = sum / static_cast<double>(s.totalWindows);
    s.maxScore = *std::max_element(scores.begin(), scores.end());
  }

  const SteadySplit split = steadySplit(windowLatenciesMs, warmupWindows);
  s.allWindowStats = LatencyStats::make(windowLatenciesMs);
  s.steadyWindowStats = LatencyStats::make(split.steady);
  s.warmupWindowsRequested = warmupWindows;
  s.warmupWindowsApplied = split.applied;
  // Without an explicit budget a window may take as long as the audio it covers, which is the
  // real-time limit.
  s.windowBudgetMs = windowBudgetMs.value_or(windowMs);
  s.overBudgetCount = countOver(split.steady, s.windowBudgetMs);
  s.wallTimeMs = wallTimeMs;
  // The sample count is preferred because it gives the true length: 40000 samples at 16000 Hz are
  // 2.5 s. Without a rate the windows must do: 100 of 32 ms make 3.2 s.
  s.durationSeconds = sampleRate > 0
                          ? static_cast<double>(totalSamples) / static_cast<double>(sampleRate)
                          : windowMs * static_cast<double>(s.totalWindows) / 1000.0;
  if (wallTimeMs > 0) {
    s.realtimeFactor = s.durationSeconds / (wallTimeMs / 1000.0);
    s.windowsPerSecond = static_cast<double>(s.totalWindows) / (wallTimeMs / 1000.0);
  }

  const double durationMs = s.durationSeconds * 1000.0;
  // Turns windows from `start` up to but not including `end` into milliseconds. The end is cut at
  // the audio's length, as the last window may reach beyond it: windows 2 to 4 of 32 ms in 100 ms
  // of audio give 64 to 100, not 128.
  const auto emit = [&](std::size_t start, std::size_t end) {
    const VADBenchmarkSegment segment{windowMs * static_cast<double>(start),
                                      std::min(durationMs, windowMs * static_cast<double>(end))};
    // Drops a run that begins at or after the end of the audio, which the cut above would leave
    // empty or reversed.
    if (segment.startMs < segment.endMs) s.segments.push_back(segment);
  };
  // Holds the first window of the current active run, or nothing between runs. At threshold 0.5,
  // scores 0.9, 0.8, 0.1, 0.7 give the runs 0 to 2 and 3 to 4.
  std::optional<std::size_t> runStart;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const bool active = scores[i] >= threshold;
    if (active && !runStart) runStart = i;
    if (!active && runStart) {
      emit(*runStart, i);
      runStart.reset();
    }
  }
  // A run still active at the last score has no inactive window to close it, so it is closed here.
  if (runStart) emit(*runStart, scores.size());
  return s;
}

// The tolerance applies in both directions and is inclusive: a difference of −480 passes with 480
// and fails with 479. A tolerance of 0 demands equal counts.
bool OutputParitySummary::skipMatchesNoSkip(std::int64_t toleranceSamples) const noexcept {
  const std::int64_t d = skipEnabledMinusNoSkip();
  return (d < 0 ? -d : d) <= toleranceSamples;
}

// --- External comparison models -----------------------------------------

std::string_view rawValue(VADComparisonExternalModel model) noexcept {
  // `parseList` accepts these strings and `choicesText` prints them, so renaming one changes what
  // users must type.
  switch (model) {
    case VADComparisonExternalModel::smartTurn: return "smartturn";
    case VADComparisonExternalModel::sortformer: return "sortformer";
    case VADComparisonExternalModel::fireRed: return "firered";
    case VADComparisonExternalModel::tenVad: return "tenvad";
  }
  return "";
}

std::optional<VADComparisonExternalModel> VADComparisonExternalModelFromRawValue(
    std::string_view text) noexcept {
  // Searches through `rawValue` so that text and value cannot drift apart; the match is exact and
  // case-sensitive.
  for (const auto model : VADComparisonExternalModelAllCases) {
    if (rawValue(model) == text) return model;
  }
  return std::nullopt;
}

std::string_view displayName(VADComparisonExternalModel model) noexcept {
  switch (model) {
    case VADComparisonExternalModel::smartTurn: return "SmartTurn";
    case VADComparisonExternalModel::sortformer: return "Sortformer";
    case VADComparisonExternalModel::fireRed: return "FireRedVAD";
    case VADComparisonExternalModel::tenVad: return "TEN-VAD";
  }
  return "";
}

std::string choicesText() {
  std::string text;
  for (const auto model : VADComparisonExternalModelAllCases) {
    if (!text.empty()) text += '|';
    text += rawValue(model);
  }
  return text;
}

// Reads a comma-separated list, or "all" when it is the entire text. "tenvad,,smartturn,tenvad"
// gives `tenVad`, `smartTurn`; one unknown name rejects the whole list, and so does "all" beside
// other names.
std::optional<std::vector<VADComparisonExternalModel>> parseList(std::string_view text) {
  if (text == "all") {
    return std::vector<VADComparisonExternalModel>(VADComparisonExternalModelAllCases.begin(),
                                                   VADComparisonExternalModelAllCases.end());
  }
  std::vector<VADComparisonExternalModel> models;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing comma or for empty text, and `substr` then yields
  // an empty piece. The last pass sets it to size + 1, which ends the loop.
  while (start <= text.size()) {
    // `find` answers `npos` after the last comma; the minimum turns that into the end of the text.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    // Only truly empty pieces are skipped. Blanks are not trimmed, so " tenvad" is an unknown
    // name.
    if (piece.empty()) continue;
    const auto model = VADComparisonExternalModelFromRawValue(piece);
    if (!model) return std::nullopt;
    // Repeats are dropped and the order of first mention is kept.
    if (std::find(models.begin(), models.end(), *model) == models.end()) models.push_back(*model);
  }
  // Empty text or commas alone count as a failed parse, so a successful result holds at least one
  // model.
  if (models.empty()) return std::nullopt;
  return models;
}

// --- Preset corpus ------------------------------------------------------------

std::string_view rawValue(BenchmarkCorpusPreset preset) noexcept {
  switch (preset) {
    case BenchmarkCorpusPreset::silence: return "silence";
    case BenchmarkCorpusPreset::speech: return "speech";
    case BenchmarkCorpusPreset::alternating: return "alternating";
    case BenchmarkCorpusPreset::noise: return "noise";
  }
  return "";
}

std::optional<BenchmarkCorpusPreset> BenchmarkCorpusPresetFromRawValue(
    std::string_view text) noexcept {
  for (const auto preset : BenchmarkCorpusPresetAllCases) {
    if (rawValue(preset) == text) return preset;
  }
  return std::nullopt;
}

std::string_view description(BenchmarkCorpusPreset preset) noexcept {
  switch (preset) {
    case BenchmarkCorpusPreset::silence:
      return "Pure silence or near-silence (gate should stay closed; packaged clip not installed "
             "yet)";
    case BenchmarkCorpusPreset::speech: return "Continuous speech (gate should be mostly open)";
    case BenchmarkCorpusPreset::alternating:
      return "Speech mixed with mouth sounds / pauses (gate should alternate)";
    case BenchmarkCorpusPreset::noise: return "Non-speech noise (gate should stay mostly closed)";
  }
  return "";
}

std::optional<std::string_view> clipPath(BenchmarkCorpusPreset preset) noexcept {
  switch (preset) {
    // No clip belongs to this preset, so callers must handle the empty answer; the other paths are
    // relative.
    case BenchmarkCorpusPreset::silence: return std::nullopt;
    case BenchmarkCorpusPreset::speech: return "test_samples/voicebank_noisy/p232_001.wav";
    case BenchmarkCorpusPreset::alternating:
      return "test_samples/chewing_lip_smack_speech_demo.wav";
    case BenchmarkCorpusPreset::noise: return "test_samples/cough_noisy/snr0_000.wav";
  }
  return std::nullopt;
}

bool expectsSpeech(BenchmarkCorpusPreset preset) noexcept { return isSpeechPreset(preset); }

// --- Warnings -------------------------------------------------------------------

namespace BenchmarkWarningAnalyzer {

// Runs independent checks and appends their messages in a fixed order: steady hops, gate
// behaviour, output parity, hop budget. One result can trigger several.
std::vector<std::string> warnings(const GatedStateSummary& stateSummary,
                                  std::int64_t gatedOutputSamples,
                                  std::int64_t baselineOutputSamples, std::int64_t overBudgetHops,
                                  std::int64_t steadyHops,
                                  std::optional<BenchmarkCorpusPreset> preset) {
  std::vector<std::string> out;
  if (steadyHops == 0) {
    out.emplace_back(
        "No steady-state hops remained after warmup; reduce warmup or use a longer clip.");
  }

  const double ratio = stateSummary.openRatio;
  // Without a preset the expected content is unknown, so a short clip that is all speech must not
  // warn: 50 active hops of 50 stay silent, 51 of 51 warn.
  const auto noPresetRatioCheck = [&] {
    if (ratio > 0.95 && stateSummary.totalHops >= 51) {
      out.push_back("Gate open ratio is " + percent(ratio) + " (>" + std::string(kNarrowNoBreak) +
                    "95%)" + std::string(kDash) +
                    "gate may not be discriminating. Verify with silence/noise clips.");
    }
  };
  // A quiet preset says what to expect, so no minimum number of hops applies here.
  const auto quietPresetRatioCheck = [&](BenchmarkCorpusPreset p) {
    if (ratio > 0.95) {
      out.push_back(
          "Gate open ratio is " + percent(ratio) + " on preset '" + std::string(rawValue(p)) + "'" +
          std::string(kDash) +
          "expected mostly closed. The gate may not be discriminating speech from noise.");
    }
  };

  // The ratio is still checked for a gate that never reached `open`, because `openRatio` counts
  // every state but `closed` and can be high regardless.
  if (!stateSummary.firstOpenHop) {
    if (!preset) {
      out.push_back("Gate never opened" + std::string(kDash) + "no speech detected in " +
                    std::to_string(stateSummary.totalHops) + " hops.");
      noPresetRatioCheck();
    } else if (isSpeechPreset(*preset)) {
      out.push_back(
          "Gate never opened on preset '" + std::string(rawValue(*preset)) + "'" +
          std::string(kDash) +
          "expected speech activity. Check VAD model, threshold profile, or audio content.");
    } else {
      quietPresetRatioCheck(*preset);
    }
  } else if (!preset) {
    noPresetRatioCheck();
  } else if (isSpeechPreset(*preset)) {
    // Strictly below 5%: 4 active hops of 100 warn, 5 of 100 do not.
    if (ratio < 0.05) {
      out.push_back("Gate open ratio is only " + percent(ratio) + " on preset '" +
                    std::string(rawValue(*preset)) + "'" + std::string(kDash) +
                    "the gate barely opened despite expected speech activity.");
    }
  } else {
    quietPresetRatioCheck(*preset);
  }

  // Signed, and printed with its sign: 47520 against 48000 reads "-480 samples (fewer output than
  // baseline)". There is no tolerance, so one sample is enough.
  const std::int64_t d = gatedOutputSamples - baselineOutputSamples;
  if (d != 0) {
    out.push_back("Gated parity diverges from baseline by " + std::to_string(d) + " samples (" +
                  (d > 0 ? "more output than baseline" : "fewer output than baseline") + ")" +
                  std::string(kDash) +
                  "gate wrapper should produce identical parity to always-on DFN.");
  }

  // Needing at least one steady hop keeps the division valid. 3 hops over budget of 50 are 6% and
  // warn; 5 of 100 are exactly 5% and do not.
  if (steadyHops >= 1 && overBudgetHops >= 1) {
    const double overRatio = static_cast<double>(overBudgetHops) / static_cast<double>(steadyHops);
    if (overRatio > 0.05) {
      out.push_back("Over-budget hops: " + std::to_string(overBudgetHops) + "/" +
                    std::to_string(steadyHops) + " (" + percent(overRatio) + ")" +
                    std::string(kDash) +
                    "burst latency may cause glitches even if median latency is within budget.");
    }
  }
  return out;
}

// Compares two gated runs, with and without skipping, so a difference here comes on top of what
// `warnings` says about the always-on baseline.
std::vector<std::string> skipWarnings(std::int64_t skipEnabledOutputSamples,
                                      std::int64_t noSkipOutputSamples, std::int64_t skippedBatches,
                                      std::int64_t scheduledBatches,
                                      std::optional<BenchmarkCorpusPreset> preset) {
  std::vector<std::string> out;
  const std::int64_t d = skipEnabledOutputSamples - noSkipOutputSamples;
  if (d != 0) {
    out.push_back("Skip-enabled parity diverges from gated no-skip baseline by " +
                  std::to_string(d) + " samples.");
  }
  // Zero skips mean something only if batches were scheduled and the preset is known to be quiet.
  // A single skipped batch is enough to silence this warning.
  if (scheduledBatches >= 1 && preset && !isSpeechPreset(*preset) && skippedBatches == 0) {
    out.push_back("Skip ratio is 0% on preset '" + std::string(rawValue(*preset)) + "'" +
                  std::string(kDash) + "fully closed batches were expected to skip.");
  }
  return out;
}

}  // namespace BenchmarkWarningAnalyzer

}  // namespace veyra::pipeline
