// The window map finds, in a recording that is not sample-exact, what was
// lost, played again, garbled or left silent inside speech, and nothing else:
// a table of made-up recordings of one input through a smoothing filter.
#include "testsupport/WindowMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace testsupport::live::windows {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kQuantum = 1024;
constexpr std::int64_t kLag = 1000;
// Speech (noise at about -16 dBFS, as a voice is to a correlation) from 0.5 s
// to 1.5 s, a floor near -66 dBFS throughout.
constexpr std::size_t kSpeechFrom = kRate / 2, kSpeechTo = 3 * kRate / 2;

std::vector<float> makeInput() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> floor(-0.0009f, 0.0009f);
  std::normal_distribution<float> voice(0.0f, 0.15f);
  std::vector<float> in(2 * kRate);
  for (std::size_t k = 0; k < in.size(); ++k) {
    in[k] = floor(random);
    if (k >= kSpeechFrom && k < kSpeechTo) in[k] += voice(random);
  }
  return in;
}

// A voice from kSpeechFrom to kSpeechTo over the floor: `harmonics` - 1
// harmonics of a pitch `f0` that glides by `glide` of itself, three times a
// second, each at 1/h and a phase of its own.
std::vector<float> makeVoice(unsigned seed, double f0, double glide, std::size_t harmonics) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> floor(-0.0009f, 0.0009f);
  std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
  std::vector<double> phases(harmonics);
  for (auto& p : phases) p = phase(random);
  std::vector<float> in(2 * kRate);
  for (std::size_t k = 0; k < in.size(); ++k) {
    in[k] = floor(random);
    if (k < kSpeechFrom || k >= kSpeechTo) continue;
    const double t = static_cast<double>(k) / kRate;
    const double pitch = f0 * (1.0 + glide * std::sin(2 * M_PI * 3.0 * t));
    double v = 0;
    for (std::size_t h = 1; h < phases.size(); ++h)
      v += std::sin(2 * M_PI * pitch * static_cast<double>(h) * t + phases[h]) /
           static_cast<double>(h);
    in[k] += static_cast<float>(0.08 * v);
  }
  return in;
}

// What a denoiser or a converter makes of the input: nothing sample-exact
// (a gain and a gentle low-pass), at a lag.
std::vector<float> throughThePath(const std::vector<float>& in) {
  std::vector<float> out(static_cast<std::size_t>(kLag), 0.0f);
  float previous = 0.0f;
  for (float x : in) {
    out.push_back(0.9f * (0.9f * x + 0.1f * previous));
    previous = x;
  }
  return out;
}

std::size_t at(std::size_t m) { return m + static_cast<std::size_t>(kLag); }

// How every case here is mapped: the graph's quantum, the delay looked for
// within a second.
WindowMapOptions mapOptions() {
  WindowMapOptions options;
  options.quantum = kQuantum;
  options.searchFrames = kRate;
  return options;
}

