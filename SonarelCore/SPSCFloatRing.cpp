// The lock-free single-producer/single-consumer float ring; each side runs on its own thread.
#include "SonarelCore/SPSCFloatRing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonarel::core {
namespace {

// Carries float samples from one producer thread to one consumer thread without locks, and sorts
// ring fills into histogram buckets. Each side loads its own index relaxed and the other's with
// acquire, copies in at most two runs, then stores its advanced index last, so the other side sees
// the index move only after the copy. The indices are masked only to find a slot. A negative count
// aborts the process; a full or empty ring is reported through the return value.
[[noreturn]] void preconditionFailure(const char* what) noexcept {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::int64_t roundedCapacity(std::int64_t requested) noexcept {
  // Keeps the storage size in bytes within int64. Testing against half of it before doubling stops
  // the loop from overflowing. A request of 1000 gives 1024; zero or a negative request gives 2.
  constexpr std::int64_t kMaxSlots =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(float));
  std::int64_t wanted = std::max<std::int64_t>(requested, 2);
  std::int64_t capacity = 2;
  while (capacity < wanted) {
    if (capacity > kMaxSlots / 2) preconditionFailure("SPSCFloatRing: capacity too large");
    capacity *= 2;
  }
  return capacity;
}

}  // namespace

SPSCFloatRing::SPSCFloatRing(std::int64_t requestedCapacity)
    : capacity_(roundedCapacity(requestedCapacity)),
      usableCapacity_(capacity_ - 1),
      mask_(capacity_ - 1),
      storage_(new float[static_cast<std::size_t>(capacity_)]()) {}

bool SPSCFloatRing::write(const float* samples, std::int64_t count,
                          std::memory_order publish) noexcept {
  if (count < 0) preconditionFailure("SPSCFloatRing.write: negative count");
  if (count == 0) return true;
  if (samples == nullptr) return false;
  const std::int64_t w = writeIndex_.load(std::memory_order_relaxed);
  const std::int64_t r = readIndex_.load(std::memory_order_acquire);
  // The indices are running totals, so w - r is the fill even after many laps.
  if (usableCapacity_ - (w - r) < count) return false;

  const std::int64_t slot = w & mask_;
  // With capacity 8, w = 14 and count 4, slot is 6: two samples go to slots 6 and 7, the other two
  // to slots 0 and 1.
  const std::int64_t first = std::min(capacity_ - slot, count);
  std::memcpy(storage_.get() + slot, samples, static_cast<std::size_t>(first) * sizeof(float));
  if (count > first) {
    std::memcpy(storage_.get(), samples + first,
                static_cast<std::size_t>(count - first) * sizeof(float));
  }
  writeIndex_.store(w + count, publish);
  return true;
}

std::int64_t SPSCFloatRing::read(float* destination, std::int64_t count) noexcept {
  if (count < 0) preconditionFailure("SPSCFloatRing.read: negative count");
  if (count == 0) return 0;
  const std::int64_t r = readIndex_.load(std::memory_order_relaxed);
  const std::int64_t w = writeIndex_.load(std::memory_order_acquire);
  if (w - r < 1) return 0;

  const std::int64_t n = std::min(count, w - r);
  const std::int64_t slot = r & mask_;
  const std::int64_t first = std::min(capacity_ - slot, n);
  std::memcpy(destination, storage_.get() + slot, static_cast<std::size_t>(first) * sizeof(float));
  if (n > first) {
    std::memcpy(destination + first, storage_.get(),
                static_cast<std::size_t>(n - first) * sizeof(float));
  }
  // Release keeps the copies above ahead of this store; otherwise the producer could overwrite
  // slots still being read.
  readIndex_.store(r + n, std::memory_order_release);
  return n;
}

void SPSCFloatRing::reset() noexcept {
  readIndex_.store(0, std::memory_order_release);
  writeIndex_.store(0, std::memory_order_release);
}

int RingFillHistogramCounters::bucketIndex(std::int64_t fill, std::int64_t capacity) noexcept {
  if (capacity < 1 || fill < 1) return 0;
  if (fill > std::numeric_limits<std::int64_t>::max() / 10) {
    preconditionFailure("RingFillHistogramCounters.record: fill too large");
  }
  // Subtracting 1 puts a fill on the upper edge into the lower bucket: with capacity 100, fill 10
  // gives 99 / 100 = 0 and fill 11 gives 1. Fills beyond the capacity land in bucket 9.
  return static_cast<int>(std::min<std::int64_t>(9, (10 * fill - 1) / capacity));
}

std::array<std::uint64_t, RingFillHistogramCounters::kBucketCount>
RingFillHistogramCounters::snapshot() const noexcept {
  std::array<std::uint64_t, kBucketCount> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = buckets[k].load(std::memory_order_relaxed);
  return out;
}

}  // namespace sonarel::core
