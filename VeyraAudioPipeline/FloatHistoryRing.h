// The most recent float samples, read back at a chosen delay.
#pragma once

#include <cstdint>
#include <memory>

namespace veyra::pipeline {

/// The most recent `capacity` float samples, read back at a chosen delay.
/// Single-threaded; allocates only at construction.
class FloatHistoryRing final {
 public:
  /// `capacity` must be positive (a programming error otherwise: the process stops).
  explicit FloatHistoryRing(std::int64_t capacity);

  /// Appends `count` samples; of a block longer than the ring only the last
  /// `capacity` samples are kept. A non-positive count does nothing.
  void write(const float* samples, std::int64_t count) noexcept;
  /// Copies up to `count` samples, oldest first, that end `delay` samples
  /// before the newest one (the delay is clamped to 0 ... filled); answers how
  /// many were copied.
  std::int64_t read(std::int64_t count, std::int64_t delay, float* destination) const noexcept;
  /// Whole blocks of `blockLength` stored beyond a delay of `delayBlocks` blocks.
  std::int64_t availableBlocks(std::int64_t blockLength, std::int64_t delayBlocks) const noexcept;
  /// Forgets the history (the storage keeps its old contents).
  void reset() noexcept;

  std::int64_t capacity() const noexcept { return capacity_; }
  std::int64_t writeIndex() const noexcept { return writeIndex_; }
  std::int64_t filled() const noexcept { return filled_; }

 private:
  std::unique_ptr<float[]> buffer_;
  std::int64_t capacity_;
  std::int64_t writeIndex_ = 0;
  std::int64_t filled_ = 0;
};

}  // namespace veyra::pipeline
