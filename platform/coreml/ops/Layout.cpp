// Layout ops: copies, views, transposes, concatenations, slices and padding.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/coreml/ops/Common.h"
#include "platform/coreml/ops/Interleave.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

// Rearranges floats by copying, reordering, joining, cutting and padding; the only new values are
// the constants that padding writes. Each op function validates its attributes and boils the
// shapes down to strides or to a few counts, typically the outer steps before an axis and the
// inner floats after it, and the kernel's run loops over those. Bad shapes have to be refused in
// the op functions, since run is noexcept and reports no errors here. A reshape moves no data at
// all, and a concatenation read only by convolutions hands over its parts instead of joining them.
struct CopyKernel final : Kernel {
  Operand x;
  size_t y;
  int64_t n;
  bool run(float* arena) const noexcept override {
    // memmove, unlike memcpy, allows the source and destination to overlap or coincide.
    std::memmove(arena + y, x.get(arena), size_t(n) * sizeof(float));
    return true;
  }
};

}  // namespace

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
  // The one difference from identityOp: the destination comes from stateOutput rather than
  // defineOutput.
  k->y = c.stateOutput(0, c.input(0).shape);
  c.setKernel(std::move(k), 0);
}

void reshapeOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  auto dims = c.intsAttr("shape");
  int64_t n = elementCount(c.input(0).shape);
  // Product of the given dimensions, leaving out the -1, so that the inferred one is what remains
  // of n.
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1) {
      if (infer >= 0) c.fail("shape may hold one -1 only");
      infer = int(i);
    } else if (dims[i] < 1) {
      // Zero is refused along with the other negatives, because known serves as a divisor below.
      c.fail("invalid shape dimension " + std::to_string(dims[i]));
    } else {
      known *= dims[i];
    }
  }
  if (infer >= 0) {
    // With 24 floats and shape [2, -1, 4], known is 8 and the open dimension becomes 3. A
    // remainder means that no whole number fits.
    if (n % known) c.fail("cannot reshape " + formatShape(c.input(0).shape));
    dims[size_t(infer)] = n / known;
  }
  // Needed for shapes without a -1, whose product has not been compared with n yet.
  if (elementCount(dims) != n)
    c.fail("cannot reshape " + formatShape(c.input(0).shape) + " to " + formatShape(dims));
  // The order of the floats is the same under both shapes, so the output can share the input's
  // storage and the kernel has nothing to do.
  c.aliasOutput(0, 0, dims);
  c.setKernel(std::make_unique<NopKernel>(), 0);
}

namespace {

// Writes the output front to back and finds each source float through srcStride. run chooses by
// the merged shape: pairs or two plain loops for rank 2, whole matrices where the last two axes
// allow it, and otherwise row by row.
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
        // The source holds cols pairs; their first halves fill output row 0 and their second
        // halves row 1.
        splitPairs(src, dst, dst + cols, cols);
        return true;
      }
      // The reverse case, a source of two rows: with rows = 5 the strides are 1 and 5, and the
      // output begins src[0], src[5], src[1], src[6].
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
      // Each block is one A × B output matrix whose source steps by 1 along A and by the last
      // stride along B, as transposeMatrix expects.
      const int64_t A = outShape[rank - 2], B = outShape[rank - 1], block = A * B;
      for (int64_t o = 0; o < n; o += block) {
        int64_t off = 0;
        for (int d = 0; d < rank - 2; ++d) off += idx[d] * srcStride[d];
        transposeMatrix(src + off, srcStride[rank - 1], dst + o, A, B);
        // Starts at rank - 3 because transposeMatrix has covered the last two axes.
        for (int d = rank - 3; d >= 0; --d) {
          if (++idx[d] < outShape[d]) break;
          idx[d] = 0;
        }
      }
      return true;
    }
    // A rank of 1, as when the axes keep their order, also ends here: a single row of n floats
    // with offset 0.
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

}  // namespace

void transposeOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  auto perm = c.intsAttr("perm");
  if (perm.size() != s.size()) c.fail("perm needs " + std::to_string(s.size()) + " axes");
  std::vector<bool> seen(s.size(), false);
  Shape out(s.size());
  std::vector<int64_t> stride(s.size(), 1);
  // Row-major strides of the input: [2, 3, 4] gives [12, 4, 1].
  for (int i = int(s.size()) - 2; i >= 0; --i)
    stride[size_t(i)] = stride[size_t(i) + 1] * s[size_t(i) + 1];
  auto k = std::make_unique<TransposeKernel>();
  for (size_t i = 0; i < perm.size(); ++i) {
    int64_t p = c.normAxis(perm[i], s.size());
    // With the length already checked, distinct axes make perm a true permutation, so each input
    // float lands in exactly one place.
    if (seen[size_t(p)]) c.fail("perm repeats an axis");
    seen[size_t(p)] = true;
    out[i] = s[size_t(p)];
    k->outShape[i] = out[i];
    k->srcStride[i] = stride[size_t(p)];
  }
  // Adjacent output axes that stay adjacent in the input become one.
  int rank = 0;
  for (size_t i = 0; i < perm.size(); ++i) {
    // Axes of length 1 move nothing, and their strides could stop the axes around them from
    // merging.
    if (out[i] == 1 && perm.size() > 1) continue;
    // For [2, 3, 4] with perm [2, 0, 1] the output is [4, 2, 3] with strides [1, 12, 4]. The last
    // two merge since 12 = 4·3, leaving a plain matrix transpose of [4, 6] with strides [1, 4].
    if (rank > 0 && k->srcStride[rank - 1] == k->srcStride[i] * out[i]) {
      k->outShape[rank - 1] *= out[i];
      k->srcStride[rank - 1] = k->srcStride[i];
      continue;
    }
    k->outShape[rank] = out[i];
    k->srcStride[rank] = k->srcStride[i];
    ++rank;
  }
  // Every axis had length 1; run reads outShape[rank - 1], so one axis has to stay.
  if (rank == 0) {
    k->outShape[0] = 1;
    k->srcStride[0] = 1;
    rank = 1;
  }
  k->rank = rank;
  // Perm [0, 2, 1] on [2, 3, 4] gives strides [12, 1, 4] and qualifies. Rank 2 may set the flag
  // too, but run returns before looking at it.
  k->matrices = rank >= 2 && k->srcStride[rank - 2] == 1 && k->srcStride[rank - 1] != 1;
  k->n = elementCount(s);
  k->x = c.input(0).operand;
  k->y = c.defineOutput(0, out);
  c.setKernel(std::move(k), 0);
}

namespace {

// Takes one chunk from each input in turn per outer step: joining [2, 3] and [2, 1] on the last
// axis gives chunks of 3 and 1, twice.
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

}  // namespace

void concatOp(OpContext& c) {
  c.expectInputs(1, 64);
  c.expectOutputs(1);
  const Shape& s0 = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis"), s0.size()));
  Shape out = s0;
  // Starts at 0 because the loop adds every input's length, the first one's included.
  out[axis] = 0;
  auto k = std::make_unique<ConcatKernel>();
  for (size_t i = 0; i < c.inputCount(); ++i) {
    const Shape& s = c.input(i).shape;
    bool ok = s.size() == s0.size();
    // Once ok is false the loop stops, so s0[d] is not read when the ranks differ.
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
  // An outer count of 1 means each input lies in the output as one unbroken piece.
  if (k->outer == 1 && c.readOnlyByConvolutions(0)) {
    // Channels one after another, read only by convolutions: they read the
    // parts in place (or join them themselves when they need one piece).
    c.leaveUnmade(0, ConcatParts{k->xs, k->chunk});
    c.setKernel(std::make_unique<NopKernel>(), 0);
    return;
  }
  c.setKernel(std::move(k), 0);
}

namespace {

struct SliceKernel final : Kernel {
  Operand x;
  size_t y;
  // begin, step and count are in positions along the axis; each position is inner floats wide.
  int64_t outer, dimIn, inner, begin, step, count;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    for (int64_t o = 0; o < outer; ++o) {
      // Advances by the full input axis, however few of its positions are kept.
      const float* base = src + o * dimIn * inner;
      // Neighbouring positions form one contiguous piece, so a single copy per outer step will do.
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

}  // namespace

void sliceOp(OpContext& c) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis"), s.size()));
  int64_t dim = s[axis];
  int64_t begin = c.intAttr("begin", 0);
  int64_t end = c.intAttr("end", dim);
  int64_t step = c.intAttr("step", 1);
  // Negative bounds count from the end: on an axis of 10, begin -3 becomes 7 and end -1 becomes 9.
  if (begin < 0) begin += dim;
  if (end < 0) end += dim;
  // Bounds beyond the axis are refused rather than clamped, and the message shows them after the
  // negative adjustment.
  if (step < 1 || begin < 0 || begin >= dim || end > dim || end <= begin)
    c.fail("slice [" + std::to_string(begin) + ", " + std::to_string(end) + ") step " +
           std::to_string(step) + " is empty or outside axis of length " + std::to_string(dim));
  auto k = std::make_unique<SliceKernel>();
  // Rounds up so that a partial last step counts: begin 1, end 8, step 3 gives (7 + 2) / 3 = 3,
  // for positions 1, 4 and 7.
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

namespace {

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
        // Mirrors around the edge without repeating it. With dim = 5, q = -2 reads row 2, and q =
        // 5 reads row 8 - 5 = 3.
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
      // j - before runs from -before up to -1, the positions just ahead of the input.
      for (int64_t j = 0; j < before; ++j, dst += inner) padRow(base, j - before, dst);
      std::memcpy(dst, base, size_t(dim * inner) * sizeof(float));
      dst += dim * inner;
      for (int64_t j = 0; j < after; ++j, dst += inner) padRow(base, dim + j, dst);
    }
    return true;
  }
};

}  // namespace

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
  // Mirroring skips the edge row, leaving dim - 1 rows to draw from. With dim = 5, a padding of 4
  // reaches the far row and 5 would read past it.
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

}  // namespace platform::coreml::detail
