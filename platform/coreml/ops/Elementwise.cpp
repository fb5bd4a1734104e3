// Elementwise ops: the unary functions and the binary ones with broadcasting.

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/coreml/ops/Common.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

// Applies math functions float by float to one input, or to two inputs that broadcast against each
// other. unaryOp and binaryOp run first: they check the inputs, read attributes, settle shapes and
// store the results in a kernel, which they hand to the context. The kernel's run then needs
// nothing but the arena and those stored fields. For two inputs the strides, the merging of
// dimensions and the choice of mode are settled in binaryOp, so run only loops, passing the whole
// output or one innermost row at a time to binaryFlat.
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
    // Here a is the lower and b the upper bound; unaryOp has already made sure that a <= b.
    case Unary::clip: out = in.max(a).min(b); break;
    case Unary::scale: out = in * a + b; break;
    case Unary::leakyRelu: out = (in > 0.0f).select(in, in * a); break;
    case Unary::reciprocal: out = in.inverse(); break;
  }
}

struct UnaryKernel final : Kernel {
  Unary op;
  Operand x;
  // An offset in floats from the arena's start, not a pointer, so it is resolved against the arena
  // that run receives.
  size_t y;
  int64_t n;
  // Their meaning depends on op: bounds for clip, factor and addend for scale, slope in a for
  // leakyRelu. The other functions ignore them.
  float a, b;
  bool run(float* arena) const noexcept override {
    applyUnary(op, x.get(arena), arena + y, n, a, b);
    return true;
  }
};

}  // namespace

void unaryOp(OpContext& c, Unary op) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto k = std::make_unique<UnaryKernel>();
  k->op = op;
  k->a = 0;
  k->b = 0;
  if (op == Unary::clip) {
    k->a = float(c.floatAttr("min"));
    k->b = float(c.floatAttr("max"));
    // Written as a negated <= so that a NaN bound fails too: comparisons with NaN are false, which
    // min > max would let through.
    if (!(k->a <= k->b)) c.fail("clip needs min <= max");
  } else if (op == Unary::scale) {
    k->a = float(c.floatAttr("mul", 1.0));
    k->b = float(c.floatAttr("add", 0.0));
  } else if (op == Unary::leakyRelu) {
    k->a = float(c.floatAttr("alpha", 0.01));
  }
  k->x = c.input(0).operand;
  k->n = elementCount(c.input(0).shape);
  k->y = c.defineOutput(0, c.input(0).shape);
  // Copied out first, because arguments have no fixed evaluation order and k might already be
  // moved from when k->n is read.
  int64_t n = k->n;
  c.setKernel(std::move(k), n);
}

namespace {

inline float binaryScalar(Binary op, float a, float b) {
  switch (op) {
    case Binary::add: return a + b;
    case Binary::sub: return a - b;
    case Binary::mul: return a * b;
    case Binary::div: return a / b;
    // A comparison with NaN is false, so a NaN in a yields b, while a NaN in b is passed on. min_
    // behaves the same way.
    case Binary::max_: return a > b ? a : b;
    case Binary::min_: return a < b ? a : b;
    case Binary::pow_: return std::pow(a, b);
  }
  return 0;
}

// Fills y with n results. An operand flagged as scalar is read at its first float only, and a
// stays the left operand, which matters for sub, div and pow_.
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
  // Handles a scalar a, holding its index at 0: with sub, a = [10] and b = [1, 2, 3] give 9, 8, 7.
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
  // In floats per step of each output dimension. A stride of 0 makes the operand repeat along that
  // dimension.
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
      // Position in the outer dimensions, counted up like an odometer; the last dimension is
      // handled as a whole row.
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
        // The last stride is 1 where an operand has that dimension in full and 0 where it repeats
        // one value, which maps directly onto the flags of binaryFlat.
        if (sa == 1 && sb == 1) {
          binaryFlat(op, xa, xb, py, inner, false, false);
        } else if (sa == 1 && sb == 0) {
          binaryFlat(op, xa, xb, py, inner, false, true);
        } else if (sa == 0 && sb == 1) {
          binaryFlat(op, xa, xb, py, inner, true, false);
        } else {
          for (int64_t i = 0; i < inner; ++i) py[i] = binaryScalar(op, xa[i * sa], xb[i * sb]);
        }
        // The output is written without gaps, so only the inputs need strides.
        py += inner;
        // Steps the last outer dimension and carries left on overflow: with outer dimensions [2,
        // 3], (0, 2) is followed by (1, 0).
        for (int d = rank - 2; d >= 0; --d) {
          if (++idx[d] < outShape[d]) break;
          idx[d] = 0;
        }
      }
    }
    return true;
  }
};

}  // namespace

void binaryOp(OpContext& c, Binary op) {
  c.expectInputs(2, 2);
  c.expectOutputs(1);
  const Shape& sa = c.input(0).shape;
  const Shape& sb = c.input(1).shape;
  size_t rank = std::max(sa.size(), sb.size());
  Shape out(rank);
  auto k = std::make_unique<BinaryKernel>();
  k->op = op;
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
    // For shapes [3, 1] and [4] the output is [3, 4], with a's strides [1, 0] and b's [0, 1].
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
    // A dimension of 1 takes no steps, and its stride of 0 would only keep its neighbours from
    // merging.
    if (k->outShape[d] == 1 && k->rank > 1) continue;
    if (merged > 0) {
      const int m = merged - 1;
      const int64_t len = k->outShape[d];
      // For a of [2, 3, 4] and b of [2, 1, 1] the strides are [12, 4, 1] and [1, 0, 0]. The last
      // two dimensions merge (4 = 1·4 and 0 = 0·4), the first does not (1 is not 0·3), leaving
      // rows of 12.
      if (k->aStride[m] == k->aStride[d] * len && k->bStride[m] == k->bStride[d] * len) {
        k->outShape[m] *= len;
        k->aStride[m] = k->aStride[d];
        k->bStride[m] = k->bStride[d];
        continue;
      }
    }
    // merged never exceeds d, so compacting in place overwrites only entries that have already
    // been read.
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
  // Equal counts suffice: each operand dimension is either the output's or 1, so [1, 4] with [4]
  // is mode 0. Shapes [3, 1] and [1, 4] hold 3 and 4 of 12 floats and need mode 3.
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

}  // namespace platform::coreml::detail
