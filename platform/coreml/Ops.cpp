// The ops of the model runtime: shape rules, validation and kernels.
// Every kernel works on float32 values in the arena; weights are float32 arrays.

#include <Eigen/Core>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/Kernels.h"
#include "platform/coreml/detail/Ops.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define VEYRA_RUNTIME_AVX2 1
#endif

namespace platform::coreml::detail {

namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMat = Eigen::Map<const RowMat>;
using MMat = Eigen::Map<RowMat>;
using CStrideMat = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using MStrideMat = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;
using CVec = Eigen::Map<const Eigen::VectorXf>;
using MVec = Eigen::Map<Eigen::VectorXf>;
using CArr = Eigen::Map<const Eigen::ArrayXf>;
using MArr = Eigen::Map<Eigen::ArrayXf>;

int64_t prod(const Shape& s, size_t from, size_t to) {
  int64_t n = 1;
  for (size_t i = from; i < to && i < s.size(); ++i) n *= s[i];
  return n;
}

// ---------------------------------------------------------------------------
// Elementwise

enum class Unary {
  relu,
  sigmoid,
  tanh_,
  silu,
  abs_,
  sqrt_,
  exp_,
  log_,
  neg,
  square,
  clip,
  scale,
  leakyRelu,
  reciprocal
};

void applyUnary(Unary op, const float* x, float* y, int64_t n, float a, float b) {
  CArr in(x, n);
  MArr out(y, n);
  switch (op) {
    case Unary::relu: out = in.max(0.0f); break;
    case Unary::sigmoid: out = in.logistic(); break;
    case Unary::tanh_: out = in.tanh(); break;
    case Unary::silu: out = in * in.logistic(); break;
    case Unary::abs_: out = in.abs(); break;
    case Unary::sqrt_: out = in.sqrt(); break;
    case Unary::exp_: out = in.exp(); break;
    case Unary::log_: out = in.log(); break;
    case Unary::neg: out = -in; break;
    case Unary::square: out = in.square(); break;
    case Unary::clip: out = in.max(a).min(b); break;
    case Unary::scale: out = in * a + b; break;
    case Unary::leakyRelu: out = (in > 0.0f).select(in, in * a); break;
    case Unary::reciprocal: out = in.inverse(); break;
  }
}

struct UnaryKernel final : Kernel {
  Unary op;
  Operand x;
  size_t y;
  int64_t n;
  float a, b;
  bool run(float* arena) const noexcept override {
    applyUnary(op, x.get(arena), arena + y, n, a, b);
    return true;
  }
};

template <Unary U>
void unaryOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto k = std::make_unique<UnaryKernel>();
  k->op = U;
  k->a = 0;
  k->b = 0;
  if constexpr (U == Unary::clip) {
    k->a = float(c.floatAttr("min"));
    k->b = float(c.floatAttr("max"));
    if (!(k->a <= k->b)) c.fail("clip needs min <= max");
  } else if constexpr (U == Unary::scale) {
    k->a = float(c.floatAttr("mul", 1.0));
    k->b = float(c.floatAttr("add", 0.0));
  } else if constexpr (U == Unary::leakyRelu) {
    k->a = float(c.floatAttr("alpha", 0.01));
  }
  k->x = c.input(0).operand;
  k->n = elementCount(c.input(0).shape);
  k->y = c.defineOutput(0, c.input(0).shape);
  int64_t n = k->n;
  c.setKernel(std::move(k), n);
}

enum class Binary { add, sub, mul, div, max_, min_, pow_ };

inline float binaryScalar(Binary op, float a, float b) {
  switch (op) {
    case Binary::add: return a + b;
    case Binary::sub: return a - b;
    case Binary::mul: return a * b;
    case Binary::div: return a / b;
    case Binary::max_: return a > b ? a : b;
    case Binary::min_: return a < b ? a : b;
    case Binary::pow_: return std::pow(a, b);
  }
  return 0;
}

void binaryFlat(Binary op, const float* a, const float* b, float* y, int64_t n, bool aScalar,
                bool bScalar) {
  MArr out(y, n);
  if (!aScalar && !bScalar) {
    CArr x(a, n), z(b, n);
    switch (op) {
      case Binary::add: out = x + z; return;
      case Binary::sub: out = x - z; return;
      case Binary::mul: out = x * z; return;
      case Binary::div: out = x / z; return;
      case Binary::max_: out = x.max(z); return;
      case Binary::min_: out = x.min(z); return;
      case Binary::pow_: out = x.pow(z); return;
    }
  } else if (bScalar && !aScalar) {
    CArr x(a, n);
    float s = *b;
    switch (op) {
      case Binary::add: out = x + s; return;
      case Binary::sub: out = x - s; return;
      case Binary::mul: out = x * s; return;
      case Binary::div: out = x / s; return;
      case Binary::max_: out = x.max(s); return;
      case Binary::min_: out = x.min(s); return;
      case Binary::pow_: out = x.pow(s); return;
    }
  }
  for (int64_t i = 0; i < n; ++i) y[i] = binaryScalar(op, a[aScalar ? 0 : i], b[bScalar ? 0 : i]);
}

struct BinaryKernel final : Kernel {
  Binary op;
  Operand a, b;
  size_t y;
  int64_t n = 0;
  // Broadcast iteration over the output: rank R, innermost run `inner`.
  int rank = 0;
  int64_t outShape[8] = {};
  int64_t aStride[8] = {}, bStride[8] = {};
  int mode = 0;  // 0 same shape, 1 b scalar, 2 a scalar, 3 general
  bool run(float* arena) const noexcept override {
    const float* pa = a.get(arena);
    const float* pb = b.get(arena);
    float* py = arena + y;
    if (mode == 0) {
      binaryFlat(op, pa, pb, py, n, false, false);
    } else if (mode == 1) {
      binaryFlat(op, pa, pb, py, n, false, true);
    } else if (mode == 2) {
      binaryFlat(op, pa, pb, py, n, true, false);
    } else {
      int64_t idx[8] = {};
      int64_t inner = outShape[rank - 1];
      int64_t sa = aStride[rank - 1], sb = bStride[rank - 1];
      int64_t outer = n / inner;
      for (int64_t o = 0; o < outer; ++o) {
        int64_t oa = 0, ob = 0;
        for (int d = 0; d < rank - 1; ++d) {
          oa += idx[d] * aStride[d];
          ob += idx[d] * bStride[d];
        }
        const float* xa = pa + oa;
        const float* xb = pb + ob;
        if (sa == 1 && sb == 1) {
          binaryFlat(op, xa, xb, py, inner, false, false);
        } else if (sa == 1 && sb == 0) {
          binaryFlat(op, xa, xb, py, inner, false, true);
        } else if (sa == 0 && sb == 1) {
          binaryFlat(op, xa, xb, py, inner, true, false);
        } else {
          for (int64_t i = 0; i < inner; ++i) py[i] = binaryScalar(op, xa[i * sa], xb[i * sb]);
        }
        py += inner;
        for (int d = rank - 2; d >= 0; --d) {
          if (++idx[d] < outShape[d]) break;
          idx[d] = 0;
        }
      }
    }
    return true;
  }
};

template <Binary B>
void binaryOp(OpContext& c) {
  c.expectInputs(2, 2);
  c.expectOutputs(1);
  const Shape& sa = c.input(0).shape;
  const Shape& sb = c.input(1).shape;
  size_t rank = std::max(sa.size(), sb.size());
  Shape out(rank);
  auto k = std::make_unique<BinaryKernel>();
  k->op = B;
  k->rank = int(rank);
  // Broadcast: align trailing dimensions; a dimension of 1 stretches.
  int64_t strideA = 1, strideB = 1;
  for (size_t i = 0; i < rank; ++i) {
    size_t d = rank - 1 - i;
    int64_t da = i < sa.size() ? sa[sa.size() - 1 - i] : 1;
    int64_t db = i < sb.size() ? sb[sb.size() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1)
      c.fail("cannot broadcast " + formatShape(sa) + " with " + formatShape(sb));
    out[d] = std::max(da, db);
    k->outShape[d] = out[d];
    k->aStride[d] = da == 1 ? 0 : strideA;
    k->bStride[d] = db == 1 ? 0 : strideB;
    strideA *= da;
    strideB *= db;
  }
  // Adjacent dimensions that both operands walk alike (each contiguous across
  // them, or broadcast along both) become one: a per-channel scale over
  // [C, N, F] then runs C rows of N·F instead of C·N rows of F.
  int merged = 0;
  for (int d = 0; d < k->rank; ++d) {
    if (k->outShape[d] == 1 && k->rank > 1) continue;
    if (merged > 0) {
      const int m = merged - 1;
      const int64_t len = k->outShape[d];
      if (k->aStride[m] == k->aStride[d] * len && k->bStride[m] == k->bStride[d] * len) {
        k->outShape[m] *= len;
        k->aStride[m] = k->aStride[d];
        k->bStride[m] = k->bStride[d];
        continue;
      }
    }
    k->outShape[merged] = k->outShape[d];
    k->aStride[merged] = k->aStride[d];
    k->bStride[merged] = k->bStride[d];
    ++merged;
  }
  if (merged == 0) {  // every dimension 1
    k->outShape[0] = 1;
    k->aStride[0] = k->bStride[0] = 0;
    merged = 1;
  }
  k->rank = merged;
  k->n = elementCount(out);
  int64_t na = elementCount(sa), nb = elementCount(sb);
  k->mode = (na == k->n && nb == k->n) ? 0
            : (na == k->n && nb == 1)  ? 1
            : (nb == k->n && na == 1)  ? 2
                                       : 3;
  k->a = c.input(0).operand;
  k->b = c.input(1).operand;
  k->y = c.defineOutput(0, out);
  int64_t n = k->n;
  c.setKernel(std::move(k), n);
}

// ---------------------------------------------------------------------------
// Layout ops

struct CopyKernel final : Kernel {
  Operand x;
  size_t y;
  int64_t n;
  bool run(float* arena) const noexcept override {
    std::memmove(arena + y, x.get(arena), size_t(n) * sizeof(float));
    return true;
  }
};

void identityOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto k = std::make_unique<CopyKernel>();
  k->x = c.input(0).operand;
  k->n = elementCount(c.input(0).shape);
  k->y = c.defineOutput(0, c.input(0).shape);
  c.setKernel(std::move(k), 0);
}

void writeStateOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto k = std::make_unique<CopyKernel>();
  k->x = c.input(0).operand;
  k->n = elementCount(c.input(0).shape);
  k->y = c.stateOutput(0, c.input(0).shape);
  c.setKernel(std::move(k), 0);
}

struct NopKernel final : Kernel {
  bool run(float*) const noexcept override { return true; }
};

void reshapeOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto dims = c.intsAttr("shape");
  int64_t n = elementCount(c.input(0).shape);
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1) {
      if (infer >= 0) c.fail("shape may hold one -1 only");
      infer = int(i);
    } else if (dims[i] < 1) {
      c.fail("invalid shape dimension " + std::to_string(dims[i]));
    } else {
      known *= dims[i];
    }
  }
  if (infer >= 0) {
    if (n % known) c.fail("cannot reshape " + formatShape(c.input(0).shape));
    dims[size_t(infer)] = n / known;
  }
  if (elementCount(dims) != n)
    c.fail("cannot reshape " + formatShape(c.input(0).shape) + " to " + formatShape(dims));
  c.aliasOutput(0, 0, dims);
  c.setKernel(std::make_unique<NopKernel>(), 0);
}

