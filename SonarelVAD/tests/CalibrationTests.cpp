// Tests of threshold calibration: the calibrator, traces, texts, scoring and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/CalibrationSession.h"
#include "SonarelVAD/VADEngine.h"
#include "SonarelVAD/VADThresholdCalibrator.h"
#include "SonarelVAD/tests/FakeVADEngine.h"
#include "TenVADKit/TenVADInference.h"

namespace sonarel::vad {
namespace {

// Checks calibration from the single gate replay up to a recorded session. Hand-made probability
// traces go straight to the calibrator and the scorer, while the trace builder and the session run
// over a fake engine whose answers follow from the chunk index and whose log shows what it was
// given. Expected numbers are worked out from hop, chunk and transition counts, so a change to
// chunking, scoring weights or tie order shows up here. The fake log is shared with the engine,
// which lets a test read it after the engine has moved into a gate.
const VADThresholdProfile kDefault = VADThresholdProfile::sileroDefault;

// ---- Calibrator

TEST(VADThresholdCalibrator, DefaultGridHas49ProfilesInOrder) {
  const auto grid = VADThresholdCalibrator::defaultCandidates();
  // Seven openings with seven closings each. The closing threshold varies fastest, so index 6 ends
  // the first opening and index 7 begins the second.
  ASSERT_EQ(grid.size(), 49u);
  EXPECT_EQ(grid.front(), VADThresholdProfile::make(0.55f, 0.20f, 2, 3, 4));
  EXPECT_EQ(grid[6], VADThresholdProfile::make(0.55f, 0.5f, 2, 3, 4));
  EXPECT_EQ(grid.back(), VADThresholdProfile::make(0.85f, 0.5f, 2, 3, 4));
  // Compared for exact equality, so the expected value uses the same fused operation; a plain
  // 0.60f could differ in the last bit.
  EXPECT_EQ(grid[7].openThreshold, std::fmaf(1.0f, 0.05f, 0.55f));
}

TEST(VADThresholdCalibrator, ScoresOfTheDocumentedTraces) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    bool masked;
    double score;
    double falseClose;
    int64_t transitions;
  };
  // The gate opens one entry late, so 99 of 100 entries are open and the ratio 0.99 falls in the
  // milder band. With a mask that gives 1 - 0.01 / 2 - 0.1 * 1 / 100 - 0.3 = 0.694, without one
  // 0.4 - 2 * 1 / 100 = 0.38. In silence the ratio is 0, so the base is 0.
  const std::vector<Case> cases = {
      {"speech with mask", std::vector<float>(100, 0.9f), true, 0.694, 0.01, 1},
      {"speech without mask", std::vector<float>(100, 0.9f), false, 0.38, 0.0, 1},
      {"silence without mask", std::vector<float>(100, 0.0f), false, 0.0, 0.0, 0},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<bool>> mask;
    if (c.masked) mask.emplace(c.probabilities.size(), true);
    const auto cand = VADThresholdCalibrator::evaluateCandidate(
        kDefault, {VADCalibrationTrace(c.probabilities, mask)});
    EXPECT_NEAR(cand.score, c.score, 1e-12) << c.name;
    EXPECT_NEAR(cand.falseCloseRate, c.falseClose, 1e-12) << c.name;
    // Exactly zero in each row: the masked row has no silent entries and the others have no
    // labels.
    EXPECT_EQ(cand.falseOpenRate, 0.0) << c.name;
    EXPECT_EQ(cand.transitionCount, c.transitions) << c.name;
  }
  // With no traces the candidate comes back with its zero defaults.
  const auto none = VADThresholdCalibrator::evaluateCandidate(kDefault, {});
  EXPECT_EQ(none.score, 0.0);
  EXPECT_EQ(none.transitionCount, 0);
}

