// Discrete Fourier transforms on split-complex data, with the vector library's conventions.
#include "platform/accelerate/DFT.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <vector>

namespace platform::accelerate {
namespace {

bool isFactorTimesPowerOfTwo(std::size_t length, std::size_t minExponent) noexcept {
  if (length == 0) return false;
  std::size_t exponent = 0;
  while (length % 2 == 0) {
    length /= 2;
    ++exponent;
  }
  const bool factorOk = length == 1 || length == 3 || length == 5 || length == 15;
  return factorOk && exponent >= minExponent;
}

constexpr std::size_t kMaxLength = std::size_t{1} << 24;

}  // namespace

bool isSupportedComplexDFTLength(std::size_t length) noexcept {
  return length <= kMaxLength && isFactorTimesPowerOfTwo(length, 3);
}

bool isSupportedRealDFTLength(std::size_t length) noexcept {
  return length <= kMaxLength && isFactorTimesPowerOfTwo(length, 4);
}

// ---------------------------------------------------------------- ComplexDFT

struct ComplexDFT::Impl {
  kiss_fft_cfg cfg = nullptr;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
  ~Impl() {
    if (cfg) kiss_fft_free(cfg);
  }
};

std::unique_ptr<ComplexDFT> ComplexDFT::create(std::size_t length, DFTDirection direction) {
  if (!isSupportedComplexDFTLength(length)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->cfg = kiss_fft_alloc(static_cast<int>(length), direction == DFTDirection::inverse ? 1 : 0,
                             nullptr, nullptr);
  if (!impl->cfg) return nullptr;
  impl->in.resize(length);
  impl->out.resize(length);
  return std::unique_ptr<ComplexDFT>(new ComplexDFT(length, direction, std::move(impl)));
}

ComplexDFT::ComplexDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl)
    : length_(length), direction_(direction), impl_(std::move(impl)) {}

ComplexDFT::~ComplexDFT() = default;

void ComplexDFT::execute(const float* inReal, const float* inImag, float* outReal,
                         float* outImag) noexcept {
  kiss_fft_cpx* in = impl_->in.data();
  kiss_fft_cpx* out = impl_->out.data();
  for (std::size_t n = 0; n < length_; ++n) {
    in[n].r = inReal[n];
    in[n].i = inImag[n];
  }
  kiss_fft(impl_->cfg, in, out);
  for (std::size_t k = 0; k < length_; ++k) {
    outReal[k] = out[k].r;
    outImag[k] = out[k].i;
  }
}

// ---------------------------------------------------------------- RealDFT

struct RealDFT::Impl {
  kiss_fftr_cfg cfg = nullptr;
  std::vector<float> time;         // length real samples
  std::vector<kiss_fft_cpx> freq;  // length/2 + 1 bins
  ~Impl() {
    if (cfg) kiss_fftr_free(cfg);
  }
};

std::unique_ptr<RealDFT> RealDFT::create(std::size_t length, DFTDirection direction) {
  if (!isSupportedRealDFTLength(length)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->cfg = kiss_fftr_alloc(static_cast<int>(length), direction == DFTDirection::inverse ? 1 : 0,
                              nullptr, nullptr);
  if (!impl->cfg) return nullptr;
  impl->time.resize(length);
  impl->freq.resize(length / 2 + 1);
  return std::unique_ptr<RealDFT>(new RealDFT(length, direction, std::move(impl)));
}

RealDFT::RealDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl)
    : length_(length), direction_(direction), impl_(std::move(impl)) {}

RealDFT::~RealDFT() = default;

void RealDFT::execute(const float* inReal, const float* inImag, float* outReal,
                      float* outImag) noexcept {
  const std::size_t half = length_ / 2;
  float* time = impl_->time.data();
  kiss_fft_cpx* freq = impl_->freq.data();
  if (direction_ == DFTDirection::forward) {
    for (std::size_t m = 0; m < half; ++m) {
      time[2 * m] = inReal[m];
      time[2 * m + 1] = inImag[m];
    }
    kiss_fftr(impl_->cfg, time, freq);
    outReal[0] = 2.0f * freq[0].r;
    outImag[0] = 2.0f * freq[half].r;
    for (std::size_t k = 1; k < half; ++k) {
      outReal[k] = 2.0f * freq[k].r;
      outImag[k] = 2.0f * freq[k].i;
    }
  } else {
    freq[0].r = inReal[0];
    freq[0].i = 0.0f;
    freq[half].r = inImag[0];
    freq[half].i = 0.0f;
    for (std::size_t k = 1; k < half; ++k) {
      freq[k].r = inReal[k];
      freq[k].i = inImag[k];
    }
    kiss_fftri(impl_->cfg, freq, time);
    for (std::size_t m = 0; m < half; ++m) {
      outReal[m] = time[2 * m];
      outImag[m] = time[2 * m + 1];
    }
  }
}

// ---------------------------------------------------------------- RealFFT

std::unique_ptr<RealFFT> RealFFT::create(std::size_t log2n) {
  if (log2n < 4 || log2n > 20) return nullptr;
  const std::size_t length = std::size_t{1} << log2n;
  auto fwd = RealDFT::create(length, DFTDirection::forward);
  auto inv = RealDFT::create(length, DFTDirection::inverse);
  if (!fwd || !inv) return nullptr;
  return std::unique_ptr<RealFFT>(new RealFFT(log2n, std::move(fwd), std::move(inv)));
}

RealFFT::RealFFT(std::size_t log2n, std::unique_ptr<RealDFT> fwd, std::unique_ptr<RealDFT> inv)
    : log2n_(log2n), forward_(std::move(fwd)), inverse_(std::move(inv)) {}

RealFFT::~RealFFT() = default;

void RealFFT::forward(SplitComplex data) noexcept {
  forward_->execute(data.realp, data.imagp, data.realp, data.imagp);
}

void RealFFT::inverse(SplitComplex data) noexcept {
  inverse_->execute(data.realp, data.imagp, data.realp, data.imagp);
}

// ---------------------------------------------------------------- packing

void packEvenOdd(const float* in, std::size_t count, SplitComplex out) noexcept {
  for (std::size_t m = 0; m < count / 2; ++m) {
    out.realp[m] = in[2 * m];
    out.imagp[m] = in[2 * m + 1];
  }
}

void unpackEvenOdd(ConstSplitComplex in, float* out, std::size_t count) noexcept {
  for (std::size_t m = 0; m < count / 2; ++m) {
    out[2 * m] = in.realp[m];
    out[2 * m + 1] = in.imagp[m];
  }
}

}  // namespace platform::accelerate
