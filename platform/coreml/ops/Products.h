#pragma once
// The matrix products the families share: Eigen's blocked product with a packing space
// planned at load, and the products with a weight matrix (dense) through the
// hand-written kernels for a few rows.

#include <Eigen/Core>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/coreml/ops/Common.h"

namespace platform::coreml::detail {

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
inline GemmPlan planGemm(int64_t rows, int64_t cols, int64_t depth) {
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
inline int64_t gemmScratch(std::initializer_list<GemmPlan> plans) {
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
inline ModelVector<float> transposedWeight(OpContext& c, size_t index, int64_t rows, int64_t in,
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

}  // namespace platform::coreml::detail