// dst[a·B + b] = src[a + b·si] for a < A, b < B: a matrix transpose, in 8 × 8
// tiles through registers where the build has AVX2.
void transposeMatrix(const float* src, int64_t si, float* dst, int64_t A, int64_t B) {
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
void splitPairs(const float* p, float* a, float* b, int64_t n) {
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
void joinPairs(const float* a, const float* b, float* p, int64_t n) {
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
void splitPhases(const float* p, int64_t sw, float* rows, int64_t stride, int64_t n) {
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
void joinPhases(const float* rows, int64_t stride, int64_t sw, float* p, int64_t n) {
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

struct TransposeKernel final : Kernel {
  Operand x;
  size_t y;
  int rank;
  int64_t outShape[8];
  int64_t srcStride[8];  // stride in the input of each output axis
  int64_t n;
  // The last two output axes are a matrix transpose of the input (the second
  // last reads the input's innermost axis): matrix by matrix.
  bool matrices = false;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    if (rank == 2) {
      const int64_t rows = outShape[0], cols = outShape[1], s0 = srcStride[0], s1 = srcStride[1];
      // Two rows to or from pairs (a complex spectrum's parts split or joined): whole vectors.
      if (rows == 2 && s0 == 1 && s1 == 2) {
        splitPairs(src, dst, dst + cols, cols);
        return true;
      }
      if (cols == 2 && s0 == 1 && s1 == rows) {
        joinPairs(src, src + rows, dst, rows);
        return true;
      }
      // A plain matrix transpose ([r, c] -> [c, r]): two loops, no index arithmetic.
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j) dst[i * cols + j] = src[i * s0 + j * s1];
      return true;
    }
    int64_t idx[8] = {};
    if (matrices) {
      const int64_t A = outShape[rank - 2], B = outShape[rank - 1], block = A * B;
      for (int64_t o = 0; o < n; o += block) {
        int64_t off = 0;
        for (int d = 0; d < rank - 2; ++d) off += idx[d] * srcStride[d];
        transposeMatrix(src + off, srcStride[rank - 1], dst + o, A, B);
        for (int d = rank - 3; d >= 0; --d) {
          if (++idx[d] < outShape[d]) break;
          idx[d] = 0;
        }
      }
      return true;
    }
    int64_t inner = outShape[rank - 1];
    int64_t si = srcStride[rank - 1];
    for (int64_t o = 0; o < n; o += inner) {
      int64_t off = 0;
      for (int d = 0; d < rank - 1; ++d) off += idx[d] * srcStride[d];
      for (int64_t i = 0; i < inner; ++i) dst[o + i] = src[off + i * si];
      for (int d = rank - 2; d >= 0; --d) {
        if (++idx[d] < outShape[d]) break;
        idx[d] = 0;
      }
    }
    return true;
  }
};

void transposeOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  auto perm = c.intsAttr("perm");
  if (perm.size() != s.size()) c.fail("perm needs " + std::to_string(s.size()) + " axes");
  std::vector<bool> seen(s.size(), false);
  Shape out(s.size());
  std::vector<int64_t> stride(s.size(), 1);
  for (int i = int(s.size()) - 2; i >= 0; --i)
    stride[size_t(i)] = stride[size_t(i) + 1] * s[size_t(i) + 1];
  auto k = std::make_unique<TransposeKernel>();
  for (size_t i = 0; i < perm.size(); ++i) {
    int64_t p = c.normAxis(perm[i], s.size());
    if (seen[size_t(p)]) c.fail("perm repeats an axis");
    seen[size_t(p)] = true;
    out[i] = s[size_t(p)];
    k->outShape[i] = out[i];
    k->srcStride[i] = stride[size_t(p)];
  }
  // Adjacent output axes that stay adjacent in the input become one.
  int rank = 0;
  for (size_t i = 0; i < perm.size(); ++i) {
    if (out[i] == 1 && perm.size() > 1) continue;
    if (rank > 0 && k->srcStride[rank - 1] == k->srcStride[i] * out[i]) {
      k->outShape[rank - 1] *= out[i];
      k->srcStride[rank - 1] = k->srcStride[i];
      continue;
    }
    k->outShape[rank] = out[i];
    k->srcStride[rank] = k->srcStride[i];
    ++rank;
  }
  if (rank == 0) {
    k->outShape[0] = 1;
    k->srcStride[0] = 1;
    rank = 1;
  }
  k->rank = rank;
  k->matrices = rank >= 2 && k->srcStride[rank - 2] == 1 && k->srcStride[rank - 1] != 1;
  k->n = elementCount(s);
  k->x = c.input(0).operand;
  k->y = c.defineOutput(0, out);
  c.setKernel(std::move(k), 0);
}

struct ConcatKernel final : Kernel {
  std::vector<Operand> xs;
  std::vector<int64_t> chunk;  // floats per outer step of each input
  int64_t outer;
  size_t y;
  bool run(float* arena) const noexcept override {
    float* dst = arena + y;
    for (int64_t o = 0; o < outer; ++o)
      for (size_t i = 0; i < xs.size(); ++i) {
        std::memcpy(dst, xs[i].get(arena) + o * chunk[i], size_t(chunk[i]) * sizeof(float));
        dst += chunk[i];
      }
    return true;
  }
};

void concatOp(OpContext& c) {
  c.expectInputs(1, 64);
  c.expectOutputs(1);
  const Shape& s0 = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis"), s0.size()));
  Shape out = s0;
  out[axis] = 0;
  auto k = std::make_unique<ConcatKernel>();
  for (size_t i = 0; i < c.inputCount(); ++i) {
    const Shape& s = c.input(i).shape;
    bool ok = s.size() == s0.size();
    for (size_t d = 0; ok && d < s.size(); ++d) ok = d == axis || s[d] == s0[d];
    if (!ok)
      c.fail("input '" + c.inputName(i) + "' has shape " + formatShape(s) + ", incompatible with " +
             formatShape(s0));
    out[axis] += s[axis];
    k->xs.push_back(c.input(i).operand);
    k->chunk.push_back(prod(s, axis, s.size()));
  }
  k->outer = prod(s0, 0, axis);
  k->y = c.defineOutput(0, out);
  if (k->outer == 1 && c.readOnlyByConvolutions(0)) {
    // Channels one after another, read only by convolutions: they read the
    // parts in place (or join them themselves when they need one piece).
    c.leaveUnmade(0, ConcatParts{k->xs, k->chunk});
    c.setKernel(std::make_unique<NopKernel>(), 0);
    return;
  }
  c.setKernel(std::move(k), 0);
}

struct SliceKernel final : Kernel {
  Operand x;
  size_t y;
  int64_t outer, dimIn, inner, begin, step, count;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    for (int64_t o = 0; o < outer; ++o) {
      const float* base = src + o * dimIn * inner;
      if (step == 1) {
        std::memcpy(dst, base + begin * inner, size_t(count * inner) * sizeof(float));
        dst += count * inner;
      } else {
        for (int64_t j = 0; j < count; ++j) {
          std::memcpy(dst, base + (begin + j * step) * inner, size_t(inner) * sizeof(float));
          dst += inner;
        }
      }
    }
    return true;
  }
};

void sliceOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis"), s.size()));
  int64_t dim = s[axis];
  int64_t begin = c.intAttr("begin", 0);
  int64_t end = c.intAttr("end", dim);
  int64_t step = c.intAttr("step", 1);
  if (begin < 0) begin += dim;
  if (end < 0) end += dim;
  if (step < 1 || begin < 0 || begin >= dim || end > dim || end <= begin)
    c.fail("slice [" + std::to_string(begin) + ", " + std::to_string(end) + ") step " +
           std::to_string(step) + " is empty or outside axis of length " + std::to_string(dim));
  auto k = std::make_unique<SliceKernel>();
  k->count = (end - begin + step - 1) / step;
  k->outer = prod(s, 0, axis);
  k->dimIn = dim;
  k->inner = prod(s, axis + 1, s.size());
  k->begin = begin;
  k->step = step;
  k->x = c.input(0).operand;
  Shape out = s;
  out[axis] = k->count;
  k->y = c.defineOutput(0, out);
  c.setKernel(std::move(k), 0);
}

struct PadKernel final : Kernel {
  Operand x;
  size_t y;
  int64_t outer, dim, inner, before, after;
  bool reflect;
  float value;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    // Per outer step: the padding before, the input's rows in one piece, the padding after.
    auto padRow = [&](const float* base, int64_t q, float* to) {
      if (reflect) {
        const int64_t r = q < 0 ? -q : 2 * (dim - 1) - q;
        if (inner == 1)
          *to = base[r];
        else
          std::memcpy(to, base + r * inner, size_t(inner) * sizeof(float));
      } else {
        std::fill(to, to + inner, value);
      }
    };
    for (int64_t o = 0; o < outer; ++o) {
      const float* base = src + o * dim * inner;
      for (int64_t j = 0; j < before; ++j, dst += inner) padRow(base, j - before, dst);
      std::memcpy(dst, base, size_t(dim * inner) * sizeof(float));
      dst += dim * inner;
      for (int64_t j = 0; j < after; ++j, dst += inner) padRow(base, dim + j, dst);
    }
    return true;
  }
};

void padOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis"), s.size()));
  auto k = std::make_unique<PadKernel>();
  k->before = c.intAttr("before", 0);
  k->after = c.intAttr("after", 0);
  std::string mode = c.textAttr("mode", "constant");
  k->reflect = mode == "reflect";
  if (!k->reflect && mode != "constant") c.fail("mode must be constant or reflect");
  k->value = float(c.floatAttr("value", 0.0));
  k->dim = s[axis];
  if (k->before < 0 || k->after < 0) c.fail("padding must not be negative");
  if (k->reflect && (k->before >= k->dim || k->after >= k->dim))
    c.fail("reflect padding must be shorter than the axis");
  k->outer = prod(s, 0, axis);
  k->inner = prod(s, axis + 1, s.size());
  k->x = c.input(0).operand;
  Shape out = s;
  out[axis] += k->before + k->after;
  k->y = c.defineOutput(0, out);
  c.setKernel(std::move(k), 0);
}

// ---------------------------------------------------------------------------
// Reductions and softmax

struct AxisKernel final : Kernel {
  enum Kind { softmax, sum, mean, max_ } kind;
  Operand x;
  size_t y;
  int64_t outer, dim, inner;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    for (int64_t o = 0; o < outer; ++o) {
      const float* b = src + o * dim * inner;
      if (kind == softmax) {
        float* d = dst + o * dim * inner;
        for (int64_t i = 0; i < inner; ++i) {
          float m = -std::numeric_limits<float>::infinity();
          for (int64_t j = 0; j < dim; ++j) m = std::max(m, b[j * inner + i]);
          float sum = 0;
          for (int64_t j = 0; j < dim; ++j) {
            float e = std::exp(b[j * inner + i] - m);
            d[j * inner + i] = e;
            sum += e;
          }
          float inv = 1.0f / sum;
          for (int64_t j = 0; j < dim; ++j) d[j * inner + i] *= inv;
        }
      } else {
        float* d = dst + o * inner;
        for (int64_t i = 0; i < inner; ++i) {
          float acc = kind == max_ ? -std::numeric_limits<float>::infinity() : 0.0f;
          for (int64_t j = 0; j < dim; ++j) {
            float v = b[j * inner + i];
            acc = kind == max_ ? std::max(acc, v) : acc + v;
          }
          d[i] = kind == mean ? acc / float(dim) : acc;
        }
      }
    }
    return true;
  }
};

template <AxisKernel::Kind K>
void axisOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis", -1), s.size()));
  auto k = std::make_unique<AxisKernel>();
  k->kind = K;
  k->outer = prod(s, 0, axis);
  k->dim = s[axis];
  k->inner = prod(s, axis + 1, s.size());
  k->x = c.input(0).operand;
  Shape out = s;
  if (K != AxisKernel::softmax) {
    bool keep = c.intAttr("keepdims", 1) != 0;
    if (keep || s.size() == 1)
      out[axis] = 1;
    else
      out.erase(out.begin() + int64_t(axis));
  }
  k->y = c.defineOutput(0, out);
  int64_t n = elementCount(s);
  c.setKernel(std::move(k), n);
}

// ---------------------------------------------------------------------------
// Matrix products without heap memory. Eigen evaluates a large product with a
// packing ("blocking") space it allocates per call once it exceeds its stack
// limit (about 300 KB per DeepFilterNet3 convolution). Each kernel plans its
// products at load: the blocking sizes Eigen would choose for that shape, and
// room for them in the program's shared scratch. At run time the product runs
// through Eigen's own blocked routine with that space, so the result is the
// one Eigen would compute. Small products and matrix-vector products take
// Eigen's usual paths, which use no heap memory.

using Index = Eigen::Index;

struct GemmPlan {
  bool blocked = false;  // a blocked product (else Eigen's own path)
  Index mc = 0, nc = 0, kc = 0;
  int64_t sizeA() const {
    return (mc * kc + 15) / 16 * 16;
  }  // keeps the second block 64-byte aligned
  int64_t floats() const { return blocked ? sizeA() + kc * nc : 0; }
};

// Plans dst[rows, cols] = lhs[rows, depth] * rhs[depth, cols] for a row-major
// destination, deciding exactly as Eigen's product evaluator does.
GemmPlan planGemm(int64_t rows, int64_t cols, int64_t depth) {
  GemmPlan p;
  if (rows <= 1 || cols <= 1 || depth < 1 ||
      rows + cols + depth < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD)
    return p;
  Eigen::internal::gemm_blocking_space<Eigen::RowMajor, float, float, Eigen::Dynamic,
                                       Eigen::Dynamic, Eigen::Dynamic, 1, false>
      space(rows, cols, depth, 1, true);  // sizes only: nothing is allocated until asked
  p.blocked = true;
  p.mc = space.mc();
  p.nc = space.nc();
  p.kc = space.kc();
  return p;
}

// The largest scratch any of `plans` needs.
int64_t gemmScratch(std::initializer_list<GemmPlan> plans) {
  int64_t n = 0;
  for (const auto& p : plans) n = std::max(n, p.floats());
  return n;
}

class ArenaBlocking final : public Eigen::internal::level3_blocking<float, float> {
 public:
  ArenaBlocking(const GemmPlan& p, float* space) {
    m_blockA = space;
    m_blockB = space + p.sizeA();
    m_mc = p.mc;
    m_nc = p.nc;
    m_kc = p.kc;
  }
};

// dst = lhs * rhs (no aliasing) with the planned blocking space.
template <typename Dst, typename Lhs, typename Rhs>
inline void product(Dst&& dst, const Lhs& lhs, const Rhs& rhs, const GemmPlan& plan, float* space) {
  if (!plan.blocked) {
    dst.noalias() = lhs * rhs;
    return;
  }
  namespace ei = Eigen::internal;
  using D = std::remove_reference_t<Dst>;
  using LhsBlas = ei::blas_traits<Lhs>;
  using RhsBlas = ei::blas_traits<Rhs>;
  using LhsPlain = typename ei::remove_all<typename LhsBlas::DirectLinearAccessType>::type;
  using RhsPlain = typename ei::remove_all<typename RhsBlas::DirectLinearAccessType>::type;
  static_assert(D::Flags & Eigen::RowMajorBit, "products are planned for row-major destinations");
  using Run = ei::general_matrix_matrix_product<
      Index, float, (LhsPlain::Flags & Eigen::RowMajorBit) ? Eigen::RowMajor : Eigen::ColMajor,
      false, float, (RhsPlain::Flags & Eigen::RowMajorBit) ? Eigen::RowMajor : Eigen::ColMajor,
      false, Eigen::RowMajor, D::InnerStrideAtCompileTime>;
  const auto& l = LhsBlas::extract(lhs);
  const auto& r = RhsBlas::extract(rhs);
  const float alpha = ei::combine_scalar_factors(1.0f, lhs, rhs);
  ArenaBlocking blocking(plan, space);
  dst.setZero();
  Run::run(dst.rows(), dst.cols(), lhs.cols(), l.data(), l.outerStride(), r.data(), r.outerStride(),
           dst.data(), dst.innerStride(), dst.outerStride(), alpha, blocking, nullptr);
}

// ---------------------------------------------------------------------------
// Linear algebra

// Up to this many rows, a product with a weight matrix runs through the
// hand-written kernels (weights read in place); more rows amortise packing.
constexpr int64_t kFewRows = 16;

// y[b, :] = W x[b, :] + bias over B rows (W is [O, I] row-major).
inline void denseRows(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                      int64_t in, int64_t out, int64_t xStride, int64_t yStride,
                      const GemmPlan& plan, float* space) {
  CMat W(w, out, in);
  if (rows <= kFewRows) {
    kernels().dense(x, xStride, w, bias, y, yStride, 1, rows, in, out);
  } else {
    CStrideMat X(x, rows, in, Eigen::OuterStride<>(xStride));
    MStrideMat Y(y, rows, out, Eigen::OuterStride<>(yStride));
    product(Y, X, W.transpose(), plan, space);
    if (bias) Y.rowwise() += CVec(bias, out).transpose();
  }
}

// For many rows, a constant weight [out, in] is kept transposed ([in, out],
// made at load) so the product reads it in place; empty otherwise.
ModelVector<float> transposedWeight(OpContext& c, size_t index, int64_t rows, int64_t in,
                                    int64_t out) {
  const TensorInfo& t = c.input(index);
  if (rows <= kFewRows || !t.isWeight || !t.operand.weight) return {};
  ModelVector<float> wt(size_t(in * out));
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i) wt[size_t(i * out + o)] = t.operand.weight[o * in + i];
  return wt;
}