TEST(VADThresholdCalibrator, LabelledRatesCountFalseOpensAndCloses) {
  // Speech in the middle; the gate opens one chunk late and closes after the
  // silence run plus hangover.
  std::vector<float> p(40, 0.05f);
  std::vector<bool> mask(40, false);
  // Entries 10 to 29 are speech, which leaves 20 speech and 20 silent entries as the divisors of
  // the two rates.
  for (int i = 10; i < 30; ++i) {
    p[i] = 0.9f;
    mask[i] = true;
  }
  const auto c =
      VADThresholdCalibrator::evaluateCandidate(kDefault, {VADCalibrationTrace(p, mask)});
  // Not closed from entry 11 through 34 (closing starts at 32, hangover until 34).
  EXPECT_EQ(c.transitionCount, 2);
  // Entry 10 is the one speech entry at which the gate is still closed.
  EXPECT_DOUBLE_EQ(c.falseCloseRate, 1.0 / 20.0);
  // Entries 30 to 34 are silent but the gate is still open.
  EXPECT_DOUBLE_EQ(c.falseOpenRate, 5.0 / 20.0);
  // The gate is open for 24 of 40 entries, a ratio of 0.6, so no ratio penalty applies and the
  // score is 1 - 0.15 - 0.005 = 0.845.
  EXPECT_NEAR(c.score, 1.0 - (0.25 + 0.05) / 2.0 - 0.1 * 2.0 / 40.0, 1e-12);
}

TEST(VADThresholdCalibrator, StableRankingAndMaskWarnings) {
  std::vector<float> allZero(50, 0.0f);
  // The opening thresholds are out of numeric order, so a ranking that broke ties by threshold
  // instead of by position would be noticed.
  const std::vector<VADThresholdProfile> candidates = {
      VADThresholdProfile::make(0.7f, 0.3f, 2, 3, 4),
      VADThresholdProfile::make(0.6f, 0.3f, 2, 3, 4),
      VADThresholdProfile::make(0.8f, 0.3f, 2, 3, 4)};
  const auto report =
      VADThresholdCalibrator::calibrate({VADCalibrationTrace(allZero, std::nullopt)}, candidates);
  ASSERT_EQ(report.rankedCandidates.size(), 3u);
  // No candidate opens on silence, so all three tie at 0 and must come back in the order given.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.rankedCandidates[i].profile, candidates[i]);
    EXPECT_EQ(report.rankedCandidates[i].score, 0.0);
  }
  EXPECT_EQ(report.recommended, candidates[0]);
  EXPECT_TRUE(report.warnings.empty());

  // A trace of speech between silences ranks the profile that follows it best first;
  // a short mask becomes a warning and the trace is scored unlabelled.
  std::vector<float> p;
  for (int i = 0; i < 30; ++i) p.push_back(0.05f);
  // Every third value dips to 0.65, which is above the 0.6 opening threshold but below 0.7 and
  // 0.8, and above the shared closing threshold of 0.3.
  for (int i = 0; i < 40; ++i) p.push_back(i % 3 == 0 ? 0.65f : 0.9f);
  for (int i = 0; i < 30; ++i) p.push_back(0.05f);
  // One flag short of the 100 probabilities, which is enough to have the mask dropped.
  std::vector<bool> shortMask(p.size() - 1, true);
  const auto unlabelled =
      VADThresholdCalibrator::calibrate({VADCalibrationTrace(p, std::nullopt)}, candidates);
  const auto warned =
      VADThresholdCalibrator::calibrate({VADCalibrationTrace(p, shortMask)}, candidates);
  ASSERT_EQ(warned.warnings.size(), 1u);
  EXPECT_EQ(warned.warnings[0],
            "Trace 0: mask length (99) \u2260 probability length (100); treating as unlabeled");
  for (std::size_t i = 0; i < 3; ++i) {
    // Compares score, rates and transition count together, so a mask that still had some effect
    // would fail here.
    EXPECT_EQ(warned.rankedCandidates[i], unlabelled.rankedCandidates[i]);
  }
  // 0.6 follows every chunk of the speech run; 0.7 and 0.8 flicker with the 0.65 dips
  // no more than 0.6 does here, so the scores decide and ties keep the given order.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(unlabelled.rankedCandidates[i - 1].score, unlabelled.rankedCandidates[i].score);
  }
  EXPECT_EQ(unlabelled.recommended, unlabelled.rankedCandidates[0].profile);
}

