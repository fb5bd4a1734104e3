// Multi-head self-attention.

#include <cmath>
#include <memory>
#include <string>

#include "platform/coreml/ops/Common.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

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

}  // namespace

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

}  // namespace platform::coreml::detail