// denseRows with the weight as an operand: float16 weights are read as halves
// for a few rows; many rows use the transposed weight when there is one.
inline void dense(const float* x, const Operand& w, float* arena, const float* bias, float* y,
                  int64_t rows, int64_t in, int64_t out, const GemmPlan& plan, float* space,
                  const ModelVector<float>& wt = {}) {
  if (rows <= kFewRows && w.half) {
    kernels().denseHalf(x, in, w.half, bias, y, out, 1, rows, in, out);
  } else if (rows > kFewRows && !wt.empty()) {
    kernels().product(x, wt.data(), nullptr, y, rows, in, out);
    if (bias)
      for (int64_t r = 0; r < rows; ++r) MVec(y + r * out, out) += CVec(bias, out);
  } else
    denseRows(x, w.get(arena), bias, y, rows, in, out, in, out, plan, space);
}

// Float weights packed at load for the few-rows panel kernel (densePanels):
// panel j holds outputs j·P … j·P + P − 1 of every input k as [K, P], zero
// past `out`, P the chosen kernels' floatPanel; 64-byte aligned.
struct FloatPanels {
  ModelVector<float> storage;
  const float* data = nullptr;
};

// Packs weight(o, k) for o < out, k < depth, once per program for each `key` (naming the
// weights and how they are read): ops reading the same weights the same way share it.
template <class WeightAt>
std::shared_ptr<const FloatPanels> packFloatPanels(OpContext& c, const std::string& key,
                                                   int64_t out, int64_t depth,
                                                   const WeightAt& weight) {
  const int64_t p = kernels().floatPanel;
  auto made = c.packed("float panels " + std::to_string(p) + " " + key, [&] {
    auto f = std::make_shared<FloatPanels>();
    const int64_t panels = (out + p - 1) / p;
    f->storage.assign(size_t(panels * p * depth + 16), 0.0f);
    const auto at = reinterpret_cast<uintptr_t>(f->storage.data());
    float* d = f->storage.data() + (64 - at % 64) % 64 / sizeof(float);
    for (int64_t o = 0; o < out; ++o)
      for (int64_t k = 0; k < depth; ++k) d[(o / p) * p * depth + k * p + o % p] = weight(o, k);
    f->data = d;
    return std::shared_ptr<const void>(f, f.get());
  });
  return std::static_pointer_cast<const FloatPanels>(made);
}

// The few-rows product with float weights [out, in] read in place, in bands
// of outputs taken last band first when `back`: a band is a whole number of
// the kernel's output blocks, so every output is summed as in one call.
inline void denseFewRowsSwept(const float* x, const float* w, const float* bias, float* y,
                              int64_t rows, int64_t in, int64_t out, bool back) {
  constexpr int64_t band = 64;
  if (!back || out <= band) {
    kernels().dense(x, in, w, bias, y, out, 1, rows, in, out);
    return;
  }
  for (int64_t o = (out - 1) / band * band; o >= 0; o -= band) {
    const int64_t n = std::min(band, out - o);
    kernels().dense(x, in, w + o * in, bias ? bias + o : nullptr, y + o, out, 1, rows, in, n);
  }
}

struct LinearKernel final : Kernel {
  Operand x, w, b;
  bool hasBias;
  size_t y;
  int64_t rows, in, out;
  GemmPlan plan;
  SharedScratch space;
  ModelVector<float> wt;
  bool run(float* arena) const noexcept override {
    dense(x.get(arena), w, arena, hasBias ? b.get(arena) : nullptr, arena + y, rows, in, out, plan,
          space.get(arena), wt);
    return true;
  }
};

void linearOp(OpContext& c) {
  c.expectInputs(2, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  if (ws.size() != 2 || ws[1] != s.back())
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) + ", expected [O, " +
           std::to_string(s.back()) + "]");
  auto k = std::make_unique<LinearKernel>();
  k->in = s.back();
  k->out = ws[0];
  k->rows = elementCount(s) / k->in;
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {k->out}, "bias");
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  Shape outShape = s;
  outShape.back() = k->out;
  k->y = c.defineOutput(0, outShape);
  k->wt = transposedWeight(c, 1, k->rows, k->in, k->out);
  k->plan = planGemm(k->rows, k->out, k->in);
  k->space = c.sharedScratch(gemmScratch({k->plan}));
  int64_t macs = k->rows * k->in * k->out;
  c.setKernel(std::move(k), macs);
}

struct MatmulKernel final : Kernel {
  Operand a, b;
  size_t y;
  int64_t batch, m, k, n, aStep, bStep;
  bool transposeB;
  GemmPlan plan;
  SharedScratch scratch;
  bool run(float* arena) const noexcept override {
    const float* pa = a.get(arena);
    const float* pb = b.get(arena);
    float* py = arena + y;
    float* space = scratch.get(arena);
    for (int64_t i = 0; i < batch; ++i) {
      CMat A(pa + i * aStep, m, k);
      MMat Y(py + i * m * n, m, n);
      if (transposeB)
        product(Y, A, CMat(pb + i * bStep, n, k).transpose(), plan, space);
      else
        product(Y, A, CMat(pb + i * bStep, k, n), plan, space);
    }
    return true;
  }
};

void matmulOp(OpContext& c) {
  c.expectInputs(2, 2);
  c.expectOutputs(1);
  const Shape& sa = c.input(0).shape;
  const Shape& sb = c.input(1).shape;
  bool tb = c.intAttr("transpose_b", 0) != 0;
  if (sa.size() < 2 || sb.size() < 2) c.fail("inputs need rank 2 or more");
  auto k = std::make_unique<MatmulKernel>();
  k->m = sa[sa.size() - 2];
  k->k = sa.back();
  int64_t kb = tb ? sb.back() : sb[sb.size() - 2];
  k->n = tb ? sb[sb.size() - 2] : sb.back();
  if (kb != k->k) c.fail("inner dimensions differ: " + formatShape(sa) + " x " + formatShape(sb));
  k->batch = prod(sa, 0, sa.size() - 2);
  int64_t bBatch = prod(sb, 0, sb.size() - 2);
  if (bBatch != 1 && bBatch != k->batch)
    c.fail("batch dimensions differ: " + formatShape(sa) + " x " + formatShape(sb));
  k->aStep = k->m * k->k;
  k->bStep = bBatch == 1 ? 0 : k->k * k->n;
  k->transposeB = tb;
  k->a = c.input(0).operand;
  k->b = c.input(1).operand;
  Shape out = sa;
  out.back() = k->n;
  k->y = c.defineOutput(0, out);
  k->plan = planGemm(k->m, k->n, k->k);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  int64_t macs = k->batch * k->m * k->n * k->k;
  c.setKernel(std::move(k), macs);
}

struct GroupedLinearKernel final : Kernel {
  Operand x, w, b;
  bool hasBias;
  size_t y;
  int64_t rows, groups, ig, hg;
  GemmPlan plan;
  SharedScratch scratch;
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pw = w.get(arena);
    float* py = arena + y;
    float* space = scratch.get(arena);
    int64_t in = groups * ig, out = groups * hg;
    for (int64_t g = 0; g < groups; ++g) {
      CMat W(pw + g * ig * hg, ig, hg);  // [I/G, H/G]
      if (rows <= kFewRows) {
        kernels().denseTransposed(px + g * ig, in, pw + g * ig * hg, hg, py + g * hg, out, rows, ig,
                                  hg);
      } else {
        CStrideMat X(px + g * ig, rows, ig, Eigen::OuterStride<>(in));
        MStrideMat Y(py + g * hg, rows, hg, Eigen::OuterStride<>(out));
        product(Y, X, W, plan, space);
      }
    }
    if (hasBias) {
      const float* pb = b.get(arena);
      for (int64_t r = 0; r < rows; ++r) MVec(py + r * out, out) += CVec(pb, out);
    }
    return true;
  }
};

void groupedLinearOp(OpContext& c) {
  c.expectInputs(2, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  if (ws.size() != 3 || ws[0] * ws[1] != s.back())
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) +
           ", expected [G, I/G, H/G] with G*I/G = " + std::to_string(s.back()));
  auto k = std::make_unique<GroupedLinearKernel>();
  k->groups = ws[0];
  k->ig = ws[1];
  k->hg = ws[2];
  k->rows = elementCount(s) / s.back();
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {k->groups * k->hg}, "bias");
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  Shape out = s;
  out.back() = k->groups * k->hg;
  k->y = c.defineOutput(0, out);
  k->plan = planGemm(k->rows, k->hg, k->ig);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  int64_t macs = k->rows * k->groups * k->ig * k->hg;
  c.setKernel(std::move(k), macs);
}

// ---------------------------------------------------------------------------
// Convolutions over [..., C, H, W] (1-D forms use H = 1).

struct ConvGeom {
  int64_t batch, ci, h, w, co, kh, kw, sh, sw, pt, pb, pl, pr, dh, dw, groups, ho, wo;
};

// The input side of a convolution or its transpose: checks the ranks of the input
// and the weight and reads the groups and the input's batch, channels and extent.
ConvGeom convInputGeometry(OpContext& c, bool twoD) {
  c.expectInputs(2, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  size_t spatial = twoD ? 2 : 1;
  if (s.size() < spatial + 1)
    c.fail("input needs rank " + std::to_string(spatial + 1) + " or more");
  if (ws.size() != spatial + 2)
    c.fail("weight '" + c.inputName(1) + "' needs rank " + std::to_string(spatial + 2));
  ConvGeom g{};
  g.groups = c.intAttr("groups", 1);
  g.ci = s[s.size() - spatial - 1];
  g.h = twoD ? s[s.size() - 2] : 1;
  g.w = s.back();
  g.batch = prod(s, 0, s.size() - spatial - 1);
  return g;
}

// Reads and checks the stride, dilation and pad attributes into `g`. `sizeMessage`
// is the failure when their counts are wrong or `countsValid` (the caller's own
// further attributes) is false.
void readConvWindow(OpContext& c, bool twoD, ConvGeom& g, bool countsValid,
                    const char* sizeMessage) {
  size_t spatial = twoD ? 2 : 1;
  auto strides = c.intsAttr("stride", std::vector<int64_t>(spatial, 1));
  auto dil = c.intsAttr("dilation", std::vector<int64_t>(spatial, 1));
  auto pads = c.intsAttr("pad", std::vector<int64_t>(2 * spatial, 0));
  if (strides.size() != spatial || dil.size() != spatial || pads.size() != 2 * spatial ||
      !countsValid)
    c.fail(sizeMessage);
  g.sh = twoD ? strides[0] : 1;
  g.sw = strides.back();
  g.dh = twoD ? dil[0] : 1;
  g.dw = dil.back();
  g.pt = twoD ? pads[0] : 0;
  g.pb = twoD ? pads[1] : 0;
  g.pl = pads[2 * spatial - 2];
  g.pr = pads[2 * spatial - 1];
  for (int64_t v : {g.sh, g.sw, g.dh, g.dw})
    if (v < 1) c.fail("strides and dilations must be positive");
  for (int64_t v : {g.pt, g.pb, g.pl, g.pr})
    if (v < 0) c.fail("padding must not be negative");
}

// The output shape: the input's with its channels and spatial extent replaced.
Shape convOutputShape(const Shape& s, bool twoD, const ConvGeom& g) {
  size_t spatial = twoD ? 2 : 1;
  Shape out = s;
  out[s.size() - spatial - 1] = g.co;
  if (twoD) out[s.size() - 2] = g.ho;
  out.back() = g.wo;
  return out;
}

// The outputs [lo, hi) of a row of `outputs` whose input index ow·stride +
// offset falls inside [0, inputs).
inline std::pair<int64_t, int64_t> validSpan(int64_t offset, int64_t stride, int64_t inputs,
                                             int64_t outputs) {
  int64_t lo = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  int64_t hi = inputs - 1 - offset < 0 ? 0 : (inputs - 1 - offset) / stride + 1;
  hi = std::min(hi, outputs);
  return {std::min(lo, hi), hi};
}

// Floats past the end of a row padRow may write (zeros the next row's own writes replace).
constexpr int64_t kPadSpill = 8;

// r = pl zeros, the w values of `in`, pr zeros. With AVX2 and pads of at most eight values,
// whole vectors (no library calls for a few values): zeros over the start, the values, then
// zeros from the row's end on, which may run up to kPadSpill floats past it.
inline void padRow(const float* in, int64_t w, int64_t pl, int64_t pr, float* r) {
#if VEYRA_RUNTIME_AVX2
  if (pl <= kPadSpill && pr <= kPadSpill) {
    _mm256_storeu_ps(r, _mm256_setzero_ps());
    float* d = r + pl;
    int64_t i = 0;
    for (; i + 8 <= w; i += 8) _mm256_storeu_ps(d + i, _mm256_loadu_ps(in + i));
    for (; i < w; ++i) d[i] = in[i];
    _mm256_storeu_ps(d + w, _mm256_setzero_ps());
    return;
  }
#endif
  std::fill(r, r + pl, 0.0f);
  std::copy(in, in + w, r + pl);
  std::fill(r + pl + w, r + pl + w + pr, 0.0f);
}

// The most input rows (channels per group × taps) a convolution reads through
// a table of row pointers on the stack; more take the column matrix.
constexpr int64_t kMaxGatheredRows = 1024;

struct ConvKernel final : Kernel {
  ConvGeom g;
  Operand x, w, b;
  bool hasBias;
  size_t y, cols;
  // 0 depthwise, 1 pointwise, 2 im2col, 3 few output positions, 4 gathered rows, 5 rows in
  // place (one tap across, no padding, stride 1: each (channel, vertical tap) a run of the input),
  // 6 padded image (stride 1: the input padded once, its rows read in place, see there), 7 one
  // row at a stride across (the padded row split into its phases, read in place, see there)
  int path;
  // The activation on every output (an Activation: SiLU, or a following ReLU op fused at
  // load), in the product's store where there is one.
  int activation = kNoActivation;
  // Depthwise: each horizontal tap's valid span of an output row (the same for
  // every channel and row), worked out at load.
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  // An input concatenation left unmade: its parts, read in place by the
  // pointwise and gathered paths (one image, one group), else joined first into
  // the input's own slot.
  std::shared_ptr<const ConcatParts> parts;
  bool readParts = false;
  bool rowsInPlace = false;  // path 3 over one unpadded input channel: no rows to fill
  // Path 3 with a constant weight whose rows are not a whole number of vectors:
  // rows (and the weight's rows, copied at load) padded with zeros to a
  // multiple of 16 values, so that every vector load is whole and aligned.
  int64_t rowStride = 0;
  ModelVector<float> paddedStorage;
  const float* paddedWeights = nullptr;
  // Path 3 over one row (1-D) with a constant float weight and one group: the weight packed
  // in panels with its inputs in tap-major order (k = tap·ci + channel), so that the product
  // reads its inputs in place from the input padded once (channel c, tap t of position p at
  // c·wp + p·stride + t·dilation); the activation goes with the product's stores.
  std::shared_ptr<const FloatPanels> panels;
  // Depthwise over rows with three taps across and one down, at stride 1 or 2
  // (DeepFilterNet3's): each output sums its taps in one pass, the bias and the
  // taps in order (the sums of the tap-by-tap passes); outputs whose window
  // leaves the row (the ends) take only the taps inside it.
  bool threeTaps = false;
  int64_t fullLo = 0, fullHi = 0;  // outputs whose three taps all fall inside the row
  template <int S, bool Relu>
  void threeTapRow(const float* xr, const float* wc, float bias, float* yr) const noexcept {
    const float w0 = wc[0], w1 = wc[1], w2 = wc[2];
    const float* x0 = xr - g.pl;
    const float* x1 = x0 + g.dw;
    const float* x2 = x1 + g.dw;
    auto edge = [&](int64_t ow) {
      float acc = bias;
      if (ow >= tapSpans[0].first && ow < tapSpans[0].second) acc += w0 * x0[ow * S];
      if (ow >= tapSpans[1].first && ow < tapSpans[1].second) acc += w1 * x1[ow * S];
      if (ow >= tapSpans[2].first && ow < tapSpans[2].second) acc += w2 * x2[ow * S];
      yr[ow] = Relu ? std::max(acc, 0.0f) : acc;
    };
    for (int64_t ow = 0; ow < fullLo; ++ow) edge(ow);
    for (int64_t ow = fullLo; ow < fullHi; ++ow) {
      float acc = bias;
      acc += w0 * x0[ow * S];
      acc += w1 * x1[ow * S];
      acc += w2 * x2[ow * S];
      yr[ow] = Relu ? std::max(acc, 0.0f) : acc;
    }
    for (int64_t ow = std::max(fullHi, fullLo); ow < g.wo; ++ow) edge(ow);
  }
  // The three taps with one column of padding each side over rows of whole
  // vectors of outputs (stride 1, or 2 from rows twice as long): a row goes
  // vector by vector, the first output without its left tap and at stride 1
  // the last without its right one, the sums and roundings of threeTapRow.
  bool threeTapVectors = false;
#if VEYRA_RUNTIME_AVX2
  template <int S, bool Relu>
  void threeTapChannel(const float* xc, const float* wc, float bias, float* yc) const noexcept {
    const __m256 w0 = _mm256_set1_ps(wc[0]), w1 = _mm256_set1_ps(wc[1]), w2 = _mm256_set1_ps(wc[2]),
                 b = _mm256_set1_ps(bias);
    const __m256i prev = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    // The even and the odd ones of 16 floats from p, each as a vector in order.
    auto evens = [](const float* p) {
      return _mm256_castpd_ps(_mm256_permute4x64_pd(
          _mm256_castps_pd(_mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0x88)),
          0xD8));
    };
    auto odds = [](const float* p) {
      return _mm256_castpd_ps(_mm256_permute4x64_pd(
          _mm256_castps_pd(_mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0xDD)),
          0xD8));
    };
    const int64_t last = g.wo - 8;
    for (int64_t oh = 0; oh < g.ho; ++oh) {
      const float* xr = xc + oh * g.w;
      float* yr = yc + oh * g.wo;
      for (int64_t o = 0; o <= last; o += 8) {
        __m256 left, mid, right;
        if constexpr (S == 1) {
          mid = _mm256_loadu_ps(xr + o);
          left = o == 0 ? _mm256_permutevar8x32_ps(mid, prev) : _mm256_loadu_ps(xr + o - 1);
          right = o == last ? _mm256_permutevar8x32_ps(mid, next) : _mm256_loadu_ps(xr + o + 1);
        } else {
          mid = evens(xr + 2 * o);
          right = odds(xr + 2 * o);
          left = o == 0 ? _mm256_permutevar8x32_ps(right, prev) : odds(xr + 2 * o - 2);
        }
        __m256 t = _mm256_fmadd_ps(w0, left, b);
        if (o == 0) t = _mm256_blend_ps(t, b, 0x01);
        t = _mm256_fmadd_ps(w1, mid, t);
        __m256 v = _mm256_fmadd_ps(w2, right, t);
        if (S == 1 && o == last) v = _mm256_blend_ps(v, t, 0x80);
        if (Relu) v = _mm256_max_ps(_mm256_setzero_ps(), v);
        _mm256_storeu_ps(yr + o, v);
      }
    }
  }
