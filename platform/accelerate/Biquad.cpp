// Cascades of second-order IIR sections (direct form I).
#include "platform/accelerate/Biquad.h"

#include <cstring>

namespace platform::accelerate {

// Runs samples through a chain of second-order filter sections, one sample through all sections
// before the next. Since process only reads the cascade, one object can serve several signals,
// provided each has its own delay array and its blocks arrive in order.
std::unique_ptr<BiquadCascade> BiquadCascade::create(const double* coefficients,
                                                     std::size_t coefficientCount,
                                                     std::size_t sectionCount) {
  if (coefficientCount != 5 * sectionCount) return nullptr;
  std::unique_ptr<BiquadCascade> cascade(new BiquadCascade(sectionCount));
  for (std::size_t i = 0; i < coefficientCount; ++i) {
    cascade->coefficients_[i] = static_cast<float>(coefficients[i]);
  }
  return cascade;
}

void BiquadCascade::process(float* delay, const float* in, float* out,
                            std::size_t n) const noexcept {
  if (sections_ == 0) {
    // memmove allows the two buffers to overlap partly; the delay is left untouched.
    if (n && out != in) std::memmove(out, in, n * sizeof(float));
    return;
  }
  const float* c = coefficients_.data();
  for (std::size_t i = 0; i < n; ++i) {
    float x = in[i];
    float x1 = delay[0];
    float x2 = delay[1];
    delay[1] = x1;
    delay[0] = x;
    for (std::size_t s = 0; s < sections_; ++s) {
      const float* k = c + 5 * s;
      // Skips the two cascade inputs at the front: section 1 reads its coefficients from index 5
      // and its past outputs from delay[4] and delay[5].
      float* d = delay + 2 * s + 2;
      const float y1 = d[0];
      const float y2 = d[1];
      const float y = k[0] * x + k[1] * x1 + k[2] * x2 - k[3] * y1 - k[4] * y2;
      d[1] = y1;
      d[0] = y;
      // This section's input history becomes the next section's (its own output).
      x2 = y2;
      x1 = y1;
      x = y;
    }
    out[i] = x;
  }
}

}  // namespace platform::accelerate
