// Benchmarks of the DFTs and the real FFT.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/accelerate/DFT.h"

namespace {

using platform::accelerate::ComplexDFT;
using platform::accelerate::DFTDirection;
using platform::accelerate::RealDFT;
using platform::accelerate::RealFFT;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

void BM_ComplexDFT(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto dft = ComplexDFT::create(n, DFTDirection::forward);
  const auto re = noise(n, 1), im = noise(n, 2);
  std::vector<float> outRe(n), outIm(n);
  for (auto _ : state) {
    dft->execute(re.data(), im.data(), outRe.data(), outIm.data());
    benchmark::DoNotOptimize(outRe.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComplexDFT)->Arg(960)->Arg(320);

// DeepFilterNet's STFT transform: the packed real DFT of 960 samples, each way.
void BM_RealDFT960(benchmark::State& state) {
  const auto direction = state.range(0) ? DFTDirection::inverse : DFTDirection::forward;
  auto dft = RealDFT::create(960, direction);
  const auto re = noise(480, 5), im = noise(480, 6);
  std::vector<float> outRe(480), outIm(480);
  for (auto _ : state) {
    dft->execute(re.data(), im.data(), outRe.data(), outIm.data());
    benchmark::DoNotOptimize(outRe.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) ? "inverse" : "forward");
}
BENCHMARK(BM_RealDFT960)->Arg(0)->Arg(1);

void BM_RealFFT1024RoundTrip(benchmark::State& state) {
  auto fft = RealFFT::create(10);
  auto re = noise(512, 3), im = noise(512, 4);
  for (auto _ : state) {
    fft->forward({re.data(), im.data()});
    fft->inverse({re.data(), im.data()});
    for (auto& v : re) v *= 1.0f / 2048.0f;
    for (auto& v : im) v *= 1.0f / 2048.0f;
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFFT1024RoundTrip);

}  // namespace

BENCHMARK_MAIN();
