#pragma once
// Floats moved between layouts in registers where the build has AVX2: matrix
// transposes, pairs and the phases of a strided row split apart and joined.

#include <cstdint>

#include "platform/coreml/ops/Common.h"

namespace platform::coreml::detail {

// dst[a·B + b] = src[a + b·si] for a < A, b < B: a matrix transpose, in 8 × 8
// tiles through registers where the build has AVX2.
inline void transposeMatrix(const float* src, int64_t si, float* dst, int64_t A, int64_t B) {
  int64_t b0 = 0;
#if VEYRA_RUNTIME_AVX2
  for (; b0 + 8 <= B; b0 += 8) {
    int64_t a0 = 0;
    for (; a0 + 8 <= A; a0 += 8) {
      const float* p = src + b0 * si + a0;
      const __m256 r0 = _mm256_loadu_ps(p), r1 = _mm256_loadu_ps(p + si),
                   r2 = _mm256_loadu_ps(p + 2 * si), r3 = _mm256_loadu_ps(p + 3 * si),
                   r4 = _mm256_loadu_ps(p + 4 * si), r5 = _mm256_loadu_ps(p + 5 * si),
                   r6 = _mm256_loadu_ps(p + 6 * si), r7 = _mm256_loadu_ps(p + 7 * si);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1),
                   t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3),
                   t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                   t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                   u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                   u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                   u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      float* q = dst + a0 * B + b0;
      _mm256_storeu_ps(q, _mm256_permute2f128_ps(u0, u4, 0x20));
      _mm256_storeu_ps(q + B, _mm256_permute2f128_ps(u1, u5, 0x20));
      _mm256_storeu_ps(q + 2 * B, _mm256_permute2f128_ps(u2, u6, 0x20));
      _mm256_storeu_ps(q + 3 * B, _mm256_permute2f128_ps(u3, u7, 0x20));
      _mm256_storeu_ps(q + 4 * B, _mm256_permute2f128_ps(u0, u4, 0x31));
      _mm256_storeu_ps(q + 5 * B, _mm256_permute2f128_ps(u1, u5, 0x31));
      _mm256_storeu_ps(q + 6 * B, _mm256_permute2f128_ps(u2, u6, 0x31));
      _mm256_storeu_ps(q + 7 * B, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
    for (int64_t a = a0; a < A; ++a)
      for (int64_t b = b0; b < b0 + 8; ++b) dst[a * B + b] = src[a + b * si];
  }
#endif
  for (int64_t a = 0; a < A; ++a)
    for (int64_t b = b0; b < B; ++b) dst[a * B + b] = src[a + b * si];
}

// a[j] = p[2j], b[j] = p[2j + 1] for j < n.
inline void splitPairs(const float* p, float* a, float* b, int64_t n) {
  int64_t j = 0;
#if VEYRA_RUNTIME_AVX2
  for (; j + 8 <= n; j += 8) {
    const __m256 lo = _mm256_loadu_ps(p + 2 * j), hi = _mm256_loadu_ps(p + 2 * j + 8);
    _mm256_storeu_ps(a + j, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8)));
    _mm256_storeu_ps(b + j, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8)));
  }
#endif
  for (; j < n; ++j) {
    a[j] = p[2 * j];
    b[j] = p[2 * j + 1];
  }
}

// p[2j] = a[j], p[2j + 1] = b[j] for j < n.
inline void joinPairs(const float* a, const float* b, float* p, int64_t n) {
  int64_t j = 0;
#if VEYRA_RUNTIME_AVX2
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_loadu_ps(a + j), y = _mm256_loadu_ps(b + j);
    const __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);
    _mm256_storeu_ps(p + 2 * j, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 2 * j + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
#endif
  for (; j < n; ++j) {
    p[2 * j] = a[j];
    p[2 * j + 1] = b[j];
  }
}

// rows[q·stride + j] = p[j·sw + q] for q < sw, j < n: a row split into its sw phases.
inline void splitPhases(const float* p, int64_t sw, float* rows, int64_t stride, int64_t n) {
  if (sw == 2) {
    splitPairs(p, rows, rows + stride, n);
    return;
  }
  int64_t j = 0;
#if VEYRA_RUNTIME_AVX2
  if (sw == 4)
    for (; j + 8 <= n; j += 8) {
      // Lanes of b0 … b3: j0 j4, j1 j5, j2 j6, j3 j7 (four phases each); then a 4 × 4
      // transpose within each half.
      const float* a = p + 4 * j;
      const __m256 a0 = _mm256_loadu_ps(a), a1 = _mm256_loadu_ps(a + 8),
                   a2 = _mm256_loadu_ps(a + 16), a3 = _mm256_loadu_ps(a + 24);
      const __m256 b0 = _mm256_permute2f128_ps(a0, a2, 0x20),
                   b1 = _mm256_permute2f128_ps(a0, a2, 0x31),
                   b2 = _mm256_permute2f128_ps(a1, a3, 0x20),
                   b3 = _mm256_permute2f128_ps(a1, a3, 0x31);
      const __m256 t0 = _mm256_unpacklo_ps(b0, b1), t1 = _mm256_unpackhi_ps(b0, b1),
                   t2 = _mm256_unpacklo_ps(b2, b3), t3 = _mm256_unpackhi_ps(b2, b3);
      _mm256_storeu_ps(rows + j, _mm256_shuffle_ps(t0, t2, 0x44));
      _mm256_storeu_ps(rows + stride + j, _mm256_shuffle_ps(t0, t2, 0xEE));
      _mm256_storeu_ps(rows + 2 * stride + j, _mm256_shuffle_ps(t1, t3, 0x44));
      _mm256_storeu_ps(rows + 3 * stride + j, _mm256_shuffle_ps(t1, t3, 0xEE));
    }
#endif
  for (; j < n; ++j)
    for (int64_t q = 0; q < sw; ++q) rows[q * stride + j] = p[j * sw + q];
}

// p[j·sw + q] = rows[q·stride + j] for q < sw, j < n: sw phases joined into a row.
inline void joinPhases(const float* rows, int64_t stride, int64_t sw, float* p, int64_t n) {
  if (sw == 2) {
    joinPairs(rows, rows + stride, p, n);
    return;
  }
  int64_t j = 0;
#if VEYRA_RUNTIME_AVX2
  if (sw == 4)
    for (; j + 8 <= n; j += 8) {
      const __m256 r0 = _mm256_loadu_ps(rows + j), r1 = _mm256_loadu_ps(rows + stride + j),
                   r2 = _mm256_loadu_ps(rows + 2 * stride + j),
                   r3 = _mm256_loadu_ps(rows + 3 * stride + j);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1),
                   t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      // Lanes of u0 … u3: j0 j4, j1 j5, j2 j6, j3 j7 (four phases each).
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                   u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      float* a = p + 4 * j;
      _mm256_storeu_ps(a, _mm256_permute2f128_ps(u0, u1, 0x20));
      _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
      _mm256_storeu_ps(a + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
      _mm256_storeu_ps(a + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
    }
#endif
  for (; j < n; ++j)
    for (int64_t q = 0; q < sw; ++q) p[j * sw + q] = rows[q * stride + j];
}

}  // namespace platform::coreml::detail
