// Copies between float vectors and multi-arrays (dense or strided, fp16 or fp32).
#include "SonarelDPDFNet/DPDFNetMultiArrayTransfer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "platform/foundation/HalfFloat.h"

namespace sonarel::dpdfnet {

using core::SonarelError;
using platform::coreml::MultiArrayDataType;
using platform::foundation::Half;

namespace {

// Moves float data between plain buffers and multi-arrays whose elements may be half or single
// precision and whose memory may have gaps. Each copy first tests element type and contiguity:
// dense arrays take a bulk move or a bulk conversion, and the rest are handled element by element
// in row-major order. The state and segment copies build on the same readers and writers, using a
// float buffer as the common form when no direct route fits. They check counts and ranges before
// writing, so a rejected copy leaves the destination untouched.
bool denseOf(const MultiArray& array, MultiArrayDataType type) {
  return array.dataType() == type && isContiguous(array);
}

float* f32(const MultiArray& array) { return static_cast<float*>(array.dataPointer()); }
Half* f16(const MultiArray& array) { return static_cast<Half*>(array.dataPointer()); }

}  // namespace

MultiArray makeZeroedFloat32Array(const std::vector<std::int64_t>& shape) {
  return MultiArray(shape, MultiArrayDataType::float32);
}

// Walks from the innermost dimension, keeping the stride a gapless layout would have. Shape {2, 1,
// 3} with strides {3, 99, 1} passes: 1 matches, the size-1 dimension is ignored, and 3 matches the
// running product. Strides {4, 99, 1} fail, because each row would be followed by one unused
// element.
bool isContiguous(const std::vector<std::int64_t>& shape,
                  const std::vector<std::int64_t>& strides) {
  if (shape.size() != strides.size()) return false;
  std::int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] >= 2 && strides[i] != expected) return false;
    // The lower bound of 1 keeps a zero-sized dimension from turning the running product into
    // zero.
    expected *= std::max<std::int64_t>(shape[i], 1);
  }
  return true;
}

bool isContiguous(const MultiArray& array) { return isContiguous(array.shape(), array.strides()); }

// Peels coordinates off the linear index from the last dimension inwards. For index 5, shape {2,
// 3} and strides {4, 1}: 5 % 3 gives 2 and leaves 1, then 1 % 2 gives 1, so the offset is 2 * 1 +
// 1 * 4 = 6.
std::int64_t stridedOffset(std::int64_t index, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& strides) {
  std::int64_t offset = 0;
  std::int64_t rest = index;
  for (std::size_t i = shape.size(); i-- > 0;) {
    // Avoids a division by zero; the remaining outer coordinates then become 0.
    if (shape[i] <= 0) {
      rest = 0;
      continue;
    }
    const std::int64_t coordinate = rest % shape[i];
    rest /= shape[i];
    // A dimension without a matching stride adds nothing to the offset.
    offset += coordinate * (i < strides.size() ? strides[i] : 0);
  }
  return offset;
}

// Copies the smaller of the two counts: surplus values are ignored, and surplus destination
// elements keep their old contents.
void writeFloats(std::span<const float> values, const MultiArray& destination) {
  const auto count =
      std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), destination.count());
  if (denseOf(destination, MultiArrayDataType::float32)) {
    std::memmove(f32(destination), values.data(), static_cast<std::size_t>(count) * sizeof(float));
  } else if (denseOf(destination, MultiArrayDataType::float16)) {
    platform::foundation::convertFloatToHalf(values.data(), f16(destination),
                                             static_cast<std::size_t>(count));
  } else {
    // The setter needs a non-const array, so the write goes through a copy of the handle. This
    // relies on copies sharing the same storage.
    MultiArray target = destination;
    for (std::int64_t i = 0; i < count; ++i)
      target.setValueAt(i, values[static_cast<std::size_t>(i)]);
  }
}

std::vector<float> readFloats(const MultiArray& source, std::int64_t count) {
  // A negative request becomes 0 and an oversized one becomes the array's count, so the result may
  // be shorter than asked for.
  count = std::clamp<std::int64_t>(count, 0, source.count());
  std::vector<float> out(static_cast<std::size_t>(count));
  if (count == 0) return out;
  const auto type = source.dataType();
  const bool dense = isContiguous(source);
  if (type == MultiArrayDataType::float32 && dense) {
    std::memcpy(out.data(), f32(source), out.size() * sizeof(float));
  } else if (type == MultiArrayDataType::float16 && dense) {
    // Dense half data is converted in one call. The strided branches below compute a storage
    // offset per element instead, and other element types go through valueAt.
    platform::foundation::convertHalfToFloat(f16(source), out.data(), out.size());
  } else if (type == MultiArrayDataType::float32) {
    for (std::int64_t i = 0; i < count; ++i) {
      out[static_cast<std::size_t>(i)] =
          f32(source)[stridedOffset(i, source.shape(), source.strides())];
    }
  } else if (type == MultiArrayDataType::float16) {
    for (std::int64_t i = 0; i < count; ++i) {
      out[static_cast<std::size_t>(i)] = platform::foundation::halfToFloat(
          f16(source)[stridedOffset(i, source.shape(), source.strides())]);
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i)
      out[static_cast<std::size_t>(i)] = static_cast<float>(source.valueAt(i));
  }
  return out;
}

