// Edge cases of the lock-free sample ring and the source-timed hop store.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "VeyraAudioPipeline/Ring.h"
#include "testsupport/AudioFixtures.h"

namespace vp = veyra::pipeline;

using testsupport::ramp;

// Pins down the boundary behaviour of two stores. Ring is a sample queue whose writes and reads
// return how much they moved and count each shortfall once. SourceTimedAudioRing keeps raw and
// processed audio by source hop number in a fixed set of slots: a hop is stored raw first, its
// processed samples then arrive in order, and it can be read only once complete. The death tests
// check that bad shapes and arguments stop the process.
TEST(Ring, EdgeTable) {
  struct Step {
    char op;  // 'w' write, 'r' read
    std::int64_t count;
    std::int64_t expect;
  };
  const struct {
    const char* name;
    std::int64_t capacity;
    // Steps run in order on one ring, and one slot always stays free. With capacity 128, 87
    // samples leave 127 - 87 = 40 places, so a write of 100 returns 40 and counts one overflow,
    // not 60.
    std::vector<Step> steps;
    std::uint64_t overflows;
    std::uint64_t underruns;
  } cases[] = {
      {"fills to one free slot", 16384, {{'w', 16383, 16383}, {'w', 1, 0}}, 1, 0},
      {"partial write counts once", 128, {{'w', 87, 87}, {'w', 100, 40}}, 1, 0},
      {"short read counts once", 1024, {{'w', 300, 300}, {'r', 480, 300}}, 0, 1},
      {"empty read counts", 1024, {{'r', 480, 0}}, 0, 1},
      {"zero counts nothing", 16, {{'w', 0, 0}, {'r', 0, 0}}, 0, 0},
      {"negative counts nothing", 16, {{'w', -5, 0}, {'r', -5, 0}}, 0, 0},
      {"one free slot after wrap",
       8,
       {{'w', 6, 6}, {'r', 6, 6}, {'w', 7, 7}, {'w', 1, 0}, {'r', 8, 7}},
       1,
       1},
  };
  for (const auto& c : cases) {
    vp::Ring ring(c.capacity);
    // Twice the capacity covers the largest count in any row, including requests larger than the
    // ring.
    std::vector<float> buffer(static_cast<std::size_t>(c.capacity) * 2, 1.0f);
    for (const auto& s : c.steps) {
      const auto got =
          s.op == 'w' ? ring.write(buffer.data(), s.count) : ring.read(buffer.data(), s.count);
      EXPECT_EQ(got, s.expect) << c.name;
    }
    EXPECT_EQ(ring.overflowCount(), c.overflows) << c.name;
    EXPECT_EQ(ring.underrunCount(), c.underruns) << c.name;
  }
}

TEST(Ring, WrapKeepsOrderAndResetClearsEverything) {
  vp::Ring ring(16);
  std::vector<float> sink(16);
  for (int round = 0; round < 5; ++round) {  // straddles the end of storage every round
    const auto data = ramp(11, static_cast<float>(round * 100));
    ASSERT_EQ(ring.write(data.data(), 11), 11);
    ASSERT_EQ(ring.read(sink.data(), 11), 11);
    for (std::size_t i = 0; i < 11; ++i) ASSERT_EQ(sink[i], data[i]) << "round " << round;
  }
  // Head and tail are running totals, not storage positions: 5 rounds of 11 give 55 although the
  // ring has 16 slots.
  EXPECT_EQ(ring.tail(), 55);
  EXPECT_EQ(ring.head(), 55);
  // The ring is empty here and can hold 15, so 15 samples go in and the read below gets 15 back.
  // Each call falls short once, which leaves both counters nonzero for reset to clear.
  ring.write(sink.data(), 20);  // overflow
  ring.read(sink.data(), 30);   // underrun
  ring.reset();
  EXPECT_EQ(ring.head(), 0);
  EXPECT_EQ(ring.tail(), 0);
  EXPECT_EQ(ring.backlog(), 0);
  EXPECT_EQ(ring.overflowCount(), 0u);
  EXPECT_EQ(ring.underrunCount(), 0u);
  // Reset also zeroes the stored samples, not just the positions and counters.
  for (std::int64_t i = 0; i < ring.capacity(); ++i) EXPECT_EQ(ring.storage()[i], 0.0f);
}

TEST(Ring, ConsumerCanTakeInPlaceWithoutCountingUnderruns) {
  vp::Ring ring(1024);
  const auto data = ramp(600);
  ring.write(data.data(), 600);
  ring.advanceHead(480);
  EXPECT_EQ(ring.backlog(), 120);
  // Only 120 samples remain, so the advance stops there. Unlike a short read, it adds nothing to
  // the underrun count.
  ring.advanceHead(500);  // never past the producer
  EXPECT_EQ(ring.backlog(), 0);
  EXPECT_EQ(ring.underrunCount(), 0u);
}

TEST(RingDeathTest, CapacityMustBeAPositivePowerOfTwo) {
  // 0 matters most here, since the common test x & (x - 1) == 0 would accept it; 16385 is one
  // above a valid size.
  for (std::int64_t bad : {1000, 0, -16, 3, 16385}) {
    EXPECT_DEATH(vp::Ring ring(bad), "power of two") << bad;
  }
}