void erase(std::vector<float>& out, std::size_t from, std::size_t n) {
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(from),
            out.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(WindowMap, FindsWhatWasLostPlayedAgainGarbledOrSilentAndNothingElse) {
  const auto in = makeInput();
  const std::size_t speech = kRate, pause = kRate / 4;
  struct Case {
    const char* what;
    std::function<void(std::vector<float>&)> edit;
    std::size_t lost, repeats, garbled, zeros;
    float heldDownBelow = 0.0f;  // a denoiser's output: what it may hold down
  };
  // What a denoiser leaves of speech it takes for noise: its gain falls to
  // `down` as one 512-sample hop's mask fades into the next (a raised
  // cosine), stays there for a quantum, where what is left is a residue that
  // correlates with nothing, and rises again.
  const auto heldDown = [&](float down) {
    return [&, down](std::vector<float>& out) {
      std::mt19937 other(98);
      std::normal_distribution<float> noise(0.0f, 0.15f * down);
      const std::size_t fade = 512, from = at(speech);
      for (std::size_t k = 0; k < kQuantum + 2 * fade; ++k) {
        const auto edge = std::min(k, kQuantum + 2 * fade - 1 - k);
        const float g =
            edge < fade
                ? 0.5f + 0.5f * std::cos(static_cast<float>(M_PI) * static_cast<float>(edge) / fade)
                : 0.0f;
        out[from + k] = g * out[from + k] + (1.0f - g) * noise(other);
      }
    };
  };
  const Case cases[] = {
      {"faithful at a lag", [](std::vector<float>&) {}, 0, 0, 0, 0},
      {"a quantum lost in speech", [&](auto& out) { erase(out, at(speech), kQuantum); }, 1, 0, 0,
       0},
      {"two quanta lost apart",
       [&](auto& out) {
         erase(out, at(speech + 9000), kQuantum);
         erase(out, at(speech), kQuantum);
       },
       2, 0, 0, 0},
      {"a quantum played again",
       [&](auto& out) {
         const std::vector<float> again(
             out.begin() + static_cast<std::ptrdiff_t>(at(speech)),
             out.begin() + static_cast<std::ptrdiff_t>(at(speech) + kQuantum));
         out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(speech) + kQuantum), again.begin(),
                    again.end());
       },
       0, 1, 0, 0},
      {"the keeper's 9-sample cut in speech: nothing",
       [&](auto& out) { erase(out, at(speech), 9); }, 0, 0, 0, 0},
      {"the keeper's cuts of 9 samples in three hops in a row, 10 ms apart: nothing",
       [&](auto& out) {
         for (std::size_t hop = 0; hop < 3; ++hop) erase(out, at(speech) + 480 * hop, 9);
       },
       0, 0, 0, 0},
      {"a delay step of 300 samples, no whole quantum: nothing",
       [&](auto& out) { erase(out, at(speech), 300); }, 0, 0, 0, 0},
      {"352 samples of a pause cut: nothing (not judged)",
       [&](auto& out) { erase(out, at(pause), 352); }, 0, 0, 0, 0},
      {"a block of another sound in place of speech",
       [&](auto& out) {
         std::mt19937 other(99);
         std::normal_distribution<float> noise(0.0f, 0.15f);
         for (std::size_t k = 0; k < kQuantum; ++k) out[at(speech) + k] = noise(other);
       },
       0, 0, 1, 0},
      {"a quantum skipped, then played 13 ms late mixed with the next, the old lag after "
       "it: lost and garbled",
       [&](auto& out) {
         const std::size_t s = at(speech);
         std::vector<float> skipped(out.begin() + static_cast<std::ptrdiff_t>(s),
                                    out.begin() + static_cast<std::ptrdiff_t>(s + kQuantum));
         erase(out, s, kQuantum);
         const std::size_t late = s + 624;
         std::vector<float> garbled(kQuantum);
         for (std::size_t k = 0; k < kQuantum; ++k)
           garbled[k] = 0.5f * (out[late + k] + skipped[k]);
         out.insert(out.begin() + static_cast<std::ptrdiff_t>(late), garbled.begin(),
                    garbled.end());
       },
       1, 0, 1, 0},
      {"a quarter quantum of speech played as zeros in place: a zero stretch, not garbled",
       [&](auto& out) {
         std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 256, 0.0f);
       },
       0, 0, 0, 1},
      {"a quantum of speech played as zeros in place: lost, and a zero stretch",
       [&](auto& out) {
         std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at(speech)), kQuantum, 0.0f);
       },
       1, 0, 0, 1},
      {"a quantum of zeros inserted in speech (the delay steps): a zero stretch, nothing lost",
       [&](auto& out) {
         out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(speech)), kQuantum, 0.0f);
       },
       0, 0, 0, 1},
      {"47 zeros in speech: too short to count",
       [&](auto& out) {
         std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at(speech)), 47, 0.0f);
       },
       0, 0, 0, 0},
      {"not numbers in place of speech: garbled",
       [&](auto& out) {
         for (std::size_t k = 0; k < 480; ++k)
           out[at(speech) + k] = k % 2 ? std::numeric_limits<float>::quiet_NaN()
                                       : std::numeric_limits<float>::infinity();
       },
       0, 0, 1, 0},
      {"a denoiser holds a quantum of speech 30 dB down: its work, not garbled", heldDown(0.03f), 0,
       0, 0, 0, 0.316f},
      {"the same through a path that passes every window on: garbled", heldDown(0.03f), 0, 0, 1, 0},
      {"another sound 6 dB down from a denoiser: garbled", heldDown(0.5f), 0, 0, 1, 0, 0.316f},
      {"a quantum lost across what a denoiser held down: still lost",
       [&](auto& out) {
         heldDown(0.03f)(out);
         erase(out, at(speech) + 2 * kQuantum, kQuantum);
       },
       1, 0, 0, 0, 0.316f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = throughThePath(in);
    c.edit(out);
    auto options = mapOptions();
    options.heldDownBelow = c.heldDownBelow;
    const auto map = mapWindows(out, in, options);
    EXPECT_EQ(map.map.lost.size(), c.lost);
    EXPECT_EQ(map.map.repeats.size(), c.repeats);
    EXPECT_EQ(map.map.foreign.size(), c.garbled);
    EXPECT_EQ(map.map.zeros.size(), c.zeros);
    // Only speech is judged: a second of it, in 5 ms windows.
    EXPECT_NEAR(static_cast<double>(map.judged.size()), 200.0, 10.0);
  }
  // What a lost quantum passed over.
  auto out = throughThePath(in);
  erase(out, at(speech), kQuantum);
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  ASSERT_FALSE(map.judged.empty());
  EXPECT_EQ(map.judged.front().lag, kLag);
  ASSERT_EQ(map.map.lost.size(), 1u);
  EXPECT_EQ(map.map.lost[0].frames, static_cast<std::int64_t>(kQuantum));
  EXPECT_NEAR(static_cast<double>(map.map.lost[0].inputFrom), static_cast<double>(speech), 240.0);
  EXPECT_FALSE(map.map.carried[speech + 500]);
  EXPECT_TRUE(map.map.carried[speech + kQuantum + 500]);
}

