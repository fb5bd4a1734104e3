#pragma once
// Internal: the runtime's hand-written dense kernels, built once per vector
// width; the widest the processor runs is chosen at run time.

#include <cstdint>

namespace platform::coreml::detail {

// y[r·yr + o·yo] = bias[o] + Σ_i w[o·in + i]·x[r·xs + i] for r < rows, o < out
// (weights as [out, in] rows; bias may be null). Meant for a few rows.
using DenseFn = void (*)(const float* x, int64_t xs, const float* w, const float* bias, float* y,
                         int64_t yr, int64_t yo, int64_t rows, int64_t in, int64_t out);
// The same with the weights stored as IEEE halves.
using DenseHalfFn = void (*)(const float* x, int64_t xs, const uint16_t* w, const float* bias,
                             float* y, int64_t yr, int64_t yo, int64_t rows, int64_t in,
                             int64_t out);
// y[r·ys + h] = Σ_i x[r·xs + i]·w[i·ws + h] for r < rows, h < out (weights as
// [in, out] rows of stride ws). Meant for a few rows.
using DenseTransposedFn = void (*)(const float* x, int64_t xs, const float* w, int64_t ws, float* y,
                                   int64_t ys, int64_t rows, int64_t in, int64_t out);
// y[o·n + j] = bias[o] + Σ_k w[o·depth + k]·b[k·n + j] for o < out, j < n
// (bias may be null): a matrix product with the weights on the left, read in
// place (no packing), for the convolutions' column matrices.
using ProductFn = void (*)(const float* w, const float* b, const float* bias, float* y, int64_t out,
                           int64_t depth, int64_t n);

// An activation a product applies to each output on its way out.
enum Activation : int { kNoActivation = 0, kSilu = 1, kRelu = 2 };

// The product with row k of the right operand at rows[k] (n floats each): a
// convolution reads its input rows in place instead of a column matrix. Each
// output goes through `activation` (an Activation) on its way out.
using ProductGatheredFn = void (*)(const float* w, const float* const* rows, const float* bias,
                                   float* y, int64_t out, int64_t depth, int64_t n, int activation);
// GRU cells, one per column (see gruColumns in KernelBodies.h).
using GruColumnsFn = void (*)(const float* gx, const float* gh, const float* h, float* y,
                              int64_t hid, int64_t n);
// One GRU step's gates over hid units (see gruGates in KernelBodies.h).
using GruGatesFn = void (*)(const float* gx, const float* gh, const float* h, float* y,
                            int64_t hid);
// y[i] = SiLU(x[i]) = x[i]·σ(x[i]) for i < n (y may be x).
using UnaryFn = void (*)(const float* x, float* y, int64_t n);
// In place: each column of s [n, cols] becomes softmax(scale · column).
using SoftmaxColumnsFn = void (*)(float* s, int64_t n, int64_t cols, float scale);

// y[r·ys + h] = bias[h] + Σ_i x[r·xs + i]·w[i·ws + h] for r < rows, h < out,
// the weights stored transposed ([in, out] rows of stride ws) as IEEE halves
// (bias may be null): a recurrent cell's products (input projection of a few
// steps, then one row per step), many outputs in flight and no lane sums; each
// output adds its inputs in order.
using DenseTransposedHalfFn = void (*)(const float* x, int64_t xs, const uint16_t* w, int64_t ws,
                                       const float* bias, float* y, int64_t ys, int64_t rows,
                                       int64_t in, int64_t out);

// y[h] = bias[h] + Σ_i x[i]·w[i, h] for one row, the half weights packed in
// panels of halfPanel columns (see denseHalfPanels in KernelBodies.h and
// halfPanels in ops/Recurrent.cpp).
using DenseHalfPanelsFn = void (*)(const float* x, const uint16_t* panels, const float* bias,
                                   float* y, int64_t in, int64_t out);

// y[r·yr + o·yo] = act(bias[o] + Σ_k x_r[k]·w[o, k]) for a few rows, the float
// weights packed at load in panels of floatPanel outputs ([K, floatPanel] each,
// the last zero-padded; see densePanels in KernelBodies.h and packFloatPanels in
// ops/Products.h); input k = t·inner + c of row r is x[r·xr + t·xt + c·xc] for
// t < taps, c < inner (bias may be null; act an Activation).
using DensePanelsFn = void (*)(const float* x, int64_t xr, int64_t xt, int64_t xc, int64_t taps,
                               int64_t inner, const float* panels, const float* bias, float* y,
                               int64_t yr, int64_t yo, int64_t rows, int64_t out, int activation);
// y[r·ys + h] = bias[h] + Σ_i x[r·xs + i]·w[i, h] for r < rows, h < out, a
// few rows, the half weights packed in panels of rowPanel columns (see
// denseHalfPanelRows in KernelBodies.h); the same sums as denseTransposedHalf.
using DenseHalfPanelRowsFn = void (*)(const float* x, int64_t xs, const uint16_t* panels,
                                      const float* bias, float* y, int64_t ys, int64_t rows,
                                      int64_t in, int64_t out);

struct KernelSet {
  const char* isa;  // "avx512", "avx2" or "portable"
  DenseFn dense;
  DenseHalfFn denseHalf;
  DenseTransposedFn denseTransposed;
  ProductFn product;
  ProductFn productSilu;  // product, then SiLU on every output (a fused activation)
  ProductFn productRelu;  // product, then max(·, 0) on every output
  // product with the left operand stored transposed: w[k·out + o] for o < out, k < depth
  ProductFn productLeftTransposed;
  UnaryFn silu;  // the same SiLU over an array
  UnaryFn relu;  // max(·, 0) over an array
  SoftmaxColumnsFn softmaxColumns;
  DenseTransposedHalfFn denseTransposedHalf;
  ProductGatheredFn productGathered;
  GruColumnsFn gruColumns;
  GruGatesFn gruGates;
  DenseHalfPanelsFn denseHalfPanels;
  int64_t halfPanel;  // columns per panel of denseHalfPanels
  DensePanelsFn densePanels;
  int64_t floatPanel;  // outputs per panel of densePanels
  DenseHalfPanelRowsFn denseHalfPanelRows;
  int64_t rowPanel;  // columns per panel of denseHalfPanelRows
};

// The set in use, chosen once per process: the wider set when this build has
// it and the processor runs it, unless VEYRA_RUNTIME_ISA=avx2 or =portable
// asks for the build's own width.
const KernelSet& kernels();
// The build's own width (AVX2 in an AVX2 build, plain loops otherwise).
const KernelSet& baselineKernels();
// AVX-512, when built in and the processor runs it; else null.
const KernelSet* widerKernels();

}  // namespace platform::coreml::detail
