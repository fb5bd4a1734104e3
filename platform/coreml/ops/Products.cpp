// Products with a weight or a second operand: linear, matmul and grouped linear.

#include <memory>

#include "platform/coreml/ops/OpFunctions.h"
#include "platform/coreml/ops/Products.h"

namespace platform::coreml::detail {

namespace {

// Computes y = x Wᵀ + bias over a batch of rows. linearOp fills every field at load and run only
// reads them; y is an offset in floats into the arena passed to run, not a pointer.
struct LinearKernel final : Kernel {
  Operand x, w, b;
  bool hasBias;
  size_t y;
  int64_t rows, in, out;
  GemmPlan plan;
  SharedScratch space;
  // The weight transposed to [in, out], filled only for a constant weight and more than kFewRows
  // rows. When it is empty, dense reads w instead.
  ModelVector<float> wt;
  bool run(float* arena) const noexcept override {
    dense(x.get(arena), w, arena, hasBias ? b.get(arena) : nullptr, arena + y, rows, in, out, plan,
          space.get(arena), wt);
    return true;
  }
};

}  // namespace

// Flattens all leading dimensions into rows. Input [2, 5, 8] with weight [4, 8] gives rows 10, in
// 8, out 4 and output [2, 5, 4].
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
  // planGemm takes rows, columns, then depth, so out comes before in here.
  k->plan = planGemm(k->rows, k->out, k->in);
  k->space = c.sharedScratch(gemmScratch({k->plan}));
  // Computed before the call because k is empty once it has been moved from.
  int64_t macs = k->rows * k->in * k->out;
  c.setKernel(std::move(k), macs);
}

namespace {

struct MatmulKernel final : Kernel {
  Operand a, b;
  size_t y;
  // aStep and bStep are the distances in floats between consecutive matrices of a batch.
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
      // A transposed map is a different Eigen type, so each case needs its own product call.
      if (transposeB)
        product(Y, A, CMat(pb + i * bStep, n, k).transpose(), plan, space);
      else
        product(Y, A, CMat(pb + i * bStep, k, n), plan, space);
    }
    return true;
  }
};

}  // namespace

// Multiplies matrices over the last two dimensions. With a [2, 3, 4] and b [4, 5], batch is 2, m
// 3, k 4 and n 5, and the output is [2, 3, 5].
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
  // With transpose_b, b is stored as [n, k], so the shared inner dimension is its last one.
  int64_t kb = tb ? sb.back() : sb[sb.size() - 2];
  k->n = tb ? sb[sb.size() - 2] : sb.back();
  if (kb != k->k) c.fail("inner dimensions differ: " + formatShape(sa) + " x " + formatShape(sb));
  k->batch = prod(sa, 0, sa.size() - 2);
  int64_t bBatch = prod(sb, 0, sb.size() - 2);
  // Only b may be a single matrix shared by the whole batch; a is not repeated to match a larger
  // b. Only the products of the leading dimensions are compared, and the output takes a's.
  if (bBatch != 1 && bBatch != k->batch)
    c.fail("batch dimensions differ: " + formatShape(sa) + " x " + formatShape(sb));
  k->aStep = k->m * k->k;
  // A step of 0 makes every batch item read the same b.
  k->bStep = bBatch == 1 ? 0 : k->k * k->n;
  k->transposeB = tb;
  k->a = c.input(0).operand;
  k->b = c.input(1).operand;
  Shape out = sa;
  out.back() = k->n;
  k->y = c.defineOutput(0, out);
  // One plan and one scratch space serve the whole batch, as the items have equal shapes and run
  // one after another.
  k->plan = planGemm(k->m, k->n, k->k);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  int64_t macs = k->batch * k->m * k->n * k->k;
  c.setKernel(std::move(k), macs);
}

namespace {

// Splits the features into groups, each multiplied by its own weight matrix. The weights are
// stored input by output, so unlike linear they need no transposing.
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
    // Full row widths, used as strides between rows while each group touches only its slice. With
    // groups 2, ig 3 and hg 2, in is 6 and out is 4; group 1 reads from px + 3, writes from py + 2
    // and takes its weights from pw + 6.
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
    // The bias spans the whole output row, so it is added once after every group has written its
    // slice.
    if (hasBias) {
      const float* pb = b.get(arena);
      for (int64_t r = 0; r < rows; ++r) MVec(py + r * out, out) += CVec(pb, out);
    }
    return true;
  }
};

}  // namespace

void groupedLinearOp(OpContext& c) {
  c.expectInputs(2, 3);
  c.expectOutputs(1);
  const Shape& s = c.input(0).shape;
  const Shape& ws = c.input(1).shape;
  // The rank is tested first so that ws[0] and ws[1] are read only from a shape that has them.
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
  // Sized for a single group; the groups run in turn and reuse the same scratch.
  k->plan = planGemm(k->rows, k->hg, k->ig);
  k->scratch = c.sharedScratch(gemmScratch({k->plan}));
  // Each input feature feeds only its own group's hg outputs. For 7 rows with groups 2, ig 3 and
  // hg 2 that is 84, against 168 for an ungrouped 6 to 4 product.
  int64_t macs = k->rows * k->groups * k->ig * k->hg;
  c.setKernel(std::move(k), macs);
}

}  // namespace platform::coreml::detail