// Across a pause the delay may step without a loss: a gap played before
// input that came late makes it later. The window or two where the output
// goes over to the later delay fit nowhere, and are that step's seam; where
// the delay shrank instead, input was passed over as speech began.
TEST(WindowMap, AStepAcrossAPauseIsASeamOnlyWhereTheDelayGrew) {
  auto in = makeInput();
  // A 100 ms pause in the speech: its floor only.
  const std::size_t resume = kRate;
  std::mt19937 random(12);
  std::uniform_real_distribution<float> floor(-0.0009f, 0.0009f);
  for (std::size_t k = resume - kRate / 10; k < resume; ++k) in[k] = floor(random);
  struct Case {
    const char* what;
    std::function<void(std::vector<float>&)> edit;
    std::size_t lost, garbled, zeros;
  };
  const Case cases[] = {
      {"two quanta of zeros just before speech resumes, the speech late, a quantum of it "
       "passed over 100 samples in (its input lost): a zero stretch",
       [&](auto& out) {
         out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(resume) - 300), 2 * kQuantum,
                    0.0f);
         erase(out, at(resume) + 2 * kQuantum + 100, kQuantum);
       },
       0, 0, 1},
      {"a quantum passed over just after speech resumes: garbled",
       [&](auto& out) { erase(out, at(resume) + 120, kQuantum); }, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = throughThePath(in);
    c.edit(out);
    auto options = mapOptions();
    const auto map = mapWindows(out, in, options);
    EXPECT_EQ(map.map.lost.size(), c.lost);
    EXPECT_EQ(map.map.foreign.size(), c.garbled);
    EXPECT_EQ(map.map.zeros.size(), c.zeros);
  }
}

// In a voice, a delay a pitch period away fits nearly as well as the true
// one: the keeper's cuts of a few samples a hop must not be taken for steps
// to such an alias.
TEST(WindowMap, AVoicesPitchPeriodIsNoDelayStep) {
  // Speech voiced at 120 Hz (a 400-sample period), harmonics up to 4 kHz.
  const auto in = makeVoice(5, 120.0, 0.0, 33);
  auto out = throughThePath(in);
  // The keeper working off a backlog in speech: 9 samples out of every 480-sample hop.
  for (std::size_t m = kSpeechTo - 480; m >= kSpeechFrom + 480; m -= 480) erase(out, at(m), 9);
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.lost.size(), 0u);
  EXPECT_EQ(map.map.repeats.size(), 0u);
  EXPECT_EQ(map.map.foreign.size(), 0u);
  EXPECT_NEAR(static_cast<double>(map.judged.size()), 200.0, 10.0);
}

// A gap of two quanta in speech (the delay steps by its length), and the
// first window after it, where speech comes back through a converter's
// ringing, fitting 203 samples off the delay before the gap: no step of its
// own. Only a delay within the keeper's reach (its cuts of two hops) holds
// without the next window fitting there too.
TEST(WindowMap, AWindowFittingAFewHundredSamplesOffAfterAGapIsNoStep) {
  const auto in = makeInput();
  const auto clean = throughThePath(in);
  auto out = clean;
  const std::size_t window = 240, p = 4 * kRate / 5 / window * window, gap = 2 * kQuantum;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(p), gap, 0.0f);
  const std::size_t next = (p + gap + window - 1) / window * window;
  for (std::size_t n = next; n < next + window; ++n) out[n] = clean[n - 203];
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.lost.size(), 0u);
  EXPECT_EQ(map.map.repeats.size(), 0u);
  EXPECT_EQ(map.map.foreign.size(), 0u);
  EXPECT_EQ(map.map.zeros.size(), 1u);
}

