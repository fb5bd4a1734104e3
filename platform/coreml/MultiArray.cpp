// Multi-arrays: shape, strides and fp16 or fp32 elements.
#include "platform/coreml/MultiArray.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/coreml/ModelError.h"
#include "platform/coreml/detail/Half.h"

namespace platform::coreml {

namespace {

// Implements an n-dimensional array of four element types over memory it either allocates or
// wraps. Shape, strides, data pointer and ownership sit together in an Impl, which the
// constructors fill only after their checks pass. Single-element access turns an index into a
// stride offset and converts through double. Bulk copies to and from packed row-major floats take
// a fast path for contiguous float32 and float16 data and otherwise walk the strides. Strides
// count elements, not bytes.
constexpr int64_t kMaxElements = int64_t(1) << 32;
// Creations still to let through, then creations to fail after them; both are set by
// testing::failMultiArrayCreations().
std::atomic<int> gFailAfter{0};
std::atomic<int> gFailCount{0};

[[noreturn]] void badArray(const std::string& what) {
  throw ModelError(ModelErrorKind::parameters, "Cannot create multi-array: " + what);
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Returns the element count, or throws. Callers rely on its guarantees of at least one axis, at
// most 16, and no axis below 1.
int64_t checkShape(const std::vector<int64_t>& shape) {
  if (shape.empty()) badArray("the shape is empty");
  if (shape.size() > 16) badArray("more than 16 dimensions");
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 1) badArray("shape " + shapeText(shape) + " has a dimension below 1");
    // Dividing first keeps the product from overflowing. With n = 65536, an axis of 65536 is just
    // allowed (2^32 elements), while 65537 is refused.
    if (n > kMaxElements / d) badArray("shape " + shapeText(shape) + " is too large");
    n *= d;
  }
  return n;
}

// With after = 2 and count = 1, two allocating creations succeed, the third throws as if memory
// had run out, and later ones succeed again. wrapping() does not pass through here.
void injectedFailure() {
  if (gFailCount.load(std::memory_order_relaxed) <= 0) return;
  if (gFailAfter.load(std::memory_order_relaxed) > 0) {
    gFailAfter.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  gFailCount.fetch_sub(1, std::memory_order_relaxed);
  badArray("out of memory");
}

}  // namespace

std::string_view rawValue(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16: return "float16";
    case MultiArrayDataType::float32: return "float32";
    case MultiArrayDataType::float64: return "float64";
    case MultiArrayDataType::int32: return "int32";
  }
  return "";
}

// Exact, case-sensitive match against rawValue(); an empty string yields nullopt.
std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(std::string_view raw) {
  for (auto t : allMultiArrayDataTypes)
    if (rawValue(t) == raw) return t;
  return std::nullopt;
}

size_t byteSize(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16: return 2;
    case MultiArrayDataType::float32: return 4;
    case MultiArrayDataType::float64: return 8;
    case MultiArrayDataType::int32: return 4;
  }
  return 4;
}

struct MultiArray::Impl {
  void* data = nullptr;
  std::function<void(void*)> deallocator;
  bool owned = false;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  MultiArrayDataType dataType = MultiArrayDataType::float32;
  int64_t count = 0;
  // Owned data came from aligned_alloc and so goes back through free. Wrapped data goes to the
  // caller's deallocator, or is left alone when none was given.
  ~Impl() {
    if (owned)
      std::free(data);
    else if (deallocator)
      deallocator(data);
  }
};

// Builds row-major strides from the last axis outwards: shape {2, 3, 4} gets {12, 4, 1}. The shape
// is passed on as a copy because the lambda reads it too, and the order in which arguments are
// evaluated is unspecified.
MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType)
    : MultiArray(shape, dataType, [&] {
        std::vector<int64_t> strides(shape.size(), 1);
        if (!shape.empty())
          for (size_t i = shape.size() - 1; i > 0; --i)
            strides[i - 1] = strides[i] * std::max<int64_t>(shape[i], 1);
        return strides;
      }()) {}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType,
                       std::vector<int64_t> strides) {
  int64_t count = checkShape(shape);
  if (strides.size() != shape.size()) badArray("strides and shape differ in rank");
  // Elements must not overlap: sorted by stride, each stride covers the axes inside it.
  std::vector<size_t> order(shape.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting by stride lets axes be laid out in any order, such as column-major.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return strides[a] < strides[b]; });
  int64_t span = 1;
  for (size_t i : order) {
    if (strides[i] < 1) badArray("strides must be positive");
    // For shape {2, 3}, strides {4, 1} pass: the inner axis spans 3 and 4 covers it. Strides {2,
    // 1} fail, since 2 < 3. An axis of length 1 never steps, so its stride cannot cause overlap.
    if (shape[i] > 1 && strides[i] < span) badArray("strides make elements overlap");
    if (strides[i] > kMaxElements) badArray("strides are too large");
    span = std::max(span, strides[i] * shape[i]);
    if (span > kMaxElements) badArray("strides are too large");
  }
  injectedFailure();
  int64_t extent = 1;
  // One past the offset of the last element. Shape {2, 3} with strides {4, 1} gives 1 + 1 * 4 + 2
  // * 1 = 7, not 6, because of the gap between rows.
  for (size_t i = 0; i < shape.size(); ++i) extent += (shape[i] - 1) * strides[i];
  size_t bytes = size_t(extent) * byteSize(dataType);
  // aligned_alloc is given a size that is a multiple of its alignment: 7 floats are 28 bytes and
  // become 64.
  size_t rounded = (bytes + 63) / 64 * 64;
  void* data = std::aligned_alloc(64, rounded);
  if (!data) badArray("out of memory");
  // Zeroes the gaps between strided elements and the tail padding too.
  std::memset(data, 0, rounded);
  auto impl = std::make_shared<Impl>();
  impl->data = data;
  impl->owned = true;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  impl->count = count;
  impl_ = std::move(impl);
}

