// The sample map finds what a recording lost, played twice, played garbled or
// left silent, and nothing else: a table of made-up recordings of one input.
#include "testsupport/SampleMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace testsupport::live {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::int64_t kLag = 1000;
constexpr float kGain = 1.25f;
// Speech (a tone at -13 dBFS) from 0.5 s to 1.5 s, a noise floor near -66 dBFS throughout.
constexpr std::size_t kSpeechFrom = kRate / 2, kSpeechTo = 3 * kRate / 2;

// The seed is fixed, so each call returns the same two seconds. The tone alone would repeat
// exactly every 4800 samples (31 cycles of 310 Hz); the noise added under it, in speech as in the
// pauses, is what makes one position differ from another.
std::vector<float> makeInput() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> floor(-0.0009f, 0.0009f);
  std::vector<float> in(2 * kRate);
  for (std::size_t k = 0; k < in.size(); ++k) {
    in[k] = floor(random);
    if (k >= kSpeechFrom && k < kSpeechTo)
      in[k] +=
          0.3f * static_cast<float>(std::sin(2 * M_PI * 310.0 * static_cast<double>(k) / kRate));
  }
  return in;
}

// The recording: gain × input at the lag, what `edit` makes of it.
struct Recording {
  std::vector<float> out;
  // One flag per output sample, nonzero where the recorder saw nothing. It stays empty in the rows
  // that have no such stretch.
  std::vector<std::uint8_t> unobserved;
};

Recording faithful(const std::vector<float>& in) {
  Recording r;
  r.out.assign(static_cast<std::size_t>(kLag), 0.0f);
  for (float x : in) r.out.push_back(x * kGain);
  return r;
}

// Output position of input sample m at the lag.
std::size_t at(std::size_t m) { return m + static_cast<std::size_t>(kLag); }

// Removes `cut` samples and hides the joint: 64 samples fade from the old position to the one
// `cut` further on, with weights from 0.5/64 to 63.5/64. The caller must leave at least 64 + `cut`
// samples after `seam`.
void crossfadeCut(std::vector<float>& out, std::size_t seam, std::size_t cut) {
  for (std::size_t j = 0; j < 64; ++j) {
    const float w = (static_cast<float>(j) + 0.5f) / 64.0f;
    // Going upwards keeps this right in place even for a cut shorter than the fade: the sample
    // read lies `cut` ahead of the one written, so it has not been blended yet.
    out[seam + j] = out[seam + j] * (1 - w) + out[seam + cut + j] * w;
  }
  // The blended samples stay and the erase starts behind them, so the output gets shorter by
  // exactly `cut` and the delay drops by as much.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(seam + 64),
            out.begin() + static_cast<std::ptrdiff_t>(seam + 64 + cut));
}