TEST(VADCalibrationTrace, CheckedInitialiserRefusesAMaskOfAnotherLength) {
  EXPECT_NO_THROW(VADCalibrationTrace::checked({0.1f, 0.2f}, std::vector<bool>{true, false}));
  try {
    VADCalibrationTrace::checked({0.1f, 0.2f}, std::vector<bool>{true, false, true});
    FAIL();
  } catch (const VADCalibrationTraceError& e) {
    // The mask count comes first and the probability count second; the differing numbers would
    // reveal a swap.
    EXPECT_EQ(e.maskCount(), 3);
    EXPECT_EQ(e.probabilityCount(), 2);
  }
}

TEST(VADCalibrationTraceBuilder, ChunksResampledAudioAndChecksTheMask) {
  using platform::coreml::ComputeUnits;
  auto log = std::make_shared<testing::FakeLog>();
  // The answer depends on the call index alone, not on the samples, so the probabilities show how
  // many chunks were run and in which order.
  testing::FakeVADEngine engine(VADModelVariant::tenVad, log, [](size_t i, std::span<const float>) {
    return i % 2 ? 0.9f : 0.1f;
  });
  // Both overloads must refuse a rate of 0. The factory form has to do so before it builds its
  // engine, as the missing TEN VAD model would raise a different error type.
  for (const auto& refused :
       {std::function<void()>([&] { VADCalibrationTraceBuilder::makeTrace({0.1f}, 0, engine); }),
        std::function<void()>([] {
          VADCalibrationTraceBuilder::makeTrace({0.1f}, 0, VADModelVariant::tenVad,
                                                ComputeUnits::cpuOnly);
        })}) {
    try {
      refused();
      ADD_FAILURE();
    } catch (const core::SonarelError& e) {
      EXPECT_EQ(e.kind(), core::SonarelError::Kind::invalidAudio);
      EXPECT_STREQ(e.what(), "Invalid audio: Sample rate must be positive, got 0");
    }
  }
  // 1000 samples at 16 kHz: four chunks of 256, the last zero-padded.
  const std::vector<float> samples(1000, 0.25f);
  // Already at 16 kHz, so the samples reach the engine unchanged and can be compared exactly.
  const auto trace = VADCalibrationTraceBuilder::makeTrace(samples, 16000, engine);
  EXPECT_EQ(trace.probabilities, (std::vector<float>{0.1f, 0.9f, 0.1f, 0.9f}));
  ASSERT_EQ(log->chunks.size(), 4u);
  // Three full chunks use 768 samples, which leaves 232 for the last one: index 231 is the final
  // real sample and index 232 the first padding.
  EXPECT_EQ(log->chunks[3][231], 0.25f);
  EXPECT_EQ(log->chunks[3][232], 0.0f);
  // 3000 samples at 48 kHz become 1000 at 16 kHz.
  EXPECT_EQ(VADCalibrationTraceBuilder::makeTrace(std::vector<float>(3000, 0.1f), 48000, engine)
                .probabilities.size(),
            4u);
  try {
    VADCalibrationTraceBuilder::makeTrace(samples, 16000, engine, std::vector<bool>(3, true));
    FAIL();
  } catch (const VADCalibrationTraceError& e) {
    // Three flags against four chunks. Errors compare by their two counts.
    EXPECT_EQ(e, VADCalibrationTraceError::maskLengthMismatch(3, 4));
  }
  // No samples: the engine is not asked (and the factory form builds none, so the
  // TEN VAD model it lacks goes unnoticed); a non-empty mask does not fit.
  const std::size_t before = log->chunks.size();
  EXPECT_TRUE(VADCalibrationTraceBuilder::makeTrace({}, 16000, engine).probabilities.empty());
  EXPECT_TRUE(VADCalibrationTraceBuilder::makeTrace({}, 16000, VADModelVariant::tenVad,
                                                    ComputeUnits::cpuOnly)
                  .probabilities.empty());
  EXPECT_THROW(VADCalibrationTraceBuilder::makeTrace({}, 16000, engine, std::vector<bool>{true}),
               VADCalibrationTraceError);
  EXPECT_THROW(
      VADCalibrationTraceBuilder::makeTrace({}, 16000, VADModelVariant::tenVad,
                                            ComputeUnits::cpuOnly, std::vector<bool>{true}),
      VADCalibrationTraceError);
  EXPECT_EQ(log->chunks.size(), before);
  // With audio the factory form builds the TEN VAD engine, whose missing model is thrown.
  EXPECT_THROW(VADCalibrationTraceBuilder::makeTrace(samples, 16000, VADModelVariant::tenVad,
                                                     ComputeUnits::all),
               tenvad::TenVADGraphInferenceError);

  // Takes 40 chunks through trace building and the full default grid, and checks that no candidate
  // is lost in the ranking.
  const auto report = VADThresholdCalibrator::calibrate(
      {VADCalibrationTraceBuilder::makeTrace(std::vector<float>(256 * 40, 0.2f), 16000, engine)},
      VADThresholdCalibrator::defaultCandidates());
  EXPECT_EQ(report.rankedCandidates.size(), 49u);
}