#endif
  void activate(float* v, int64_t n) const noexcept {
    if (activation == kSilu) kernels().silu(v, v, n);
    if (activation == kRelu) kernels().relu(v, v, n);
  }
  // Path 7: the padded row's positions per phase.
  int64_t phaseRun() const { return (g.w + g.pl + g.pr + g.sw - 1) / g.sw; }
  bool run(float* arena) const noexcept override {
    if (parts && !readParts) {
      float* dst = arena + x.offset;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        std::memcpy(dst, parts->parts[i].get(arena), size_t(parts->floats[i]) * sizeof(float));
        dst += parts->floats[i];
      }
    }
    // Channel ch of the input (one image, one group) where it lies.
    const float* channels[kMaxGatheredRows];
    if (readParts) {
      int64_t ch = 0;
      for (size_t i = 0; i < parts->parts.size(); ++i) {
        const float* p = parts->parts[i].get(arena);
        for (int64_t r = 0; r < parts->floats[i] / (g.h * g.w); ++r)
          channels[ch++] = p + r * g.h * g.w;
      }
    }
    const float* px = x.get(arena);
    const float* pw = w.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* py = arena + y;
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups;
    for (int64_t n = 0; n < g.batch; ++n) {
      const float* xb = px + n * g.ci * hwIn;
      float* yb = py + n * g.co * hwOut;
#if VEYRA_RUNTIME_AVX2
      if (path == 0 && threeTapVectors) {
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* xc = xb + ch * hwIn;
          const float* wc = pw + ch * 3;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          if (activation == kRelu)
            g.sw == 1 ? threeTapChannel<1, true>(xc, wc, bias, yc)
                      : threeTapChannel<2, true>(xc, wc, bias, yc);
          else
            g.sw == 1 ? threeTapChannel<1, false>(xc, wc, bias, yc)
                      : threeTapChannel<2, false>(xc, wc, bias, yc);
          if (activation == kSilu) activate(yc, hwOut);
        }
        continue;
      }
#endif
      if (path == 0 && threeTaps) {
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* wc = pw + ch * 3;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          const float* xc = xb + ch * hwIn;
          for (int64_t oh = 0; oh < g.ho; ++oh) {
            float* yr = yc + oh * g.wo;
            const float* xr = xc + oh * g.w;
            if (activation == kRelu)
              g.sw == 1 ? threeTapRow<1, true>(xr, wc, bias, yr)
                        : threeTapRow<2, true>(xr, wc, bias, yr);
            else
              g.sw == 1 ? threeTapRow<1, false>(xr, wc, bias, yr)
                        : threeTapRow<2, false>(xr, wc, bias, yr);
          }
          if (activation == kSilu) activate(yc, hwOut);
        }
        continue;
      }
      if (path == 0) {
        // Tap by tap over whole output rows: each tap adds its weight times a
        // (strided) run of one input row to the valid span of the output row.
        for (int64_t ch = 0; ch < g.co; ++ch) {
          const float* xc = xb + ch * hwIn;
          const float* wc = pw + ch * g.kh * g.kw;
          float* yc = yb + ch * hwOut;
          const float bias = pb ? pb[ch] : 0.0f;
          for (int64_t oh = 0; oh < g.ho; ++oh) {
            float* yr = yc + oh * g.wo;
            std::fill(yr, yr + g.wo, bias);
            for (int64_t a = 0; a < g.kh; ++a) {
              const int64_t ih = oh * g.sh + a * g.dh - g.pt;
              if (ih < 0 || ih >= g.h) continue;
              const float* xr = xc + ih * g.w;
              for (int64_t bb = 0; bb < g.kw; ++bb) {
                const auto [lo, hi] = tapSpans[size_t(bb)];
                const float wv = wc[a * g.kw + bb];
                const float* xs = xr + bb * g.dw - g.pl;
                if (g.sw == 1)
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[ow];
                else if (g.sw == 2)
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[2 * ow];
                else
                  for (int64_t ow = lo; ow < hi; ++ow) yr[ow] += wv * xs[ow * g.sw];
              }
            }
          }
        }
        activate(yb, g.co * hwOut);
        continue;
      }
      const ProductFn product = activation == kSilu   ? kernels().productSilu
                                : activation == kRelu ? kernels().productRelu
                                                      : kernels().product;
      for (int64_t gr = 0; gr < g.groups; ++gr) {
        const float* xg = xb + gr * cig * hwIn;
        const int64_t kdim = cig * g.kh * g.kw;
        if (path == 3 && panels) {
          // Rows of a few values each, written column by column down the channels (no
          // library call per row).
          const int64_t wp = g.w + g.pl + g.pr;
          float* xp = arena + cols;
          for (int64_t i = 0; i < wp; ++i) {
            float* col = xp + i;
            const int64_t iw = i - g.pl;
            if (iw < 0 || iw >= g.w)
              for (int64_t ch = 0; ch < cig; ++ch) col[ch * wp] = 0.0f;
            else
              for (int64_t ch = 0; ch < cig; ++ch) col[ch * wp] = xg[ch * hwIn + iw];
          }
          kernels().densePanels(xp, g.sw, g.dw, wp, g.kw, cig, panels->data, pb, yb, 1, hwOut,
                                hwOut, g.co, activation);
          continue;
        }
        if (path == 3) {
          // One row of inputs per output position, then each position is a
          // weight-matrix-vector product (the few rows the dense kernels suit).
          // A single input channel read without padding is its own rows, one
          // every stride (overlapping where the window is longer than the stride).
          if (rowsInPlace) {
            kernels().dense(xg, g.sw, pw + gr * cog * kdim, pb ? pb + gr * cog : nullptr,
                            yb + gr * cog * hwOut, 1, hwOut, hwOut, kdim, cog);
            continue;
          }
          float* rows = arena + cols;
          for (int64_t j = 0; j < hwOut; ++j) {
            const int64_t oh = j / g.wo, ow = j % g.wo;
            float* row = rows + j * rowStride;
            std::fill(row + kdim, row + rowStride, 0.0f);
            for (int64_t c = 0; c < cig; ++c)
              for (int64_t a = 0; a < g.kh; ++a) {
                const int64_t ih = oh * g.sh + a * g.dh - g.pt;
                float* r = row + (c * g.kh + a) * g.kw;
                if (ih < 0 || ih >= g.h) {
                  std::fill(r, r + g.kw, 0.0f);
                  continue;
                }
                const float* xr = xg + c * hwIn + ih * g.w;
                const int64_t iw0 = ow * g.sw - g.pl;
                for (int64_t bb = 0; bb < g.kw; ++bb) {
                  const int64_t iw = iw0 + bb * g.dw;
                  r[bb] = iw >= 0 && iw < g.w ? xr[iw] : 0.0f;
                }
              }
          }
          const float* wg =
              paddedWeights ? paddedWeights + gr * cog * rowStride : pw + gr * cog * kdim;
          kernels().dense(rows, rowStride, wg, pb ? pb + gr * cog : nullptr, yb + gr * cog * hwOut,
                          1, hwOut, hwOut, rowStride, cog);
          continue;
        }
        float* yg = yb + gr * cog * hwOut;
        const float* bg = pb ? pb + gr * cog : nullptr;
        if (path == 4) {
          // One row of outputs at stride 1: the input rows, zero-padded once,
          // stand in for the column matrix (row (c, tap) is padded row c from
          // the tap's offset on), read in place by the product.
          float* xp = arena + cols;
          const int64_t wp = g.w + g.pl + g.pr;
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch) {
            float* r = xp + ch * wp;
            const float* in = readParts ? channels[ch] : xg + ch * hwIn;
            padRow(in, g.w, g.pl, g.pr, r);
            for (int64_t bb = 0; bb < g.kw; ++bb) rows[ch * g.kw + bb] = r + bb * g.dw;
          }
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 6) {
          // The group's input padded once into rows of wp = w + pl + pr: tap (c, a, b) is then
          // one run of ho·wp values from row a·dh, column b·dw of padded channel c. The product
          // also gives the wp − wo columns past each output row (they read into the next row or
          // the spare floats at the end), which are left out as the rows are copied to the output.
          const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
          float* xp = arena + cols;
          float* spread = xp + cig * hp * wp + g.dw * (g.kw - 1);
          std::fill(xp, spread, 0.0f);
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t ih = 0; ih < g.h; ++ih) {
              const float* in = xg + ch * hwIn + ih * g.w;
              std::copy(in, in + g.w, xp + (ch * hp + ih + g.pt) * wp + g.pl);
            }
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t a = 0; a < g.kh; ++a)
              for (int64_t bb = 0; bb < g.kw; ++bb)
                rows[(ch * g.kh + a) * g.kw + bb] = xp + (ch * hp + a * g.dh) * wp + bb * g.dw;
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, spread, cog, kdim, g.ho * wp,
                                    activation);
          for (int64_t o = 0; o < cog; ++o)
            for (int64_t oh = 0; oh < g.ho; ++oh)
              std::copy_n(spread + (o * g.ho + oh) * wp, g.wo, yg + o * hwOut + oh * g.wo);
        } else if (path == 7) {
          // One row at a stride of sw: each channel, padded, split once into its sw phases
          // (phase q holds padded positions q, q + sw, …); the column matrix's row (c, tap)
          // is then a run of one phase of channel c, read in place by the product.
          const int64_t sw = g.sw, run = phaseRun();
          float* xp = arena + cols;
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch) {
            const float* in = xg + ch * hwIn;
            float* phases = xp + ch * sw * run;
            // Positions j·sw … j·sw + sw − 1 all inside the input for j in [inLo, inHi).
            const int64_t inLo = std::min((g.pl + sw - 1) / sw, run);
            const int64_t inHi = std::max((g.w + g.pl) / sw, inLo);
            splitPhases(in + inLo * sw - g.pl, sw, phases + inLo, run, inHi - inLo);
            for (int64_t q = 0; q < sw; ++q) {
              float* r = phases + q * run;
              auto edge = [&](int64_t j) {
                const int64_t iw = j * sw + q - g.pl;
                r[j] = iw >= 0 && iw < g.w ? in[iw] : 0.0f;
              };
              for (int64_t j = 0; j < inLo; ++j) edge(j);
              for (int64_t j = inHi; j < run; ++j) edge(j);
            }
            for (int64_t bb = 0; bb < g.kw; ++bb) {
              const int64_t t = bb * g.dw;
              rows[ch * g.kw + bb] = phases + (t % sw) * run + t / sw;
            }
          }
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 5) {
          // Row (c, a) of the column matrix is the input's channel c from row a·dh on, whole
          // rows: read in place.
          const float* rows[kMaxGatheredRows];
          for (int64_t ch = 0; ch < cig; ++ch)
            for (int64_t a = 0; a < g.kh; ++a)
              rows[ch * g.kh + a] = xg + ch * hwIn + a * g.dh * g.w;
          kernels().productGathered(pw + gr * cog * kdim, rows, bg, yg, cog, kdim, hwOut,
                                    activation);
        } else if (path == 1 && readParts) {
          kernels().productGathered(pw, channels, bg, yg, cog, kdim, hwOut, activation);
        } else if (path == 1) {
          product(pw + gr * cog * kdim, xg, bg, yg, cog, kdim, hwOut);
        } else {
          float* col = arena + cols;
          for (int64_t c = 0; c < cig; ++c)
            for (int64_t a = 0; a < g.kh; ++a)
              for (int64_t bb = 0; bb < g.kw; ++bb) {
                float* row = col + ((c * g.kh + a) * g.kw + bb) * hwOut;
                const auto [lo, hi] = validSpan(bb * g.dw - g.pl, g.sw, g.w, g.wo);
                for (int64_t oh = 0; oh < g.ho; ++oh) {
                  int64_t ih = oh * g.sh + a * g.dh - g.pt;
                  float* r = row + oh * g.wo;
                  if (ih < 0 || ih >= g.h) {
                    std::fill(r, r + g.wo, 0.0f);
                    continue;
                  }
                  const float* xs = xg + c * hwIn + ih * g.w + bb * g.dw - g.pl;
                  std::fill(r, r + lo, 0.0f);
                  if (g.sw == 1)
                    std::copy(xs + lo, xs + hi, r + lo);
                  else
                    for (int64_t ow = lo; ow < hi; ++ow) r[ow] = xs[ow * g.sw];
                  std::fill(r + hi, r + g.wo, 0.0f);
                }
              }
          product(pw + gr * cog * kdim, col, bg, yg, cog, kdim, hwOut);
        }
      }
      if (path == 3 && !panels) activate(yb, g.co * hwOut);
    }
    return true;
  }
};