// The keeper working off a backlog in a voice that glides (2 % three times
// a second): 9 samples out of every hop for a second. Its windows may fit
// a few pitch periods away for a while, the map stepping there and back;
// they fit the delay they left all along, so nothing was played again or
// passed over. Input really played again and, 20 ms on, passed over does
// not fit the delay it left: both count.
TEST(WindowMap, AVoiceFittingPeriodsAwayWhileTheKeeperCutsHoldsItsDelay) {
  // The keeper's 9 samples out of every hop, through the whole of the speech.
  const auto workedOff = [](const std::vector<float>& in) {
    auto out = throughThePath(in);
    for (std::size_t m = kSpeechTo - 480; m >= kSpeechFrom + 480; m -= 480)
      erase(out, at(m) + 100, 9);
    return out;
  };
  const auto in = makeVoice(9, 120.0, 0.02, 33);
  const auto map = mapWindows(workedOff(in), in, mapOptions());
  EXPECT_EQ(map.map.lost.size(), 0u);
  EXPECT_EQ(map.map.repeats.size(), 0u);
  EXPECT_EQ(map.map.foreign.size(), 0u);

  // Gliding 10 %: a window with one of the cuts in it may fit a pitch period
  // away better than either side of the cut; it is the cut's seam all the same.
  const auto wide = makeVoice(5, 110.0, 0.10, 33);
  const auto seams = mapWindows(workedOff(wide), wide, mapOptions());
  EXPECT_EQ(seams.map.foreign.size(), 0u);
  EXPECT_EQ(seams.map.lost.size() + seams.map.repeats.size(), 0u);

  const auto noise = makeInput();
  auto twice = throughThePath(noise);
  const std::size_t p = at(kRate);
  const std::vector<float> again(twice.begin() + static_cast<std::ptrdiff_t>(p - kQuantum),
                                 twice.begin() + static_cast<std::ptrdiff_t>(p));
  twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(p), again.begin(), again.end());
  erase(twice, p + kQuantum + 960, kQuantum);
  const auto both = mapWindows(twice, noise, mapOptions());
  EXPECT_EQ(both.map.repeats.size(), 1u);
  EXPECT_EQ(both.map.lost.size(), 1u);
}

// The keeper cuts a few samples a hop in speech. In a voice, the window
// just after a cut may fit the delay after it while the next window, with
// the next cut in it, fits neither: the delay after a cut holds nonetheless,
// and nothing is garbled.
TEST(WindowMap, TheKeepersCutsInAVoiceAreNoGarbling) {
  const auto in = makeVoice(5, 200.0, 0.05, 33);
  auto out = throughThePath(in);
  // 9 samples cut in three hops in a row, the first 270 samples into a
  // window of 240 (the windows start at the output's first sample).
  for (std::size_t hop = 3; hop-- > 0;) erase(out, at(kRate) + 270 + 480 * hop, 9);
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.foreign.size(), 0u);
  EXPECT_EQ(map.map.lost.size(), 0u);
  EXPECT_EQ(map.map.repeats.size(), 0u);
}