// ---- Texts

TEST(CalibrationTextProvider, LanguagesAndLookup) {
  // The codes are expected in alphabetical order, not just as a set.
  EXPECT_EQ(CalibrationTextProvider::availableLanguages(),
            (std::vector<std::string>{"de", "en", "es", "fr", "it", "pt", "ru"}));
  const std::pair<const char*, std::size_t> counts[] = {
      {"en", 25}, {"ru", 20}, {"de", 20}, {"fr", 24}, {"es", 19}, {"it", 20}, {"pt", 22}};
  for (const auto& [code, n] : counts) {
    const auto t = CalibrationTextProvider::text(code);
    EXPECT_EQ(t.language, code);
    EXPECT_EQ(t.expectedWords.size(), n) << code;
    // Every word is the display text's word, lowercased, without full stops and commas.
    for (const auto& w : t.expectedWords) {
      EXPECT_EQ(w.find_first_of(".,"), std::string::npos) << code << " " << w;
      // Sizes are in bytes: normalising may shorten a word but must not lengthen it.
      EXPECT_EQ(CalibrationScorer::normalizeWord(w).size() <= w.size(), true);
    }
  }
  const auto en = CalibrationTextProvider::text("en");
  EXPECT_EQ(std::vector<std::string>(en.expectedWords.begin(), en.expectedWords.begin() + 3),
            (std::vector<std::string>{"the", "birch", "canoe"}));
  // An apostrophe inside a word is kept, so a contraction counts as one expected word.
  EXPECT_NE(std::find(en.expectedWords.begin(), en.expectedWords.end(), "it's"),
            en.expectedWords.end());
  // French elisions likewise stay joined to the word that follows them.
  const auto fr = CalibrationTextProvider::text("fr");
  EXPECT_NE(std::find(fr.expectedWords.begin(), fr.expectedWords.end(), "l'aquarium"),
            fr.expectedWords.end());
  EXPECT_NE(std::find(fr.expectedWords.begin(), fr.expectedWords.end(), "d'un"),
            fr.expectedWords.end());
  // Lowercasing has to work beyond ASCII, here on a Cyrillic first word.
  EXPECT_EQ(CalibrationTextProvider::text("ru").expectedWords[0], "съешь");

  // A region suffix is ignored and the base language is used.
  EXPECT_EQ(CalibrationTextProvider::text("pt-BR").language, "pt");
  // Language codes match without regard to case, and the whole text object is the same.
  EXPECT_EQ(CalibrationTextProvider::text("EN"), en);
  // Unknown and empty codes fall back to English. A lone "e" does too, so a code is not completed
  // from its first letter.
  for (const char* other : {"zh", "", "e"}) {
    const auto t = CalibrationTextProvider::text(other);
    EXPECT_EQ(t.language, "en") << other;
    EXPECT_EQ(t.displayText, en.displayText);
  }
}

// ---- Scorer