TEST(SampleMap, FindsWhatWasLostPlayedAgainGarbledOrSilentAndNothingElse) {
  const auto in = makeInput();
  const std::size_t speech = kRate, pause = kRate / 4;  // input samples inside speech, in a pause
  struct Case {
    const char* what;
    std::function<void(Recording&)> edit;
    // The five numbers that end each row fill these in this order, so a change of order here
    // changes what every row expects.
    std::size_t lost, cuts, repeats, foreign, zeros;
  };
  const Case cases[] = {
      {"faithful at a lag", [](Recording&) {}, 0, 0, 0, 0, 0},
      {"a quantum lost in speech",
       [&](Recording& r) {
         // Output 49000 now plays input 48256 instead of 48000, so the delay falls from 1000 to
         // 744 and stays there.
         r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)),
                     r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 256));
       },
       1, 0, 0, 0, 0},
      {"two quanta lost apart",
       [&](Recording& r) {
         // The later position is erased first; the other way round, the first erase would move the
         // second target by 1024 samples.
         for (std::size_t m : {speech + 9000, speech})
           r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(at(m)),
                       r.out.begin() + static_cast<std::ptrdiff_t>(at(m) + 1024));
       },
       2, 0, 0, 0, 0},
      {"352 samples of a pause cut: the keeper's, not a loss",
       [&](Recording& r) { crossfadeCut(r.out, at(pause), 352); }, 0, 1, 0, 0, 0},
      {"9 samples cut in speech with a 64-sample seam: nothing",
       [&](Recording& r) { crossfadeCut(r.out, at(speech), 9); }, 0, 0, 0, 0, 0},
      {"a quantum cut in speech with a seam: lost",
       [&](Recording& r) { crossfadeCut(r.out, at(speech), 256); }, 1, 0, 0, 0, 0},
      {"a quantum of speech played as zeros in place: lost, and a zero stretch",
       [&](Recording& r) {
         std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 256, 0.0f);
       },
       1, 0, 0, 0, 1},
      {"zeros in place of a quantum, then one more passed over: one lost stretch",
       [&](Recording& r) {
         std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 256, 0.0f);
         // Input 48000 to 48255 was replaced by zeros and 48256 to 48511 is removed here. The two
         // touch, so they count as one loss.
         r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 256),
                     r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 512));
       },
       1, 0, 0, 0, 1},
      {"a gap of zeros inserted in speech (the delay steps)",
       [&](Recording& r) {
         // No input is missing: everything after the zeros plays 512 samples later, at a delay of
         // 1512.
         r.out.insert(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 512, 0.0f);
       },
       0, 0, 0, 0, 1},
      {"47 zeros in speech: too short to count",
       [&](Recording& r) {
         std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 47, 0.0f);
       },
       0, 0, 0, 0, 0},
      {"zeros in a pause: no zero stretch in speech",
       [&](Recording& r) {
         std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(pause)), 2000, 0.0f);
       },
       0, 0, 0, 0, 0},
      {"300 samples of speech played again",
       [&](Recording& r) {
         // A copy is needed because a vector must not be given iterators into itself to insert
         // from.
         const std::vector<float> again(
             r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)),
             r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 300));
         r.out.insert(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 300), again.begin(),
                      again.end());
       },
       0, 0, 1, 0, 0},
      {"a block of another sound in place of speech",
       [&](Recording& r) {
         for (std::size_t k = 0; k < 1024; ++k)
           r.out[at(speech) + k] =
               0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(k)));
       },
       0, 0, 0, 1, 0},
      {"a quantum skipped, then played 13 ms late mixed with the next, the old lag after it: "
       "lost and garbled",
       [&](Recording& r) {
         // Input 48000 to 49023 is saved and then erased, which leaves the delay at -24. The block
         // put in 624 samples later is half saved input and half the input due there, and its 1024
         // samples bring the delay back to 1000. The due input then plays cleanly behind it, so
         // only the skipped quantum is lost.
         const std::size_t s = at(speech);
         std::vector<float> skipped(r.out.begin() + static_cast<std::ptrdiff_t>(s),
                                    r.out.begin() + static_cast<std::ptrdiff_t>(s + 1024));
         r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(s),
                     r.out.begin() + static_cast<std::ptrdiff_t>(s + 1024));
         const std::size_t late = s + 624;
         std::vector<float> garbled(1024);
         for (std::size_t k = 0; k < 1024; ++k) garbled[k] = 0.5f * (r.out[late + k] + skipped[k]);
         r.out.insert(r.out.begin() + static_cast<std::ptrdiff_t>(late), garbled.begin(),
                      garbled.end());
       },
       1, 0, 0, 1, 0},
      {"a pause stretched by playing it back and forth: quiet, no finding",
       [&](Recording& r) {
         const std::size_t s = at(pause);
         std::vector<float> back(r.out.begin() + static_cast<std::ptrdiff_t>(s - 352),
                                 r.out.begin() + static_cast<std::ptrdiff_t>(s));
         // Played backwards, these 352 samples do not follow the input's order, yet they lie at
         // the noise floor, and the delay grows to 1352 without a finding.
         std::reverse(back.begin(), back.end());
         r.out.insert(r.out.begin() + static_cast<std::ptrdiff_t>(s), back.begin(), back.end());
       },
       0, 0, 0, 0, 0},
      {"a cycle the recorder missed: left out",
       [&](Recording& r) {
         std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 1024, 0.0f);
         // The flags are sized from the edited output so that they line up with it. Without them,
         // zeros in speech count as a loss and a zero stretch, as in the rows above.
         r.unobserved.assign(r.out.size(), 0);
         std::fill_n(r.unobserved.begin() + static_cast<std::ptrdiff_t>(at(speech)), 1024, 1);
       },
       0, 0, 0, 0, 0},
      {"not numbers in place of speech: garbled",
       [&](Recording& r) {
         for (std::size_t k = 0; k < 200; ++k)
           r.out[at(speech) + k] = k % 2 ? std::numeric_limits<float>::quiet_NaN()
                                         : std::numeric_limits<float>::infinity();
       },
       0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = faithful(in);
    c.edit(r);
    SampleMapOptions options;
    options.gain = kGain;
    const auto map = mapSamples(r.out, in, options, r.unobserved);
    EXPECT_EQ(map.lost.size(), c.lost);
    EXPECT_EQ(map.cuts.size(), c.cuts);
    EXPECT_EQ(map.repeats.size(), c.repeats);
    EXPECT_EQ(map.foreign.size(), c.foreign);
    EXPECT_EQ(map.zeros.size(), c.zeros);
    // Stops the test before `front()` is called on an empty vector.
    ASSERT_FALSE(map.runs.empty());
    // Every edit starts at output 13000 or later, so the first run still has the original delay.
    EXPECT_EQ(map.runs.front().lag, kLag);
  }
  // What a lost quantum passed over, and where.
  auto r = faithful(in);
  r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)),
              r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 256));
  SampleMapOptions options;
  options.gain = kGain;
  const auto map = mapSamples(r.out, in, options);
  ASSERT_EQ(map.lost.size(), 1u);
  EXPECT_EQ(map.lost[0].frames, 256);
  EXPECT_EQ(map.lost[0].inputFrom, speech);
  EXPECT_EQ(map.lost[0].at, at(speech));
  // `carried` is indexed by input sample: 48100 lies in the erased 48000 to 48255, while 48300 was
  // played after the step.
  EXPECT_FALSE(map.carried[speech + 100]);
  EXPECT_TRUE(map.carried[speech + 300]);
  // Zeros in place, then a quantum passed over: all of that input is lost.
  r = faithful(in);
  std::fill_n(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 256, 0.0f);
  r.out.erase(r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 256),
              r.out.begin() + static_cast<std::ptrdiff_t>(at(speech) + 512));
  const auto replaced = mapSamples(r.out, in, options);
  ASSERT_EQ(replaced.lost.size(), 1u);
  // The output got only 256 samples shorter, but the zeros hide another 256, so the loss is larger
  // than the step in the delay.
  EXPECT_EQ(replaced.lost[0].frames, 512);
  EXPECT_EQ(replaced.lost[0].inputFrom, speech);
}

