// Speech-in-noise fixtures: phrases from espeak-ng, alignment and dropout measures.
#include "testsupport/SpeechInNoise.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "testsupport/AudioFixtures.h"

namespace testsupport {

// The two searches run inwards from either end, so quiet samples between the first and last loud
// ones stay in the result.
std::vector<float> trimmed(const std::vector<float>& samples) {
  const auto loud = [](float x) { return std::abs(x) > 0.00316f; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  // base() of a reverse iterator points one past the loud sample it found, so the half-open range
  // below includes that sample.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  // With no loud sample, first is end() and last is begin(), so the test fails and the result is
  // empty.
  return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

Phrases phrasesWithPauses(double seconds, double pause, double lead, int sampleRate) {
  static const char* texts[] = {
      "The quick brown fox jumps over the lazy dog",
      "Please call me back when you have a moment",
      "We will meet again at the station tomorrow morning",
      "Noise cancellation keeps the voice and removes the hum",
  };
  std::vector<std::vector<float>> phrases;
  // Each phrase is trimmed before use, so the spans and pauses below are not blurred by the
  // synthesiser's own padding.
  for (const char* text : texts) phrases.push_back(trimmed(speech(text, sampleRate)));
  const auto rate = static_cast<double>(sampleRate);
  Phrases p;
  p.clean.assign(static_cast<std::size_t>(lead * rate), 0.0f);
  // The length is tested only before a phrase is added, so the last phrase and its pause are whole
  // and the result may run past `seconds`.
  for (std::size_t k = 0; static_cast<double>(p.clean.size()) < seconds * rate; ++k) {
    const auto& phrase = phrases[k % phrases.size()];
    const auto begin = static_cast<std::int64_t>(p.clean.size());
    p.clean.insert(p.clean.end(), phrase.begin(), phrase.end());
    // Noted before the pause is appended, so a span covers speech only. With a lead of 1 s at
    // 48000 Hz the first span begins at 48000.
    p.spans.emplace_back(begin, static_cast<std::int64_t>(p.clean.size()));
    p.clean.resize(p.clean.size() + static_cast<std::size_t>(pause * rate), 0.0f);
  }
  return p;
}

Phrases sixtySecondsOfPhrases(int sampleRate) {
  return phrasesWithPauses(60.0, 2.0, 1.0, sampleRate);
}

double siSdrAt(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag) {
  // Must come before the subtraction below, which is unsigned and would wrap for a lag past the
  // end.
  if (lag >= estimate.size()) return -1e9;
  const auto n = std::min(estimate.size() - lag, reference.size());
  return siSdr(std::span<const float>(estimate.data() + lag, n),
               std::span<const float>(reference.data(), n));
}

std::size_t bestLag(const std::vector<float>& estimate, const std::vector<float>& reference,
                    std::size_t maxLag, int sampleRate) {
  const std::vector<float> head(
      reference.begin(),
      reference.begin() +
          std::min<std::ptrdiff_t>(12 * std::ptrdiff_t{sampleRate}, std::ssize(reference)));
  constexpr std::size_t step = 8;
  std::size_t best = 0;
  double bestValue = -1e9;
  // Both passes share this. The strict comparison keeps the lag tried first when two score the
  // same.
  auto consider = [&](std::size_t lag) {
    if (const double v = siSdrAt(estimate, head, lag); v > bestValue) bestValue = v, best = lag;
  };
  for (std::size_t lag = 0; lag <= maxLag; lag += step) consider(lag);
  const auto coarse = best;
  // Tries the lags the coarse pass stepped over: a coarse best of 16 gives 8 to 24. A coarse best
  // of 8 or less starts at 0, since the unsigned subtraction must not wrap.
  for (std::size_t lag = coarse > step ? coarse - step : 0; lag <= coarse + step; ++lag)
    consider(lag);
  return best;
}

// Unlike bestLag, this scores against the whole reference and returns the value, not the lag.
double bestSiSdr(const std::vector<float>& estimate, const std::vector<float>& reference,
                 std::size_t maxLag, std::size_t step) {
  std::size_t coarse = 0;
  double best = -1e9;
  for (std::size_t lag = 0; lag <= maxLag; lag += step)
    if (const double v = siSdrAt(estimate, reference, lag); v > best) best = v, coarse = lag;
  for (std::size_t lag = coarse > step ? coarse - step : 0; lag <= coarse + step; ++lag)
    best = std::max(best, siSdrAt(estimate, reference, lag));
  return best;
}

std::int64_t longestZeroRunInPhrases(
    const std::vector<float>& recorded,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::size_t lag,
    int sampleRate) {
  std::int64_t longest = 0;
  for (const auto& [begin, end] : spans) {
    // Starts afresh for each phrase, so zeros at the end of one are not joined to zeros in the
    // next.
    std::int64_t run = 0;
    // Spans count in clean samples; adding `lag` gives the place in the recording. At 48000 Hz the
    // first 12000 samples are skipped, and a phrase no longer than that adds nothing.
    for (auto k = begin + sampleRate / 4; k < end; ++k) {
      const auto at = static_cast<std::size_t>(k) + lag;
      // What lies past the end of the recording is not counted as zeros.
      if (at >= recorded.size()) break;
      run = recorded[at] == 0.0f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

}  // namespace testsupport
