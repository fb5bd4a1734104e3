// The runtime's dense kernels for AVX-512 (built with AVX-512 code generation
// for this file alone; used only where the processor has it).

#include <immintrin.h>

#include <cstdint>

#include "platform/coreml/detail/Kernels.h"

// GCC 12 reports its own AVX-512 intrinsics' undefined operands as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace platform::coreml::detail::avx512 {
// Builds the kernels a second time on sixteen-lane AVX-512 vectors and exports them as one table.
// V supplies the operations, VEYRA_KERNEL_ISA names the namespace, and the included bodies provide
// the functions that avx512KernelSet points to. Control enters only through that table, which
// widerKernels in Kernels.cpp returns once the processor check has passed.
struct V {
  using T = __m512;
  static constexpr int64_t L = 16;
  static constexpr int productRows = 6, productColumns = 4, productTailColumns = 3,
                       singleVectorRows = 10, denseRows = 5, singleRowOutputs = 8,
                       singleRowColumns = 16, halfRows = 5, halfColumns = 4, panelVectors = 16,
                       rowPanelVectors = 2, panelRows = 10, narrowRows2 = 12, narrowRows3 = 8,
                       lastVectorRows = 0;
  static T zero() { return _mm512_setzero_ps(); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T loadHalf(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  // Sets the low n bits, one for each lane: n = 5 gives 0x1F. The shift is done in 32 bits, so n =
  // 16 still works and gives 0xFFFF.
  static __mmask16 mask(int64_t n) { return __mmask16((1u << n) - 1u); }
  static T loadHalfPartial(const uint16_t* p, int64_t n) {
    // The masked load zeroes the lanes from n on without reading their memory, so the copy through
    // a buffer that the AVX2 form needs is avoided.
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask(n), p));
  }
  // Unselected lanes become 0 and are not read, so p may end after n floats.
  static T loadPartial(const float* p, int64_t n) {
    return n == L ? load(p) : _mm512_maskz_loadu_ps(mask(n), p);
  }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  // Memory from p[n] on keeps its contents.
  static void storePartial(float* p, T v, int64_t n) {
    if (n == L)
      store(p, v);
    else
      _mm512_mask_storeu_ps(p, mask(n), v);
  }
  static T set1(float f) { return _mm512_set1_ps(f); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  // Halves the width at each step, from 16 lanes to 8, 4, 2 and 1: sixteen ones become eight 2s,
  // four 4s, two 8s and then 16.
  static float hsum(T v) {
    __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 a = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    a = _mm_add_ps(a, _mm_movehl_ps(a, a));
    a = _mm_add_ss(a, _mm_movehdup_ps(a));
    return _mm_cvtss_f32(a);
  }
  // The sums of four vectors' lanes into out[0..3].
  static __m256 fold(T v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  }
  static void hsum4(T a, T b, T c, T d, float* out) {
    // After both rounds each 128-bit half holds partial sums in the order a, b, c, d, and adding
    // the halves gives the four totals.
    const __m256 abcd =
        _mm256_hadd_ps(_mm256_hadd_ps(fold(a), fold(b)), _mm256_hadd_ps(fold(c), fold(d)));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1)));
  }
  static float half(uint16_t h) { return _cvtsh_ss(h); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  // Yields b when either operand is NaN, as the AVX2 and portable forms do.
  static T min(T a, T b) { return _mm512_min_ps(a, b); }
  static T max(T a, T b) { return _mm512_max_ps(a, b); }
  // Rounds to whole numbers toward negative infinity, so -1.5 becomes -2, without raising the
  // inexact exception.
  static T floor(T a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  // a·2^n for whole n.
  static T scale2(T a, T n) { return _mm512_scalef_ps(a, n); }
  using M = __mmask16;
  // Gives one bit for each lane instead of a full-width vector mask; a NaN on either side gives 0.
  static M less(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static bool any(M m) { return m != 0; }
  // The blend takes its last operand where the bit is set, so a is passed last.
  static T select(M m, T a, T b) { return _mm512_mask_blend_ps(m, b, a); }
};
}  // namespace platform::coreml::detail::avx512
// Must come before the include below, and must name the namespace that holds V above.
#define VEYRA_KERNEL_ISA avx512

#include "platform/coreml/detail/KernelBodies.h"

namespace platform::coreml::detail {

// Constant-initialised (no start-up code from this file): Kernels.cpp hands it
// out only after checking the processor.
extern const KernelSet avx512KernelSet;
// constinit makes the build fail if an entry would need start-up code, so the column-count calls
// must be constant expressions. The extern declaration above gives this const object external
// linkage, without which Kernels.cpp could not link to it. The entries are positional and follow
// the same order as the baseline table.
constinit const KernelSet avx512KernelSet{"avx512",
                                          avx512::dense,
                                          avx512::denseHalf,
                                          avx512::denseTransposed,
                                          avx512::product,
                                          avx512::productSilu,
                                          avx512::productRelu,
                                          avx512::productLeftTransposed,
                                          avx512::silu,
                                          avx512::relu,
                                          avx512::softmaxColumns,
                                          avx512::denseTransposedHalf,
                                          avx512::productGathered,
                                          avx512::gruColumns,
                                          avx512::gruGates,
                                          avx512::denseHalfPanels,
                                          avx512::halfPanelColumns(),
                                          avx512::densePanels,
                                          avx512::floatPanelColumns(),
                                          avx512::denseHalfPanelRows,
                                          avx512::rowPanelColumns()};

}  // namespace platform::coreml::detail
