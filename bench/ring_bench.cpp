// Throughput of the lock-free sample ring: one thread moving hops through it,
// and a producer/consumer pair on two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SonarelCore/SPSCFloatRing.h"

using sonarel::core::SPSCFloatRing;

// Measures the ring's throughput with write and read taking turns on one thread, and with a writer
// and a reader on two threads. The block size comes from the benchmark argument, and items are
// samples, so rates for different block sizes compare directly.
static void BM_RingWriteReadSameThread(benchmark::State& state) {
  const auto block = static_cast<std::int64_t>(state.range(0));
  SPSCFloatRing ring(16384);
  std::vector<float> in(static_cast<std::size_t>(block), 0.5f);
  std::vector<float> out(static_cast<std::size_t>(block));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.write(in.data(), block));
    benchmark::DoNotOptimize(ring.read(out.data(), block));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * block);
  state.SetBytesProcessed(state.iterations() * block * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_RingWriteReadSameThread)->Arg(1)->Arg(160)->Arg(480)->Arg(4096);

static void BM_RingTwoThreads(benchmark::State& state) {
  const auto block = static_cast<std::int64_t>(state.range(0));
  SPSCFloatRing ring(16384);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    std::vector<float> out(static_cast<std::size_t>(block));
    while (!stop.load(std::memory_order_acquire)) {
      if (ring.read(out.data(), block) == 0) std::this_thread::yield();
    }
  });
  std::vector<float> in(static_cast<std::size_t>(block), 0.25f);
  std::int64_t written = 0;
  for (auto _ : state) {
    // The same block is offered until the ring takes it, so each iteration adds exactly one block
    // to `written`.
    while (!ring.write(in.data(), block)) {
    }
    written += block;
  }
  stop.store(true, std::memory_order_release);
  // The consumer uses `ring`, `stop` and `block` by reference, so it must end before they go out
  // of scope.
  consumer.join();
  state.SetItemsProcessed(written);
  state.SetBytesProcessed(written * static_cast<std::int64_t>(sizeof(float)));
}
// The work is spread over two threads, so wall time is used instead of the main thread's CPU time.
BENCHMARK(BM_RingTwoThreads)->Arg(480)->UseRealTime();

BENCHMARK_MAIN();