// A hiss in a low voice, and one of the keeper's cuts in the middle of the
// window that holds it: that window fits neither the delay before the cut
// nor the one after, while the next (the low voice alone) still fits the
// delay before it, a few samples off. The window is the cut's seam. Another
// hiss in its place is garbled all the same.
TEST(WindowMap, AKeepersCutThroughAHissIsItsSeam) {
  auto in = makeVoice(7, 150.0, 0.0, 4);  // harmonics up to 450 Hz
  std::mt19937 random(3);
  std::normal_distribution<float> hiss(0.0f, 0.1f);
  const std::size_t window = 240, from = 200 * window - static_cast<std::size_t>(kLag);
  for (std::size_t k = from; k < from + window; ++k) in[k] += hiss(random);
  const auto cut = [&](std::vector<float>& out) { erase(out, at(from) + window / 2, 9); };
  struct Case {
    const char* what;
    std::function<void(std::vector<float>&)> edit;
    std::size_t cutFrames, garbled;
  };
  const Case cases[] = {
      {"a cut of 9 samples", cut, 9, 0},
      {"the same, read as a path that never cuts", cut, 0, 1},
      {"a cut of 9 samples through another hiss",
       [&](auto& out) {
         for (std::size_t k = 0; k < window; ++k) out[at(from) + k] = 0.9f * hiss(random);
         cut(out);
       },
       9, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = throughThePath(in);
    c.edit(out);
    auto options = mapOptions();
    options.cutFrames = c.cutFrames;
    const auto map = mapWindows(out, in, options);
    EXPECT_EQ(map.map.foreign.size(), c.garbled);
    EXPECT_EQ(map.map.lost.size(), 0u);
    EXPECT_EQ(map.map.repeats.size(), 0u);
  }
}

// A quantum lost in a low voice, and one of the keeper's cuts through a
// hiss two windows later: the window after the step confirms the new delay
// though the next one, holding the cut, fits it only in two parts. One
// lost quantum, nothing garbled.
TEST(WindowMap, ACutAfterAStepConfirmsIt) {
  auto in = makeVoice(7, 150.0, 0.0, 4);
  const std::size_t window = 240, p = 200 * window;  // a window's first output sample
  // The output from p + 120 on plays the input a quantum further on; the
  // third window from p (p + 480) holds a hiss, cut in its middle.
  const auto hissFrom = p + 2 * window - static_cast<std::size_t>(kLag) + kQuantum;
  std::mt19937 random(3);
  std::normal_distribution<float> hiss(0.0f, 0.1f);
  for (std::size_t k = hissFrom; k < hissFrom + window; ++k) in[k] += hiss(random);
  auto out = throughThePath(in);
  erase(out, p + 120, kQuantum);
  erase(out, p + 2 * window + window / 2, 9);
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.lost.size(), 1u);
  EXPECT_EQ(map.map.foreign.size(), 0u);
  EXPECT_EQ(map.map.repeats.size(), 0u);
}

// Input that came late and then input that never came: the output ran dry
// while it waited for the first and played a gap, as long as the input that
// never came, before it; then it played the late input and passed over the
// lost. In a voice, a delay a pitch period (here 240 samples, nearer than
// the keeper's cuts are looked for) from the delay before the gap fits the
// late input's first window nearly as well as the true one (the gap's
// length further on) and must not be taken: the step after it would then
// seem to pass over the late input, which was played.
TEST(WindowMap, AGapPlayedBeforeLateInputStepsOverTheLostInputOnly) {
  // Voiced at 200 Hz, the pitch gliding 3 % either way, as a voice's does.
  const auto in = makeVoice(7, 200.0, 0.03, 20);
  const std::size_t lostAt = kRate + 96, lateAt = lostAt - kQuantum;
  auto out = throughThePath(in);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(lateAt)), kQuantum, 0.0f);
  erase(out, at(lostAt) + kQuantum, kQuantum);
  auto options = mapOptions();
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.foreign.size(), 0u);
  EXPECT_EQ(map.map.zeros.size(), 1u);
  ASSERT_EQ(map.map.lost.size(), 1u);
  const auto& step = map.map.lost[0];
  EXPECT_NEAR(static_cast<double>(step.frames), static_cast<double>(kQuantum), 240.0);
  // The input passed over lies within the step's span, and the late input was played.
  EXPECT_LE(step.inputFrom, lostAt);
  EXPECT_GE(step.inputFrom + std::max<std::size_t>(step.span, kQuantum), lostAt + kQuantum);
  for (std::size_t m = lateAt + 240; m < lostAt - 240; m += 48)
    EXPECT_TRUE(map.map.carried[m]) << "late input at " << m << " not carried";
}