// Uses the caller's memory without copying it. Only the signs and rank of the strides are checked,
// so the caller must ensure the buffer reaches the farthest element.
MultiArray MultiArray::wrapping(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType,
                                std::vector<int64_t> strides,
                                std::function<void(void*)> deallocator) {
  MultiArray a;
  int64_t count = checkShape(shape);
  if (!data) badArray("no data");
  if (strides.size() != shape.size()) badArray("strides and shape differ in rank");
  for (int64_t s : strides)
    if (s < 1) badArray("strides must be positive");
  auto impl = std::make_shared<Impl>();
  impl->data = data;
  // Taken over only after the checks, so when one throws the deallocator is not run and the caller
  // still owns the data.
  impl->deallocator = std::move(deallocator);
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  impl->count = count;
  a.impl_ = std::move(impl);
  return a;
}

namespace {
// Lets shape() and strides() return a reference even when the array has no Impl.
const std::vector<int64_t> kNoDims;
}

const std::vector<int64_t>& MultiArray::shape() const { return impl_ ? impl_->shape : kNoDims; }
const std::vector<int64_t>& MultiArray::strides() const { return impl_ ? impl_->strides : kNoDims; }
MultiArrayDataType MultiArray::dataType() const {
  return impl_ ? impl_->dataType : MultiArrayDataType::float32;
}
int64_t MultiArray::count() const { return impl_ ? impl_->count : 0; }
void* MultiArray::dataPointer() const { return impl_ ? impl_->data : nullptr; }

// True when elements lie packed in row-major order. Axes of length 1 are exempt, so shape {1, 4}
// with strides {9, 1} counts as contiguous.
bool MultiArray::isContiguous() const {
  int64_t expected = 1;
  for (size_t i = shape().size(); i-- > 0;) {
    if (shape()[i] > 1 && strides()[i] != expected) return false;
    expected *= std::max<int64_t>(shape()[i], 1);
  }
  return true;
}

// Peels off axis indices from the last axis. For shape {2, 3} with strides {4, 1}, index 4 gives 4
// % 3 = 1, then 4 / 3 = 1 on the outer axis: offset 1 + 4 = 5.
int64_t MultiArray::elementOffset(int64_t linearIndex) const {
  int64_t offset = 0;
  for (size_t i = shape().size(); i-- > 0;) {
    offset += (linearIndex % shape()[i]) * strides()[i];
    linearIndex /= shape()[i];
  }
  return offset;
}

namespace {

// The offset is in elements. Double represents each of the four types exactly, so loading loses
// nothing.
double load(const void* base, MultiArrayDataType type, int64_t offset) {
  switch (type) {
    case MultiArrayDataType::float16:
      return detail::halfToFloat(static_cast<const uint16_t*>(base)[offset]);
    case MultiArrayDataType::float32: return static_cast<const float*>(base)[offset];
    case MultiArrayDataType::float64: return static_cast<const double*>(base)[offset];
    case MultiArrayDataType::int32: return static_cast<const int32_t*>(base)[offset];
  }
  return 0;
}

void store(void* base, MultiArrayDataType type, int64_t offset, double v) {
  switch (type) {
    case MultiArrayDataType::float16:
      static_cast<uint16_t*>(base)[offset] = detail::floatToHalf(float(v));
      break;
    case MultiArrayDataType::float32: static_cast<float*>(base)[offset] = float(v); break;
    case MultiArrayDataType::float64: static_cast<double*>(base)[offset] = v; break;
    // The cast drops the fraction: 2.9 is stored as 2 and -2.9 as -2.
    case MultiArrayDataType::int32: static_cast<int32_t*>(base)[offset] = int32_t(v); break;
  }
}

}  // namespace

