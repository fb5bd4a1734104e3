// Per-hop cost of the pipeline's building blocks: the sample ring, the engine
// adapter around a pass-through engine, and the dynamics chain. Goal: adapter
// plus dynamics under 10 µs per 480-sample hop on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "VeyraAudioPipeline/Dynamics/DynamicsProcessors.h"
#include "VeyraAudioPipeline/EngineAdapter.h"
#include "VeyraAudioPipeline/Ring.h"

namespace vp = veyra::pipeline;

namespace {
// Times one 480-sample hop through each building block on its own, then through the adapter and
// the dynamics chain together. Each benchmark builds its objects and its input before the timed
// loop and keeps them for all iterations, so construction is not measured and internal state
// carries on from hop to hop. The input is a single sine hop that is fed again and again. Items
// are counted as iterations, so the reported item rate is hops per second.
constexpr std::int64_t kHop = 480;

std::vector<float> tone() {
  std::vector<float> v(kHop);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

/// A pass-through engine with a 512-sample hop (FastEnhancer's framing).
class Passthrough512 final : public sonarel::core::StreamingEnhancer {
 public:
  sonarel::core::NCModelContract ncModelContract() const override { return {}; }
  sonarel::core::NCStreamContract streamContract() const override {
    // Hops of 480 and frames of 512 line up only after 16 hops: 16 x 480 = 7680 = 15 x 512.
    return {48000, 512, 0, true, true};
  }
  // Each call allocates a new vector and copies the span into it, although it does no audio work.
  std::vector<float> process(std::span<const float> s) override { return {s.begin(), s.end()}; }
  std::vector<float> flush() override { return {}; }
  void reset() override {}
};

std::unique_ptr<vp::DynamicsChain> makeChain() {
  // The braced list is copied into the vector, which works for `shared_ptr` but would not compile
  // with `unique_ptr`.
  return std::make_unique<vp::DynamicsChain>(std::vector<std::shared_ptr<vp::DynamicsProcessor>>{
      std::make_shared<vp::AGCProcessor>(vp::AGCProcessor::Config{}, kHop),
      std::make_shared<vp::Compressor>(vp::Compressor::Config{}, kHop),
      std::make_shared<vp::LookaheadLimiter>(vp::LookaheadLimiter::Config{}, kHop)});
}
}  // namespace

static void BM_RingWriteReadPerHop(benchmark::State& state) {
  vp::Ring ring(16384);
  const auto in = tone();
  std::vector<float> out(kHop);
  for (auto _ : state) {
    // The read that follows drains what this write put in, so the ring holds at most one hop and
    // does not fill up.
    benchmark::DoNotOptimize(ring.write(in.data(), kHop));
    benchmark::DoNotOptimize(ring.read(out.data(), kHop));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingWriteReadPerHop);

template <class Engine>
static void BM_EngineAdapterPerHop(benchmark::State& state) {
  vp::EngineAdapter adapter(std::make_shared<Engine>());
  const auto in = tone();
  std::vector<float> out(kHop);
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter.process(in, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineAdapterPerHop<vp::PassthroughEnhancer>)
    ->Name("BM_EngineAdapterPerHop/passthrough480");
BENCHMARK(BM_EngineAdapterPerHop<Passthrough512>)->Name("BM_EngineAdapterPerHop/passthrough512");

static void BM_DynamicsChainPerHop(benchmark::State& state) {
  auto chain = makeChain();
  const auto in = tone();
  std::vector<float> block(kHop);
  for (auto _ : state) {
    // The chain works in place. Without this refill each pass would process the output of the pass
    // before. The copy is inside the timed loop and counts towards the figure.
    std::copy(in.begin(), in.end(), block.begin());
    chain->process(block.data(), kHop);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DynamicsChainPerHop);

static void BM_LUFSMeterPerHop(benchmark::State& state) {
  vp::LUFSMeter meter;
  const auto in = tone();
  for (auto _ : state) benchmark::DoNotOptimize(meter.process(in.data(), kHop));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LUFSMeterPerHop);

// The figure the goal is about: one hop through the adapter and the chain.
static void BM_AdapterPlusDynamicsPerHop(benchmark::State& state) {
  vp::EngineAdapter adapter(std::make_shared<vp::PassthroughEnhancer>());
  auto chain = makeChain();
  const auto in = tone();
  std::vector<float> out(kHop);
  for (auto _ : state) {
    // The chain gets the sample count the adapter reports, not a fixed 480. No refill is needed
    // here, since the chain works on the adapter's output and `in` stays untouched.
    const auto n = adapter.process(in, out.data());
    chain->process(out.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterPlusDynamicsPerHop);

BENCHMARK_MAIN();