// A ReLU op whose input's maker already applied max(·, 0) to every value
// (a convolution that took it over at load): its output is its input.
struct NoKernel final : Kernel {
  bool run(float*) const noexcept override { return true; }
};

}  // namespace

void fusedReluOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  c.aliasOutput(0, 0, c.input(0).shape);
  c.setKernel(std::make_unique<NoKernel>(), 0);
}

namespace {

void convOp(OpContext& c, bool twoD) {
  ConvGeom g = convInputGeometry(c, twoD);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  g.co = ws[0];
  g.kh = twoD ? ws[2] : 1;
  g.kw = ws.back();
  readConvWindow(c, twoD, g, true,
                 twoD ? "stride and dilation need 2 values, pad 4 (top, bottom, left, right)"
                      : "stride and dilation need 1 value, pad 2 (left, right)");
  if (g.groups < 1 || g.ci % g.groups || g.co % g.groups)
    c.fail("groups must divide the input and output channels");
  if (ws[1] != g.ci / g.groups)
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) + ", expected " +
           std::to_string(g.ci / g.groups) + " input channels per group");
  int64_t eh = g.h + g.pt + g.pb - g.dh * (g.kh - 1) - 1;
  int64_t ew = g.w + g.pl + g.pr - g.dw * (g.kw - 1) - 1;
  if (eh < 0 || ew < 0) c.fail("kernel is larger than the padded input " + formatShape(s));
  g.ho = eh / g.sh + 1;
  g.wo = ew / g.sw + 1;
  auto k = std::make_unique<ConvKernel>();
  const std::string activation = c.textAttr("activation", "none");
  if (activation != "none" && activation != "silu") c.fail("activation must be none or silu");
  k->activation = activation == "silu" ? kSilu : c.fusedRelu() ? kRelu : kNoActivation;
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {g.co}, "bias");
  bool depthwise = g.groups == g.ci && g.co == g.ci;
  bool pointwise = g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pb == 0 &&
                   g.pl == 0 && g.pr == 0;
  bool gathered = g.h == 1 && g.kh == 1 && g.pt == 0 && g.pb == 0 && g.sh == 1 && g.sw == 1 &&
                  (g.ci / g.groups) * g.kw <= kMaxGatheredRows;
  bool tallInPlace = g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pb == 0 && g.pl == 0 &&
                     g.pr == 0 && (g.ci / g.groups) * g.kh <= kMaxGatheredRows;
  // The padded image where it writes fewer values than the column matrix would hold.
  const int64_t hp = g.h + g.pt + g.pb, wp = g.w + g.pl + g.pr;
  const int64_t paddedFloats =
      (g.ci / g.groups) * hp * wp + g.dw * (g.kw - 1) + (g.co / g.groups) * g.ho * wp;
  bool padded = g.sh == 1 && g.sw == 1 && (g.ci / g.groups) * g.kh * g.kw <= kMaxGatheredRows &&
                paddedFloats < (g.ci / g.groups) * g.kh * g.kw * g.ho * g.wo;
  bool phasedRow = g.h == 1 && g.kh == 1 && g.pt == 0 && g.pb == 0 && g.sh == 1 && g.sw > 1 &&
                   (g.ci / g.groups) * g.kw <= kMaxGatheredRows;
  k->path = depthwise                 ? 0
            : g.ho * g.wo <= kFewRows ? 3
            : pointwise               ? 1
            : gathered                ? 4
            : tallInPlace             ? 5
            : padded                  ? 6
            : phasedRow               ? 7
                                      : 2;
  if (depthwise) {
    for (int64_t bb = 0; bb < g.kw; ++bb)
      k->tapSpans.push_back(validSpan(bb * g.dw - g.pl, g.sw, g.w, g.wo));
    k->threeTaps =
        g.kw == 3 && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && (g.sw == 1 || g.sw == 2);
    if (k->threeTaps) {
      k->fullLo = std::max({k->tapSpans[0].first, k->tapSpans[1].first, k->tapSpans[2].first});
      k->fullHi = std::min({k->tapSpans[0].second, k->tapSpans[1].second, k->tapSpans[2].second});
      using Span = std::pair<int64_t, int64_t>;
      const int64_t wo = g.wo;
      k->threeTapVectors = g.dw == 1 && g.pl == 1 && wo % 8 == 0 && k->tapSpans[0] == Span{1, wo} &&
                           k->tapSpans[1] == Span{0, wo} &&
                           ((g.sw == 1 && g.w == wo && k->tapSpans[2] == Span{0, wo - 1}) ||
                            (g.sw == 2 && g.w == 2 * wo && k->tapSpans[2] == Span{0, wo}));
    }
  }
  if (const auto& unmade = c.input(0).unmade) {
    k->parts = unmade;
    k->readParts =
        (k->path == 1 || k->path == 4) && g.batch == 1 && g.groups == 1 && g.ci <= kMaxGatheredRows;
  }
  k->rowsInPlace = k->path == 3 && g.ci / g.groups == 1 && g.h == 1 && g.kh == 1 && g.dw == 1 &&
                   g.pl == 0 && g.pr == 0 && !c.input(0).unmade;
  const int64_t kdim = (g.ci / g.groups) * g.kh * g.kw;
  k->rowStride = kdim;
  const Operand& wo = c.input(1).operand;
  if (k->path == 3 && !k->rowsInPlace && wo.weight && !wo.half && !twoD && g.groups == 1) {
    const float* w = wo.weight;
    const int64_t ci = g.ci, kw = g.kw;
    k->panels = packFloatPanels(c, "taps " + c.inputName(1), g.co, kdim, [&](int64_t o, int64_t i) {
      return w[o * kdim + (i % ci) * kw + i / ci];
    });
    k->cols = c.scratch(ci * (g.w + g.pl + g.pr));
    c.readsOwnCopyOf(1);
  } else if (const float* w = c.input(1).operand.weight;
             w && k->path == 3 && !k->rowsInPlace && kdim % 16 != 0) {
    k->rowStride = (kdim + 15) / 16 * 16;
    k->paddedStorage.assign(size_t(g.co * k->rowStride + 16), 0.0f);
    const auto at = reinterpret_cast<uintptr_t>(k->paddedStorage.data());
    float* p = k->paddedStorage.data() + (64 - at % 64) % 64 / sizeof(float);
    for (int64_t o = 0; o < g.co; ++o)
      std::copy(w + o * kdim, w + (o + 1) * kdim, p + o * k->rowStride);
    k->paddedWeights = p;
  }
  if (k->path == 4)
    k->cols = c.scratch((g.ci / g.groups) * (g.w + g.pl + g.pr) + kPadSpill);
  else if (k->path == 7)
    k->cols = c.scratch((g.ci / g.groups) * g.sw * ((g.w + g.pl + g.pr + g.sw - 1) / g.sw));
  else if (k->path == 3 && !k->panels)
    k->cols = k->rowsInPlace ? 0 : c.scratch(k->rowStride * g.ho * g.wo);
  else if (k->path == 2)
    k->cols = c.scratch(kdim * g.ho * g.wo);
  else if (k->path == 6)
    k->cols = c.scratch(paddedFloats);
  k->g = g;
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.co * g.ho * g.wo * (g.ci / g.groups) * g.kh * g.kw;
  c.setKernel(std::move(k), macs);
}

struct ConvTransposeKernel final : Kernel {
  ConvGeom g;  // ci, h, w input; co, ho, wo output; pads crop the full output
  Operand x, w, b;
  bool hasBias;
  size_t y, cols;
  GemmPlan plan;
  SharedScratch scratch;
  // A constant weight, each group's [cig, cog·kk] block transposed at load, so
  // the column product runs through the hand-written kernel with no packing.
  ModelVector<float> wt;
  // Each horizontal tap's span of input positions landing inside an output
  // row, worked out at load. Depthwise (one input and one output channel per
  // group), the taps add straight into the output, without a column matrix.
  bool depthwise = false;
  std::vector<std::pair<int64_t, int64_t>> tapSpans;
  bool relu = false;  // a following ReLU op fused at load: max(·, 0) on every output
  // Depthwise at stride 2 across, one tap down with no crop (DeepFilterNet3's
  // upsampling): the even and the odd outputs of a row each gather their taps from
  // contiguous runs of the input into a buffer of their own (in tap order, as the
  // scattering passes add them), then the two are interleaved into the row.
  static constexpr int64_t kMaxParityRun = 512;
  struct ParityTap {
    int64_t tap, shift, lo, hi;  // output q of the parity reads input q + shift, for q in [lo, hi)
  };
  bool byParity = false;
  std::vector<ParityTap> parityTaps[2];
  int64_t parityRun[2] = {0, 0};  // outputs of each parity in a row
  void planParity() {
    byParity = depthwise && g.kh == 1 && g.sh == 1 && g.pt == 0 && g.pb == 0 && g.ho == g.h &&
               g.sw == 2 && g.wo <= 2 * kMaxParityRun;
    if (!byParity) return;
    for (int64_t p = 0; p < 2; ++p) parityRun[p] = (g.wo - p + 1) / 2;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      // Input iw lands on output 2·iw + off = 2·q + p.
      const int64_t off = bb * g.dw - g.pl;
      const int64_t p = ((off % 2) + 2) % 2, half = (off - p) / 2;
      const int64_t lo = std::max<int64_t>(0, half);
      const int64_t hi = std::min(parityRun[p], g.w + half);
      parityTaps[p].push_back({bb, -half, lo, std::max(lo, hi)});
    }
#if VEYRA_RUNTIME_AVX2
    upsampleRows = g.kw == 3 && g.dw == 1 && g.pl == 1 && g.wo == 2 * g.w && g.w % 8 == 0;
#endif
  }
  void runByParity(const float* xb, const float* pw, const float* pb, float* yb) const noexcept {
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    float run[2][kMaxParityRun];
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* wc = pw + ch * g.kw;
      const float bias = pb ? pb[ch] : 0.0f;
      float* yc = yb + ch * hwOut;
      for (int64_t ih = 0; ih < g.h; ++ih) {
        const float* xr = xb + ch * hwIn + ih * g.w;
        for (int p = 0; p < 2; ++p) {
          float* e = run[p];
          std::fill(e, e + parityRun[p], bias);
          for (const ParityTap& t : parityTaps[p]) {
            const float wv = wc[t.tap];
            const float* xs = xr + t.shift;
            for (int64_t q = t.lo; q < t.hi; ++q) e[q] += wv * xs[q];
          }
        }
        if (relu)
          for (int p = 0; p < 2; ++p)
            for (int64_t q = 0; q < parityRun[p]; ++q) run[p][q] = std::max(run[p][q], 0.0f);
        float* yr = yc + ih * g.wo;
        for (int64_t q = 0; q < parityRun[1]; ++q) {
          yr[2 * q] = run[0][q];
          yr[2 * q + 1] = run[1][q];
        }
        if (parityRun[0] > parityRun[1]) yr[2 * parityRun[1]] = run[0][parityRun[1]];
      }
    }
  }
  // The parity case with three taps, one column of padding on the left and
  // rows of whole vectors doubled in length: output 2q of a row is
  // bias + w1·x[q], output 2q + 1 is (bias + w0·x[q + 1]) + w2·x[q] (the last of
  // the row without x[q + 1]), each step rounded as the parity runs round it.
  // A channel's rows go as one stream of vectors, no work per row.
  bool upsampleRows = false;
