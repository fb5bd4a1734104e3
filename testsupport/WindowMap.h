// Where a recording that is not sample-exact came from (a denoiser's output,
// or a path through a rate converter): the output cut into 5 ms windows, each
// placed where it correlates best with the input near the delay found so far.
// Inside speech, a step of the delay by whole quanta is input passed over
// (lost) or played again, and a window that fits nowhere near is garbled.
// The same findings as the sample map, so that a leg and a plain client
// beside it are judged alike; both must be measured with the same options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testsupport/SampleMap.h"

namespace testsupport::live {

struct WindowMapOptions {
  std::size_t windowFrames = 240;  ///< 5 ms at 48 kHz
  /// The graph's quantum: a delay step of at least 7/8 of it inside speech is
  /// a lost quantum (forward) or one played again (back). The keeper's cuts
  /// inside speech are a few samples; its stretches lie in pauses.
  std::size_t quantum = 1024;
  /// Where the delay is first looked for: output later than input by 0 to this.
  std::size_t searchFrames = 3 * 48000;
  /// How far (±) from the delay a window that does not fit there is looked for.
  std::size_t trackFrames = 4096;
  /// After this many speech windows in a row that fit nowhere near, the delay
  /// is looked for again over all of `searchFrames` (a long stall moved it).
  std::size_t lostTrackWindows = 10;
  float speechRms = 0.01f;      ///< -40 dBFS: windows whose input is in speech are judged
  float fit = 0.8f;             ///< a window correlating this well at a delay fits there
  std::size_t zeroFrames = 48;  ///< exact zeros this long in speech: a zero stretch
  /// The keeper's largest cut in speech at this rate (9 samples at 48 kHz):
  /// a window with such a cut in it may fit neither delay, and is its seam.
  /// 0: the output has no cuts.
  std::size_t cutFrames = 9;
  /// For a denoiser's output: a speech window whose level is below this
  /// fraction of its input's (at the delay) was held down by the denoiser (a
  /// breath, a hiss it takes for noise). What is left of it correlates with
  /// nothing, and is no garbling: it is not judged, and a delay step across
  /// it still counts. 0 for a path that passes every window on.
  float heldDownBelow = 0.0f;
};

struct WindowMap {
  struct Window {
    std::size_t at = 0;        ///< first output sample
    std::int64_t lag = 0;      ///< output[at + j] ≈ input[at + j - lag]
    float correlation = 0.0f;  ///< there; 0 for a window that is not numbers
  };
  /// The findings in the sample map's terms: `runs` are the windows that fit
  /// (one run each); `lost` and `repeats` the delay steps of whole quanta
  /// between neighbouring speech windows (a window or two garbled by the step
  /// itself are its seam); `foreign` the other speech windows that fit
  /// nowhere; `zeros` the exact-zero stretches in speech; `carried` the input
  /// the fitting windows cover. No cuts: a correlation cannot tell them.
  SampleMap map;
  std::size_t windowFrames = 0;  ///< the windows' length
  float fit = 0.8f;              ///< the correlation at which a window fitted
  /// Every speech window judged (not one mostly of zeros, nor one held down), in order.
  std::vector<Window> judged;
  /// The correlation of the judged window whose input begins nearest `m`
  /// (within half a window); negative when no window was judged there.
  float correlationAtInput(std::int64_t m) const;
};

/// Output samples where `unobserved` is set (a recorder's own missed cycles;
/// may be empty) are left out: no window or zero stretch holding one is judged.
WindowMap mapWindows(const std::vector<float>& output, const std::vector<float>& input,
                     const WindowMapOptions& options = {},
                     const std::vector<std::uint8_t>& unobserved = {});

/// Takes out of `map` (of `output`, made with `options`) the delay steps
/// where the first window at the new delay fits one of `references` (what a
/// denoiser makes of the input, aligned with it) at the delay before the
/// step, or the last window before it at the delay after it: the output
/// played what the engine made of the input it stood at, and only looked
/// like input a step away. A fit at any other delay excuses nothing.
void excuseStepsTheEngineMade(WindowMap& map, const std::vector<float>& output,
                              const std::vector<const std::vector<float>*>& references,
                              const WindowMapOptions& options = {});

/// `a`'s garbled windows whose input `b` played cleanly (a window of `b` over
/// the same input correlating above `clean`): garbled by `a` itself. A
/// stretch that fits throughout one of `references` (maps of the same output
/// against other inputs aligned with the input: what a denoiser makes of it)
/// at the delay `a` stood at there is not counted; a fit at another delay
/// excuses nothing.
std::size_t garbledBeside(const WindowMap& a, const WindowMap& b, float clean = 0.95f,
                          const std::vector<const WindowMap*>& references = {});

}  // namespace testsupport::live
