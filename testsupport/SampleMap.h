// Where each sample of a recording came from: a recorded output mapped sample
// by sample against the input it was made of (output = gain × input, clipped
// to full scale), so that every lost, repeated or foreign stretch shows. A
// delay that holds for a second says nothing of a quantum lost and another
// played twice inside it; this map does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport::live {

struct SampleMapOptions {
  float gain = 1.0f;
  /// How far from where the map stood a stretch is looked for (±, input samples).
  std::size_t searchFrames = 3 * 48000;
  /// A forward jump of this many input samples or more is a lost stretch...
  std::size_t lostFrames = 64;
  /// ... when a millisecond of the input it passes over is at -50 dBFS or
  /// above, and it is not a cut the backlog keeper makes: at most
  /// `quietCutFrames` of input quiet as a whole.
  std::size_t quietCutFrames = 352;
  /// Output samples that match no input: a stretch longer than a crossfade's
  /// seam with a millisecond at -50 dBFS or above is foreign (a keeper's
  /// stretch of a pause, played back and forth, is quiet).
  std::size_t seamFrames = 64;
  /// A run of exact zeros this long where the input is in speech is a zero stretch.
  std::size_t zeroFrames = 48;
  std::size_t millisecondFrames = 48;
  float quietRms = 0.0031623f;  ///< -50 dBFS
  float speechRms = 0.01f;      ///< -40 dBFS
};

struct SampleMap {
  /// output[outBegin, outEnd) = gain × input[outBegin - lag, outEnd - lag).
  struct Run {
    std::size_t outBegin = 0, outEnd = 0;
    std::int64_t lag = 0;
  };
  /// Where the map moves on between two runs: `frames` input samples passed
  /// over (positive: lost; negative: played again), at output sample `at`.
  struct Step {
    std::size_t at = 0;
    std::int64_t frames = 0;
    std::size_t inputFrom = 0;  ///< the first input sample passed over (or played again)
    /// Where the samples passed over lie: somewhere in [inputFrom, inputFrom
    /// + span). A sample map places them exactly (span = frames); a map of
    /// windows knows only the input between the windows on either side.
    std::size_t span = 0;
  };
  /// Output samples that match no input: where and how long, and the input
  /// the map stood at there (by the run before them).
  struct Stretch {
    std::size_t at = 0, length = 0;
    std::int64_t inputAt = 0;
  };
  std::vector<Run> runs;
  std::vector<Step> lost;        ///< forward jumps over input with sound (not keeper cuts)
  std::vector<Step> cuts;        ///< forward jumps the keeper may make (quiet input)
  std::vector<Step> repeats;     ///< backward jumps: input played again
  std::vector<Stretch> foreign;  ///< unmatched, not silent, longer than a seam
  std::vector<Stretch> zeros;    ///< exact zeros where the input was in speech
  /// The input samples some run of the output carries, as a mask over the input.
  std::vector<std::uint8_t> carried;
};

/// Maps `output` against `input`; output samples where `unobserved` is set
/// (a recorder's own missed cycles; may be empty) are left out of every finding.
SampleMap mapSamples(const std::vector<float>& output, const std::vector<float>& input,
                     const SampleMapOptions& options = {},
                     const std::vector<std::uint8_t>& unobserved = {});

/// Marks in `map.carried` (sized to the input) the input samples its runs carry.
void markCarried(SampleMap& map, std::size_t inputFrames);

}  // namespace testsupport::live