// The buffer must have room for the clamped count. Dense fp32 and fp16 sources are written
// straight into it; other sources pass through a temporary vector.
void readFloatsInto(const MultiArray& source, float* buffer, std::int64_t count) {
  count = std::clamp<std::int64_t>(count, 0, source.count());
  if (denseOf(source, MultiArrayDataType::float32)) {
    std::memmove(buffer, f32(source), static_cast<std::size_t>(count) * sizeof(float));
  } else if (denseOf(source, MultiArrayDataType::float16)) {
    platform::foundation::convertHalfToFloat(f16(source), buffer, static_cast<std::size_t>(count));
  } else {
    const std::vector<float> values = readFloats(source, count);
    std::memmove(buffer, values.data(), values.size() * sizeof(float));
  }
}

void copySegment(const MultiArray& source, const MultiArray& destination, std::int64_t offset,
                 std::int64_t count) {
  if (source.count() != count) {
    throw SonarelError::predictionFailed("DPDFNet segment count " + std::to_string(source.count()) +
                                         " does not match expected " + std::to_string(count));
  }
  // The end may equal the destination count. With 10 elements and a count of 4, offset 6 is
  // accepted (6 + 4 = 10) and offset 7 is rejected.
  if (offset < 0 || offset + count > destination.count()) {
    throw SonarelError::predictionFailed(
        "DPDFNet segment [" + std::to_string(offset) + ", " + std::to_string(offset + count) +
        ") lies outside the state of " + std::to_string(destination.count()) + " values");
  }
  const auto n = static_cast<std::size_t>(count);
  // A dense fp16 destination takes dense fp32 or fp16 sources directly. Any other source falls out
  // of this branch to the element-wise path at the end, whereas the fp32 branch handles its
  // remaining sources itself.
  if (denseOf(destination, MultiArrayDataType::float16)) {
    if (denseOf(source, MultiArrayDataType::float32)) {
      platform::foundation::convertFloatToHalf(f32(source), f16(destination) + offset, n);
      return;
    }
    if (denseOf(source, MultiArrayDataType::float16)) {
      std::memmove(f16(destination) + offset, f16(source), n * sizeof(Half));
      return;
    }
  } else if (denseOf(destination, MultiArrayDataType::float32)) {
    if (denseOf(source, MultiArrayDataType::float32)) {
      std::memmove(f32(destination) + offset, f32(source), n * sizeof(float));
    } else if (denseOf(source, MultiArrayDataType::float16)) {
      platform::foundation::convertHalfToFloat(f16(source), f32(destination) + offset, n);
    } else {
      const std::vector<float> values = readFloats(source, count);
      std::memmove(f32(destination) + offset, values.data(), n * sizeof(float));
    }
    return;
  }
  // Reached for a strided destination, one of another element type, or a dense fp16 one whose
  // source had no direct route.
  const std::vector<float> values = readFloats(source, count);
  MultiArray target = destination;
  for (std::int64_t i = 0; i < count; ++i)
    target.setValueAt(offset + i, values[static_cast<std::size_t>(i)]);
}

void copyWholeState(const MultiArray& source, const MultiArray& destination) {
  // Sized from the source alone; the overload called next rejects differing counts.
  std::vector<float> scratch(static_cast<std::size_t>(std::max<std::int64_t>(source.count(), 0)));
  copyWholeState(source, destination, scratch);
}

void copyWholeState(const MultiArray& source, const MultiArray& destination,
                    std::span<float> scratch) {
  if (source.count() != destination.count()) {
    throw SonarelError::predictionFailed(
        "DPDFNet state_out count " + std::to_string(source.count()) +
        " does not match state_in count " + std::to_string(destination.count()));
  }
  const auto n = static_cast<std::size_t>(source.count());
  const bool srcDense = isContiguous(source);
  const bool dstDense = isContiguous(destination);
  // Three dense pairings are copied directly. Dense fp16 to fp32 is not among them and goes
  // through scratch.
  if (srcDense && dstDense) {
    const auto s = source.dataType();
    const auto d = destination.dataType();
    if (s == MultiArrayDataType::float32 && d == MultiArrayDataType::float32) {
      std::memmove(f32(destination), f32(source), n * sizeof(float));
      return;
    }
    if (s == MultiArrayDataType::float32 && d == MultiArrayDataType::float16) {
      platform::foundation::convertFloatToHalf(f32(source), f16(destination), n);
      return;
    }
    if (s == MultiArrayDataType::float16 && d == MultiArrayDataType::float16) {
      std::memmove(f16(destination), f16(source), n * sizeof(Half));
      return;
    }
  }
  // Tested only once the direct routes are ruled out, so a short or empty scratch is accepted when
  // they apply.
  if (scratch.size() < n) {
    throw SonarelError::predictionFailed("DPDFNet state copy needs " + std::to_string(n) +
                                         " floats of scratch");
  }
  readFloatsInto(source, scratch.data(), source.count());
  // Scratch may be larger than needed; first(n) keeps its unused tail out of the copy.
  writeFloats(scratch.first(n), destination);
}

}  // namespace sonarel::dpdfnet
