// Tests of the offline benchmark measures and summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/Benchmark/BenchmarkSupport.h"

namespace veyra::pipeline {
namespace {

using sonarel::vad::VADGateState;
using Preset = BenchmarkCorpusPreset;
using Model = VADComparisonExternalModel;

// The aggregate initialisers list p50, p95, p99, maximum, mean and count, in that order. A
// percentile is the sorted value at index ⌊q × (n − 1)⌋, with no interpolation: for ten values p95
// uses ⌊0.95 × 9⌋ = 8, the ninth smallest, so both p95 and p99 are 9 while the maximum is 10.
TEST(LatencyStats, NearestRankRoundedDown) {
  // The values are out of order on purpose: make must rank them itself, since indexing the input
  // as given would return 9 for p50 instead of 5.
  const std::vector<double> tenShuffled{7, 3, 10, 1, 9, 2, 8, 4, 6, 5};
  const LatencyStats s = LatencyStats::make(tenShuffled);
  EXPECT_EQ(s, (LatencyStats{5, 9, 9, 10, 5.5, 10}));

  const std::vector<double> one{4.25};
  EXPECT_EQ(LatencyStats::make(one), (LatencyStats{4.25, 4.25, 4.25, 4.25, 4.25, 1}));
  // Empty input has no index to read, so it must yield the default-constructed stats.
  EXPECT_EQ(LatencyStats::make({}), LatencyStats{});

  std::vector<double> hundred(100);
  // Each value is its index plus one, so a percentile that is off by one rank shows up directly.
  // Interpolating would give 50.5 for p50.
  for (int i = 0; i < 100; ++i) hundred[static_cast<std::size_t>(i)] = i + 1;  // 1 ... 100
  const LatencyStats h = LatencyStats::make(hundred);
  EXPECT_EQ(h.p50, 50);  // index ⌊0.5 × 99⌋ = 49
  EXPECT_EQ(h.p95, 95);  // index ⌊0.95 × 99⌋ = 94
  EXPECT_EQ(h.p99, 99);  // index ⌊0.99 × 99⌋ = 98
}

// The expected fields are total hops, active hops, active ratio, transitions and the index of the
// first open hop. Hangover counts as active, but only a real open state sets the first-open index.
TEST(GatedStateSummary, CountsActiveHopsTransitionsAndFirstOpen) {
  using S = VADGateState;
  struct Case {
    std::vector<S> states;
    GatedStateSummary expected;
  };
  // In the last row open and hangover make 2 active hops of 5, a ratio of 0.4. The changes
  // closed→open, open→hangover and hangover→closed make 3 transitions, and the first open hop is
  // at index 2.
  const Case cases[] = {
      {{}, {0, 0, 0.0, 0, std::nullopt}},
      {{S::open, S::hangover, S::open}, {3, 3, 1.0, 2, 0}},
      {{S::hangover, S::hangover}, {2, 2, 1.0, 0, std::nullopt}},  // hangover is not "open"
      {{S::closed, S::closed, S::open, S::hangover, S::closed}, {5, 2, 0.4, 3, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(GatedStateSummary::make(c.states), c.expected);
}

TEST(ComputeSavingsSummary, RatiosGuardAgainstNoBatches) {
  EXPECT_DOUBLE_EQ((ComputeSavingsSummary{10, 3, 7}.skipRatio()), 0.7);
  EXPECT_DOUBLE_EQ((ComputeSavingsSummary{10, 3, 7}.executedRatio()), 0.3);
  EXPECT_EQ((ComputeSavingsSummary{0, 0, 0}.skipRatio()), 0.0);
  // The guard covers every total that is not positive, not just zero: dividing here would give a
  // ratio of −2.
  EXPECT_EQ((ComputeSavingsSummary{-1, 2, 2}.executedRatio()), 0.0);
}

// The three values are the sample deltas with skipping, without skipping and always on. Hence −480
// − (−960) = 480 and −480 − 0 = −480.
TEST(OutputParitySummary, Differences) {
  const OutputParitySummary p{-480, -960, 0};
  EXPECT_EQ(p.skipEnabledMinusNoSkip(), 480);
  EXPECT_EQ(p.skipEnabledMinusAlwaysOn(), -480);
  // The tolerance is inclusive: a difference of 480 matches at 480 and fails at 479.
  EXPECT_TRUE(p.skipMatchesNoSkip(480));
  EXPECT_FALSE(p.skipMatchesNoSkip(479));
}

TEST(RNNoiseBenchmarkSummary, SteadySplitBudgetAndRealTimeFactors) {
  // 2 warm-up hops, then 4 steady hops of which one exceeds the 10 ms budget.
  const std::vector<double> hops{30, 20, 2, 2, 11, 1};
  // Arguments are input samples, output samples, hop times, requested warm-up, sample rate, hop
  // size, the finite flag and the total time in milliseconds. The total is passed in separately,
  // so 120 need not equal the 66 ms sum of the hops.
  const auto s = RNNoiseBenchmarkSummary::make(2880, 2880, hops, 2, 48000, 480, true, 120);
  EXPECT_EQ(s.warmupHopsRequested, 2);
  EXPECT_EQ(s.warmupHopsApplied, 2);
  EXPECT_EQ(s.steadyHopStats.count, 4);
  EXPECT_EQ(s.allHopStats.count, 6);
  EXPECT_DOUBLE_EQ(s.hopBudgetMs, 10.0);
  // Only the 11 ms hop counts. The 30 and 20 ms hops also exceed the budget, but they belong to
  // the warm-up.
  EXPECT_EQ(s.overBudgetCount, 1);
  EXPECT_DOUBLE_EQ(s.inputDurationSeconds, 0.06);
  // The factor is audio time over processing time, so larger is faster and 1 is real time. Here
  // 0.06 s of audio took 0.12 s, giving 0.5.
  EXPECT_DOUBLE_EQ(s.overallRTF, 0.06 / 0.12);
  EXPECT_DOUBLE_EQ(s.steadyRTF, 0.04 / 0.016);  // 4 hops of 10 ms in 16 ms
  // 2880 input samples over 0.12 s of total time.
  EXPECT_DOUBLE_EQ(s.samplesPerSecond, 24000.0);
  EXPECT_EQ(s.outputSummary, (RNNoiseOutputSummary{2880, 2880, true}));
  EXPECT_EQ(s.outputSummary.sampleDelta(), 0);

  // A warm-up larger than the run falls back to all samples; a negative one applies 0.
  const auto big = RNNoiseBenchmarkSummary::make(960, 480, hops, 50, 48000, 480, false, 0);
  // The applied count is clamped to the 6 hops present, which would leave the steady set empty
  // without the fallback.
  EXPECT_EQ(big.warmupHopsApplied, 6);
  EXPECT_EQ(big.steadyHopStats, big.allHopStats);
  // A total time of zero yields 0 for the rates rather than infinity.
  EXPECT_EQ(big.overallRTF, 0.0);
  EXPECT_EQ(big.samplesPerSecond, 0.0);
  EXPECT_EQ(big.outputSummary.sampleDelta(), -480);
  const auto negative = RNNoiseBenchmarkSummary::make(960, 960, hops, -3, 0, 480, true, 10);
  EXPECT_EQ(negative.warmupHopsApplied, 0);
  // The requested value is reported as given, even when negative; only the applied value is
  // clamped.
  EXPECT_EQ(negative.warmupHopsRequested, -3);
  // The sample rate of 0 passed above would otherwise be a divisor here.
  EXPECT_EQ(negative.inputDurationSeconds, 0.0);
  EXPECT_EQ(negative.steadyRTF, 0.0);
}

TEST(SEDBenchmarkSummary, DurationFromWindowBudget) {
  const std::vector<double> windows{50, 5, 6, 120};
  const auto s = SEDBenchmarkSummary::make(4, windows, 1, true, 100, 200);
  EXPECT_EQ(s.warmupWindowsApplied, 1);
  EXPECT_EQ(s.overBudgetCount, 1);
  // No sample count is passed, so the audio length is derived as 4 windows × 100 ms. Against 200
  // ms of processing that gives a factor of 2 and 4 / 0.2 = 20 windows per second.
  EXPECT_DOUBLE_EQ(s.durationSeconds, 0.4);
  EXPECT_DOUBLE_EQ(s.realtimeFactor, 2.0);
  EXPECT_DOUBLE_EQ(s.windowsPerSecond, 20.0);
  EXPECT_TRUE(s.allMelValuesFinite);
  EXPECT_EQ(SEDBenchmarkSummary::make(4, windows, 1, false, 100, 0).realtimeFactor, 0.0);
}

TEST(VADModelBenchmarkSummary, ActivityScoresAndSegments) {
  // 32 ms windows at 16 kHz; 10 windows but a clip of 300 ms (4800 samples).
  const std::vector<float> scores{0.1f, 0.9f, 0.6f, 0.2f, 0.5f, 0.1f, 0.1f, 0.8f, 0.9f, 0.95f};
  const std::vector<double> latency(10, 1.0);
  const auto s = VADModelBenchmarkSummary::make("silero-32", 16000, 4800, scores, latency, 2,
                                                std::nullopt, 32.0, 5.0, 0.5f);
  EXPECT_EQ(s.totalWindows, 10);
  EXPECT_EQ(s.activeWindows, 6);  // 0.5 counts as active
  EXPECT_DOUBLE_EQ(s.activeRatio, 0.6);
  // The scores are floats, so their sum differs slightly from the decimal 5.15 and needs a
  // tolerance.
  EXPECT_NEAR(s.averageScore, 5.15 / 10, 1e-6);
  EXPECT_FLOAT_EQ(s.maxScore, 0.95f);
  // With no explicit budget, the window length of 32 ms serves as the budget.
  EXPECT_DOUBLE_EQ(s.windowBudgetMs, 32.0);
  EXPECT_EQ(s.overBudgetCount, 0);
  // The sample count takes precedence over the windows: 4800 / 16000 = 0.3 s, not 10 × 32 ms =
  // 0.32 s. The real-time factor follows as 0.3 s / 5 ms = 60.
  EXPECT_DOUBLE_EQ(s.durationSeconds, 0.3);
  EXPECT_DOUBLE_EQ(s.realtimeFactor, 60.0);
  EXPECT_DOUBLE_EQ(s.windowsPerSecond, 2000.0);
  // The last run is closed at the clip's end (300 ms), not at 320 ms.
  const std::vector<VADBenchmarkSegment> expected{{32, 96}, {128, 160}, {224, 300}};
  // Consecutive active windows merge into one segment from the start of the first to the end of
  // the last: windows 1 and 2 give 32–96 ms, and window 4 alone gives 128–160 ms.
  EXPECT_EQ(s.segments, expected);

  // Without a sample rate the duration comes from the windows; an explicit budget counts.
  const auto t =
      VADModelBenchmarkSummary::make("ten-vad", 0, 0, scores, latency, 0, 0.5, 16.0, 0, 0.5f);
  EXPECT_DOUBLE_EQ(t.durationSeconds, 0.16);
  // Each 1 ms latency exceeds the explicit 0.5 ms budget, though it is far below the 16 ms window.
  EXPECT_EQ(t.overBudgetCount, 10);
  EXPECT_EQ(t.realtimeFactor, 0.0);

  const auto empty =
      VADModelBenchmarkSummary::make("x", 16000, 0, {}, {}, 0, std::nullopt, 32, 1, 0.5f);
  EXPECT_EQ(empty.activeRatio, 0.0);
  EXPECT_EQ(empty.maxScore, 0.0f);
  EXPECT_TRUE(empty.segments.empty());
}

TEST(VADComparisonExternalModel, NamesAndParseList) {
  EXPECT_EQ(choicesText(), "smartturn|sortformer|firered|tenvad");
  EXPECT_EQ(displayName(Model::fireRed), "FireRedVAD");
  EXPECT_EQ(displayName(Model::tenVad), "TEN-VAD");
  using List = std::optional<std::vector<Model>>;
  struct Case {
    std::string text;
    List expected;
  };
  // Duplicates collapse to their first occurrence, the given order is kept and empty items are
  // dropped. One unknown item rejects the whole list, as does a list with nothing left. "all"
  // works only as the entire text, not as an item.
  const Case cases[] = {
      {"all",
       std::vector<Model>{Model::smartTurn, Model::sortformer, Model::fireRed, Model::tenVad}},
      {"tenvad,tenvad,firered", std::vector<Model>{Model::tenVad, Model::fireRed}},
      {"tenvad, firered", std::nullopt},  // the space is not trimmed
      {"", std::nullopt},
      {",,", std::nullopt},
      {"sortformer,,smartturn,", std::vector<Model>{Model::sortformer, Model::smartTurn}},
      {"TenVAD", std::nullopt},  // case-sensitive
      {"all,tenvad", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseList(c.text), c.expected) << "'" << c.text << "'";
}

TEST(BenchmarkCorpusPreset, Table) {
  EXPECT_EQ(clipPath(Preset::silence), std::nullopt);
  EXPECT_EQ(clipPath(Preset::speech), "test_samples/voicebank_noisy/p232_001.wav");
  EXPECT_EQ(clipPath(Preset::alternating), "test_samples/chewing_lip_smack_speech_demo.wav");
  EXPECT_EQ(clipPath(Preset::noise), "test_samples/cough_noisy/snr0_000.wav");
  EXPECT_FALSE(expectsSpeech(Preset::silence));
  EXPECT_TRUE(expectsSpeech(Preset::alternating));
  EXPECT_EQ(description(Preset::noise), "Non-speech noise (gate should stay mostly closed)");
  // Round-trips each preset through its raw value, so a preset whose text cannot be parsed back
  // fails here.
  for (const auto p : BenchmarkCorpusPresetAllCases)
    EXPECT_EQ(BenchmarkCorpusPresetFromRawValue(rawValue(p)), p);
  EXPECT_EQ(BenchmarkCorpusPresetFromRawValue("Speech"), std::nullopt);
}

// The exact texts, with the em dash (U+2014) and the narrow no-break space (U+202F).
TEST(BenchmarkWarningAnalyzer, WarningTexts) {
  using Lines = std::vector<std::string>;
  // Derives the ratio from the counts so that the rows cannot contradict themselves. The
  // transition count is fixed at 0.
  const auto state = [](std::int64_t total, std::int64_t active,
                        std::optional<std::int64_t> firstOpen) {
    return GatedStateSummary{total, active, total == 0 ? 0.0 : double(active) / double(total), 0,
                             firstOpen};
  };
  struct Case {
    const char* name;
    GatedStateSummary s;
    std::int64_t gated, baseline, over, steady;
    std::optional<Preset> preset;
    Lines expected;
  };
  // Most rows keep the other checks quiet so that one warning stands alone: equal gated and
  // baseline values silence parity, zero over-budget hops silence burst, and a nonzero steady
  // count silences the warm-up warning. The 50 and 51 hop rows pin the minimum run length for the
  // check without a preset; the noise row shows that it does not apply there. For bursts, exactly
  // 5% stays quiet.
  const Case cases[] = {
      {"quiet run, no preset",
       state(40, 0, std::nullopt),
       100,
       100,
       0,
       30,
       std::nullopt,
       {"Gate never opened \u2014 no speech detected in 40 hops."}},
      {"no steady hops",
       state(40, 10, 3),
       100,
       100,
       0,
       0,
       std::nullopt,
       {"No steady-state hops remained after warmup; reduce warmup or use a longer clip."}},
      {"never opened on speech",
       state(40, 0, std::nullopt),
       100,
       100,
       0,
       30,
       Preset::speech,
       {"Gate never opened on preset 'speech' \u2014 expected speech activity. "
        "Check VAD model, threshold profile, or audio content."}},
      {"barely opened on alternating",
       state(100, 3, 7),
       100,
       100,
       0,
       90,
       Preset::alternating,
       {"Gate open ratio is only 3.0% on preset 'alternating' \u2014 "
        "the gate barely opened despite expected speech activity."}},
      {"always open, no preset, 51 hops",
       state(51, 51, 0),
       100,
       100,
       0,
       41,
       std::nullopt,
       {"Gate open ratio is 100.0% (>\u202F95%) \u2014 gate may not be discriminating. "
        "Verify with silence/noise clips."}},
      {"always open, no preset, 50 hops", state(50, 50, 0), 100, 100, 0, 40, std::nullopt, {}},
      {"open on noise, few hops",
       state(20, 20, 0),
       100,
       100,
       0,
       10,
       Preset::noise,
       {"Gate open ratio is 100.0% on preset 'noise' \u2014 expected mostly closed. "
        "The gate may not be discriminating speech from noise."}},
      // Hangover only (never "open") on silence still runs the ratio check.
      {"hangover on silence",
       state(10, 10, std::nullopt),
       100,
       100,
       0,
       10,
       Preset::silence,
       {"Gate open ratio is 100.0% on preset 'silence' \u2014 expected mostly closed. "
        "The gate may not be discriminating speech from noise."}},
      {"parity, more",
       state(100, 50, 3),
       1440,
       960,
       0,
       90,
       Preset::speech,
       {"Gated parity diverges from baseline by 480 samples (more output than baseline) \u2014 "
        "gate wrapper should produce identical parity to always-on DFN."}},
      {"parity, fewer",
       state(100, 50, 3),
       480,
       960,
       0,
       90,
       std::nullopt,
       {"Gated parity diverges from baseline by -480 samples (fewer output than baseline) \u2014 "
        "gate wrapper should produce identical parity to always-on DFN."}},
      {"5 of 100 over budget", state(100, 50, 3), 0, 0, 5, 100, std::nullopt, {}},
      {"6 of 100 over budget",
       state(100, 50, 3),
       0,
       0,
       6,
       100,
       std::nullopt,
       {"Over-budget hops: 6/100 (6.0%) \u2014 burst latency may cause glitches even if median "
        "latency is "
        "within budget."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        BenchmarkWarningAnalyzer::warnings(c.s, c.gated, c.baseline, c.over, c.steady, c.preset),
        c.expected);
  }

  // Several at once come in order: steady, gate, parity, burst.
  const Lines all = BenchmarkWarningAnalyzer::warnings(state(60, 60, 0), 10, 0, 1, 0, std::nullopt);
  // The over-budget hop adds no fourth line, because with zero steady hops there is no ratio to
  // report. ASSERT stops the test before a shorter list is indexed.
  ASSERT_EQ(all.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(all[0].rfind("No steady-state", 0), 0u);
  EXPECT_EQ(all[1].rfind("Gate open ratio is 100.0% (>", 0), 0u);
  EXPECT_EQ(all[2].rfind("Gated parity diverges", 0), 0u);
}

TEST(BenchmarkWarningAnalyzer, SkipWarningTexts) {
  using Lines = std::vector<std::string>;
  // The parity difference is 960 − 480 = 480. The third and fourth arguments are the skipped
  // batches and the batches they are measured against, here 0 of 10.
  EXPECT_EQ(BenchmarkWarningAnalyzer::skipWarnings(960, 480, 0, 10, Preset::noise),
            (Lines{"Skip-enabled parity diverges from gated no-skip baseline by 480 samples.",
                   "Skip ratio is 0% on preset 'noise' \u2014 fully closed batches were expected "
                   "to skip."}));
  EXPECT_EQ(BenchmarkWarningAnalyzer::skipWarnings(480, 480, 0, 10, Preset::speech), Lines{});
  // A single skipped batch is enough to keep the ratio warning quiet.
  EXPECT_EQ(BenchmarkWarningAnalyzer::skipWarnings(480, 480, 1, 10, Preset::silence), Lines{});
  // With no batches there is no ratio to judge, so zero skips are not reported.
  EXPECT_EQ(BenchmarkWarningAnalyzer::skipWarnings(480, 480, 0, 0, Preset::silence), Lines{});
  EXPECT_EQ(BenchmarkWarningAnalyzer::skipWarnings(480, 480, 0, 10, std::nullopt), Lines{});
}

}  // namespace
}  // namespace veyra::pipeline
