#pragma once
// What every family of ops shares: the matrix and array views over the arena, the
// product of a range of dimensions, the kernel that does nothing, and the AVX2 switch
// (VEYRA_RUNTIME_AVX2: this build's vector forms of the hand-written loops).

#include <Eigen/Core>
#include <cstdint>

#include "platform/coreml/detail/Kernels.h"
#include "platform/coreml/detail/Ops.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define VEYRA_RUNTIME_AVX2 1
#endif

namespace platform::coreml::detail {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMat = Eigen::Map<const RowMat>;
using MMat = Eigen::Map<RowMat>;
using CStrideMat = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using MStrideMat = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;
using CVec = Eigen::Map<const Eigen::VectorXf>;
using MVec = Eigen::Map<Eigen::VectorXf>;
using CArr = Eigen::Map<const Eigen::ArrayXf>;
using MArr = Eigen::Map<Eigen::ArrayXf>;

inline int64_t prod(const Shape& s, size_t from, size_t to) {
  int64_t n = 1;
  for (size_t i = from; i < to && i < s.size(); ++i) n *= s[i];
  return n;
}

// A kernel with nothing to do: its op's output is a view of its input (reshape, a
// concatenation left unmade, a ReLU its input's maker applied).
struct NopKernel final : Kernel {
  bool run(float*) const noexcept override { return true; }
};

}  // namespace platform::coreml::detail