#if VEYRA_RUNTIME_AVX2
  void runUpsampleRows(const float* xb, const float* pw, const float* pb,
                       float* yb) const noexcept {
    const int64_t n = g.h * g.w;
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* xc = xb + ch * n;
      float* yc = yb + ch * 2 * n;
      const __m256 w0 = _mm256_set1_ps(pw[ch * 3]), w1 = _mm256_set1_ps(pw[ch * 3 + 1]),
                   w2 = _mm256_set1_ps(pw[ch * 3 + 2]);
      const __m256 bias = _mm256_set1_ps(pb ? pb[ch] : 0.0f);
      for (int64_t i = 0; i < n; i += 8) {
        const __m256 x0 = _mm256_loadu_ps(xc + i);
        __m256 t;
        if ((i + 8) % g.w == 0)  // the row's last vector: its last lane has no x[q + 1]
          t = _mm256_blend_ps(_mm256_fmadd_ps(w0, _mm256_permutevar8x32_ps(x0, next), bias), bias,
                              0x80);
        else
          t = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xc + i + 1), bias);
        __m256 even = _mm256_fmadd_ps(w1, x0, bias);
        __m256 odd = _mm256_fmadd_ps(w2, x0, t);
        if (relu) {
          even = _mm256_max_ps(zero, even);
          odd = _mm256_max_ps(zero, odd);
        }
        const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
        _mm256_storeu_ps(yc + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(yc + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      }
    }
  }
#endif
  void runDepthwise(const float* xb, const float* pw, float* yb) const noexcept {
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    for (int64_t ch = 0; ch < g.ci; ++ch) {
      const float* xc = xb + ch * hwIn;
      const float* wc = pw + ch * g.kh * g.kw;
      float* yc = yb + ch * hwOut;
      for (int64_t a = 0; a < g.kh; ++a)
        for (int64_t ih = 0; ih < g.h; ++ih) {
          const int64_t oh = ih * g.sh + a * g.dh - g.pt;
          if (oh < 0 || oh >= g.ho) continue;
          const float* xr = xc + ih * g.w;
          for (int64_t bb = 0; bb < g.kw; ++bb) {
            const auto [lo, hi] = tapSpans[size_t(bb)];
            const float wv = wc[a * g.kw + bb];
            float* yr = yc + oh * g.wo + bb * g.dw - g.pl;
            if (g.sw == 2)
              for (int64_t iw = lo; iw < hi; ++iw) yr[2 * iw] += wv * xr[iw];
            else
              for (int64_t iw = lo; iw < hi; ++iw) yr[iw * g.sw] += wv * xr[iw];
          }
        }
    }
  }
  // One row in and out, strided across, a constant weight: output j·sw + q of a row (phase q)
  // takes the taps whose offset bb·dw − pl is q plus a whole number of strides. Each phase
  // sums into a run of its own, the bias first and then the taps in order (the sums and
  // roundings of the scattering passes), read and written in whole runs; the phases are then
  // interleaved into the row.
  bool phased = false;
  size_t phases = 0;              // sw runs of phaseRun floats
  int64_t phaseRun = 0;           // outputs of the longest phase
  std::vector<int64_t> tapPhase;  // per tap: where input 0 lands in the phases' runs
  void planPhases(OpContext& c) {
    phased = !depthwise && !wt.empty() && g.h == 1 && g.kh == 1 && g.ho == 1 && g.sw > 1;
    if (!phased) return;
    phaseRun = (g.wo + g.sw - 1) / g.sw;
    for (int64_t bb = 0; bb < g.kw; ++bb) {
      const int64_t off = bb * g.dw - g.pl;
      const int64_t q = ((off % g.sw) + g.sw) % g.sw;
      tapPhase.push_back(q * phaseRun + (off - q) / g.sw);
    }
    phases = c.scratch(g.sw * phaseRun);
  }
  void runPhased(const float* xb, const float* pb, float* yb, float* arena) const noexcept {
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups, wo = g.wo, sw = g.sw;
    float* col = arena + cols;
    float* runs = arena + phases;
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      kernels().product(wt.data() + gr * cig * cog * g.kw, xb + gr * cig * g.w, nullptr, col,
                        cog * g.kw, cig, g.w);
      for (int64_t oc = 0; oc < cog; ++oc) {
        const int64_t o = gr * cog + oc;
        std::fill(runs, runs + sw * phaseRun, pb ? pb[o] : 0.0f);
        for (int64_t bb = 0; bb < g.kw; ++bb) {
          const float* row = col + (oc * g.kw + bb) * g.w;
          float* t = runs + tapPhase[size_t(bb)];
          const auto [lo, hi] = tapSpans[size_t(bb)];
          for (int64_t iw = lo; iw < hi; ++iw) t[iw] += row[iw];
        }
        float* yr = yb + o * wo;
        const int64_t whole = wo / sw;  // groups of all sw phases
        joinPhases(runs, phaseRun, sw, yr, whole);
        for (int64_t q = 0; q < wo - whole * sw; ++q)
          yr[whole * sw + q] = runs[q * phaseRun + whole];
      }
    }
  }
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pw = w.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* py = arena + y;
    float* space = scratch.get(arena);
    const int64_t hwIn = g.h * g.w, hwOut = g.ho * g.wo;
    const int64_t cig = g.ci / g.groups, cog = g.co / g.groups;
    const int64_t kk = g.kh * g.kw;
    for (int64_t n = 0; n < g.batch; ++n) {
      const float* xb = px + n * g.ci * hwIn;
      float* yb = py + n * g.co * hwOut;
#if VEYRA_RUNTIME_AVX2
      if (upsampleRows) {
        runUpsampleRows(xb, pw, pb, yb);
        continue;
      }
#endif
      if (byParity) {
        runByParity(xb, pw, pb, yb);
        continue;
      }
      if (phased) {
        runPhased(xb, pb, yb, arena);
        if (relu) kernels().relu(yb, yb, g.co * hwOut);
        continue;
      }
      for (int64_t o = 0; o < g.co; ++o)
        std::fill(yb + o * hwOut, yb + (o + 1) * hwOut, pb ? pb[o] : 0.0f);
      if (depthwise) {
        runDepthwise(xb, pw, yb);
        if (relu) kernels().relu(yb, yb, g.co * hwOut);
        continue;
      }
      for (int64_t gr = 0; gr < g.groups; ++gr) {
        // cols[(oc, a, b), (ih, iw)] = sum_ic W[ic, oc, a, b] x[ic, ih, iw]
        float* col = arena + cols;
        if (!wt.empty()) {
          kernels().product(wt.data() + gr * cig * cog * kk, xb + gr * cig * hwIn, nullptr, col,
                            cog * kk, cig, hwIn);
        } else {
          CMat W(pw + gr * cig * cog * kk, cig, cog * kk);
          MMat C(col, cog * kk, hwIn);
          product(C, W.transpose(), CMat(xb + gr * cig * hwIn, cig, hwIn), plan, space);
        }
        for (int64_t oc = 0; oc < cog; ++oc) {
          float* yc = yb + (gr * cog + oc) * hwOut;
          for (int64_t a = 0; a < g.kh; ++a)
            for (int64_t bb = 0; bb < g.kw; ++bb) {
              const float* row = col + ((oc * g.kh + a) * g.kw + bb) * hwIn;
              const auto [lo, hi] = tapSpans[size_t(bb)];
              for (int64_t ih = 0; ih < g.h; ++ih) {
                int64_t oh = ih * g.sh + a * g.dh - g.pt;
                if (oh < 0 || oh >= g.ho) continue;
                const float* xr = row + ih * g.w;
                float* yr = yc + oh * g.wo + bb * g.dw - g.pl;
                for (int64_t iw = lo; iw < hi; ++iw) yr[iw * g.sw] += xr[iw];
              }
            }
        }
      }
      if (relu) kernels().relu(yb, yb, g.co * hwOut);
    }
    return true;
  }
};

void convTransposeOp(OpContext& c, bool twoD) {
  ConvGeom g = convInputGeometry(c, twoD);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  size_t spatial = twoD ? 2 : 1;
  if (g.groups < 1 || g.ci % g.groups) c.fail("groups must divide the input channels");
  if (ws[0] != g.ci)
    c.fail("weight '" + c.inputName(1) + "' has shape " + formatShape(ws) + ", expected " +
           std::to_string(g.ci) + " input channels first");
  g.co = ws[1] * g.groups;
  g.kh = twoD ? ws[2] : 1;
  g.kw = ws.back();
  auto extra = c.intsAttr("output_padding", std::vector<int64_t>(spatial, 0));
  readConvWindow(c, twoD, g, extra.size() == spatial,
                 "stride, dilation and output_padding need one value per spatial axis, pad two");
  int64_t eh = twoD ? extra[0] : 0, ew = extra.back();
  for (int64_t v : {eh, ew})
    if (v < 0) c.fail("padding must not be negative");
  g.ho = (g.h - 1) * g.sh + g.dh * (g.kh - 1) + 1 - g.pt - g.pb + eh;
  g.wo = (g.w - 1) * g.sw + g.dw * (g.kw - 1) + 1 - g.pl - g.pr + ew;
  if (g.ho < 1 || g.wo < 1) c.fail("output would be empty");
  auto k = std::make_unique<ConvTransposeKernel>();
  k->depthwise = g.groups == g.ci && g.co == g.ci;
  k->relu = c.fusedRelu();
  for (int64_t bb = 0; bb < g.kw; ++bb) {
    // Input iw lands on output iw·sw + off; keep 0 <= that < wo.
    const int64_t off = bb * g.dw - g.pl;
    const int64_t lo = off >= 0 ? 0 : (-off + g.sw - 1) / g.sw;
    const int64_t hi = std::min(g.w, g.wo - off <= 0 ? 0 : (g.wo - off - 1) / g.sw + 1);
    k->tapSpans.emplace_back(std::min(lo, hi), hi);
  }
  k->hasBias = c.inputCount() == 3;
  if (k->hasBias) c.expectShape(2, {g.co}, "bias");
  k->cols = c.scratch((g.co / g.groups) * g.kh * g.kw * g.h * g.w);
  k->plan = planGemm((g.co / g.groups) * g.kh * g.kw, g.h * g.w, g.ci / g.groups);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  k->g = g;
  k->x = c.input(0).operand;
  k->w = c.input(1).operand;
  if (k->hasBias) k->b = c.input(2).operand;
  if (const float* w = c.input(1).operand.weight; w && !k->depthwise) {
    const int64_t cig = g.ci / g.groups, m = (g.co / g.groups) * g.kh * g.kw;
    k->wt.resize(size_t(g.groups * cig * m));
    for (int64_t gr = 0; gr < g.groups; ++gr)
      for (int64_t i = 0; i < cig; ++i)
        for (int64_t j = 0; j < m; ++j)
          k->wt[size_t((gr * m + j) * cig + i)] = w[(gr * cig + i) * m + j];
  }
  k->planParity();
  k->planPhases(c);
  k->y = c.defineOutput(0, convOutputShape(s, twoD, g));
  int64_t macs = g.batch * g.ci * (g.co / g.groups) * g.kh * g.kw * g.h * g.w;
  c.setKernel(std::move(k), macs);
}

// ---------------------------------------------------------------------------
// Short-time spectra

// Magnitudes of the windowed real DFT of every frame of one channel:
// y[k, t] = |Σ_n window[n]·x[t·hop + n]·e^(−2πikn/N)| for k ≤ N/2, through a
// complex transform of N/2 points (even samples as real parts, odd as
// imaginary) split into the real transform's bins. The same values as a
// convolution with the windowed cosine and sine rows followed by the
// magnitude, without reading N + 2 rows of N weights.
// One radix-2 pass over a group: (a, c) ← (a + w·c, a − w·c) for h pairs
// (the four runs never overlap, so the loop runs down whole vectors).
inline void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict cr,
                        float* __restrict ci, const float* __restrict wr,
                        const float* __restrict wi, int64_t h) {
  for (int64_t j = 0; j < h; ++j) {
    const float tr = cr[j] * wr[j] - ci[j] * wi[j], ti = cr[j] * wi[j] + ci[j] * wr[j];
    cr[j] = ar[j] - tr;
    ci[j] = ai[j] - ti;
    ar[j] += tr;
    ai[j] += ti;
  }
}

struct StftMagnitudeKernel final : Kernel {
  Operand x, window;
  size_t y, work;
  int64_t batch, length, n, hop, frames;
  std::vector<int32_t> bitReversed;  // N/2 entries: where input pair m goes
  // Each pass's twiddles e^(−2πij/(2h)), j < h, at [h, 2h) (h = 1, 2, 4, … N/4),
  // real and imaginary parts apart, so that a pass runs down whole vectors.
  ModelVector<float> twiddleRe, twiddleIm;
  ModelVector<float> splitRe, splitIm;   // e^(−2πik/N) for 0 < k < N/2, parts apart
  ModelVector<int32_t> fromBitReversed;  // N/2 entries: the input pair at position p
  template <int64_t H>
  void pass(float* re, float* im, int64_t m) const noexcept {
    const float* wr = twiddleRe.data() + H;
    const float* wi = twiddleIm.data() + H;
    for (int64_t s0 = 0; s0 < m; s0 += 2 * H)
      butterflies(re + s0, im + s0, re + s0 + H, im + s0 + H, wr, wi, H);
  }
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pw = window.get(arena);
    const int64_t m = n / 2;
    float* re = arena + work;  // the N/2-point transform, real and imaginary parts apart
    float* im = re + m;
    float* mags = im + m;  // |X[k]| for 0 < k < N/2
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t t = 0; t < frames; ++t) {
        const float* f = px + b * length + t * hop;
        int64_t h = 1;
        if (m >= 4) {
          // The first two passes (twiddles 1 and −i) as one radix-4 step per group of four,
          // straight from the windowed input pairs in bit-reversed order.
          for (int64_t s0 = 0; s0 < m; s0 += 4) {
            float ar[4], ai[4];
            for (int q = 0; q < 4; ++q) {
              const int64_t i = fromBitReversed[size_t(s0 + q)];
              ar[q] = pw[2 * i] * f[2 * i];
              ai[q] = pw[2 * i + 1] * f[2 * i + 1];
            }
            const float b0r = ar[0] + ar[1], b0i = ai[0] + ai[1];
            const float b1r = ar[0] - ar[1], b1i = ai[0] - ai[1];
            const float b2r = ar[2] + ar[3], b2i = ai[2] + ai[3];
            const float b3r = ar[2] - ar[3], b3i = ai[2] - ai[3];
            re[s0] = b0r + b2r;
            im[s0] = b0i + b2i;
            re[s0 + 2] = b0r - b2r;
            im[s0 + 2] = b0i - b2i;
            // −i·b3 = (b3i, −b3r)
            re[s0 + 1] = b1r + b3i;
            im[s0 + 1] = b1i - b3r;
            re[s0 + 3] = b1r - b3i;
            im[s0 + 3] = b1i + b3r;
          }
          h = 4;
        } else {
          for (int64_t i = 0; i < m; ++i) {
            const int64_t r = bitReversed[size_t(i)];
            re[r] = pw[2 * i] * f[2 * i];
            im[r] = pw[2 * i + 1] * f[2 * i + 1];
          }
        }
        // The passes over runs of 4 and 8 with their length known (one vector each), the
        // longer ones over whole vectors.
        if (h == 4 && h < m) {
          pass<4>(re, im, m);
          h = 8;
        }
        if (h == 8 && h < m) {
          pass<8>(re, im, m);
          h = 16;
        }
        for (; h < m; h *= 2) {
          const float* wr = twiddleRe.data() + h;
          const float* wi = twiddleIm.data() + h;
          for (int64_t s0 = 0; s0 < m; s0 += 2 * h)
            butterflies(re + s0, im + s0, re + s0 + h, im + s0 + h, wr, wi, h);
        }
        float* out = arena + y + b * (m + 1) * frames + t;
        out[0] = std::fabs(re[0] + im[0]);
        out[m * frames] = std::fabs(re[0] - im[0]);
        // The split into the real transform's bins over whole vectors (the mirrored bins
        // read reversed), then the roots, then the strided stores.
        const int64_t q = m - 1;
        const CArr reK(re + 1, q), imK(im + 1, q), wr(splitRe.data(), q), wi(splitIm.data(), q);
        const auto reM = reK.reverse(), imM = imK.reverse();
        const auto er = 0.5f * (reK + reM);
        const auto ei = 0.5f * (imK - imM);
        const auto orr = 0.5f * (imK + imM);
        const auto oi = -0.5f * (reK - reM);
        const auto xr = er + wr * orr - wi * oi;
        const auto xi = ei + wr * oi + wi * orr;
        MArr mag(mags, q);
        mag = (xr * xr + xi * xi).sqrt();
        for (int64_t k = 1; k < m; ++k) out[k * frames] = mags[k - 1];
      }
    return true;
  }
};

