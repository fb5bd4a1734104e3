// Benchmarks of the DFTs, the real FFT and the spectral magnitude powers.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/accelerate/DFT.h"
#include "platform/accelerate/Vector.h"

namespace {

using platform::accelerate::ComplexDFT;
using platform::accelerate::DFTDirection;
using platform::accelerate::RealDFT;
using platform::accelerate::RealFFT;

// A fixed seed gives the same samples in every run, so timings compare on equal input. Callers
// pass different seeds for the real and imaginary parts to keep the two from being identical.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// The transform and its buffers are set up before the loop, so only `execute` is timed. The input
// is never written, and each iteration repeats the same work.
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
  // A packed real transform of 960 samples holds 960 / 2 = 480 values in each of the two arrays.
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
  // The argument is the base-2 logarithm of the length: 2^10 = 1024 samples, packed as 512 real
  // and 512 imaginary values.
  auto fft = RealFFT::create(10);
  auto re = noise(512, 3), im = noise(512, 4);
  for (auto _ : state) {
    fft->forward({re.data(), im.data()});
    fft->inverse({re.data(), im.data()});
    // Both transforms work in place, so each iteration starts from the last one's result. The
    // round trip multiplies by 2 * 1024 = 2048; without this scaling the values would overflow
    // float within about a dozen iterations. The two scaling loops are part of the measured time.
    for (auto& v : re) v *= 1.0f / 2048.0f;
    for (auto& v : im) v *= 1.0f / 2048.0f;
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFFT1024RoundTrip);

// FastEnhancer's compression of one 512-bin spectrum, |X|^0.3 with |X|² floored:
// the fused vector pass (0) against a square root and a scalar pow per bin (1).
void BM_MagnitudesPower512(benchmark::State& state) {
  namespace acc = platform::accelerate;
  constexpr std::size_t n = 512;
  const auto re = noise(n, 3), im = noise(n, 4);
  std::vector<float> square(n), exponent(n, 0.3f), out(n);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      acc::magnitudesPower({re.data(), im.data()}, 1e-24f, 0.3f, out.data(), n);
    } else {
      // The floor goes in before the root, so a silent bin gives sqrt(1e-24) = 1e-12 and then
      // about 2.5e-4 after the power of 0.3, never an exact zero.
      for (std::size_t k = 0; k < n; ++k) square[k] = re[k] * re[k] + im[k] * im[k] + 1e-24f;
      acc::squareRoot(square.data(), square.data(), n);
      acc::power(square.data(), exponent.data(), out.data(), n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MagnitudesPower512)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