// Loud speech clips to full scale at every peak. A gap inserted before the
// input that ends on such a flat top is no repeat: the top fits every other
// top nearby exactly, and placed there, the map read the step back to the
// true delay as input played again (a live run counted 936 samples so).
TEST(SampleMap, AGapEndingOnAClippedPeakIsNoRepeat) {
  auto in = makeInput();
  for (std::size_t k = kSpeechFrom; k < kSpeechTo; ++k) in[k] *= 3.0f;  // peaks at 0.9, × 1.25
  const auto clipped = [&](std::size_t k) { return in[k] * kGain >= 1.0f; };
  // Starting at 48000 keeps the search inside speech, where the tone reaches a positive peak about
  // every 155 samples, so the loop ends.
  std::size_t top = kRate;
  while (!(clipped(top) && !clipped(top - 1))) ++top;  // where a flat top begins
  for (const std::size_t gap : {1024u, 512u, 256u}) {
    SCOPED_TRACE(gap);
    Recording r;
    r.out.assign(static_cast<std::size_t>(kLag), 0.0f);
    for (float x : in) r.out.push_back(std::clamp(x * kGain, -1.0f, 1.0f));
    // The first sample after the zeros is the start of a flat top, and all input from there on
    // plays `gap` samples later: with 1024, the last run has a delay of 2024.
    r.out.insert(r.out.begin() + static_cast<std::ptrdiff_t>(at(top)), gap, 0.0f);
    SampleMapOptions options;
    options.gain = kGain;
    const auto map = mapSamples(r.out, in, options);
    EXPECT_EQ(map.repeats.size(), 0u);
    EXPECT_EQ(map.lost.size(), 0u);
    EXPECT_EQ(map.zeros.size(), 1u);
    ASSERT_FALSE(map.runs.empty());
    EXPECT_EQ(map.runs.back().lag, kLag + static_cast<std::int64_t>(gap));
  }
}

// Empty, or not made of the input at all: nothing maps, nothing breaks.
TEST(SampleMap, AnEmptyOrUnrelatedRecordingMapsToNothing) {
  const auto in = makeInput();
  EXPECT_TRUE(mapSamples({}, in).runs.empty());
  EXPECT_TRUE(mapSamples(in, {}).runs.empty());
  // A tone near 76 Hz, unlike the input's 310 Hz, that the map must report as a single foreign
  // stretch and not as many pieces.
  std::vector<float> other(kRate);
  for (std::size_t k = 0; k < other.size(); ++k)
    other[k] = 0.25f * std::sin(0.01f * static_cast<float>(k));
  const auto map = mapSamples(other, in);
  EXPECT_TRUE(map.runs.empty());
  EXPECT_EQ(map.foreign.size(), 1u) << "all of it foreign";
}

}  // namespace
}  // namespace testsupport::live
