// Lock-free rings between an audio callback (one side) and the worker thread (the other).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veyra::pipeline {

/// Lock-free single-producer/single-consumer ring of float samples between an
/// audio callback and the worker. Capacity is a power of two; one slot always
/// stays free, so the ring holds at most capacity − 1 samples. Writes keep
/// what fits and count an overflow when they store less than offered; reads
/// deliver what is there and count an underrun when they deliver less than
/// asked. Nothing blocks, locks or allocates after construction.
class Ring final {
 public:
  /// `capacity` must be positive and a power of two; anything else stops the process.
  explicit Ring(std::int64_t capacity);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  /// Producer only. Stores min(free, count) samples; returns how many. The
  /// write index is published with `publish` (release, or seq_cst where the
  /// producer then reads what the consumer stored before it looked at the
  /// index: a wake-up handshake).
  std::int64_t write(const float* source, std::int64_t count,
                     std::memory_order publish = std::memory_order_release) noexcept;
  /// Consumer only. Copies min(available, count) samples; returns how many.
  std::int64_t read(float* destination, std::int64_t count) noexcept;
  /// Zeroes storage, indices and counters. Only while neither side runs.
  void reset() noexcept;

  std::int64_t capacity() const noexcept { return cap_; }
  std::int64_t mask() const noexcept { return mask_; }
  /// Total samples ever read (consumer's index).
  std::int64_t head(std::memory_order order = std::memory_order_relaxed) const noexcept {
    return head_.load(order);
  }
  /// Total samples ever written (producer's index).
  std::int64_t tail(std::memory_order order = std::memory_order_acquire) const noexcept {
    return tail_.load(order);
  }
  /// Write index (acquire) − read index (relaxed): the backlog as the status sees it.
  std::int64_t backlog() const noexcept {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }
  std::uint64_t overflowCount() const noexcept {
    return overflowCount_.load(std::memory_order_relaxed);
  }
  std::uint64_t underrunCount() const noexcept {
    return underrunCount_.load(std::memory_order_relaxed);
  }

  /// The raw storage, for a consumer that copies out in place (the worker
  /// takes whole hops this way without counting underruns).
  const float* storage() const noexcept { return buf_.get(); }
  /// Consumer only: publishes `count` more samples as read.
  void advanceHead(std::int64_t count) noexcept;

 private:
  std::unique_ptr<float[]> buf_;
  std::int64_t cap_;
  std::int64_t mask_;
  alignas(64) std::atomic<std::int64_t> head_{0};
  alignas(64) std::atomic<std::int64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> overflowCount_{0};
  std::atomic<std::uint64_t> underrunCount_{0};
};

/// The worker's store of recent hops by source index: the raw input hop and
/// the engine's processed output for it. Source index i lives in slot
/// i mod capacityHops; a newer hop replaces the one capacityHops earlier.
/// One thread only.
class SourceTimedAudioRing final {
 public:
  /// Both must be positive and their product must fit; otherwise the process stops.
  SourceTimedAudioRing(std::int64_t hopSize, std::int64_t capacityHops);

  std::int64_t hopSize() const noexcept { return hopSize_; }
  std::int64_t capacityHops() const noexcept { return capacityHops_; }

  /// Stores a raw hop (`count` must equal the hop size) under `sourceIndex`
  /// (non-negative) and clears the slot's processed progress.
  void storeRaw(const float* samples, std::int64_t count, std::int64_t sourceIndex) noexcept;
  /// Copies processed samples for `sourceIndex` at `offset`; ignored when the
  /// range does not fit the hop or the slot holds another hop. Only in-order,
  /// contiguous delivery advances the slot's processed count.
  void writeProcessed(const float* samples, std::int64_t count, std::int64_t sourceIndex,
                      std::int64_t offset) noexcept;
  /// A copy of the slot's processed or raw hop, or nothing when the slot holds another hop.
  std::optional<std::vector<float>> hop(std::int64_t sourceIndex, bool processed) const;
  /// The same into `destination` (hop size samples); false when the slot holds another hop.
  bool copyHop(std::int64_t sourceIndex, bool processed, float* destination) const noexcept;
  /// Copies the processed hop out only when it is complete.
  bool readProcessedIfComplete(std::int64_t sourceIndex, float* destination) const noexcept;
  /// How many processed samples of the slot's hop arrived in order (0 for another hop).
  std::int64_t processedSampleCount(std::int64_t sourceIndex) const noexcept;

 private:
  std::int64_t slot(std::int64_t sourceIndex) const noexcept;

  std::int64_t hopSize_;
  std::int64_t capacityHops_;
  std::vector<float> rawStorage_;
  std::vector<float> processedStorage_;
  std::vector<std::int64_t> sourceTags_;
  std::vector<std::int64_t> processedSampleCounts_;
};

}  // namespace veyra::pipeline