void stftMagnitudeOp(OpContext& c) {
  c.expectInputs(2, 2);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  if (s.size() < 2 || s[s.size() - 2] != 1)
    c.fail("input needs shape [..., 1, L], got " + formatShape(s));
  if (ws.size() != 1 || ws[0] < 4 || (ws[0] & (ws[0] - 1)))
    c.fail("window '" + c.inputName(1) + "' has shape " + formatShape(ws) +
           ", expected [N] with N a power of two, at least 4");
  auto k = std::make_unique<StftMagnitudeKernel>();
  k->n = ws[0];
  k->hop = c.intAttr("hop");
  k->length = s.back();
  if (k->hop < 1) c.fail("hop must be positive");
  if (k->length < k->n)
    c.fail("input of " + std::to_string(k->length) + " samples is shorter than the window");
  k->frames = (k->length - k->n) / k->hop + 1;
  k->batch = elementCount(s) / k->length;
  const int64_t m = k->n / 2;
  int bits = 0;
  while ((int64_t(1) << bits) < m) ++bits;
  for (int64_t i = 0; i < m; ++i) {
    int32_t r = 0;
    for (int b = 0; b < bits; ++b)
      if (i >> b & 1) r |= int32_t(1) << (bits - 1 - b);
    k->bitReversed.push_back(r);
  }
  const double pi = 3.14159265358979323846;
  k->twiddleRe.assign(size_t(m), 0.0f);
  k->twiddleIm.assign(size_t(m), 0.0f);
  for (int64_t h = 1; h < m; h *= 2)
    for (int64_t j = 0; j < h; ++j) {
      k->twiddleRe[size_t(h + j)] = float(std::cos(pi * double(j) / double(h)));
      k->twiddleIm[size_t(h + j)] = float(-std::sin(pi * double(j) / double(h)));
    }
  for (int64_t i = 1; i < m; ++i) {
    k->splitRe.push_back(float(std::cos(2 * pi * double(i) / double(k->n))));
    k->splitIm.push_back(float(-std::sin(2 * pi * double(i) / double(k->n))));
  }
  k->fromBitReversed.assign(size_t(m), 0);
  for (int64_t i = 0; i < m; ++i)
    k->fromBitReversed[size_t(k->bitReversed[size_t(i)])] = int32_t(i);
  k->x = c.input(0).operand;
  k->window = c.input(1).operand;
  k->work = c.scratch(k->n + m);
  Shape out = s;
  out[s.size() - 2] = m + 1;
  out.back() = k->frames;
  k->y = c.defineOutput(0, out);
  int64_t ops = k->batch * k->frames * (k->n + 2 * m * bits + 4 * m);
  c.setKernel(std::move(k), ops);
}

// ---------------------------------------------------------------------------
// Recurrent cells

struct GruKernel final : Kernel {
  Operand x, h, w, r, b;
  bool hasBias;
  bool featuresFirst;  // x [in, rows], h and y [hid, rows]: one cell per column
  size_t y, gx, gh;
  int64_t rows, in, hid;
  GemmPlan inPlan, hidPlan;
  SharedScratch scratch;
  ModelVector<float> wt, rt;
  mutable std::atomic<unsigned> sweeps{0};  // runs so far, for the sweep direction
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* ph = h.get(arena);
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    float* space = scratch.get(arena);
    const int64_t g3 = 3 * hid;
    if (featuresFirst) {
      // Gates [3·hid, rows]: the weights on the left, read in place.
      const KernelSet& k = kernels();
      k.product(w.get(arena), px, pb, X, g3, in, rows);
      k.product(r.get(arena), ph, pb ? pb + g3 : nullptr, H, g3, hid, rows);
      k.gruColumns(X, H, ph, arena + y, hid, rows);
      return true;
    }
    if (rows <= kFewRows && !w.half && !r.half) {
      // Both weights in place, every other run from the far end: weights
      // somewhat larger than the processor's second-level cache then find the
      // part the last run read there (an output's sum never depends on the order).
      const bool back = sweeps.fetch_add(1, std::memory_order_relaxed) & 1;
      const float* pw = w.get(arena);
      const float* pr = r.get(arena);
      if (back) {
        denseFewRowsSwept(ph, pr, pb ? pb + g3 : nullptr, H, rows, hid, g3, true);
        denseFewRowsSwept(px, pw, pb, X, rows, in, g3, true);
      } else {
        denseFewRowsSwept(px, pw, pb, X, rows, in, g3, false);
        denseFewRowsSwept(ph, pr, pb ? pb + g3 : nullptr, H, rows, hid, g3, false);
      }
    } else {
      dense(px, w, arena, pb, X, rows, in, g3, inPlan, space, wt);
      dense(ph, r, arena, pb ? pb + g3 : nullptr, H, rows, hid, g3, hidPlan, space, rt);
    }
    float* py = arena + y;
    const GruGatesFn gates = kernels().gruGates;
    for (int64_t n = 0; n < rows; ++n)
      gates(X + n * g3, H + n * g3, ph + n * hid, py + n * hid, hid);
    return true;
  }
};