TEST(CalibrationScorer, WordMatching) {
  struct Case {
    std::vector<std::string> expected, recognized;
    double accuracy;
  };
  // Matching ignores case, accents and outer punctuation and forgives one wrong letter in the
  // longer words. Extra recognised words cost nothing, since "there" still leaves 1.0. Order
  // counts: "four", "three" against one to four can align only one word, hence 1 / 4. Nothing
  // expected is perfect only if nothing was recognised.
  const std::vector<Case> cases = {
      {{"The", "birch", "canoe."}, {"the", "Birch", "canoe"}, 1.0},
      {{"café"}, {"cafe"}, 1.0},
      {{"Über", "GROßEN"}, {"uber", "großen"}, 1.0},
      {{"ещё"}, {"еще"}, 1.0},
      {{"background"}, {"backround"}, 1.0},
      {{"blue"}, {"glue"}, 1.0},
      {{"the"}, {"a"}, 0.0},
      {{"«Hello»,", "world!"}, {"hello", "there", "world"}, 1.0},
      {{"one", "two", "three", "four"}, {"four", "three"}, 0.25},
      {{}, {}, 1.0},
      {{}, {"x"}, 0.0},
      {{"x"}, {}, 0.0},
  };
  for (const auto& c : cases) {
    // Two cases expect no words, so the failure label must not read the first one blindly.
    EXPECT_DOUBLE_EQ(CalibrationScorer::wordAccuracy(c.expected, c.recognized), c.accuracy)
        << (c.expected.empty() ? "" : c.expected[0]);
  }
  EXPECT_EQ(CalibrationScorer::levenshteinDistance("background", "backround"), 1);
  EXPECT_EQ(CalibrationScorer::levenshteinDistance("blue", "glue"), 1);
  // Against an empty word the distance is the length of the other word.
  EXPECT_EQ(CalibrationScorer::levenshteinDistance("", "abc"), 3);
  EXPECT_EQ(CalibrationScorer::levenshteinDistance("pâtée", "patee"), 2);  // characters, not bytes
  // Swapping two neighbouring letters costs 2, as a swap is not an edit of its own.
  EXPECT_EQ(CalibrationScorer::levenshteinDistance("кот", "кто"), 2);
  // Folding removes the accents but keeps upper and lower case.
  EXPECT_EQ(CalibrationScorer::foldDiacritics("À noite vovô ímã pinguim cigüeña"),
            "A noite vovo ima pinguim ciguena");
  // Quotes and the full stop are stripped from the ends, while the inner apostrophe stays.
  EXPECT_EQ(CalibrationScorer::normalizeWord("\"It's.\""), "it's");
  EXPECT_EQ(CalibrationScorer::normalizeWord(" it's "), "it's");
  // Punctuation is trimmed before white space: a full stop behind a space stays.
  EXPECT_EQ(CalibrationScorer::normalizeWord("it's. "), "it's.");
  EXPECT_EQ(CalibrationScorer::alignWords({}, {"a"}), 0);
}

TEST(CalibrationScorer, GridOf558Profiles) {
  const auto grid = CalibrationScorer::defaultCandidates();
  ASSERT_EQ(grid.size(), 558u);
  EXPECT_EQ(grid.front(), VADThresholdProfile::make(0.50f, 0.15f, 2, 2, 3));
  EXPECT_EQ(grid.back(), VADThresholdProfile::make(0.85f, 0.50f, 2, 4, 6));
  std::size_t atHalf = 0;
  float maxCloseAtHalf = 0;
  for (const auto& p : grid) {
    // Exact comparison works here because 0.5 has an exact float representation.
    if (p.openThreshold == 0.5f) {
      ++atHalf;
      maxCloseAtHalf = std::max(maxCloseAtHalf, p.closeThreshold);
    }
  }
  EXPECT_EQ(atHalf, 54u);
  // Profiles opening at 0.5 stay below a closing of 0.41, although the grid as a whole goes up to
  // 0.50: the closing range depends on the opening threshold.
  EXPECT_LT(maxCloseAtHalf, 0.41f);
}

