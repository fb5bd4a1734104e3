// Stress tests of the float ring: a producer and a consumer thread at full speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SonarelCore/SPSCFloatRing.h"

namespace sonarel::core {
namespace {

// One producer and one consumer hammer a small ring with blocks of varying
// size for a fixed time; the consumer must see the exact sequence written.
TEST(SPSCFloatRingStress, TwoThreadsSeeEverySampleInOrder) {
  SPSCFloatRing ring(256);
  RingFillHistogramCounters histogram;
  std::atomic<bool> producerDone{false};
  std::atomic<std::int64_t> produced{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);

  std::thread producer([&] {
    std::vector<float> block(97);
    std::int64_t next = 0;
    std::int64_t size = 1;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::int64_t i = 0; i < size; ++i) {
        block[static_cast<std::size_t>(i)] = static_cast<float>((next + i) % 1000003);
      }
      if (ring.write(block.data(), size)) {
        next += size;
        size = size % 97 + 1;
      } else {
        std::this_thread::yield();
      }
      histogram.record(ring.fill(), ring.capacity());
    }
    produced.store(next, std::memory_order_relaxed);
    producerDone.store(true, std::memory_order_release);
  });

  std::int64_t consumed = 0;
  std::int64_t mismatches = 0;
  std::vector<float> out(61);
  std::int64_t ask = 1;
  for (;;) {
    const bool done = producerDone.load(std::memory_order_acquire);
    const std::int64_t n = ring.read(out.data(), ask);
    for (std::int64_t i = 0; i < n; ++i) {
      if (out[static_cast<std::size_t>(i)] != static_cast<float>((consumed + i) % 1000003)) {
        ++mismatches;
      }
    }
    consumed += n;
    ask = ask % 61 + 1;
    histogram.record(ring.fill(), ring.capacity());
    if (n == 0) {
      if (done && ring.fill() == 0) break;
      std::this_thread::yield();
    }
  }
  producer.join();

  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(consumed, produced.load());
  EXPECT_GT(consumed, 1000);
  std::uint64_t recorded = 0;
  for (auto v : histogram.snapshot()) recorded += v;
  EXPECT_GT(recorded, 0u);
}

}  // namespace
}  // namespace sonarel::core