TEST(SourceTimedAudioRing, SlotsTagsAndOrderedCompletion) {
  // With 48 slots, hops 48 apart share one: 50 mod 48 is 2. Each slot's tag tells which hop it
  // holds now, so asking for the replaced hop fails instead of returning newer audio.
  vp::SourceTimedAudioRing store(480, 48);
  const auto hop = ramp(480);
  std::vector<float> out(480);

  // Hop 50 replaces hop 2.
  store.storeRaw(hop.data(), 480, 2);
  EXPECT_TRUE(store.hop(2, false).has_value());
  store.storeRaw(hop.data(), 480, 50);
  EXPECT_FALSE(store.hop(2, false).has_value());
  EXPECT_FALSE(store.copyHop(2, false, out.data()));
  ASSERT_TRUE(store.copyHop(50, false, out.data()));
  EXPECT_EQ(out, hop);

  // In-order halves complete the hop.
  store.storeRaw(hop.data(), 480, 7);
  store.writeProcessed(hop.data(), 240, 7, 0);
  EXPECT_FALSE(store.readProcessedIfComplete(7, out.data()));
  store.writeProcessed(hop.data() + 240, 240, 7, 240);
  ASSERT_TRUE(store.readProcessedIfComplete(7, out.data()));
  EXPECT_EQ(out, hop);
  // The flag picks the plane: true reads processed samples, false reads raw ones.
  EXPECT_EQ(*store.hop(7, true), hop);

  // The same halves in the opposite order never complete.
  store.storeRaw(hop.data(), 480, 8);
  store.writeProcessed(hop.data() + 240, 240, 8, 240);
  store.writeProcessed(hop.data(), 240, 8, 0);
  // Both halves were delivered, yet the count is 240 and not 480: completion depends on the order
  // of the pieces, not on their total length.
  EXPECT_EQ(store.processedSampleCount(8), 240);
  store.writeProcessed(hop.data(), 240, 9, 0);  // another hop's tag: ignored
  EXPECT_FALSE(store.readProcessedIfComplete(8, out.data()));

  // Out-of-range deliveries are ignored.
  store.storeRaw(hop.data(), 480, 10);
  // These four are an empty piece, a negative offset, a piece longer than the hop, and one that
  // ends at 471 + 10 = 481, a single sample too far.
  store.writeProcessed(hop.data(), 0, 10, 0);
  store.writeProcessed(hop.data(), 10, 10, -1);
  store.writeProcessed(hop.data(), 481, 10, 0);
  store.writeProcessed(hop.data(), 10, 10, 471);
  EXPECT_EQ(store.processedSampleCount(10), 0);

  // A new occupant never completes with the previous occupant's samples.
  store.storeRaw(hop.data(), 480, 11);
  store.writeProcessed(hop.data(), 480, 11, 0);
  ASSERT_TRUE(store.readProcessedIfComplete(11, out.data()));
  // Hop 59 lands in slot 11 again. Storing its raw audio must drop the old count of 480, or hop
  // 11's output would pass for hop 59's.
  store.storeRaw(hop.data(), 480, 11 + 48);
  EXPECT_FALSE(store.readProcessedIfComplete(11 + 48, out.data()));
  EXPECT_FALSE(store.readProcessedIfComplete(11, out.data()));
  EXPECT_FALSE(store.hop(-1, false).has_value());
}

// Hops delivered in pieces of arbitrary size across many slots come back in
// source order, each exactly once complete.
TEST(SourceTimedAudioRing, CompletesHopsInOrderFromAStreamOfPieces) {
  // Eight slots for 64 hops means each slot is reused eight times, so stale tags or counts would
  // surface.
  vp::SourceTimedAudioRing store(480, 8);
  std::int64_t nextToDeliver = 0;
  std::int64_t offset = 0;
  // Each sample carries its own position in the stream. The last is 64 * 480 - 1 = 30719, which a
  // float holds exactly.
  float value = 0;
  const std::int64_t pieces[] = {100, 380, 480, 7, 473, 960, 13};
  std::size_t p = 0;
  std::vector<float> out(480);
  std::int64_t nextToRead = 0;
  for (std::int64_t source = 0; source < 64; ++source) {
    std::vector<float> raw(480, static_cast<float>(source));
    store.storeRaw(raw.data(), 480, source);
    // Deliver one hop's worth of samples in uneven pieces to the oldest pending hops.
    std::int64_t budget = 480;
    while (budget > 0 && nextToDeliver <= source) {
      // A piece is cut to the remaining budget and to the end of the current hop, so no write
      // crosses into the next one. For example, 960 becomes 480.
      const std::int64_t k = std::min({pieces[p++ % 7], budget, 480 - offset});
      std::vector<float> chunk(static_cast<std::size_t>(k));
      for (auto& v : chunk) v = value++;
      store.writeProcessed(chunk.data(), k, nextToDeliver, offset);
      offset += k;
      budget -= k;
      if (offset == 480) {
        offset = 0;
        ++nextToDeliver;
      }
    }
    // Reading follows at once, before later hops take over the slot.
    while (nextToRead < nextToDeliver) {
      ASSERT_TRUE(store.readProcessedIfComplete(nextToRead, out.data())) << nextToRead;
      for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(out[i], static_cast<float>(nextToRead * 480 + i));
      ++nextToRead;
    }
  }
  EXPECT_EQ(nextToRead, 64);
}

TEST(SourceTimedAudioRingDeathTest, BadShapesStopTheProcess) {
  EXPECT_DEATH(vp::SourceTimedAudioRing(0, 4), "positive");
  EXPECT_DEATH(vp::SourceTimedAudioRing(480, -1), "positive");
  // The sample count is hop size times slots, and INT64_MAX / 2 * 4 does not fit in 64 bits, so
  // the shape must be refused.
  EXPECT_DEATH(vp::SourceTimedAudioRing(INT64_MAX / 2, 4), "overflow");
  vp::SourceTimedAudioRing store(4, 2);
  // Five elements back the five-sample call below, so the check on hop length is what fails and
  // not the array bounds.
  float hop[5] = {};
  EXPECT_DEATH(store.storeRaw(hop, 5, 0), "exactly one hop");
  EXPECT_DEATH(store.storeRaw(hop, 4, -1), "non-negative");
}
