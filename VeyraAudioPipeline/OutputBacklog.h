// Keeps a leg's output ring at the backlog its devices need, no more.
#pragma once

#include <cstdint>

namespace veyra::pipeline {

/// The worker writes a hop into the output ring whenever the microphone's
/// cycles bring one; the output device takes a buffer whenever its own cycle
/// comes. How full the ring is when the worker comes round swings with the
/// phase of the two cadences and repeats every beat. The ring must never run
/// dry at the tightest moment of a beat, and anything it holds beyond that
/// (plus a margin) is latency for nothing: a start cushion measured while the
/// machine stalled, the silence an underrun played, a worker that fell behind
/// and then caught up.
///
/// The keeper watches the fill the worker finds before each write over one
/// beat, and once a beat shows a surplus beyond the margin it has the worker
/// leave that much audio out: whole stretches of a quiet hop (below −50 dBFS,
/// or a closed gate's silence), otherwise a few samples per hop (at most 2 %)
/// cut with a crossfade, so a correction in continuous speech stays inaudible.
/// Each time the output has run dry since the last hop the margin widens by a
/// step (up to a limit): a machine whose worker comes later than the beats
/// showed keeps a little more. Worker thread only; allocates nothing.
class OutputBacklogKeeper {
 public:
  struct Config {
    std::int64_t beatHops = 16;          ///< hops a beat of the cadences spans
    std::int64_t marginFrames = 96;      ///< kept beyond the tightest moment at first
    std::int64_t marginStepFrames = 48;  ///< added each time the output ran dry
    std::int64_t maxMarginFrames = 480;
    std::int64_t speechCutFrames = 9;    ///< at most this many of a hop that is not quiet (1.9 %)
    std::int64_t quietCutFrames = 352;   ///< at most this many of a quiet hop
    std::int64_t minSurplusFrames = 24;  ///< smaller surpluses are left alone
  };

  /// What to leave out of the hop about to be written.
  struct Cut {
    std::int64_t frames = 0;
    friend bool operator==(const Cut&, const Cut&) = default;
  };

  explicit OutputBacklogKeeper(Config config) noexcept;

  /// Before a hop goes into the ring: the ring's fill, the output's underrun
  /// count so far, and whether the hop is quiet. Answers how many of its
  /// samples to leave out.
  Cut beforeWrite(std::int64_t fill, std::uint64_t underruns, bool quietHop) noexcept;

  std::int64_t marginFrames() const noexcept { return margin_; }
  /// Frames still to be left out of the coming hops.
  std::int64_t pendingFrames() const noexcept { return pending_; }
  /// Frames left out so far.
  std::int64_t trimmedFrames() const noexcept { return trimmed_; }

  /// RMS below which a hop counts as quiet (−50 dBFS).
  static constexpr float quietRms = 0.0031623f;

 private:
  void restartBeat() noexcept;

  Config config_;
  std::int64_t margin_;
  std::uint64_t underruns_ = 0;
  std::int64_t beatMin_ = 0;
  std::int64_t beatHops_ = 0;
  std::int64_t pending_ = 0;
  std::int64_t trimmed_ = 0;
};

/// Leaves `cut` samples out of the middle of `samples[0, count)` with a
/// crossfade over `overlap` samples across the seam; answers the new count.
/// `cut` is clamped so that both sides keep `overlap` samples.
std::int64_t cutWithCrossfade(float* samples, std::int64_t count, std::int64_t cut,
                              std::int64_t overlap = 64) noexcept;

}  // namespace veyra::pipeline
