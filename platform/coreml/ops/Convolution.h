#pragma once
// What convolutions and their transposes share: the geometry over [..., C, H, W]
// (1-D forms use H = 1), read and checked from an op's operands and attributes.

#include <cstdint>

#include "platform/coreml/ops/Common.h"

namespace platform::coreml::detail {

struct ConvGeom {
  int64_t batch, ci, h, w, co, kh, kw, sh, sw, pt, pb, pl, pr, dh, dw, groups, ho, wo;
};

// The input side of a convolution or its transpose: checks the ranks of the input
// and the weight and reads the groups and the input's batch, channels and extent.
ConvGeom convInputGeometry(OpContext& c, bool twoD);

// Reads and checks the stride, dilation and pad attributes into `g`. `sizeMessage`
// is the failure when their counts are wrong or `countsValid` (the caller's own
// further attributes) is false.
void readConvWindow(OpContext& c, bool twoD, ConvGeom& g, bool countsValid,
                    const char* sizeMessage);

// The output shape: the input's with its channels and spatial extent replaced.
Shape convOutputShape(const Shape& s, bool twoD, const ConvGeom& g);

}  // namespace platform::coreml::detail
