#pragma once
// The op functions of every family, which the op table (OpTable.cpp) names: each checks
// its op's operands and attributes, defines its outputs and sets its kernel.

#include "platform/coreml/detail/Ops.h"

namespace platform::coreml::detail {

// Elementwise.cpp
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
enum class Binary { add, sub, mul, div, max_, min_, pow_ };
void unaryOp(OpContext& c, Unary op);
void binaryOp(OpContext& c, Binary op);

// Layout.cpp
void identityOp(OpContext& c);
void writeStateOp(OpContext& c);
void reshapeOp(OpContext& c);
void transposeOp(OpContext& c);
void concatOp(OpContext& c);
void sliceOp(OpContext& c);
void padOp(OpContext& c);

// Normalisation.cpp
enum class AlongAxis { softmax, sum, mean, max_ };
void axisOp(OpContext& c, AlongAxis kind);
void layerNormOp(OpContext& c);

// Products.cpp
void linearOp(OpContext& c);
void matmulOp(OpContext& c);
void groupedLinearOp(OpContext& c);

// Convolution.cpp, ConvolutionTranspose.cpp (fusedReluOp: detail/Ops.h)
void convOp(OpContext& c, bool twoD);
void convTransposeOp(OpContext& c, bool twoD);

// Spectral.cpp
void stftMagnitudeOp(OpContext& c);

// Recurrent.cpp
void gruOp(OpContext& c);
void gruSequenceOp(OpContext& c);
void lstmOp(OpContext& c);

// Attention.cpp
void attentionOp(OpContext& c);

}  // namespace platform::coreml::detail
