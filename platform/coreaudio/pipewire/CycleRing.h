// A ring of one graph's frames kept by the graph position they were captured
// at, and the reader that takes them a cycle later: how a capture stream hands
// its frames to a playback stream of the same session (one data thread runs
// both) whatever order the graph runs them in, and whatever cycles it skips.
// Data thread only; allocates nothing after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::coreaudio::pipewire {

// Interleaved frames handed from a capture stream's callback to a playback
// stream's callback of the same session (one data thread runs both), kept by
// the graph position they were captured at: the playback stream's cycle takes
// the frames of the cycle before its own, whichever of the two streams the
// graph ran first in a cycle. A frame never captured (a cycle the capture
// stream missed) is silence as long as what was lost.
class PositionRing {
 public:
  // Room for `frames` frames of `channels` samples each.
  PositionRing(std::size_t frames, std::uint32_t channels)
      : channels_(channels), samples_(frames * channels, 0.0f), stamps_(frames, kNever) {}

  void clear() noexcept {
    std::fill(stamps_.begin(), stamps_.end(), kNever);
    end_ = 0;
  }

  void write(std::uint64_t position, const float* in, std::uint32_t frames) noexcept {
    for (std::uint32_t k = 0; k < frames; ++k) {
      const std::size_t slot = (position + k) % stamps_.size();
      stamps_[slot] = position + k;
      std::copy_n(in + std::size_t{k} * channels_, channels_, samples_.begin() + slot * channels_);
    }
    end_ = position + frames;
  }

  // Frames [position, position + frames) into `out`; those not captured are silence.
  void read(std::uint64_t position, float* out, std::uint32_t frames) const noexcept {
    for (std::uint32_t k = 0; k < frames; ++k) {
      const std::size_t slot = (position + k) % stamps_.size();
      float* frame = out + std::size_t{k} * channels_;
      if (stamps_[slot] == position + k)
        std::copy_n(samples_.begin() + slot * channels_, channels_, frame);
      else
        std::fill_n(frame, channels_, 0.0f);
    }
  }

  // Up to where the last capture reached (the graph position after its last frame).
  std::uint64_t end() const noexcept { return end_; }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::uint32_t channels_;
  std::vector<float> samples_;
  std::vector<std::uint64_t> stamps_;
  std::uint64_t end_ = 0;
};

// Where the playback stream's cycle reads the ring: normally the cycle before
// its own. A cycle of the playback stream the graph skipped (a loaded
// machine) leaves it behind, and it reads on from there, so that nothing
// captured is lost; it comes back to the cycle before its own as soon as what
// it would pass over is quiet (below -50 dBFS), so that no speech is cut and
// the delay is back at the first pause. Too far behind, ahead of what was
// captured, or after the graph's clock jumped (another driver), it reads the
// cycle before its own at once.
class RingReader {
 public:
  static constexpr std::uint64_t kMostLag = 8192;  // the graph's largest quantum

  void forget() noexcept { have_ = false; }

  // Where the cycle at graph position `position` reads its `frames` frames;
  // `scratch` (`scratchFrames` frames) serves to look at what would be passed over.
  std::uint64_t start(const PositionRing& ring, std::uint64_t position, std::uint32_t frames,
                      std::uint32_t channels, float* scratch,
                      std::uint32_t scratchFrames) noexcept {
    const std::uint64_t due = position >= frames ? position - frames : 0;
    if (!have_ || next_ > due || next_ + kMostLag < due || next_ + frames > ring.end()) next_ = due;
    have_ = true;
    bool quiet = true;
    for (std::uint64_t at = next_; quiet && at < due;) {
      const auto n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::min(frames, scratchFrames), due - at));
      ring.read(at, scratch, n);
      double sum = 0;
      for (std::size_t k = 0; k < std::size_t{n} * channels; ++k)
        sum += static_cast<double>(scratch[k]) * scratch[k];
      // A sample that is not a number is never quiet.
      quiet = sum / static_cast<double>(std::size_t{n} * channels) < kQuietPower;
      at += n;
    }
    if (quiet) next_ = due;
    const std::uint64_t from = next_;
    next_ += frames;
    return from;
  }

 private:
  static constexpr double kQuietPower = 0.0031623 * 0.0031623;  // -50 dBFS
  std::uint64_t next_ = 0;
  bool have_ = false;
};

}  // namespace platform::coreaudio::pipewire
