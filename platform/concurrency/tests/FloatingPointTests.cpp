// Flush-to-zero on the threads that carry audio.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "platform/concurrency/FloatingPoint.h"

namespace platform::concurrency {
namespace {

// Kept from the optimiser: the operands come from memory at run time.
float halve(volatile float x) { return x * 0.5f; }
float add(volatile float a, volatile float b) { return a + b; }

TEST(FloatingPoint, AFlushingThreadTurnsDenormalResultsAndOperandsIntoZero) {
  std::thread([] {
    const float smallest = std::numeric_limits<float>::min();  // the smallest normal float
    const float denormal = std::numeric_limits<float>::denorm_min() * 64;
    ASSERT_FALSE(denormalsFlushedOnThisThread()) << "a new thread keeps denormals";
    EXPECT_GT(halve(smallest), 0.0f);
    EXPECT_GT(add(denormal, 0.0f), 0.0f);

    flushDenormalsOnThisThread();
    flushDenormalsOnThisThread();  // idempotent
    EXPECT_TRUE(denormalsFlushedOnThisThread());
    EXPECT_EQ(halve(smallest), 0.0f) << "a denormal result is flushed";
    EXPECT_EQ(add(denormal, 0.0f), 0.0f) << "a denormal operand reads as zero";
    EXPECT_EQ(halve(1.0f), 0.5f) << "ordinary numbers are untouched";

    {
      const ScopedDenormalsKept keep;  // a library that must keep them, for its own work
      EXPECT_FALSE(denormalsFlushedOnThisThread());
      EXPECT_GT(halve(smallest), 0.0f);
    }
    EXPECT_TRUE(denormalsFlushedOnThisThread()) << "the thread's mode is back";

    keepDenormalsOnThisThread();
    EXPECT_FALSE(denormalsFlushedOnThisThread());
    {
      const ScopedDenormalsKept keep;  // on a thread that keeps them, it changes nothing
    }
    EXPECT_FALSE(denormalsFlushedOnThisThread());
    EXPECT_GT(halve(smallest), 0.0f);
  }).join();
  // The mode is the thread's own: this one never changed.
  EXPECT_FALSE(denormalsFlushedOnThisThread());
}

}  // namespace
}  // namespace platform::concurrency