// A garbled window counts against a recording only where the one beside it
// played the same input cleanly: what both garbled is the graph's.
TEST(WindowMap, GarbledIsCountedOnlyWhereTheOtherPlayedItCleanly) {
  const auto in = makeInput();
  const auto clean = throughThePath(in);
  auto garbled = clean;
  for (std::size_t k = 0; k < kQuantum; ++k) garbled[at(kRate) + k] *= k % 3 ? -1.0f : 1.0f;
  auto options = mapOptions();
  const auto a = mapWindows(garbled, in, options);
  const auto b = mapWindows(clean, in, options);
  ASSERT_EQ(a.map.foreign.size(), 1u);
  EXPECT_EQ(garbledBeside(a, b), 1u);
  EXPECT_EQ(garbledBeside(a, a), 0u);
  EXPECT_EQ(garbledBeside(b, a), 0u);

  // What a denoiser made of the input: the same rebuilt quantum. Output that
  // fits it throughout is the denoiser's doing; output that fits neither is
  // the leg's. One denoiser run that fits is enough.
  auto rebuilt = in;
  for (std::size_t k = 0; k < kQuantum; ++k) rebuilt[kRate + k] *= k % 3 ? -1.0f : 1.0f;
  const auto byDenoiser = mapWindows(garbled, rebuilt, options);
  const auto byOther = mapWindows(garbled, makeVoice(3, 150.0, 0.1, 20), options);
  EXPECT_EQ(garbledBeside(a, b, 0.95f, {&byDenoiser}), 0u);
  EXPECT_EQ(garbledBeside(a, b, 0.95f, {&byOther, &byDenoiser}), 0u);
  EXPECT_EQ(garbledBeside(a, b, 0.95f, {&byOther}), 1u) << "a reference that fits nothing";
  auto twice = garbled;
  for (std::size_t k = 0; k < kQuantum; ++k) twice[at(kRate) + k] *= k % 2 ? -1.0f : 1.0f;
  const auto t = mapWindows(twice, in, options);
  const auto tByDenoiser = mapWindows(twice, rebuilt, options);
  EXPECT_EQ(garbledBeside(t, b, 0.95f, {&tByDenoiser}), 1u)
      << "garbled against the denoiser's version too";
}

// A window answers only for the input it covers, however far apart the
// judged windows lie (a pause between the first two of them included).
TEST(WindowMap, AWindowAnswersOnlyForTheInputItCovers) {
  WindowMap map;
  map.windowFrames = 240;
  map.judged = {{1000, 0, 0.9f}, {50000, 0, 0.99f}};
  EXPECT_FLOAT_EQ(map.correlationAtInput(1100), 0.9f);
  EXPECT_FLOAT_EQ(map.correlationAtInput(49900), 0.99f);
  EXPECT_LT(map.correlationAtInput(25000), 0.0f) << "a pause: nothing was judged there";
  EXPECT_LT(map.correlationAtInput(1500), 0.0f);
}

// Empty, silent or unrelated: nothing maps, nothing breaks.
TEST(WindowMap, AnEmptySilentOrUnrelatedRecordingMapsToNothing) {
  const auto in = makeInput();
  EXPECT_TRUE(mapWindows({}, in).judged.empty());
  EXPECT_TRUE(mapWindows(in, {}).judged.empty());
  EXPECT_TRUE(mapWindows(std::vector<float>(kRate, 0.0f), in).judged.empty());
  std::vector<float> other(2 * kRate);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  for (auto& x : other) x = noise(random);
  WindowMapOptions options;
  options.searchFrames = kRate / 4;
  const auto map = mapWindows(other, in, options);
  EXPECT_TRUE(map.map.runs.empty());
  EXPECT_TRUE(map.map.lost.empty());
  EXPECT_FALSE(map.map.foreign.empty()) << "all of its speech windows garbled";
}

// The recorder missing a cycle moves the output a quantum against the
// input it plays. In a voice, the delay before the miss may still fit the
// first windows after it, some pitch periods off the new one: the step to
// the new delay a few windows on is no quantum played again. A quantum
// really played again a few windows after a miss still is.
TEST(WindowMap, AStepAfterARecordersMissIsNoRepeat) {
  struct Case {
    const char* what;
    std::vector<float> input;
    bool playedAgain;
    std::size_t repeats;
  };
  const Case cases[] = {
      {"a voice at 117 Hz gliding 1 %", makeVoice(5, 117.0, 0.01, 33), false, 0},
      {"a voice at 130 Hz gliding 0.5 %", makeVoice(5, 130.0, 0.005, 33), false, 0},
      {"a voice at 200 Hz gliding 1 %", makeVoice(5, 200.0, 0.01, 33), false, 0},
      {"speech that fits one delay only", makeInput(), false, 0},
      {"a quantum played again three windows after the miss", makeInput(), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = throughThePath(c.input);
    const std::size_t miss = (kRate + 100) / 240 * 240;
    if (c.playedAgain) {
      const auto p = miss + 720;
      const std::vector<float> again(out.begin() + static_cast<std::ptrdiff_t>(p - kQuantum),
                                     out.begin() + static_cast<std::ptrdiff_t>(p));
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(p), again.begin(), again.end());
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(miss), kQuantum, 0.0f);
    std::vector<std::uint8_t> unobserved(out.size(), 0);
    std::fill_n(unobserved.begin() + static_cast<std::ptrdiff_t>(miss), kQuantum, 1);
    const auto map = mapWindows(out, c.input, mapOptions(), unobserved);
    EXPECT_EQ(map.map.repeats.size(), c.repeats);
    EXPECT_EQ(map.map.lost.size(), 0u);
  }
}

