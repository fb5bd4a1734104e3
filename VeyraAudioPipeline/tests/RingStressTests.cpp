// The sample ring under a real producer and consumer thread: every sample
// arrives exactly once and in order; a write that finds too little room keeps
// what fits and counts one overflow; a short read counts one underrun.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VeyraAudioPipeline/Ring.h"

namespace vp = veyra::pipeline;

TEST(RingStress, TwoThreadsKeepSequenceAndCountEveryShortfall) {
  constexpr std::int64_t kSamples = 3'000'000;  // exact in float (< 2^24)
  vp::Ring ring(1024);
  std::atomic<bool> done{false};
  std::uint64_t shortWrites = 0;

  std::thread producer([&] {
    std::vector<float> block(480);
    const std::int64_t sizes[] = {480, 1, 113, 219, 32, 479};
    std::int64_t next = 0;
    std::size_t k = 0;
    while (next < kSamples) {
      const std::int64_t n = std::min<std::int64_t>(sizes[k++ % 6], kSamples - next);
      for (std::int64_t i = 0; i < n; ++i)
        block[static_cast<std::size_t>(i)] = static_cast<float>(next + i);
      std::int64_t offset = 0;
      while (offset < n) {  // resend what did not fit
        const std::int64_t written = ring.write(block.data() + offset, n - offset);
        if (written < n - offset) {
          ++shortWrites;
          std::this_thread::yield();
        }
        offset += written;
      }
      next += n;
    }
    done.store(true, std::memory_order_release);
  });

  std::int64_t received = 0;
  std::int64_t outOfOrder = 0;
  std::uint64_t shortReads = 0;
  std::vector<float> out(300);
  while (true) {
    const bool finished = done.load(std::memory_order_acquire);
    const std::int64_t n = ring.read(out.data(), 300);
    if (n < 300) ++shortReads;
    for (std::int64_t i = 0; i < n; ++i) {
      outOfOrder +=
          static_cast<std::int64_t>(out[static_cast<std::size_t>(i)]) != received + i ? 1 : 0;
    }
    received += n;
    if (n == 0 && finished) break;
  }
  producer.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(received, kSamples);
  EXPECT_EQ(ring.overflowCount(), shortWrites);
  EXPECT_EQ(ring.underrunCount(), shortReads);
  EXPECT_EQ(ring.backlog(), 0);
  EXPECT_EQ(ring.head(), kSamples);
  EXPECT_EQ(ring.tail(), kSamples);
}