double MultiArray::valueAt(int64_t linearIndex) const {
  // Out-of-range reads give 0, as do reads of an array without an Impl, whose count is 0. A caller
  // cannot tell this from a stored zero.
  if (linearIndex < 0 || linearIndex >= count()) return 0;
  return load(dataPointer(), dataType(), elementOffset(linearIndex));
}

void MultiArray::setValueAt(int64_t linearIndex, double v) {
  if (linearIndex < 0 || linearIndex >= count()) return;
  store(dataPointer(), dataType(), elementOffset(linearIndex), v);
}

double MultiArray::value(std::span<const int64_t> index) const {
  if (index.size() != shape().size()) return 0;
  int64_t offset = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape()[i]) return 0;
    offset += index[i] * strides()[i];
  }
  return load(dataPointer(), dataType(), offset);
}

// A wrong rank or an index outside the shape makes this a no-op, decided before anything is
// stored.
void MultiArray::setValue(std::span<const int64_t> index, double v) {
  if (index.size() != shape().size()) return;
  int64_t offset = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape()[i]) return;
    offset += index[i] * strides()[i];
  }
  store(dataPointer(), dataType(), offset, v);
}

// Writes count() floats in row-major order, whatever the strides; out must have room for them. An
// array without data leaves out untouched.
void MultiArray::copyToFloats(float* out) const {
  if (!dataPointer()) return;
  if (isContiguous()) {
    if (dataType() == MultiArrayDataType::float32) {
      std::memcpy(out, dataPointer(), size_t(count()) * 4);
      return;
    }
    if (dataType() == MultiArrayDataType::float16) {
      detail::halfToFloat(static_cast<const uint16_t*>(dataPointer()), out, size_t(count()));
      return;
    }
  }
  // Innermost axis as a run, the rest through an index counter.
  const size_t rank = shape().size();
  const int64_t inner = shape()[rank - 1], innerStride = strides()[rank - 1];
  // Sixteen entries suffice because checkShape() allows no more axes.
  int64_t idx[16] = {};
  for (int64_t o = 0; o < count(); o += inner) {
    int64_t base = 0;
    // The last axis is left out here; the loop below steps along it.
    for (size_t d = 0; d + 1 < rank; ++d) base += idx[d] * strides()[d];
    for (int64_t i = 0; i < inner; ++i)
      out[o + i] = float(load(dataPointer(), dataType(), base + i * innerStride));
    // Advances the outer indices like an odometer: the innermost of them steps, and one that
    // reaches its length resets to 0 and carries outwards. For shape {2, 2, 3} the runs start at
    // (0,0), (0,1), (1,0), (1,1). With a single axis there is nothing to advance.
    for (size_t d = rank - 1; d-- > 0;) {
      if (++idx[d] < shape()[d]) break;
      idx[d] = 0;
    }
  }
}

// The reverse of copyToFloats(): reads count() packed floats and writes only the addressed
// elements, so gaps between strided rows keep their contents.
void MultiArray::copyFromFloats(const float* in) {
  if (!dataPointer()) return;
  if (isContiguous()) {
    if (dataType() == MultiArrayDataType::float32) {
      std::memcpy(dataPointer(), in, size_t(count()) * 4);
      return;
    }
    // float64 and int32 arrays go through the general loop even when contiguous.
    if (dataType() == MultiArrayDataType::float16) {
      detail::floatToHalf(in, static_cast<uint16_t*>(dataPointer()), size_t(count()));
      return;
    }
  }
  const size_t rank = shape().size();
  const int64_t inner = shape()[rank - 1], innerStride = strides()[rank - 1];
  int64_t idx[16] = {};
  for (int64_t o = 0; o < count(); o += inner) {
    int64_t base = 0;
    for (size_t d = 0; d + 1 < rank; ++d) base += idx[d] * strides()[d];
    for (int64_t i = 0; i < inner; ++i)
      store(dataPointer(), dataType(), base + i * innerStride, in[o + i]);
    // Same carry as in copyToFloats(), so both functions visit elements in the same order.
    for (size_t d = rank - 1; d-- > 0;) {
      if (++idx[d] < shape()[d]) break;
      idx[d] = 0;
    }
  }
}

namespace testing {
// Affects creations on all threads, since the counters are process-wide; a count of 0 turns the
// failures off.
void failMultiArrayCreations(int after, int count) {
  gFailAfter.store(after, std::memory_order_relaxed);
  gFailCount.store(count, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace platform::coreml
