#pragma once
// Cascade of second-order IIR sections (direct form I). Each section computes
//   y[n] = b0*x[n] + b1*x[n-1] + b2*x[n-2] - a1*y[n-1] - a2*y[n-2]
// and feeds the next section. The setup is built once from double coefficients,
// five per section in the order b0, b1, b2, a1, a2, and holds no signal state:
// the caller owns the delay array of delayCount() = 2 * sections + 2 floats
// (zero at start) and passes it to every call, which carries the filter across
// blocks. Layout of the delay: [0] x[n-1], [1] x[n-2] of the cascade input, then
// for section s: [2s+2] y_s[n-1], [2s+3] y_s[n-2]. Arithmetic is single precision.
#include <cstddef>
#include <memory>
#include <vector>

namespace platform::accelerate {

class BiquadCascade final {
 public:
  // Returns nullptr when coefficientCount != 5 * sectionCount.
  static std::unique_ptr<BiquadCascade> create(const double* coefficients,
                                               std::size_t coefficientCount,
                                               std::size_t sectionCount);

  std::size_t sectionCount() const noexcept { return sections_; }
  std::size_t delayCount() const noexcept { return 2 * sections_ + 2; }

  // Filters n samples; `out` may alias `in`. With no sections the input is copied.
  void process(float* delay, const float* in, float* out, std::size_t n) const noexcept;

 private:
  explicit BiquadCascade(std::size_t sections) : sections_(sections), coefficients_(5 * sections) {}
  std::size_t sections_;
  std::vector<float> coefficients_;
};

}  // namespace platform::accelerate