void gruOp(OpContext& c) {
  c.expectInputs(4, 5);
  c.expectOutputs(1);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<GruKernel>();
  k->featuresFirst = c.intAttr("features_first", 0) != 0;
  if (k->featuresFirst) {
    if (xs.size() != 2 || hs.size() != 2 || xs[1] != hs[1])
      c.fail("features first needs input [I, N] and hidden state [H, N], got " + formatShape(xs) +
             " and " + formatShape(hs));
    k->in = xs[0];
    k->hid = hs[0];
    k->rows = xs[1];
  } else {
    k->in = xs.back();
    k->hid = hs.back();
    k->rows = elementCount(xs) / k->in;
    if (elementCount(hs) / k->hid != k->rows)
      c.fail("input " + formatShape(xs) + " and hidden state " + formatShape(hs) +
             " hold different batch sizes");
  }
  c.expectShape(2, {3 * k->hid, k->in}, "weight");
  c.expectShape(3, {3 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 5;
  if (k->hasBias) c.expectShape(4, {6 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->w = c.input(2).operand;
  k->r = c.input(3).operand;
  if (k->hasBias) k->b = c.input(4).operand;
  k->gx = c.scratch(k->rows * 3 * k->hid);
  k->gh = c.scratch(k->rows * 3 * k->hid);
  if (!k->featuresFirst) {
    k->wt = transposedWeight(c, 2, k->rows, k->in, 3 * k->hid);
    k->rt = transposedWeight(c, 3, k->rows, k->hid, 3 * k->hid);
    k->inPlan = planGemm(k->rows, 3 * k->hid, k->in);
    k->hidPlan = planGemm(k->rows, 3 * k->hid, k->hid);
    k->scratch = c.sharedScratch(gemmScratch({k->inPlan, k->hidPlan}));
  }
  k->y = c.defineOutput(0, hs);
  int64_t macs = k->rows * 3 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

// A GRU run over a sequence: x [T, I] from one initial hidden state (H values)
// gives every step's hidden state y [T, H]. The input projection of all T steps
// is one matrix product (the input weights are read once per call); then the
// recurrent product runs step by step, its weights staying in cache across steps.
// Float16 weights are kept as halves, the input weights transposed ([I, 3H];
// for a few steps in panels of columns, which the blocks of steps read from
// the first-level cache in turn) and the recurrent ones transposed in panels
// of columns (one stream per step), made at load: both products keep many
// outputs in flight and widen each weight once for all the rows they serve.
struct GruSequenceKernel final : Kernel {
  Operand x, h, w, r, b;
  bool hasBias;
  size_t y, gx, gh;
  int64_t steps, in, hid;
  GemmPlan inPlan;
  SharedScratch scratch;
  ModelVector<float> wt;
  ModelVector<uint16_t> wtHalf, wtPanels, rtPanels;
  bool run(float* arena) const noexcept override {
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    const int64_t g3 = 3 * hid;
    if (!wtPanels.empty())
      kernels().denseHalfPanelRows(x.get(arena), in, wtPanels.data(), pb, X, g3, steps, in, g3);
    else if (!wtHalf.empty())
      kernels().denseTransposedHalf(x.get(arena), in, wtHalf.data(), g3, pb, X, g3, steps, in, g3);
    else
      dense(x.get(arena), w, arena, pb, X, steps, in, g3, inPlan, scratch.get(arena), wt);
    const float* hp = h.get(arena);
    float* py = arena + y;
    for (int64_t t = 0; t < steps; ++t) {
      if (!rtPanels.empty())
        kernels().denseHalfPanels(hp, rtPanels.data(), pb ? pb + g3 : nullptr, H, hid, g3);
      else
        dense(hp, r, arena, pb ? pb + g3 : nullptr, H, 1, hid, g3, GemmPlan{}, nullptr);
      kernels().gruGates(X + t * g3, H, hp, py + t * hid, hid);
      hp = py + t * hid;
    }
    return true;
  }
};

// A float16 weight [out, in] transposed to [in, out] halves; empty for any other.
ModelVector<uint16_t> transposedHalves(const Operand& w, int64_t out, int64_t in) {
  ModelVector<uint16_t> t;
  if (!w.half) return t;
  t.resize(size_t(out * in));
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i) t[size_t(i * out + o)] = w.half[o * in + i];
  return t;
}

// A float16 weight [out, in] as panels of p columns: panel j holds columns
// j·p … j·p + p − 1 of the transposed weight ([in, p], zero past out); empty
// for any other weight.
ModelVector<uint16_t> halfPanels(const Operand& w, int64_t out, int64_t in, int64_t p) {
  ModelVector<uint16_t> t;
  if (!w.half) return t;
  const int64_t panels = (out + p - 1) / p;
  t.assign(size_t(panels * p * in), 0);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i)
      t[size_t((o / p) * p * in + i * p + o % p)] = w.half[o * in + i];
  return t;
}

void gruSequenceOp(OpContext& c) {
  c.expectInputs(4, 5);
  c.expectOutputs(1);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<GruSequenceKernel>();
  k->in = xs.back();
  k->hid = elementCount(hs);
  k->steps = elementCount(xs) / k->in;
  c.expectShape(2, {3 * k->hid, k->in}, "weight");
  c.expectShape(3, {3 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 5;
  if (k->hasBias) c.expectShape(4, {6 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->w = c.input(2).operand;
  k->r = c.input(3).operand;
  if (k->hasBias) k->b = c.input(4).operand;
  k->gx = c.scratch(k->steps * 3 * k->hid);
  k->gh = c.scratch(3 * k->hid);
  if (k->steps > 1 && k->steps <= kFewRows)
    k->wtPanels = halfPanels(k->w, 3 * k->hid, k->in, kernels().rowPanel);
  else if (k->steps == 1)
    k->wtHalf = transposedHalves(k->w, 3 * k->hid, k->in);
  if (k->wtHalf.empty() && k->wtPanels.empty())
    k->wt = transposedWeight(c, 2, k->steps, k->in, 3 * k->hid);
  k->rtPanels = halfPanels(k->r, 3 * k->hid, k->hid, kernels().halfPanel);
  // The packed halves are all the kernel reads of a float16 weight.
  if (!k->wtHalf.empty() || !k->wtPanels.empty()) c.readsOwnCopyOf(2);
  if (!k->rtPanels.empty()) c.readsOwnCopyOf(3);
  k->inPlan = planGemm(k->steps, 3 * k->hid, k->in);
  k->scratch = c.sharedScratch(gemmScratch({k->inPlan}));
  Shape out = xs;
  out.back() = k->hid;
  k->y = c.defineOutput(0, out);
  int64_t macs = k->steps * 3 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

struct LstmKernel final : Kernel {
  Operand x, h, cc, w, r, b;
  bool hasBias;
  size_t yh, yc, gx, gh;
  int64_t rows, in, hid;
  GemmPlan inPlan, hidPlan;
  SharedScratch scratch;
  ModelVector<float> wt, rt;
  // A few rows with constant float weights: both products as one over the row
  // [x, h], the weights packed side by side in panels and the two biases summed
  // at load (xh: the rows [x, h] in scratch).
  std::shared_ptr<const FloatPanels> panels;
  ModelVector<float> biasSum;
  size_t xh = 0;
  bool run(float* arena) const noexcept override {
    const float* pb = hasBias ? b.get(arena) : nullptr;
    float* X = arena + gx;
    float* H = arena + gh;
    float* space = scratch.get(arena);
    const int64_t g4 = 4 * hid;
    if (panels) {
      float* row = arena + xh;
      const float* px = x.get(arena);
      const float* ph = h.get(arena);
      const int64_t k = in + hid;
      for (int64_t n = 0; n < rows; ++n) {
        std::memcpy(row + n * k, px + n * in, size_t(in) * sizeof(float));
        std::memcpy(row + n * k + in, ph + n * hid, size_t(hid) * sizeof(float));
      }
      kernels().densePanels(row, k, 0, 1, 1, k, panels->data,
                            biasSum.empty() ? nullptr : biasSum.data(), X, g4, 1, rows, g4,
                            kNoActivation);
    } else {
      dense(x.get(arena), w, arena, pb, X, rows, in, g4, inPlan, space, wt);
      dense(h.get(arena), r, arena, pb ? pb + g4 : nullptr, H, rows, hid, g4, hidPlan, space, rt);
    }
    const float* pc = cc.get(arena);
    for (int64_t n = 0; n < rows; ++n) {
      MArr a(X + n * g4, g4);
      if (!panels) a += CArr(H + n * g4, g4);
      auto ig = a.segment(0, hid).logistic();
      auto fg = a.segment(hid, hid).logistic();
      auto gg = a.segment(2 * hid, hid).tanh();
      auto og = a.segment(3 * hid, hid).logistic();
      MArr cn(arena + yc + n * hid, hid);
      cn = fg * CArr(pc + n * hid, hid) + ig * gg;
      MArr(arena + yh + n * hid, hid) = og * cn.tanh();
    }
    return true;
  }
};

void lstmOp(OpContext& c) {
  c.expectInputs(5, 6);
  c.expectOutputs(2);
  const Shape& xs = c.input(0).shape;
  const Shape& hs = c.input(1).shape;
  auto k = std::make_unique<LstmKernel>();
  k->in = xs.back();
  k->hid = hs.back();
  k->rows = elementCount(xs) / k->in;
  if (elementCount(hs) / k->hid != k->rows)
    c.fail("input " + formatShape(xs) + " and hidden state " + formatShape(hs) +
           " hold different batch sizes");
  c.expectShape(2, hs, "cell state");
  c.expectShape(3, {4 * k->hid, k->in}, "weight");
  c.expectShape(4, {4 * k->hid, k->hid}, "recurrent weight");
  k->hasBias = c.inputCount() == 6;
  if (k->hasBias) c.expectShape(5, {8 * k->hid}, "bias");
  k->x = c.input(0).operand;
  k->h = c.input(1).operand;
  k->cc = c.input(2).operand;
  k->w = c.input(3).operand;
  k->r = c.input(4).operand;
  if (k->hasBias) k->b = c.input(5).operand;
  k->gx = c.scratch(k->rows * 4 * k->hid);
  const Operand &w = k->w, &r = k->r;
  const float* constBias = k->hasBias ? c.input(5).operand.weight : nullptr;
  if (k->rows <= kFewRows && w.weight && r.weight && !w.half && !r.half &&
      (!k->hasBias || constBias)) {
    const int64_t in = k->in, hid = k->hid;
    const std::string key = "lstm " + c.inputName(3) + " " + c.inputName(4);
    k->panels = packFloatPanels(c, key, 4 * hid, in + hid, [&](int64_t o, int64_t i) {
      return i < in ? w.weight[o * in + i] : r.weight[o * hid + i - in];
    });
    if (constBias)
      for (int64_t o = 0; o < 4 * hid; ++o)
        k->biasSum.push_back(constBias[o] + constBias[4 * hid + o]);
    k->xh = c.scratch(k->rows * (in + hid));
    c.readsOwnCopyOf(3);
    c.readsOwnCopyOf(4);
    if (k->hasBias) c.readsOwnCopyOf(5);
    k->yh = c.defineOutput(0, hs);
    k->yc = c.defineOutput(1, hs);
    const int64_t macs = k->rows * 4 * hid * (in + hid);
    c.setKernel(std::move(k), macs);
    return;
  }
  k->gh = c.scratch(k->rows * 4 * k->hid);
  k->wt = transposedWeight(c, 3, k->rows, k->in, 4 * k->hid);
  k->rt = transposedWeight(c, 4, k->rows, k->hid, 4 * k->hid);
  k->inPlan = planGemm(k->rows, 4 * k->hid, k->in);
  k->hidPlan = planGemm(k->rows, 4 * k->hid, k->hid);
  k->scratch = c.sharedScratch(gemmScratch({k->inPlan, k->hidPlan}));
  k->yh = c.defineOutput(0, hs);
  k->yc = c.defineOutput(1, hs);
  int64_t macs = k->rows * 4 * k->hid * (k->in + k->hid);
  c.setKernel(std::move(k), macs);
}

// ---------------------------------------------------------------------------
// Normalisation and attention

struct LayerNormKernel final : Kernel {
  Operand x, gamma, beta;
  bool hasGamma, hasBeta;
  size_t y;
  int64_t rows, dim;
  float eps;
  bool run(float* arena) const noexcept override {
    const float* px = x.get(arena);
    const float* pg = hasGamma ? gamma.get(arena) : nullptr;
    const float* pb = hasBeta ? beta.get(arena) : nullptr;
    for (int64_t r = 0; r < rows; ++r) {
      CArr in(px + r * dim, dim);
      MArr out(arena + y + r * dim, dim);
      float mean = in.mean();
      float var = (in - mean).square().mean();
      out = (in - mean) * (1.0f / std::sqrt(var + eps));
      if (pg) out *= CArr(pg, dim);
      if (pb) out += CArr(pb, dim);
    }
    return true;
  }
};

void layerNormOp(OpContext& c) {
  c.expectInputs(1, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis", -1), s.size()));
  auto k = std::make_unique<LayerNormKernel>();
  k->dim = prod(s, axis, s.size());
  k->rows = elementCount(s) / k->dim;
  k->eps = float(c.floatAttr("eps", 1e-5));
  Shape normShape(s.begin() + int64_t(axis), s.end());
  k->hasGamma = c.inputCount() >= 2;
  k->hasBeta = c.inputCount() >= 3;
  for (size_t i = 1; i < c.inputCount(); ++i)
    if (elementCount(c.input(i).shape) != k->dim)
      c.fail((i == 1 ? "gamma '" : "beta '") + c.inputName(i) + "' has shape " +
             formatShape(c.input(i).shape) + ", expected " + formatShape(normShape));
  k->x = c.input(0).operand;
  if (k->hasGamma) k->gamma = c.input(1).operand;
  if (k->hasBeta) k->beta = c.input(2).operand;
  k->y = c.defineOutput(0, s);
  int64_t n = 2 * elementCount(s);
  c.setKernel(std::move(k), n);
}

// dst [cols, rows] = src [rows, cols]ᵀ, src rows `srcStride` apart.
inline void transposeInto(const float* src, int64_t srcStride, float* dst, int64_t rows,
                          int64_t cols) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * srcStride + c];
}

struct AttentionKernel final : Kernel {
  Operand x, wq, bq, wk, bk, wv, bv, wo, bo;
  size_t y, xT, qkvT, sT, oT;
  int64_t t, d, heads;
  bool featuresFirst;  // x and y given as [D, T]: no transposes in or out

  // Everything runs on transposed activations ([features, tokens]) so that
  // each product is a weight-like left operand read in place against a
  // right operand of whole token rows, through the hand-written kernels:
  // Qᵀ, Kᵀ, Vᵀ = W·Xᵀ + b; per head Sᵀ = K_h·Q_hᵀ (K_h read as the rows of
  // K_hᵀ, in place), a softmax down each column of Sᵀ (one query each),
  // O_hᵀ = V_hᵀ·Sᵀ; Yᵀ = Wo·Oᵀ + bo.
  bool run(float* arena) const noexcept override {
    const KernelSet& k = kernels();
    float *XT = arena + xT, *QKVT = arena + qkvT, *ST = arena + sT, *OT = arena + oT;
    const int64_t hd = d / heads;
    const float* in = featuresFirst ? x.get(arena) : XT;
    if (!featuresFirst) transposeInto(x.get(arena), d, XT, t, d);
    const Operand* w[3] = {&wq, &wk, &wv};
    const Operand* b[3] = {&bq, &bk, &bv};
    for (int p = 0; p < 3; ++p)
      k.product(w[p]->get(arena), in, b[p]->get(arena), QKVT + p * d * t, d, d, t);
    const float scale = 1.0f / std::sqrt(float(hd));
    for (int64_t h = 0; h < heads; ++h) {
      const float* QhT = QKVT + h * hd * t;
      const float* VhT = QKVT + (2 * d + h * hd) * t;
      k.productLeftTransposed(QKVT + (d + h * hd) * t, QhT, nullptr, ST, t, hd, t);
      k.softmaxColumns(ST, t, t, scale);
      k.product(VhT, ST, nullptr, OT + h * hd * t, hd, t, t);
    }
    if (featuresFirst) {
      k.product(wo.get(arena), OT, bo.get(arena), arena + y, d, d, t);
      return true;
    }
    float* YT = XT;  // Xᵀ is not needed any more
    k.product(wo.get(arena), OT, bo.get(arena), YT, d, d, t);
    transposeInto(YT, t, arena + y, d, t);
    return true;
  }
};

void attentionOp(OpContext& c) {
  c.expectInputs(9, 9);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  auto k = std::make_unique<AttentionKernel>();
  k->featuresFirst = c.intAttr("features_first", 0) != 0;
  if (s.size() != 2)
    c.fail(std::string("input needs shape ") +
           (k->featuresFirst ? "[features, tokens]" : "[tokens, features]") + ", got " +
           formatShape(s));
  k->t = k->featuresFirst ? s[1] : s[0];
  k->d = k->featuresFirst ? s[0] : s[1];
  k->heads = c.intAttr("heads");
  if (k->heads < 1 || k->d % k->heads)
    c.fail("heads must divide the feature size " + std::to_string(k->d));
  for (size_t i = 1; i < 9; i += 2) {
    c.expectShape(i, {k->d, k->d}, "weight");
    c.expectShape(i + 1, {k->d}, "bias");
  }
  Operand* ops[] = {&k->x, &k->wq, &k->bq, &k->wk, &k->bk, &k->wv, &k->bv, &k->wo, &k->bo};
  for (size_t i = 0; i < 9; ++i) *ops[i] = c.input(i).operand;
  const int64_t t = k->t, d = k->d;
  k->xT = k->featuresFirst ? 0 : c.scratch(d * t);
  k->qkvT = c.scratch(3 * d * t);
  k->sT = c.scratch(t * t);
  k->oT = c.scratch(d * t);
  k->y = c.defineOutput(0, s);
  int64_t macs = 4 * k->t * k->d * k->d + 2 * k->t * k->t * k->d;
  c.setKernel(std::move(k), macs);
}

const std::map<std::string, OpFunction>& opTable() {
  static const std::map<std::string, OpFunction> table = {
      {"identity", identityOp},
      {"reshape", reshapeOp},
      {"transpose", transposeOp},
      {"concat", concatOp},
      {"slice", sliceOp},
      {"pad", padOp},
      {"add", binaryOp<Binary::add>},
      {"sub", binaryOp<Binary::sub>},
      {"mul", binaryOp<Binary::mul>},
      {"div", binaryOp<Binary::div>},
      {"maximum", binaryOp<Binary::max_>},
      {"minimum", binaryOp<Binary::min_>},
      {"pow", binaryOp<Binary::pow_>},
      {"relu", unaryOp<Unary::relu>},
      {"sigmoid", unaryOp<Unary::sigmoid>},
      {"tanh", unaryOp<Unary::tanh_>},
      {"silu", unaryOp<Unary::silu>},
      {"abs", unaryOp<Unary::abs_>},
      {"sqrt", unaryOp<Unary::sqrt_>},
      {"exp", unaryOp<Unary::exp_>},
      {"log", unaryOp<Unary::log_>},
      {"neg", unaryOp<Unary::neg>},
      {"square", unaryOp<Unary::square>},
      {"reciprocal", unaryOp<Unary::reciprocal>},
      {"clip", unaryOp<Unary::clip>},
      {"scale", unaryOp<Unary::scale>},
      {"leaky_relu", unaryOp<Unary::leakyRelu>},
      {"softmax", axisOp<AxisKernel::softmax>},
      {"reduce_sum", axisOp<AxisKernel::sum>},
      {"reduce_mean", axisOp<AxisKernel::mean>},
      {"reduce_max", axisOp<AxisKernel::max_>},
      {"linear", linearOp},
      {"matmul", matmulOp},
      {"grouped_linear", groupedLinearOp},
      {"conv1d", [](OpContext& c) { convOp(c, false); }},
      {"conv2d", [](OpContext& c) { convOp(c, true); }},
      {"conv_transpose1d", [](OpContext& c) { convTransposeOp(c, false); }},
      {"conv_transpose2d", [](OpContext& c) { convTransposeOp(c, true); }},
      {"stft_magnitude", stftMagnitudeOp},
      {"gru", gruOp},
      {"gru_sequence", gruSequenceOp},
      {"lstm", lstmOp},
      {"layer_norm", layerNormOp},
      {"attention", attentionOp},
      {"write_state", writeStateOp},
  };
  return table;
}

// Op kinds a program added for itself (registerOp), apart from the runtime's own.
struct RegisteredOps {
  std::mutex mutex;
  std::map<std::string, OpFunction> ops;
};

RegisteredOps& registeredOps() {
  static RegisteredOps registered;
  return registered;
}

}  // namespace

OpFunction findOp(const std::string& type) {
  const auto& table = opTable();
  auto it = table.find(type);
  if (it != table.end()) return it->second;
  RegisteredOps& registered = registeredOps();
  std::lock_guard lock(registered.mutex);
  auto added = registered.ops.find(type);
  return added == registered.ops.end() ? nullptr : added->second;
}

bool registerOp(const std::string& type, OpFunction op) {
  if (type.empty() || !op || opTable().count(type)) return false;
  RegisteredOps& registered = registeredOps();
  std::lock_guard lock(registered.mutex);
  const auto [it, added] = registered.ops.emplace(type, op);
  return added || it->second == op;
}

std::vector<std::string> allOpTypes() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : opTable()) names.push_back(name);
  return names;
}

}  // namespace platform::coreml::detail
