// Speech-in-noise fixtures for the end-to-end tests: a minute of espeak-ng phrases with
// pauses, and the alignment and dropout measures asserted on what comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

// The span of `samples` louder than -50 dBFS (espeak-ng pads its speech with silence).
std::vector<float> trimmed(const std::vector<float>& samples);

// A minute of phrases with pauses between them, and the sample spans of the phrases.
struct Phrases {
  std::vector<float> clean;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // [begin, end)
};

// One second of silence, then four phrases in turn, each followed by two seconds of
// silence, until a minute is full. Throws std::runtime_error when espeak-ng or sox fail.
Phrases sixtySecondsOfPhrases(int sampleRate);
// `lead` seconds of silence, then the same four phrases in turn, each followed by
// `pause` seconds of silence, at least `seconds` long.
Phrases phrasesWithPauses(double seconds, double pause, double lead, int sampleRate);

// SI-SDR of `estimate` delayed by `lag` against `reference`, over the common length;
// -1e9 when the lag is past the estimate.
double siSdrAt(const std::vector<float>& estimate, const std::vector<float>& reference,
               std::size_t lag);

// The lag (0 ... maxLag) at which `estimate` best matches the first 12 s of
// `reference`: every 8th lag, then each lag around the best.
std::size_t bestLag(const std::vector<float>& estimate, const std::vector<float>& reference,
                    std::size_t maxLag, int sampleRate);

// The best SI-SDR of `estimate` against `reference` delayed by 0 ... maxLag samples:
// every `step`th lag, then every lag around the best of those.
double bestSiSdr(const std::vector<float>& estimate, const std::vector<float>& reference,
                 std::size_t maxLag, std::size_t step = 8);

// The longest run of exact zeros in `recorded` inside the phrases at `lag`, skipping
// each phrase's first 250 ms (a gate's attack): a lost or never-written buffer, since
// speech under noise is never exactly 0.
std::int64_t longestZeroRunInPhrases(
    const std::vector<float>& recorded,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::size_t lag,
    int sampleRate);

}  // namespace testsupport
