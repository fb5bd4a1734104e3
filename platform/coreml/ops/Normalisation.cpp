// Ops along one axis: softmax and the reductions (sum, mean, max); layer
// normalisation.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/coreml/ops/Common.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

// Computes softmax, sum, mean or maximum along one axis, and layer normalisation over all axes
// from a given one to the last. The op functions reduce the shape to counts (outer, dim and inner,
// or rows and dim), and the kernels walk the input with those alone. Softmax and layer
// normalisation keep the input's shape, while the reductions write one float for each line along
// the axis.
struct AxisKernel final : Kernel {
  AlongAxis kind;
  Operand x;
  size_t y;
  // Element j of a line sits at (o·dim + j)·inner + i. For [2, 3, 4] and axis 1 the counts are 2,
  // 3 and 4.
  int64_t outer, dim, inner;
  bool run(float* arena) const noexcept override {
    const float* src = x.get(arena);
    float* dst = arena + y;
    for (int64_t o = 0; o < outer; ++o) {
      const float* b = src + o * dim * inner;
      if (kind == AlongAxis::softmax) {
        float* d = dst + o * dim * inner;
        for (int64_t i = 0; i < inner; ++i) {
          float m = -std::numeric_limits<float>::infinity();
          for (int64_t j = 0; j < dim; ++j) m = std::max(m, b[j * inner + i]);
          float sum = 0;
          for (int64_t j = 0; j < dim; ++j) {
            // Subtracting the maximum leaves the result unchanged but keeps exp from overflowing:
            // 1000 and 1001 become exp(-1) and 1, hence about 0.27 and 0.73.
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
          // The neutral start for each kind: any number beats minus infinity, and 0 adds nothing.
          float acc = kind == AlongAxis::max_ ? -std::numeric_limits<float>::infinity() : 0.0f;
          for (int64_t j = 0; j < dim; ++j) {
            float v = b[j * inner + i];
            acc = kind == AlongAxis::max_ ? std::max(acc, v) : acc + v;
          }
          d[i] = kind == AlongAxis::mean ? acc / float(dim) : acc;
        }
      }
    }
    return true;
  }
};

}  // namespace

void axisOp(OpContext& c, AlongAxis kind) {
  c.expectInputs(1, 1);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis", -1), s.size()));
  auto k = std::make_unique<AxisKernel>();
  k->kind = kind;
  k->outer = prod(s, 0, axis);
  k->dim = s[axis];
  k->inner = prod(s, axis + 1, s.size());
  k->x = c.input(0).operand;
  Shape out = s;
  if (kind != AlongAxis::softmax) {
    bool keep = c.intAttr("keepdims", 1) != 0;
    // A one-dimensional input keeps its axis as length 1 even without keepdims, so the output
    // shape is not empty.
    if (keep || s.size() == 1)
      out[axis] = 1;
    else
      out.erase(out.begin() + int64_t(axis));
  }
  k->y = c.defineOutput(0, out);
  int64_t n = elementCount(s);
  c.setKernel(std::move(k), n);
}

namespace {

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
      // Divides by dim, not dim - 1: the row [1, 3] has mean 2 and variance 1, and comes out as
      // roughly [-1, 1].
      float var = (in - mean).square().mean();
      // A row of equal values has variance 0; a positive eps keeps the divisor above zero, and the
      // row becomes zeros.
      out = (in - mean) * (1.0f / std::sqrt(var + eps));
      // Scaling comes before shifting, so beta is not multiplied by gamma.
      if (pg) out *= CArr(pg, dim);
      if (pb) out += CArr(pb, dim);
    }
    return true;
  }
};

}  // namespace

void layerNormOp(OpContext& c) {
  c.expectInputs(1, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  size_t axis = size_t(c.normAxis(c.intAttr("axis", -1), s.size()));
  auto k = std::make_unique<LayerNormKernel>();
  // Takes in every axis from axis on: [2, 3, 4] with axis 1 gives rows of 12 floats, two of them.
  k->dim = prod(s, axis, s.size());
  k->rows = elementCount(s) / k->dim;
  k->eps = float(c.floatAttr("eps", 1e-5));
  Shape normShape(s.begin() + int64_t(axis), s.end());
  k->hasGamma = c.inputCount() >= 2;
  k->hasBeta = c.inputCount() >= 3;
  // Only the counts must agree, so a gamma of shape [12] is accepted for trailing axes [3, 4].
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

}  // namespace platform::coreml::detail
