#pragma once

// Value types and small pure functions for measuring engines, the gated
// denoiser and voice-activity models offline: latency statistics, gate
// summaries, compute savings, real-time factors, output parity, the preset
// corpus, the external comparison models and the warning analyzer. Nothing
// here reads files, clocks or devices.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SonarelVAD/VADGateStateMachine.h"
#include "VeyraAudioPipeline/Benchmark/RNNoiseABComparisonSummary.h"

namespace veyra::pipeline {

/// Nearest-rank percentiles rounded down (no interpolation), in milliseconds.
struct LatencyStats {
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
  std::int64_t count = 0;

  /// Percentile p is the sorted sample at min(n − 1, ⌊p / 100 × (n − 1)⌋);
  /// no samples give all zeros.
  static LatencyStats make(std::span<const double> samples);
  friend bool operator==(const LatencyStats&, const LatencyStats&) = default;
};

struct GatedStateSummary {
  std::int64_t totalHops = 0;
  std::int64_t activeHops = 0;
  double openRatio = 0;
  std::int64_t transitionCount = 0;
  std::optional<std::int64_t> firstOpenHop;

  static GatedStateSummary make(std::span<const sonarel::vad::VADGateState> states);
  friend bool operator==(const GatedStateSummary&, const GatedStateSummary&) = default;
};

struct GatedLatencySummary {
  LatencyStats allHopStats;
  LatencyStats vadUpdateHopStats;
  LatencyStats dfnRunHopStats;
  friend bool operator==(const GatedLatencySummary&, const GatedLatencySummary&) = default;
};

struct GatedBenchmarkResult {
  GatedStateSummary stateSummary;
  GatedLatencySummary latencySummary;
  std::int64_t totalDFNHops = 0;
  std::int64_t totalDFNBatches = 0;
  std::int64_t totalInputSamples = 0;
  std::int64_t totalOutputSamples = 0;
  friend bool operator==(const GatedBenchmarkResult&, const GatedBenchmarkResult&) = default;
};

struct ComputeSavingsSummary {
  std::int64_t scheduledBatchCount = 0;
  std::int64_t executedPredictBatchCount = 0;
  std::int64_t skippedPredictBatchCount = 0;

  double skipRatio() const noexcept;
  double executedRatio() const noexcept;
  friend bool operator==(const ComputeSavingsSummary&, const ComputeSavingsSummary&) = default;
};

struct RNNoiseOutputSummary {
  std::int64_t inputSamples = 0;
  std::int64_t outputSamples = 0;
  bool allFinite = true;

  std::int64_t sampleDelta() const noexcept { return outputSamples - inputSamples; }
  friend bool operator==(const RNNoiseOutputSummary&, const RNNoiseOutputSummary&) = default;
};

struct RNNoiseBenchmarkSummary {
  LatencyStats allHopStats;
  LatencyStats steadyHopStats;
  std::int64_t warmupHopsRequested = 0;
  std::int64_t warmupHopsApplied = 0;
  double hopBudgetMs = 0;
  std::int64_t overBudgetCount = 0;
  double wallTimeMs = 0;
  double inputDurationSeconds = 0;
  /// Audio time per processing time: above 1 is faster than real time.
  double overallRTF = 0;
  double steadyRTF = 0;
  double samplesPerSecond = 0;
  RNNoiseOutputSummary outputSummary;

  static RNNoiseBenchmarkSummary make(std::int64_t inputSamples, std::int64_t outputSamples,
                                      std::span<const double> hopLatenciesMs,
                                      std::int64_t warmupHops, std::int64_t sampleRate,
                                      std::int64_t hopSize, bool allFinite, double wallTimeMs);
  friend bool operator==(const RNNoiseBenchmarkSummary&, const RNNoiseBenchmarkSummary&) = default;
};

/// Sound-event-detection windows.
struct SEDBenchmarkSummary {
  LatencyStats allWindowStats;
  LatencyStats steadyWindowStats;
  std::int64_t warmupWindowsRequested = 0;
  std::int64_t warmupWindowsApplied = 0;
  double windowBudgetMs = 0;
  std::int64_t overBudgetCount = 0;
  double wallTimeMs = 0;
  double durationSeconds = 0;
  double realtimeFactor = 0;
  double windowsPerSecond = 0;
  bool allMelValuesFinite = true;

  static SEDBenchmarkSummary make(std::int64_t windowCount,
                                  std::span<const double> windowLatenciesMs,
                                  std::int64_t warmupWindows, bool allMelValuesFinite,
                                  double windowBudgetMs, double wallTimeMs);
  friend bool operator==(const SEDBenchmarkSummary&, const SEDBenchmarkSummary&) = default;
};

struct VADBenchmarkSegment {
  double startMs = 0;
  double endMs = 0;
  friend bool operator==(const VADBenchmarkSegment&, const VADBenchmarkSegment&) = default;
};

struct VADModelBenchmarkSummary {
  std::string modelName;
  std::int64_t sampleRate = 0;
  std::int64_t totalSamples = 0;
  std::int64_t totalWindows = 0;
  std::int64_t activeWindows = 0;
  double activeRatio = 0;
  double averageScore = 0;
  float maxScore = 0;
  float threshold = 0;
  LatencyStats allWindowStats;
  LatencyStats steadyWindowStats;
  std::int64_t warmupWindowsRequested = 0;
  std::int64_t warmupWindowsApplied = 0;
  double windowBudgetMs = 0;
  std::int64_t overBudgetCount = 0;
  double wallTimeMs = 0;
  double durationSeconds = 0;
  double realtimeFactor = 0;
  double windowsPerSecond = 0;
  std::vector<VADBenchmarkSegment> segments;

