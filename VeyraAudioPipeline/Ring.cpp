// Lock-free rings between an audio callback (one side) and the worker thread (the other).
#include "VeyraAudioPipeline/Ring.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "VeyraAudioPipeline/Precondition.h"

namespace veyra::pipeline {

using detail::require;

// Indices only grow, and a position in the buffer is index & mask_. With capacity 8 the mask is 7,
// so index 14 lands on position 6.
Ring::Ring(std::int64_t capacity) : cap_(capacity), mask_(capacity - 1) {
  // The bit test works because a power of two shares no bits with the number below it: 8 & 7 is 0,
  // but 6 & 5 is 4 and stops the process.
  require(capacity > 0 && (capacity & (capacity - 1)) == 0,
          "Ring capacity must be a positive power of two");
  buf_ = std::make_unique<float[]>(static_cast<std::size_t>(capacity));  // value-initialised: zeros
}

std::int64_t Ring::write(const float* source, std::int64_t count,
                         std::memory_order publish) noexcept {
  if (count <= 0) return 0;
  // Acquire pairs with the consumer's release store of head_, so its copy out of these slots is
  // finished before they are overwritten. tail_ can be loaded relaxed because only the producer
  // moves it.
  const std::int64_t head = head_.load(std::memory_order_acquire);
  const std::int64_t tail = tail_.load(std::memory_order_relaxed);
  // With capacity 8, head 10 and tail 14, four samples are held and 8 + 10 - 14 - 1 = 3 are free.
  const std::int64_t freeSpace = cap_ + head - tail - 1;
  const std::int64_t n = std::min(freeSpace, count);
  if (n > 0 && source != nullptr) {
    const std::int64_t pos = tail & mask_;
    // The copy splits where the buffer ends. In that example, writing 3 samples at position 6 puts
    // 2 at the end and 1 at the start, and tail becomes 17.
    const std::int64_t first = std::min(n, cap_ - pos);
    std::memcpy(buf_.get() + pos, source, static_cast<std::size_t>(first) * sizeof(float));
    if (n > first)
      std::memcpy(buf_.get(), source + first, static_cast<std::size_t>(n - first) * sizeof(float));
    // Published only after both copies, so a consumer that sees the new tail also sees the
    // samples.
    tail_.store(tail + n, publish);
  }
  const std::int64_t written = (n > 0 && source != nullptr) ? n : 0;
  // Counts calls that fell short, not samples lost. A null source stores nothing and counts too.
  if (written < count) overflowCount_.fetch_add(1, std::memory_order_relaxed);
  return written;
}

std::int64_t Ring::read(float* destination, std::int64_t count) noexcept {
  if (count <= 0) return 0;
  // Mirror of write: acquire on the producer's index makes its samples visible, relaxed is enough
  // for the consumer's own.
  const std::int64_t tail = tail_.load(std::memory_order_acquire);
  const std::int64_t head = head_.load(std::memory_order_relaxed);
  const std::int64_t available = tail - head;
  const std::int64_t n = destination != nullptr ? std::min(available, count) : 0;
  if (n > 0) {
    const std::int64_t pos = head & mask_;
    const std::int64_t first = std::min(n, cap_ - pos);
    std::memcpy(destination, buf_.get() + pos, static_cast<std::size_t>(first) * sizeof(float));
    if (n > first)
      std::memcpy(destination + first, buf_.get(),
                  static_cast<std::size_t>(n - first) * sizeof(float));
    // The release store hands the slots back to the producer, so it must follow the copies.
    head_.store(head + n, std::memory_order_release);
  }
  if (n < count) underrunCount_.fetch_add(1, std::memory_order_relaxed);
  return std::max<std::int64_t>(n, 0);
}

// For a consumer that has already copied out of storage(). The slots may be overwritten once head
// moves, and the clamp keeps head from passing tail.
void Ring::advanceHead(std::int64_t count) noexcept {
  if (count <= 0) return;
  const std::int64_t head = head_.load(std::memory_order_relaxed);
  const std::int64_t available = tail_.load(std::memory_order_acquire) - head;
  head_.store(head + std::min(count, available), std::memory_order_release);
}

// The fill is not atomic, so a running callback or worker would race with it. A tail of 0 also
// makes the render callback treat output as not yet begun.
void Ring::reset() noexcept {
  std::fill(buf_.get(), buf_.get() + cap_, 0.0f);
  head_.store(0, std::memory_order_relaxed);
  tail_.store(0, std::memory_order_relaxed);
  overflowCount_.store(0, std::memory_order_relaxed);
  underrunCount_.store(0, std::memory_order_relaxed);
}

SourceTimedAudioRing::SourceTimedAudioRing(std::int64_t hopSize, std::int64_t capacityHops)
    : hopSize_(hopSize), capacityHops_(capacityHops) {
  require(hopSize > 0 && capacityHops > 0,
          "SourceTimedAudioRing needs a positive hop size and capacity");
  // Dividing first proves the product fits before it is computed, since signed overflow is
  // undefined.
  require(hopSize <= std::numeric_limits<std::int64_t>::max() / capacityHops &&
              static_cast<std::uint64_t>(hopSize * capacityHops) <= std::vector<float>().max_size(),
          "SourceTimedAudioRing storage size overflows");
  const auto total = static_cast<std::size_t>(hopSize * capacityHops);
  rawStorage_.assign(total, 0.0f);
  processedStorage_.assign(total, 0.0f);
  // -1 marks an empty slot; it matches no lookup because negative source indices are refused.
  sourceTags_.assign(static_cast<std::size_t>(capacityHops), -1);
  processedSampleCounts_.assign(static_cast<std::size_t>(capacityHops), 0);
}

// Needs a non-negative index, as % keeps the sign. With 8 slots, hops 11 and 19 share slot 3, so
// callers compare the tag too.
std::int64_t SourceTimedAudioRing::slot(std::int64_t sourceIndex) const noexcept {
  return sourceIndex % capacityHops_;
}

void SourceTimedAudioRing::storeRaw(const float* samples, std::int64_t count,
                                    std::int64_t sourceIndex) noexcept {
  require(count == hopSize_, "SourceTimedAudioRing::storeRaw needs exactly one hop");
  require(sourceIndex >= 0, "SourceTimedAudioRing::storeRaw needs a non-negative source index");
  const auto s = static_cast<std::size_t>(slot(sourceIndex));
  std::memcpy(rawStorage_.data() + s * static_cast<std::size_t>(hopSize_), samples,
              static_cast<std::size_t>(hopSize_) * sizeof(float));
  sourceTags_[s] = sourceIndex;
  processedSampleCounts_[s] = 0;
}

void SourceTimedAudioRing::writeProcessed(const float* samples, std::int64_t count,
                                          std::int64_t sourceIndex, std::int64_t offset) noexcept {
  // Written as a subtraction so that offset + count cannot overflow; a count above the hop size
  // makes the right side negative and is refused as well.
  if (count <= 0 || offset < 0 || sourceIndex < 0 || offset > hopSize_ - count) return;
  const auto s = static_cast<std::size_t>(slot(sourceIndex));
  // Output that arrives after a newer hop took the slot is dropped.
  if (sourceTags_[s] != sourceIndex) return;
  std::memcpy(processedStorage_.data() + s * static_cast<std::size_t>(hopSize_) +
                  static_cast<std::size_t>(offset),
              samples, static_cast<std::size_t>(count) * sizeof(float));
  // For a 480-sample hop, 240 samples at offset 0 and then 240 at 240 reach 480. A piece that
  // comes early or twice is copied but leaves the count alone.
  if (processedSampleCounts_[s] == offset) processedSampleCounts_[s] += count;
}

std::optional<std::vector<float>> SourceTimedAudioRing::hop(std::int64_t sourceIndex,
                                                            bool processed) const {
  std::vector<float> out(static_cast<std::size_t>(hopSize_));
  if (!copyHop(sourceIndex, processed, out.data())) return std::nullopt;
  return out;
}

bool SourceTimedAudioRing::copyHop(std::int64_t sourceIndex, bool processed,
                                   float* destination) const noexcept {
  if (sourceIndex < 0) return false;
  const auto s = static_cast<std::size_t>(slot(sourceIndex));
  // Only the tag is checked, not how much processed audio has arrived; readProcessedIfComplete
  // adds that check.
  if (sourceTags_[s] != sourceIndex) return false;
  const auto& storage = processed ? processedStorage_ : rawStorage_;
  std::memcpy(destination, storage.data() + s * static_cast<std::size_t>(hopSize_),
              static_cast<std::size_t>(hopSize_) * sizeof(float));
  return true;
}

bool SourceTimedAudioRing::readProcessedIfComplete(std::int64_t sourceIndex,
                                                   float* destination) const noexcept {
  // A negative index or a replaced hop counts as 0, which never equals the positive hop size, so
  // the destination stays untouched.
  if (processedSampleCount(sourceIndex) != hopSize_) return false;
  return copyHop(sourceIndex, true, destination);
}

std::int64_t SourceTimedAudioRing::processedSampleCount(std::int64_t sourceIndex) const noexcept {
  if (sourceIndex < 0) return 0;
  const auto s = static_cast<std::size_t>(slot(sourceIndex));
  return sourceTags_[s] == sourceIndex ? processedSampleCounts_[s] : 0;
}

}  // namespace veyra::pipeline
