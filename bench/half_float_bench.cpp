// Half-precision conversion: the scalar converter against the bulk path that
// uses the processor's conversion instructions. Sizes are a DFN3 hop's feature
// and mask tensors and a larger state block.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/foundation/HalfFloat.h"

namespace pf = platform::foundation;

// The values climb from -100 in steps of 0.37. Even the largest size, 16384, ends near 5962, well
// under the half-precision maximum of 65504, so no element overflows to infinity.
static std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.37f - 100.0f;
  return v;
}

// Converts one element per call, over the same ramp and sizes as the bulk version, so the two
// results differ only by the conversion path.
static void BM_FloatToHalfScalar(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = ramp(n);
  std::vector<pf::Half> out(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pf::floatToHalf(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counting elements rather than calls gives a throughput that can be compared across sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloatToHalfScalar)->Arg(32)->Arg(192)->Arg(960)->Arg(16384);

static void BM_FloatToHalfBulk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = ramp(n);
  std::vector<pf::Half> out(n);
  for (auto _ : state) {
    pf::convertFloatToHalf(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloatToHalfBulk)->Arg(32)->Arg(192)->Arg(960)->Arg(16384);

static void BM_HalfToFloatBulk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<pf::Half> in(n);
  // The half-precision input is prepared before timing starts. The temporary ramp lives until the
  // end of this statement, so its pointer stays valid throughout the conversion.
  pf::convertFloatToHalf(ramp(n).data(), in.data(), n);
  std::vector<float> out(n);
  for (auto _ : state) {
    pf::convertHalfToFloat(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HalfToFloatBulk)->Arg(32)->Arg(192)->Arg(960)->Arg(16384);

BENCHMARK_MAIN();
