// The value a dynamics stage publishes for other threads, read while it is
// stored (under ThreadSanitizer too: its words are handed over with release
// stores and acquire loads).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>

#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"

namespace vp = veyra::pipeline;

// Statistics read on another thread while the processing thread publishes
// them come whole: never the fields of two different blocks. The writer
// publishes (v, v, v) triples; a torn copy would mix two of them. Both
// threads start together, and the writer goes on until the reader has read
// many times, so that reads and stores do overlap.
TEST(PublishedValue, AReaderNeverSeesATornValue) {
  struct Triple {
    float a, b, c;
  };
  vp::PublishedValue<Triple> value({0, 0, 0});
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::uint64_t torn = 0;
  std::latch start(2);
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!done.load(std::memory_order_acquire)) {
      const auto t = value.load();
      if (t.a != t.b || t.b != t.c) ++torn;
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  start.arrive_and_wait();
  const auto readsAtStart = reads.load();
  int k = 1;
  for (; k <= 2'000'000 || reads.load(std::memory_order_relaxed) < readsAtStart + 100'000; ++k) {
    const auto v = static_cast<float>(k);
    value.store({v, v, v});
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GE(reads.load(), 100'000u);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(value.load().c, static_cast<float>(k - 1));
}