// The graph passing over two quanta, a few windows of output, and two more,
// in a held vowel whose input repeats 2955 samples on (two quanta and 907):
// the window of the first step fits as well at both its own delay and one
// that far further on, and the map may step there, then back by 907 at the
// second step. That is four quanta passed over, and nothing played again.
TEST(WindowMap, TwoStepsOfWholeQuantaThroughAHeldVowelAreNoRepeat) {
  auto in = makeInput();
  const std::size_t first = at(kRate) + 120, between = 960;
  const std::int64_t alias = 2 * kQuantum + 907;
  // The input played just after the first step, and what follows it,
  // repeats `alias` samples on.
  const auto u = first - static_cast<std::size_t>(kLag) + 2 * kQuantum;
  for (std::size_t k = u - 480; k < u + between + 480; ++k) in[k + alias] = in[k];
  auto out = throughThePath(in);
  erase(out, first + between + 2 * kQuantum, 2 * kQuantum);
  erase(out, first, 2 * kQuantum);
  // Looked for as far as at 96 kHz.
  auto options = mapOptions();
  options.trackFrames = 8192;
  const auto map = mapWindows(out, in, options);
  EXPECT_EQ(map.map.repeats.size(), 0u);
  std::int64_t passedOver = 0;
  for (const auto& step : map.map.lost) passedOver += step.frames;
  EXPECT_EQ(passedOver, 4 * static_cast<std::int64_t>(kQuantum));

  // The other way round: one quantum passed over, where the speech after it
  // repeats four quanta back and the window of the step fits a shade better
  // three quanta later. The map steps back three quanta, then four on.
  {
    auto vowel = makeInput();
    const std::size_t step = at(kRate) + 120, window = step / 240 * 240;
    const auto played = step - static_cast<std::size_t>(kLag) + kQuantum;
    for (std::size_t k = window - static_cast<std::size_t>(kLag); k < played - kQuantum; ++k)
      vowel[k - 3 * kQuantum] = vowel[k];
    for (std::size_t m = played; m < played + 960; ++m) vowel[m] = vowel[m - 4 * kQuantum];
    auto given = throughThePath(vowel);
    erase(given, step, kQuantum);
    const auto back = mapWindows(given, vowel, options);
    EXPECT_EQ(back.map.repeats.size(), 0u);
    std::int64_t net = 0;
    for (const auto& s : back.map.lost) net += s.frames;
    EXPECT_EQ(net, static_cast<std::int64_t>(kQuantum));
  }

  // The same steps where nothing repeats: the same four quanta.
  const auto plain = makeInput();
  auto straight = throughThePath(plain);
  erase(straight, first + between + 2 * kQuantum, 2 * kQuantum);
  erase(straight, first, 2 * kQuantum);
  const auto steps = mapWindows(straight, plain, options);
  EXPECT_EQ(steps.map.repeats.size(), 0u);
  passedOver = 0;
  for (const auto& step : steps.map.lost) passedOver += step.frames;
  EXPECT_EQ(passedOver, 4 * static_cast<std::int64_t>(kQuantum));
}