TEST(CalibrationScorer, MasksFromProbabilitiesAndTimings) {
  const std::vector<VADThresholdProfile> one = {kDefault};
  // Confident trace: mask [true, true, false, false]: the gate opens at the second
  // update, so the one false close is the first entry.
  CalibrationSnapshot confident{{0.9f, 0.95f, 0.1f, 0.5f}, {}, 0, {}};
  auto r = CalibrationScorer::score(confident, {"a"}, {"a"}, std::nullopt, one);
  // One of the two speech entries, the first, meets a closed gate.
  EXPECT_DOUBLE_EQ(r.report.rankedCandidates[0].falseCloseRate, 0.5);
  // The gate is still open at both silent entries, so the rate is 2 of 2.
  EXPECT_DOUBLE_EQ(r.report.rankedCandidates[0].falseOpenRate, 1.0);
  // Unconfident trace: unlabelled, rates 0.
  CalibrationSnapshot unsure{{0.5f, 0.6f, 0.9f}, {}, 0, {}};
  r = CalibrationScorer::score(unsure, {"a"}, {"a"}, std::nullopt, one);
  EXPECT_EQ(r.report.rankedCandidates[0].falseCloseRate, 0.0);
  EXPECT_EQ(r.report.rankedCandidates[0].falseOpenRate, 0.0);

  // One word from 0.05 s to 0.10 s over 20 silent entries marks entries 5 ... 10:
  // six false closes of six.
  CalibrationSnapshot quiet{std::vector<float>(20, 0.0f), {}, 0.2, {}};
  const std::vector<WordTiming> timing = {{"a", 0.05, 0.10}};
  r = CalibrationScorer::score(quiet, {"a"}, {"a"}, timing, one);
  // The gate does not open on zeros, so each marked entry is a false close.
  EXPECT_DOUBLE_EQ(r.report.rankedCandidates[0].falseCloseRate, 1.0);
  // Entries that stand for hops 0, 3, 6, 9, 12 (one model chunk every three hops):
  // the word covers hops 5 ... 10, so entries 2 and 3 are speech.
  CalibrationSnapshot chunked{{0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, {}, 0.13, {0, 3, 6, 9, 12}};
  r = CalibrationScorer::score(chunked, {"a"}, {"a"}, timing, one);
  // Open after updates 2 ... 5 (entries 1 ... 4): speech entries are open, entries 1 and 4 false
  // opens.
  EXPECT_DOUBLE_EQ(r.report.rankedCandidates[0].falseCloseRate, 0.0);
  // The silent entries are 0, 1 and 4. The gate is still closed at entry 0, which leaves two false
  // opens of three.
  EXPECT_DOUBLE_EQ(r.report.rankedCandidates[0].falseOpenRate, 2.0 / 3.0);
  // Timings that are not finite or lie outside the recording mark nothing and do not fail.
  const std::vector<WordTiming> odd = {{"a", NAN, 1.0}, {"b", 5.0, 9.0}, {"c", 0.3, 0.1}};
  // The odd timings are a NaN start, a word beyond the 0.2 s recording and a word that ends before
  // it starts.
  EXPECT_NO_THROW(CalibrationScorer::score(quiet, {"a"}, {"a"}, odd, one));
}

TEST(CalibrationScorer, LowAccuracyAsksForARetry) {
  const auto en = CalibrationTextProvider::text("en");
  // The first 18 of the 25 expected words are recognised, which gives 18 / 25 = 0.72.
  std::vector<std::string> recognized(en.expectedWords.begin(), en.expectedWords.begin() + 18);
  CalibrationSnapshot snap{std::vector<float>(10, 0.5f), {}, 0.1, {}};
  const auto r = CalibrationScorer::score(snap, en.expectedWords, recognized);
  EXPECT_DOUBLE_EQ(r.wordAccuracy, 0.72);
  EXPECT_TRUE(r.needsRetry);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "Word accuracy 72% is below 80%. Try speaking closer to the microphone.");
  // The accuracy warning belongs to the scoring result; the calibrator's own report stays free of
  // it.
  EXPECT_TRUE(r.report.warnings.empty());
  // No candidates were passed, so the scorer's own grid of 558 is ranked, not the calibrator's 49.
  EXPECT_EQ(r.report.rankedCandidates.size(), 558u);
  EXPECT_EQ(r.recommended, r.report.recommended);

  // The same snapshot with all words recognised needs no retry, so the request depends on word
  // accuracy and not on the probabilities.
  const auto ok = CalibrationScorer::score(snap, en.expectedWords, en.expectedWords);
  EXPECT_FALSE(ok.needsRetry);
  EXPECT_TRUE(ok.warnings.empty());
}

// ---- Session

std::vector<float> toneHop(int index, float amplitude = 0.1f) {
  // The phase runs on from hop to hop through index * 480 + i, so consecutive hops form one
  // unbroken tone.
  std::vector<float> hop(480);
  for (int i = 0; i < 480; ++i)
    hop[i] = amplitude * std::sin(0.05f * static_cast<float>(index * 480 + i));
  return hop;
}

