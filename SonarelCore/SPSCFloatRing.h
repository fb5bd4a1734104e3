// Lock-free single-producer/single-consumer float ring; each side runs on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace sonarel::core {

/// A signed 64-bit atomic index kept off the cache lines of its neighbours.
class CachePaddedAtomicInt final {
 public:
  CachePaddedAtomicInt() = default;
  CachePaddedAtomicInt(const CachePaddedAtomicInt&) = delete;
  CachePaddedAtomicInt& operator=(const CachePaddedAtomicInt&) = delete;

  std::int64_t load(std::memory_order order) const noexcept { return value.load(order); }
  void store(std::int64_t v, std::memory_order order) noexcept { value.store(v, order); }

 private:
  [[maybe_unused]] std::int64_t prePadding[8] = {};

 public:
  std::atomic<std::int64_t> value{0};

 private:
  [[maybe_unused]] std::int64_t postPadding[8] = {};
};

/// Single-producer/single-consumer ring of 32-bit float samples. `write` is
/// all-or-nothing, `read` is partial. Neither blocks, locks, allocates or
/// makes a system call. The indices are running totals; slot = index & mask.
class SPSCFloatRing final {
 public:
  /// `capacity` = the smallest power of two >= max(requestedCapacity, 2).
  explicit SPSCFloatRing(std::int64_t requestedCapacity);
  SPSCFloatRing(const SPSCFloatRing&) = delete;
  SPSCFloatRing& operator=(const SPSCFloatRing&) = delete;

  std::int64_t capacity() const noexcept { return capacity_; }
  /// `capacity` - 1: the most samples the ring ever holds.
  std::int64_t usableCapacity() const noexcept { return usableCapacity_; }
  std::int64_t mask() const noexcept { return mask_; }

  /// Producer only. Appends all `count` samples or none. A count of 0 returns
  /// true without looking at `samples`; a null pointer with a positive count
  /// returns false. The write index is published with `publish` (release, or
  /// seq_cst where the producer then reads what the consumer stored before it
  /// looked at the index: a wake-up handshake).
  bool write(const float* samples, std::int64_t count,
             std::memory_order publish = std::memory_order_release) noexcept;

  /// Consumer only. Copies up to `count` samples out and returns how many.
  std::int64_t read(float* destination, std::int64_t count) noexcept;

  /// writeIndex (loaded with `order`, acquire unless told) - readIndex
  /// (relaxed): a snapshot any thread may take.
  std::int64_t fill(std::memory_order order = std::memory_order_acquire) const noexcept {
    return writeIndex_.load(order) - readIndex_.load(std::memory_order_relaxed);
  }

  /// Zeroes both indices. Only while no `write` or `read` is in progress.
  void reset() noexcept;

  std::int64_t readIndex() const noexcept { return readIndex_.load(std::memory_order_acquire); }
  std::int64_t writeIndex() const noexcept { return writeIndex_.load(std::memory_order_acquire); }
  /// The raw storage (for diagnostics and tests).
  const float* storage() const noexcept { return storage_.get(); }

 private:
  std::int64_t capacity_;
  std::int64_t usableCapacity_;
  std::int64_t mask_;
  std::unique_ptr<float[]> storage_;
  CachePaddedAtomicInt readIndex_;
  CachePaddedAtomicInt writeIndex_;
};

/// Ten relaxed counters of recorded ring fills. Bucket k counts fills f with
/// k*capacity/10 < f <= (k+1)*capacity/10; bucket 0 also counts empty rings.
class RingFillHistogramCounters final {
 public:
  static constexpr int kBucketCount = 10;

  RingFillHistogramCounters() = default;
  RingFillHistogramCounters(const RingFillHistogramCounters&) = delete;
  RingFillHistogramCounters& operator=(const RingFillHistogramCounters&) = delete;

  /// The bucket a fill falls into for a ring of `capacity` slots.
  static int bucketIndex(std::int64_t fill, std::int64_t capacity) noexcept;

  /// Counts one observation (relaxed increment; never allocates or locks).
  void record(std::int64_t fill, std::int64_t capacity) noexcept {
    buckets[static_cast<std::size_t>(bucketIndex(fill, capacity))].fetch_add(
        1, std::memory_order_relaxed);
  }

  /// The ten counts in order (relaxed loads; not a consistent cut).
  std::array<std::uint64_t, kBucketCount> snapshot() const noexcept;

  std::array<std::atomic<std::uint64_t>, kBucketCount> buckets{};
};

}  // namespace sonarel::core
