// Keeps a leg's output ring at the backlog its devices need, no more.
#pragma once

#include <cstdint>
#include <limits>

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
/// A fill so far above the margin that no moment of the beat can be tighter
/// (more than the cadences' swing above it) is cut without waiting for the
/// beat's end, so a stall's backlog goes in the first pause after it. A ring
/// that two whole beats in a row find below its margin, with the output never
/// running dry meanwhile, is filled up again by stretching hops in a pause:
/// only a hop quiet in every millisecond, after two quiet hops (30 ms of
/// pause at least), so no sound of a word is ever played twice.
///
/// The output runs dry for one of two reasons, which the render callback
/// tells apart when it happens. The hop it lacked had already come in (the
/// input ring held it, or the worker was working on it): the worker was late,
/// and the margin widens by a step, once for a dry stretch however many of
/// the output's cycles it spans, up to a limit; after each stretch of
/// `relaxHops` hops without running dry that way it halves, so after hours
/// the backlog is back at the base margin. The input had not come (the graph
/// never delivered it): no margin would have helped, so nothing widens; the
/// output plays one gap for it, as long as the input that is missing, and
/// is back at its margin after it, so nothing is stretched for it either.
/// While the worker works off a backlog of input (a stall's), the ring's fill
/// says nothing of the cadences: it is not measured, and the output running
/// dry then widens nothing.
///
/// Every count is in samples at the host rate: a leg that converts to
/// another output rate gives the ring's fill in host samples and leaves the
/// cut out of the hop before its converter. Worker thread only; allocates
/// nothing.
class OutputBacklogKeeper {
 public:
  struct Config {
    std::int64_t beatHops = 16;          ///< hops a beat of the cadences spans
    std::int64_t marginFrames = 96;      ///< the base margin beyond the tightest moment
    std::int64_t marginStepFrames = 48;  ///< excess added each time the output ran dry
    std::int64_t maxExcessFrames = 480;  ///< the most the excess grows to
    std::int64_t relaxHops = 3000;       ///< hops without running dry that halve the excess
    /// How far the fill swings over a beat (the start cushion less the
    /// margin); 0 cuts only at the end of a beat.
    std::int64_t swingFrames = 0;
    /// Hops a partial beat must span before its fill counts (one input
    /// buffer's worth, so that its tightest write is among them).
    std::int64_t earlyHops = 3;
    std::int64_t speechCutFrames = 9;    ///< at most this many of a hop that is not quiet (1.9 %)
    std::int64_t quietCutFrames = 352;   ///< at most this many of a quiet hop
    std::int64_t minSurplusFrames = 24;  ///< smaller surpluses are left alone
  };

  /// What to leave out of the hop about to be written, or how much longer to
  /// make it (a quiet hop only), and whether the margin has just widened or
  /// been given back in part.
  struct Cut {
    std::int64_t frames = 0;
    std::int64_t padFrames = 0;
    bool marginWidened = false;
    bool marginGivenBack = false;
    friend bool operator==(const Cut&, const Cut&) = default;
  };

  /// How often the output has run dry so far: with the hop's input already
  /// in (the worker was late), and with it missing (a gap for lost input).
  struct DryCycles {
    std::uint64_t late = 0;
    std::uint64_t lost = 0;
  };

  /// How the hop about to be written sounds: below −50 dBFS as a whole, and
  /// in every millisecond of it.
  struct HopSound {
    bool quiet = false;
    bool quietThroughout = false;
    static HopSound of(const float* samples, std::int64_t count) noexcept;
  };

  explicit OutputBacklogKeeper(Config config) noexcept;

  /// Before a hop goes into the ring: the ring's fill, how often the output
  /// ran dry so far, how the hop sounds and whether the worker is working
  /// off a backlog of input. Answers how many of its samples to leave out.
  Cut beforeWrite(std::int64_t fill, DryCycles dry, HopSound sound,
                  bool catchingUp = false) noexcept;

  /// Input lost while the ring held more than its margin (the output played
  /// on from it): the surplus still to be cut is `frames` smaller.
  void inputLost(std::int64_t frames) noexcept;

  /// What the devices' buffers ask for (they changed): the beat, the swing,
  /// the base margin and the hops a partial beat needs; from the next beat on.
  void setBeat(std::int64_t beatHops, std::int64_t swingFrames, std::int64_t marginFrames,
               std::int64_t earlyHops) noexcept;

  std::int64_t marginFrames() const noexcept { return config_.marginFrames + excess_; }
  /// What the margin holds beyond its base for past underruns.
  std::int64_t excessFrames() const noexcept { return excess_; }
  /// Frames still to be left out of the coming hops (negative: frames still
  /// to be added).
  std::int64_t pendingFrames() const noexcept { return pending_; }
  /// Frames left out so far, and frames added.
  std::int64_t trimmedFrames() const noexcept { return trimmed_; }
  std::int64_t paddedFrames() const noexcept { return padded_; }
  /// The last whole beat found nothing to cut, and the output has not run
  /// dry since: the backlog, and with it the leg's delay, has settled.
  bool settled() const noexcept { return settled_; }

  /// RMS below which a hop counts as quiet (−50 dBFS).
  static constexpr float quietRms = 0.0031623f;
  /// A pause long enough to stretch: the hop and the two before it quiet.
  static constexpr std::int64_t pauseHops = 3;
  /// The window each millisecond of a hop is judged in (host samples).
  static constexpr std::int64_t millisecondFrames = 48;

 private:
  void restartBeat() noexcept;
  /// beforeWrite's measure of the fill and what it leaves out or adds.
  Cut keep(std::int64_t fill, HopSound sound, bool catchingUp) noexcept;

  Config config_;
  std::int64_t excess_ = 0;
  DryCycles dry_;
  /// Hops since the output last ran dry with a late worker (the excess halves after relaxHops).
  std::int64_t hopsSinceLate_ = 0;
  /// Hops since the output last ran dry that way (a dry stretch spans hops in a row).
  std::int64_t hopsSinceDry_ = std::numeric_limits<std::int64_t>::max();
  /// Quiet hops in a row, this one included.
  std::int64_t quietRun_ = 0;
  std::int64_t beatMin_ = 0;
  std::int64_t beatHops_ = 0;
  std::int64_t pending_ = 0;
  std::int64_t trimmed_ = 0;
  std::int64_t padded_ = 0;
  std::int64_t lastDeficit_ = 0;  ///< what the last whole beat found missing below the margin
  bool settled_ = false;
};

/// Leaves `cut` samples out of the middle of `samples[0, count)` with a
/// crossfade over `overlap` samples across the seam; answers the new count.
/// `cut` is clamped so that both sides keep `overlap` samples.
std::int64_t cutWithCrossfade(float* samples, std::int64_t count, std::int64_t cut,
                              std::int64_t overlap = 64) noexcept;

/// Writes `samples[0, count)` (a quiet hop) to `destination` `pad` samples
/// longer: the hop's own sound plays on from its middle for `pad` samples and
/// fades over `overlap` samples into its second half. A noise floor stays a
/// noise floor, never a stretch of digital silence inside a phrase; answers
/// count + pad.
std::int64_t stretchQuietHop(const float* samples, std::int64_t count, std::int64_t pad,
                             float* destination, std::int64_t overlap = 64) noexcept;

}  // namespace veyra::pipeline
