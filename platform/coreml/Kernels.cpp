// The runtime's dense kernels at the build's own vector width, and the choice
// of the set in use (made once, on the first model load or prediction).

#include "platform/coreml/detail/Kernels.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/coreml/detail/Half.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

namespace platform::coreml::detail::avx2 {
// Supplies the baseline kernels and chooses the set the runtime uses. V wraps the vector
// operations, with eight AVX2 lanes when the build enables AVX2, FMA and F16C, and a single float
// otherwise. VEYRA_KERNEL_ISA then names the matching namespace, whose functions are gathered in
// the baseline table after KernelBodies.h is included. kernels() settles once between that table
// and the wider one, which is offered only if the processor supports it.
struct V {
  using T = __m256;
  static constexpr int64_t L = 8;
  static constexpr int productRows = 4, productColumns = 3, productTailColumns = 2,
                       singleVectorRows = 8, denseRows = 2, singleRowOutputs = 4,
                       singleRowColumns = 8, halfRows = 5, halfColumns = 2, panelVectors = 12,
                       rowPanelVectors = 2, panelRows = 5, narrowRows2 = 0, narrowRows3 = 0,
                       lastVectorRows = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static T loadHalf(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // Copies the n values into a zeroed buffer because AVX2 has no masked load for 16-bit elements.
  // Nothing past p[n-1] is read, and the remaining lanes become 0.
  static T loadHalfPartial(const uint16_t* p, int64_t n) {
    alignas(16) uint16_t t[8] = {};
    for (int64_t i = 0; i < n; ++i) t[i] = p[i];
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
  }
  // Sets lane i to all ones when i < n, so n = 3 selects lanes 0 to 2.
  static __m256i mask(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Lanes from n on read as 0 and their memory is not touched, so p may end after n floats.
  static T loadPartial(const float* p, int64_t n) {
    return n == L ? load(p) : _mm256_maskload_ps(p, mask(n));
  }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  // Leaves memory from p[n] on unwritten, so a row's tail can be stored without overwriting what
  // follows.
  static void storePartial(float* p, T v, int64_t n) {
    if (n == L)
      store(p, v);
    else
      _mm256_maskstore_ps(p, mask(n), v);
  }
  static T set1(float f) { return _mm256_set1_ps(f); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  // Folds the upper half onto the lower until one lane is left: lanes 1 to 8 become 6, 8, 10, 12,
  // then 16, 20, then 36.
  static float hsum(T v) {
    __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    a = _mm_add_ps(a, _mm_movehl_ps(a, a));
    a = _mm_add_ss(a, _mm_movehdup_ps(a));
    return _mm_cvtss_f32(a);
  }
  // The sums of four vectors' lanes into out[0..3].
  static void hsum4(T a, T b, T c, T d, float* out) {
    // hadd works within each 128-bit half, so after two rounds each half holds one partial sum for
    // each of a, b, c and d; adding the halves completes them.
    const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1)));
  }
  static float half(uint16_t h) { return _cvtsh_ss(h); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  // Yields b when either operand is NaN, so swapping the arguments can change the result.
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T floor(T a) { return _mm256_floor_ps(a); }
  // a·2^n for whole n in [-126, 127].
  static T scale2(T a, T n) {
    // Builds 2^n directly as float bits by adding the exponent bias 127 and shifting past the 23
    // mantissa bits: n = 3 gives 130 in the exponent field, which is 8.0. Outside the stated range
    // the exponent field no longer encodes 2^n.
    const __m256i e =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(a, _mm256_castsi256_ps(e));
  }
  using M = __m256;
  // An ordered comparison: a lane holding NaN on either side counts as not less.
  static M less(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
  // blendv takes its second operand where the mask is set, hence b before a.
  static T select(M m, T a, T b) { return _mm256_blendv_ps(b, a, m); }
};
}  // namespace platform::coreml::detail::avx2
#define VEYRA_KERNEL_ISA avx2

#else

namespace platform::coreml::detail::portable {
struct V {
  using T = float;
  // With one lane, a partial load or store is a whole one, so those forms ignore their count.
  static constexpr int64_t L = 1;
  static constexpr int productRows = 4, productColumns = 4, productTailColumns = 3,
                       singleVectorRows = 4, denseRows = 2, singleRowOutputs = 4,
                       singleRowColumns = 4, halfRows = 4, halfColumns = 4, panelVectors = 4,
                       rowPanelVectors = 4, panelRows = 4, narrowRows2 = 0, narrowRows3 = 0,
                       lastVectorRows = 0;
  static T zero() { return 0.0f; }
  static T load(const float* p) { return *p; }
  static T loadHalf(const uint16_t* p) { return halfToFloat(*p); }
  static T loadHalfPartial(const uint16_t* p, int64_t) { return halfToFloat(*p); }
  static T loadPartial(const float* p, int64_t) { return *p; }
  static void store(float* p, T v) { *p = v; }
  static void storePartial(float* p, T v, int64_t) { *p = v; }
  static T set1(float f) { return f; }
  // The product and the sum may be rounded separately here, so the last bits can differ from the
  // fused AVX2 form.
  static T fma(T a, T b, T c) { return a * b + c; }
  static T add(T a, T b) { return a + b; }
  static float hsum(T v) { return v; }
  static void hsum4(T a, T b, T c, T d, float* out) {
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
  }
  static float half(uint16_t h) { return halfToFloat(h); }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  // As the vector forms: the second operand when either is NaN.
  static T min(T a, T b) { return a < b ? a : b; }
  static T max(T a, T b) { return a > b ? a : b; }
  static T floor(T a) { return std::floor(a); }
  static T scale2(T a, T n) { return std::ldexp(a, int(n)); }
  using M = bool;
  static M less(T a, T b) { return a < b; }
  static bool any(M m) { return m; }
  static T select(M m, T a, T b) { return m ? a : b; }
};
}  // namespace platform::coreml::detail::portable
#define VEYRA_KERNEL_ISA portable

#endif

#include "platform/coreml/detail/KernelBodies.h"

namespace platform::coreml::detail {

namespace {
// The entries are positional and must keep the order of KernelSet's members. The name is picked by
// the same preprocessor test as V, so the two agree.
constexpr KernelSet baseline {
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
  "avx2",
#else
  "portable",
#endif
      VEYRA_KERNEL_ISA::dense, VEYRA_KERNEL_ISA::denseHalf, VEYRA_KERNEL_ISA::denseTransposed,
      VEYRA_KERNEL_ISA::product, VEYRA_KERNEL_ISA::productSilu, VEYRA_KERNEL_ISA::productRelu,
      VEYRA_KERNEL_ISA::productLeftTransposed, VEYRA_KERNEL_ISA::silu, VEYRA_KERNEL_ISA::relu,
      VEYRA_KERNEL_ISA::softmaxColumns, VEYRA_KERNEL_ISA::denseTransposedHalf,
      VEYRA_KERNEL_ISA::productGathered, VEYRA_KERNEL_ISA::gruColumns, VEYRA_KERNEL_ISA::gruGates,
      VEYRA_KERNEL_ISA::denseHalfPanels, VEYRA_KERNEL_ISA::halfPanelColumns(),
      VEYRA_KERNEL_ISA::densePanels, VEYRA_KERNEL_ISA::floatPanelColumns(),
      VEYRA_KERNEL_ISA::denseHalfPanelRows, VEYRA_KERNEL_ISA::rowPanelColumns()
};
}  // namespace

const KernelSet& baselineKernels() { return baseline; }

#if VEYRA_RUNTIME_WIDER_KERNELS
// Kernels512.cpp: data only, so nothing built for AVX-512 runs before this check.
extern const KernelSet avx512KernelSet;
// Asks the processor once and remembers the answer. All four extensions are needed because the
// AVX-512 V uses more than the foundation set, such as 16-bit masked loads (BW with VL) and
// 256-bit extracts (DQ).
const KernelSet* widerKernels() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  }();
  return runs ? &avx512KernelSet : nullptr;
}
#else
const KernelSet* widerKernels() { return nullptr; }
#endif

// The environment is read on the first call only; changing the variable later has no effect.
const KernelSet& kernels() {
  static const KernelSet& chosen = []() -> const KernelSet& {
    const char* asked = std::getenv("VEYRA_RUNTIME_ISA");
    // Either name selects the baseline set, whichever of the two this build contains. Any other
    // value leaves the choice to the processor check.
    const bool narrow =
        asked && (std::strcmp(asked, "avx2") == 0 || std::strcmp(asked, "portable") == 0);
    const KernelSet* wider = widerKernels();
    return wider && !narrow ? *wider : baselineKernels();
  }();
  return chosen;
}

}  // namespace platform::coreml::detail
