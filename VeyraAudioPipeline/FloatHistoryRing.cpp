// The most recent float samples, read back at a chosen delay.
#include "VeyraAudioPipeline/FloatHistoryRing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veyra::pipeline {

namespace {

// Keeps recent samples in a circular buffer and copies them out again at a distance behind the
// newest. Writing moves the index where the next sample goes and raises the fill count up to the
// capacity; reading and block counting derive their ranges from those two numbers and change
// neither. The capacity is checked before the buffer is allocated, and zero must not pass because
// writing takes a remainder by it.
std::int64_t checkedCapacity(std::int64_t capacity) {
  if (capacity <= 0) {
    std::fprintf(stderr, "FloatHistoryRing: capacity must be positive, got %lld\n",
                 static_cast<long long>(capacity));
    std::abort();
  }
  return capacity;
}

}  // namespace

FloatHistoryRing::FloatHistoryRing(std::int64_t capacity) : capacity_(checkedCapacity(capacity)) {
  buffer_ = std::make_unique<float[]>(static_cast<std::size_t>(capacity_));  // zeroed
}

void FloatHistoryRing::write(const float* samples, std::int64_t count) noexcept {
  if (count <= 0) return;
  if (count >= capacity_) {
    // With the block cut to the capacity, it wraps at most once, so the two copies below cover it.
    samples += count - capacity_;
    count = capacity_;
  }
  const std::int64_t first = std::min(count, capacity_ - writeIndex_);
  std::copy_n(samples, first, buffer_.get() + writeIndex_);
  std::copy_n(samples + first, count - first, buffer_.get());
  writeIndex_ = (writeIndex_ + count) % capacity_;
  filled_ = std::min(filled_ + count, capacity_);
}

std::int64_t FloatHistoryRing::read(std::int64_t count, std::int64_t delay,
                                    float* destination) const noexcept {
  if (count <= 0) return 0;
  delay = std::clamp<std::int64_t>(delay, 0, filled_);
  const std::int64_t available = filled_ - delay;
  if (available <= 0) return 0;
  const std::int64_t m = std::min(count, available);
  std::int64_t start = writeIndex_ - delay - m;
  // One addition is enough, since delay + m never exceeds the capacity. With capacity 8, full,
  // writeIndex_ 2, delay 1 and count 4, start is -3 and becomes 5: three samples come from 5 to 7,
  // the last from 0.
  if (start < 0) start += capacity_;
  const std::int64_t first = std::min(m, capacity_ - start);
  std::copy_n(buffer_.get() + start, first, destination);
  std::copy_n(buffer_.get(), m - first, destination + first);
  return m;
}

std::int64_t FloatHistoryRing::availableBlocks(std::int64_t blockLength,
                                               std::int64_t delayBlocks) const noexcept {
  if (blockLength <= 0) return 0;
  // max(D, 0) × L capped at `filled`, without forming a product that could overflow.
  const std::int64_t d = std::max<std::int64_t>(delayBlocks, 0);
  const std::int64_t delaySamples =
      d > filled_ / blockLength ? filled_ : std::min(d * blockLength, filled_);
  // With 1000 samples filled and blocks of 480, a delay of one block leaves 520, so one block; a
  // delay of three leaves none.
  return (filled_ - delaySamples) / blockLength;
}

void FloatHistoryRing::reset() noexcept {
  // Clearing the fill count is what hides the old samples, because read never reaches beyond it.
  writeIndex_ = 0;
  filled_ = 0;
}

}  // namespace veyra::pipeline