// Builds a gate over a fake engine that answers 0.0, 0.1 and so on up to 0.9 and then starts
// again, so that a recorded probability tells which chunk it belongs to. An optional failAt names
// the chunk at which prediction fails; it is set before the engine moves into the gate.
std::unique_ptr<StreamingVADGate> fakeGate(VADModelVariant v, std::shared_ptr<testing::FakeLog> log,
                                           std::optional<size_t> failAt = std::nullopt) {
  auto engine = std::make_unique<testing::FakeVADEngine>(
      v, log, [](size_t i, std::span<const float>) { return 0.1f * static_cast<float>(i % 10); });
  engine->failAt = failAt;
  StreamingVADGate::Config config(
      v, std::nullopt, v == VADModelVariant::tenVad ? ComputeBackend::bnns : ComputeBackend::cpu,
      -50.0f, 6.0f, 2000, 1);
  return std::make_unique<StreamingVADGate>(config, std::move(engine));
}

TEST(CalibrationSession, RecordsOneProbabilityPerModelChunk) {
  auto log = std::make_shared<testing::FakeLog>();
  CalibrationSession session(fakeGate(VADModelVariant::tenVad, log));
  EXPECT_EQ(session.hopSize(), 480);
  for (int h = 0; h < 16; ++h) session.process(toneHop(h));
  const auto snap = session.snapshot();
  // TEN VAD runs 5 chunks in every 8 hops.
  EXPECT_EQ(log->chunks.size(), 10u);
  ASSERT_EQ(snap.probabilities.size(), 10u);
  // Each index is the hop that completes the chunk: 256 samples are reached in hop 1 (320 so far),
  // 512 in hop 3 (640) and 768 in hop 4 (800).
  EXPECT_EQ(snap.probabilityHopIndices, (std::vector<int64_t>{1, 3, 4, 6, 7, 9, 11, 12, 14, 15}));
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_FLOAT_EQ(snap.probabilities[i], 0.1f * static_cast<float>(i));
  EXPECT_EQ(snap.audio48k.size(), 16u * 480u);
  // 16 * 480 / 48000 = 0.16 s.
  EXPECT_DOUBLE_EQ(snap.durationSeconds, 0.16);

  // A reset has to clear probabilities, audio and duration together, or a later recording would
  // start out of step.
  session.reset();
  const auto empty = session.snapshot();
  EXPECT_TRUE(empty.probabilities.empty());
  EXPECT_TRUE(empty.audio48k.empty());
  EXPECT_EQ(empty.durationSeconds, 0.0);
}

TEST(CalibrationSession, FailingHopsKeepAudioAndProbabilitiesInStep) {
  auto log = std::make_shared<testing::FakeLog>();
  // Chunk 2 is the one that fails, and hop 4 is the hop that completes it.
  CalibrationSession session(fakeGate(VADModelVariant::tenVad, log, 2));
  session.process(toneHop(0));
  session.process(toneHop(1));  // chunk 0
  // A wrong-length hop is refused before it is recorded.
  std::vector<float> shortHop(479, 0.1f);
  try {
    session.process(shortHop);
    FAIL();
  } catch (const core::SonarelError& e) {
    EXPECT_EQ(e.kind(), core::SonarelError::Kind::invalidAudio);
  }
  // Still two hops of audio, so the refused hop left no trace.
  EXPECT_EQ(session.snapshot().audio48k.size(), 2u * 480u);
  session.process(toneHop(2));                                    // no chunk
  session.process(toneHop(3));                                    // chunk 1
  EXPECT_THROW(session.process(toneHop(4)), std::runtime_error);  // chunk 2 fails
  session.process(toneHop(5));                                    // no chunk
  session.process(toneHop(6));                                    // chunk 3
  const auto snap = session.snapshot();
  // Seven hops: the one whose prediction failed keeps its audio, unlike the refused one.
  EXPECT_EQ(snap.audio48k.size(), 7u * 480u);
  ASSERT_EQ(snap.probabilities.size(), 4u);
  // The same hop indices as in a run without a failure, so later probabilities stay aligned with
  // the audio.
  EXPECT_EQ(snap.probabilityHopIndices, (std::vector<int64_t>{1, 3, 4, 6}));
  EXPECT_EQ(snap.probabilities[2], 0.0f);  // placeholder for the lost chunk
}

}  // namespace
}  // namespace sonarel::vad
