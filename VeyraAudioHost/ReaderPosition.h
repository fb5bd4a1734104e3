// Where a reader node of the driver ("Veyra Audio" source, companion-out)
// reads next, and where a writer node (companion-in, the "Veyra Audio" sink)
// writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace veyra::audiohost {

/// A reader node reads the driver's ring at a position of its own, which
/// moves on by what it read, so that nothing its writer wrote is lost. It
/// falls behind its cycle's own sample time when it missed a cycle in which
/// its writer ran (a loaded machine; seen at quantum 256 about once a
/// minute) or when the quantum shrank: recorders then get everything that
/// much later. It catches up as soon as what it would pass over is quiet
/// (below -50 dBFS, the level below which the leg's own backlog keeper leaves
/// whole stretches out), so speech is never cut and the delay comes back at
/// the first pause, also where the audio never falls to digital silence (a
/// noise floor). It goes to the cycle's own time when it lags by more than
/// the graph's largest quantum. Told how far its writer has written, it reads
/// nothing beyond that: ahead of its cycle it follows a writer that is ahead
/// too (a writer that ran twice in a cycle, WriterPosition), and a second run
/// in one cycle reads what the writer's second run wrote, or nothing; it goes
/// to the cycle's own time only when it stands beyond what was written (the
/// writer started again). Not told, it goes to the cycle's own time when it
/// would read what this cycle has not written yet. Data thread only;
/// allocates nothing.
class ReaderPosition {
 public:
  static constexpr double kMostLag = 8192;        ///< the graph's largest quantum
  static constexpr float kQuietRms = 0.0031623f;  ///< -50 dBFS

  /// The next cycle reads at its own sample time (the graph resumed).
  void forget() noexcept { have_ = false; }

  /// Where the cycle at sample time `cycle` reads its `frames` frames; moves
  /// on by them. `read(at, samples, n)` reads `n` frames of `channels`
  /// samples each from sample time `at` into `samples` (the cycle's own
  /// buffer, at least `frames` frames, serves to look at what would be
  /// passed over); only called when `usable`. `written`: the sample time up
  /// to which the writer has written; a negative answer when the frames
  /// there are not written yet (the cycle hands silence, and the reader
  /// stays where it is).
  template <typename Read>
  double start(double cycle, std::uint32_t frames, std::uint32_t channels, float* samples,
               bool usable, Read&& read, std::optional<double> written = std::nullopt) noexcept {
    const bool beyond = written ? at_ > *written : at_ > cycle;
    if (!have_ || beyond || at_ < cycle - kMostLag) at_ = cycle;
    have_ = true;
    if (usable && at_ < cycle) {
      bool quiet = true;
      for (double at = at_; quiet && at < cycle;) {
        const auto n = static_cast<std::uint32_t>(std::min<double>(frames, cycle - at));
        if (n == 0) break;
        read(at, samples, n);
        quiet = isQuiet(samples, std::size_t{n} * channels);
        at += n;
      }
      if (quiet) at_ = cycle;
    }
    if (written && at_ + frames > *written) return -1;
    const double from = at_;
    at_ += frames;
    return from;
  }

  /// Below -50 dBFS RMS (true for nothing at all; false with a non-finite sample).
  static bool isQuiet(const float* samples, std::size_t count) noexcept;

 private:
  double at_ = 0;
  bool have_ = false;
};

/// A writer node writes the driver's ring at a position of its own, which
/// moves on by what it wrote, so that nothing it wrote is written over before
/// its reader had it. A writer that ran late reads the next cycle's clock
/// while it hands on the frames of the cycle it was late for; the graph then
/// runs it again in that same cycle with the cycle's own frames (on a loaded
/// machine, at quantum 256, several times a second). Written at the cycle's
/// own time, the second run's frames replaced the first's, a quantum its
/// client had played. Here the second run writes after the first, a quantum
/// ahead of its cycle; the reader finds it there a cycle later. The writer
/// comes back to its cycle's own time by leaving out a quiet quantum (below
/// -50 dBFS, as the reader skips only quiet ones), never speech. Behind its
/// cycle (it missed one: what it never had stays silence), or ahead by more
/// than the graph's largest quantum, it writes at the cycle's own time. Data
/// thread only; allocates nothing.
class WriterPosition {
 public:
  /// The next cycle writes at its own sample time (the graph resumed).
  void forget() noexcept { have_ = false; }

  /// Up to where it has written (nothing: it has not written since it started or forgot).
  std::optional<double> written() const noexcept {
    return have_ ? std::optional<double>(at_) : std::nullopt;
  }

  /// Where the cycle at sample time `cycle` writes its `frames` frames of
  /// `channels` samples each (`samples`), moving on by them; a negative time
  /// when they are left out (a quiet quantum of a writer ahead of its cycle).
  double start(double cycle, std::uint32_t frames, std::uint32_t channels,
               const float* samples) noexcept {
    if (!have_ || at_ < cycle || at_ > cycle + ReaderPosition::kMostLag) at_ = cycle;
    have_ = true;
    if (at_ > cycle && ReaderPosition::isQuiet(samples, std::size_t{frames} * channels)) return -1;
    const double to = at_;
    at_ += frames;
    return to;
  }

 private:
  double at_ = 0;
  bool have_ = false;
};

/// One run of a writer node in its graph cycle at sample time `cycle`: its
/// `frames` frames of `channels` samples go to the driver where its position
/// answers (`write(at, samples, frames)`), or nowhere when it leaves a quiet
/// quantum out. Never simply at the cycle's own time: a second run in one
/// cycle would write over the quantum the first run wrote.
template <typename Write>
void runWriterNode(WriterPosition& position, double cycle, std::uint32_t frames,
                   std::uint32_t channels, const float* samples, Write&& write) noexcept {
  if (const double at = position.start(cycle, frames, channels, samples); at >= 0)
    write(at, samples, frames);
}

/// One run of a reader node after its writer (`writer`) ran in this cycle:
/// it reads (`read(at, samples, n)`) the cycle's own frames, or where a reader
/// that fell behind goes on, and nothing its writer has not written: a second
/// run in one cycle reads what the writer's second run wrote, or hands
/// silence. Silence too when not `usable` (no driver).
template <typename Read>
void runReaderNode(ReaderPosition& position, const WriterPosition& writer, double cycle,
                   std::uint32_t frames, std::uint32_t channels, float* samples, bool usable,
                   Read&& read) noexcept {
  const double at =
      position.start(cycle, frames, channels, samples, usable, read, writer.written());
  if (usable && at >= 0)
    read(at, samples, frames);
  else
    std::fill(samples, samples + std::size_t{frames} * channels, 0.0f);
}

}  // namespace veyra::audiohost
