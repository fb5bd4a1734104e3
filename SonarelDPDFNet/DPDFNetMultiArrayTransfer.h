// Copies between float vectors and multi-arrays (dense or strided, fp16 or fp32).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/coreml/MultiArray.h"

namespace sonarel::dpdfnet {

using platform::coreml::MultiArray;

/// A zero-filled Float32 multi-array of `shape`.
MultiArray makeZeroedFloat32Array(const std::vector<std::int64_t>& shape);
/// Dense: walking from the last dimension, every dimension of size 2 or more
/// has the running row-major stride (dimensions of size 0 or 1 may have any).
bool isContiguous(const MultiArray& array);
bool isContiguous(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides);
/// Storage offset of row-major linear index `index`.
std::int64_t stridedOffset(std::int64_t index, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& strides);
/// Writes `values` (one per element) into `destination`.
void writeFloats(std::span<const float> values, const MultiArray& destination);
/// The first `count` elements in row-major order.
std::vector<float> readFloats(const MultiArray& source, std::int64_t count);
void readFloatsInto(const MultiArray& source, float* buffer, std::int64_t count);
/// Writes `source` into elements offset … offset + count − 1 of `destination`;
/// `predictionFailed` when the source does not hold `count` elements.
void copySegment(const MultiArray& source, const MultiArray& destination, std::int64_t offset,
                 std::int64_t count);
/// Copies every element; `predictionFailed` when the counts differ.
void copyWholeState(const MultiArray& source, const MultiArray& destination);
/// The same, converting through `scratch` (at least the element count) where
/// the layouts or element types differ, so that nothing is allocated.
void copyWholeState(const MultiArray& source, const MultiArray& destination,
                    std::span<float> scratch);

}  // namespace sonarel::dpdfnet
