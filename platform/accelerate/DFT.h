#pragma once
// Discrete Fourier transforms on split-complex data (separate real and imaginary
// arrays), with the conventions of the platform's vector library:
//
// - ComplexDFT: X[k] = sum_n x[n] * e^(-2*pi*i*k*n/N) forward, e^(+...) inverse,
//   unscaled in both directions. Lengths f * 2^n with f in {1, 3, 5, 15}, n >= 3.
// - RealDFT / RealFFT: a real sequence of N samples travels as N/2 complex values
//   (even-indexed samples in the real array, odd-indexed in the imaginary array).
//   The forward transform yields TWICE the DFT in packed layout: element k
//   (1 .. N/2-1) holds 2*X[k]; element 0 holds 2*X[0] in its real part and
//   2*X[N/2] (Nyquist) in its imaginary part. The inverse of packed values A yields
//   out[n] = a0 + aN*(-1)^n + 2 * sum_{k=1}^{N/2-1} Re(A[k] * e^(2*pi*i*k*n/N)),
//   returned in the same even/odd split. A forward-inverse round trip scales by 2N.
//
// A setup is created once and reused; executing it allocates nothing. A setup keeps
// its own working buffer, so one setup serves one thread at a time.
#include <cstddef>
#include <memory>

namespace platform::accelerate {

enum class DFTDirection { forward, inverse };

// Pointers to a split-complex vector (DSPSplitComplex shape).
struct SplitComplex {
  float* realp;
  float* imagp;
};

struct ConstSplitComplex {
  const float* realp;
  const float* imagp;
};

// True when the complex DFT supports this length (f * 2^n, f in {1,3,5,15}, n >= 3).
bool isSupportedComplexDFTLength(std::size_t length) noexcept;
// True when the packed real DFT supports this length (f * 2^n, f in {1,3,5,15}, n >= 4).
bool isSupportedRealDFTLength(std::size_t length) noexcept;

class ComplexDFT final {
 public:
  // Returns nullptr when the length is not supported.
  static std::unique_ptr<ComplexDFT> create(std::size_t length, DFTDirection direction);
  ~ComplexDFT();
  ComplexDFT(const ComplexDFT&) = delete;
  ComplexDFT& operator=(const ComplexDFT&) = delete;

  std::size_t length() const noexcept { return length_; }
  DFTDirection direction() const noexcept { return direction_; }

  // Transforms `length` complex values. Input and output may be the same arrays.
  void execute(const float* inReal, const float* inImag, float* outReal, float* outImag) noexcept;

 private:
  struct Impl;
  ComplexDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl);
  std::size_t length_;
  DFTDirection direction_;
  std::unique_ptr<Impl> impl_;
};

// Packed real DFT of `length` real samples (length/2 complex values in, length/2 out).
class RealDFT final {
 public:
  // Returns nullptr when the length is not supported.
  static std::unique_ptr<RealDFT> create(std::size_t length, DFTDirection direction);
  ~RealDFT();
  RealDFT(const RealDFT&) = delete;
  RealDFT& operator=(const RealDFT&) = delete;

  std::size_t length() const noexcept { return length_; }
  DFTDirection direction() const noexcept { return direction_; }

  // Each array holds length/2 values. Input and output may be the same arrays.
  void execute(const float* inReal, const float* inImag, float* outReal, float* outImag) noexcept;

 private:
  struct Impl;
  RealDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl);
  std::size_t length_;
  DFTDirection direction_;
  std::unique_ptr<Impl> impl_;
};

// Radix-2 in-place real FFT of 2^log2n points on split-complex data, same packed
// layout and scaling as RealDFT (forward x2, inverse unscaled).
class RealFFT final {
 public:
  // Returns nullptr when log2n is outside 4 ... 20.
  static std::unique_ptr<RealFFT> create(std::size_t log2n);
  ~RealFFT();
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;

  std::size_t log2n() const noexcept { return log2n_; }
  std::size_t length() const noexcept { return std::size_t{1} << log2n_; }

  // In place over length/2 complex values.
  void forward(SplitComplex data) noexcept;
  void inverse(SplitComplex data) noexcept;

 private:
  RealFFT(std::size_t log2n, std::unique_ptr<RealDFT> fwd, std::unique_ptr<RealDFT> inv);
  std::size_t log2n_;
  std::unique_ptr<RealDFT> forward_;
  std::unique_ptr<RealDFT> inverse_;
};

// Even/odd packing of a real sequence: out.realp[m] = in[2m], out.imagp[m] = in[2m+1],
// for m < count/2 (count even).
void packEvenOdd(const float* in, std::size_t count, SplitComplex out) noexcept;
// The reverse: out[2m] = in.realp[m], out[2m+1] = in.imagp[m].
void unpackEvenOdd(ConstSplitComplex in, float* out, std::size_t count) noexcept;

}  // namespace platform::accelerate