  /// One score per window; a window is active when its score reaches the
  /// threshold. Without a budget the window length is the budget.
  static VADModelBenchmarkSummary make(std::string modelName, std::int64_t sampleRate,
                                       std::int64_t totalSamples, std::span<const float> scores,
                                       std::span<const double> windowLatenciesMs,
                                       std::int64_t warmupWindows,
                                       std::optional<double> windowBudgetMs, double windowMs,
                                       double wallTimeMs, float threshold);
  friend bool operator==(const VADModelBenchmarkSummary&,
                         const VADModelBenchmarkSummary&) = default;
};

/// Output lengths of the three runs of a gated benchmark, each as output
/// minus input samples.
struct OutputParitySummary {
  std::int64_t skipEnabledGatedDeltaSamples = 0;
  std::int64_t noSkipGatedDeltaSamples = 0;
  std::int64_t alwaysOnDeltaSamples = 0;

  std::int64_t skipEnabledMinusNoSkip() const noexcept {
    return skipEnabledGatedDeltaSamples - noSkipGatedDeltaSamples;
  }
  std::int64_t skipEnabledMinusAlwaysOn() const noexcept {
    return skipEnabledGatedDeltaSamples - alwaysOnDeltaSamples;
  }
  /// |skip-enabled − no-skip| ≤ tolerance.
  bool skipMatchesNoSkip(std::int64_t toleranceSamples) const noexcept;
  friend bool operator==(const OutputParitySummary&, const OutputParitySummary&) = default;
};

// --- External comparison models -----------------------------------------

enum class VADComparisonExternalModel { smartTurn, sortformer, fireRed, tenVad };

inline constexpr std::array<VADComparisonExternalModel, 4> VADComparisonExternalModelAllCases{
    VADComparisonExternalModel::smartTurn, VADComparisonExternalModel::sortformer,
    VADComparisonExternalModel::fireRed, VADComparisonExternalModel::tenVad};

std::string_view rawValue(VADComparisonExternalModel model) noexcept;
std::optional<VADComparisonExternalModel> VADComparisonExternalModelFromRawValue(
    std::string_view text) noexcept;
std::string_view displayName(VADComparisonExternalModel model) noexcept;
/// "smartturn|sortformer|firered|tenvad".
std::string choicesText();
/// "all" gives every model; otherwise comma-separated raw values (empty
/// pieces dropped, no trimming, case-sensitive, repeats listed once). Nothing
/// when a piece is unknown or no model is left.
std::optional<std::vector<VADComparisonExternalModel>> parseList(std::string_view text);

// --- Preset corpus ------------------------------------------------------------

enum class BenchmarkCorpusPreset { silence, speech, alternating, noise };

inline constexpr std::array<BenchmarkCorpusPreset, 4> BenchmarkCorpusPresetAllCases{
    BenchmarkCorpusPreset::silence, BenchmarkCorpusPreset::speech,
    BenchmarkCorpusPreset::alternating, BenchmarkCorpusPreset::noise};

std::string_view rawValue(BenchmarkCorpusPreset preset) noexcept;
std::optional<BenchmarkCorpusPreset> BenchmarkCorpusPresetFromRawValue(
    std::string_view text) noexcept;
std::string_view description(BenchmarkCorpusPreset preset) noexcept;
/// The clip's path relative to the corpus root; nothing for `silence`.
std::optional<std::string_view> clipPath(BenchmarkCorpusPreset preset) noexcept;
bool expectsSpeech(BenchmarkCorpusPreset preset) noexcept;

// --- Warnings -------------------------------------------------------------------

namespace BenchmarkWarningAnalyzer {

/// Readable warnings about a gated run against the always-on baseline.
std::vector<std::string> warnings(const GatedStateSummary& stateSummary,
                                  std::int64_t gatedOutputSamples,
                                  std::int64_t baselineOutputSamples, std::int64_t overBudgetHops,
                                  std::int64_t steadyHops,
                                  std::optional<BenchmarkCorpusPreset> preset);

/// Readable warnings about the closed-batch skip policy.
std::vector<std::string> skipWarnings(std::int64_t skipEnabledOutputSamples,
                                      std::int64_t noSkipOutputSamples, std::int64_t skippedBatches,
                                      std::int64_t scheduledBatches,
                                      std::optional<BenchmarkCorpusPreset> preset);

}  // namespace BenchmarkWarningAnalyzer

}  // namespace veyra::pipeline
