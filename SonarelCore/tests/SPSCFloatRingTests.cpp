// Tests of the float ring: ordering, wrap-around, overflow, fill counters.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "SonarelCore/SPSCFloatRing.h"

namespace sonarel::core {
namespace {

// Checks the behaviour of SPSCFloatRing and its helper types on a single thread. Tests write
// ascending values from ramp, so a lost, repeated or misplaced sample shows up as an unequal
// vector. They then compare the samples read back, the fill and the indices, which keep counting
// past the capacity. The last tests cover the padded index and the histogram that sorts fill
// levels into buckets.
std::vector<float> ramp(std::int64_t count, float start = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Sizes round up to a power of two, which makes capacity - 1 a bit mask for indexing: 3 gives 4
// and 16385 gives 32768, while zero and negative requests give the minimum of 2. One slot stays
// unused, so usableCapacity is also capacity - 1.
TEST(SPSCFloatRing, CapacityIsTheNextPowerOfTwoAtLeastTwo) {
  struct Case {
    std::int64_t requested, capacity;
  };
  for (auto c : {Case{-5, 2}, Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{16384, 16384},
                 Case{16385, 32768}}) {
    SPSCFloatRing ring(c.requested);
    EXPECT_EQ(ring.capacity(), c.capacity) << c.requested;
    EXPECT_EQ(ring.usableCapacity(), c.capacity - 1);
    EXPECT_EQ(ring.mask(), c.capacity - 1);
    EXPECT_EQ(ring.fill(), 0);
    for (std::int64_t i = 0; i < ring.capacity(); ++i) EXPECT_EQ(ring.storage()[i], 0.0f);
  }
}

TEST(SPSCFloatRing, FullRingRejectsAWriteAndKeepsItsContents) {
  SPSCFloatRing ring(16384);
  const auto data = ramp(16383);
  ASSERT_TRUE(ring.write(data.data(), 16383));
  EXPECT_EQ(ring.fill(), 16383);
  const float extra = -1.0f;
  EXPECT_FALSE(ring.write(&extra, 1));
  EXPECT_EQ(ring.fill(), 16383);
  EXPECT_EQ(ring.writeIndex(), 16383);

  // The read asks for one sample more than the ring can hold and gets 16383; the vector is then
  // cut to that length so that the sizes match in the comparison.
  std::vector<float> out(16384, 0.0f);
  EXPECT_EQ(ring.read(out.data(), 16384), 16383);
  out.resize(16383);
  EXPECT_EQ(out, data);
}

TEST(SPSCFloatRing, WriteIsAllOrNothing) {
  SPSCFloatRing ring(8);  // 7 usable
  const auto data = ramp(5);
  ASSERT_TRUE(ring.write(data.data(), 5));
  EXPECT_FALSE(ring.write(data.data(), 3));  // 2 free
  EXPECT_EQ(ring.fill(), 5);
  EXPECT_TRUE(ring.write(data.data(), 2));
  EXPECT_EQ(ring.fill(), 7);
}

TEST(SPSCFloatRing, WriteAndReadAcrossTheWrapKeepOrder) {
  SPSCFloatRing ring(16);
  std::vector<float> scratch(16);
  // Move both indices to capacity - 4.
  const auto filler = ramp(12, 100.0f);
  ASSERT_TRUE(ring.write(filler.data(), 12));
  ASSERT_EQ(ring.read(scratch.data(), 12), 12);

  const auto data = ramp(10);
  ASSERT_TRUE(ring.write(data.data(), 10));
  // Four at the end of the storage, six at its start.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.storage()[12 + i], data[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ring.storage()[i], data[static_cast<std::size_t>(4 + i)]);

  std::vector<float> out(10);
  EXPECT_EQ(ring.read(out.data(), 10), 10);
  EXPECT_EQ(out, data);
  // The indices are not wrapped: 12 + 10 gives 22, which addresses storage slot 22 & 15 = 6.
  EXPECT_EQ(ring.readIndex(), 22);
  EXPECT_EQ(ring.writeIndex(), 22);
}

TEST(SPSCFloatRing, ReadIsPartialAndEmptyReadsDoNotMove) {
  SPSCFloatRing ring(8);
  // The fill value -7 shows that an empty read leaves the output buffer untouched.
  std::vector<float> out(8, -7.0f);
  EXPECT_EQ(ring.read(out.data(), 4), 0);
  EXPECT_EQ(ring.readIndex(), 0);
  EXPECT_EQ(out[0], -7.0f);

  const auto data = ramp(3);
  ASSERT_TRUE(ring.write(data.data(), 3));
  EXPECT_EQ(ring.read(out.data(), 8), 3);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), data);
  EXPECT_EQ(ring.read(out.data(), 0), 0);
}

TEST(SPSCFloatRing, ZeroCountAndNullPointerRules) {
  SPSCFloatRing ring(4);
  EXPECT_TRUE(ring.write(nullptr, 0));
  EXPECT_FALSE(ring.write(nullptr, 1));
  EXPECT_EQ(ring.fill(), 0);
}

TEST(SPSCFloatRing, ResetZeroesIndicesAndFill) {
  SPSCFloatRing ring(16);
  const auto data = ramp(9);
  ASSERT_TRUE(ring.write(data.data(), 9));
  std::vector<float> out(4);
  ASSERT_EQ(ring.read(out.data(), 4), 4);
  ring.reset();
  EXPECT_EQ(ring.readIndex(), 0);
  EXPECT_EQ(ring.writeIndex(), 0);
  EXPECT_EQ(ring.fill(), 0);
  ASSERT_TRUE(ring.write(data.data(), 9));
  std::vector<float> all(9);
  EXPECT_EQ(ring.read(all.data(), 9), 9);
  EXPECT_EQ(all, data);
}

TEST(SPSCFloatRingDeathTest, NegativeCountIsAPreconditionFailure) {
  SPSCFloatRing ring(4);
  float x = 0.0f;
  // Death tests run the statement in a child process, so this ring is unchanged between the two
  // checks.
  EXPECT_DEATH(ring.write(&x, -1), "negative count");
  EXPECT_DEATH(ring.read(&x, -1), "negative count");
}

TEST(CachePaddedAtomicInt, KeepsTheIndexOnItsOwnCacheLine) {
  EXPECT_GE(sizeof(CachePaddedAtomicInt), 128u + sizeof(std::int64_t));
  CachePaddedAtomicInt index;
  EXPECT_EQ(index.load(std::memory_order_relaxed), 0);
  index.store(42, std::memory_order_release);
  EXPECT_EQ(index.value.load(), 42);
}

TEST(RingFillHistogramCounters, BucketBoundaries) {
  struct Case {
    std::int64_t fill, capacity;
    int bucket;
  };
  // A tenth of 16384 is 1638.4, so 1638 is still in bucket 0 and 1639 is the first in bucket 1.
  // Fills below zero or above the capacity go to the end buckets, and a capacity of zero or less
  // gives bucket 0.
  const std::vector<Case> cases{
      {0, 16384, 0},     {1, 16384, 0},     {1638, 16384, 0},  {1639, 16384, 1},  {8192, 16384, 4},
      {14745, 16384, 8}, {14746, 16384, 9}, {16383, 16384, 9}, {16384, 16384, 9}, {99999, 16384, 9},
      {-3, 16384, 0},    {5, 0, 0},         {5, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RingFillHistogramCounters::bucketIndex(c.fill, c.capacity), c.bucket)
        << c.fill << " of " << c.capacity;
  }
}

TEST(RingFillHistogramCounters, RecordCountsIntoBuckets) {
  RingFillHistogramCounters histogram;
  for (auto v : histogram.snapshot()) EXPECT_EQ(v, 0u);
  histogram.record(0, 16384);
  histogram.record(1639, 16384);
  histogram.record(1700, 16384);
  histogram.record(16000, 16384);
  // 1639 and 1700 both fall in bucket 1, and the total of 4 shows that each record adds to one
  // bucket only.
  const auto snap = histogram.snapshot();
  EXPECT_EQ(snap[0], 1u);
  EXPECT_EQ(snap[1], 2u);
  EXPECT_EQ(snap[9], 1u);
  EXPECT_EQ(std::accumulate(snap.begin(), snap.end(), std::uint64_t{0}), 4u);
}

}  // namespace
}  // namespace sonarel::core