// One window that fits a quantum of older input, beside pauses (in the
// decay of a word, a denoiser's output may look like input some way off):
// a step only where the delay holds after it. A next window whose input at
// that delay is a pause confirms it only if the output is quiet there too,
// and a delay that speech after the pause leaves for the one before it was
// held by that window alone. Input really played again before a pause
// holds its delay after it.
TEST(WindowMap, AFarFitThatDoesNotHoldIsNoStep) {
  // The output's window grid (240 samples from its first sample) meets the
  // input at `s` on a window's edge.
  const std::size_t s = 48200, d = kQuantum, w = 240;
  ASSERT_EQ(at(s) % w, 0u);
  // A pause of 480 samples in the input at `s` - `d` (where the window
  // after the one playing older input reads it at the older delay), and
  // one of 1440 at `s`, where the output pauses after that window.
  const auto withPauses = [&](bool older, bool after) {
    auto in = makeInput();
    if (older)
      for (std::size_t k = s - d; k < s - d + 480; ++k) in[k] *= 0.001f;
    if (after)
      for (std::size_t k = s; k < s + 1440; ++k) in[k] *= 0.001f;
    return in;
  };
  struct Case {
    const char* what;
    bool olderPause, pauseAfter;
    bool playedAgain;  // a whole quantum played again, just before, instead of one window
    std::size_t repeats;
  };
  const Case cases[] = {
      {"the next window's input at the older delay is a pause, its output speech", true, false,
       false, 0},
      {"a pause after it, then speech at the delay before it", true, true, false, 0},
      {"a quantum played again three windows before a pause", false, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto in = withPauses(c.olderPause, c.pauseAfter);
    const auto clean = throughThePath(in);
    auto out = clean;
    const std::size_t window = at(s) - w;
    if (c.playedAgain) {
      const auto p = at(s) - 3 * w;
      const std::vector<float> again(out.begin() + static_cast<std::ptrdiff_t>(p - d),
                                     out.begin() + static_cast<std::ptrdiff_t>(p));
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(p), again.begin(), again.end());
    } else {
      for (std::size_t n = window; n < window + w; ++n) out[n] = clean[n - d];
    }
    const auto map = mapWindows(out, in, mapOptions());
    EXPECT_EQ(map.map.repeats.size(), c.repeats);
    EXPECT_EQ(map.map.lost.size(), 0u);
  }
}

// A denoiser's output that looks like input a quantum older for three
// windows before a pause, played at the leg's own delay: the map steps
// there, and only what the engine makes of the input tells that the leg
// played it where it stood. A leg that played older input fits the engine
// there at the older delay only, and keeps its step.
TEST(WindowMap, AStepTheEngineMadeIsExcusedOnlyAtTheLegsOwnDelay) {
  const std::size_t s = 48200, d = kQuantum, w = 240;
  auto in = makeInput();
  for (std::size_t k = s; k < s + 1440; ++k) in[k] *= 0.001f;
  // What the engine makes of the input: the input itself, but for three
  // windows before the pause, where it is the input a quantum older.
  auto engine = in;
  for (std::size_t k = s - 3 * w; k < s; ++k) engine[k] = in[k - d];
  const std::vector<const std::vector<float>*> references = {&engine};

  // The leg plays the engine's output at its own delay.
  const auto own = throughThePath(engine);
  auto map = mapWindows(own, in, mapOptions());
  EXPECT_EQ(map.map.repeats.size(), 1u);
  excuseStepsTheEngineMade(map, own, references, mapOptions());
  EXPECT_EQ(map.map.repeats.size(), 0u);
  EXPECT_EQ(map.map.lost.size(), 0u);

  // The leg plays the input a quantum older there itself: the engine made
  // no such thing at the delay the leg stood at.
  auto older = throughThePath(in);
  for (std::size_t n = at(s) - 3 * w; n < at(s); ++n) older[n] = older[n - d];
  auto played = mapWindows(older, in, mapOptions());
  excuseStepsTheEngineMade(played, older, {&in}, mapOptions());
  EXPECT_EQ(played.map.repeats.size(), 1u);
}

// A gap played at the end of a pause makes the delay a quantum longer, a
// step no one counts. Where the speech after it fits a delay a quantum and
// 100 samples shorter just as well for three windows (its input repeats
// that far on), the map takes that up, and steps from it to the true delay
// once the likeness ends: no quantum played again.
TEST(WindowMap, AStepFromALikenessTakenUpAfterAPauseIsNoRepeat) {
  const std::size_t s = 48200, q = kQuantum, likeness = 720;
  auto in = makeInput();
  for (std::size_t k = s; k < s + 1440; ++k) in[k] *= 0.001f;
  for (std::size_t m = s + 1440; m < s + 1440 + likeness; ++m) in[m + q + 100] = in[m];
  auto out = throughThePath(in);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(s) + 1440), q, 0.0f);
  const auto map = mapWindows(out, in, mapOptions());
  EXPECT_EQ(map.map.repeats.size(), 0u);
  EXPECT_EQ(map.map.lost.size(), 0u);
}

}  // namespace
}  // namespace testsupport::live::windows
