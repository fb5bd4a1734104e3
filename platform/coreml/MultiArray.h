// Multi-arrays: shape, strides and fp16 or fp32 elements.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::coreml {

// Element type of a multi-array.
enum class MultiArrayDataType { float16, float32, float64, int32 };

inline constexpr std::array allMultiArrayDataTypes{
    MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
    MultiArrayDataType::int32};
std::string_view rawValue(MultiArrayDataType type);  // "float16", "float32", "float64", "int32"
std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(std::string_view raw);
size_t byteSize(MultiArrayDataType type);

// An n-dimensional array of numbers with a shape, strides (in elements) and an
// element type. A MultiArray is a handle: copies share the same storage, as a
// model's outputs and the arrays fed back as its inputs do. Copying a handle
// never allocates.
class MultiArray {
 public:
  // An empty handle (no storage); isValid() is false.
  MultiArray() = default;
  // A new contiguous (row-major) array, zero-filled. Throws ModelError
  // (parameters) when the shape is empty, has a dimension below 1, or is too large.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);
  // A new zero-filled array with the given strides (in elements), e.g. padded rows.
  // Strides must be positive and must not make elements overlap.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides);
  // An array over memory the caller owns; `deallocator` (optional) runs when the
  // last handle goes.
  static MultiArray wrapping(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType,
                             std::vector<int64_t> strides,
                             std::function<void(void*)> deallocator = {});

  bool isValid() const { return impl_ != nullptr; }
  const std::vector<int64_t>& shape() const;
  const std::vector<int64_t>& strides() const;
  MultiArrayDataType dataType() const;
  int64_t count() const;
  void* dataPointer() const;
  // Contiguous: every axis longer than 1 has the row-major stride.
  bool isContiguous() const;
  bool sharesStorageWith(const MultiArray& other) const { return impl_ && impl_ == other.impl_; }

  // Generic element access by linear (row-major, logical) index or by index per
  // axis. Reads outside the array give 0; writes outside it do nothing.
  double operator[](int64_t linearIndex) const { return valueAt(linearIndex); }
  double valueAt(int64_t linearIndex) const;
  void setValueAt(int64_t linearIndex, double value);
  double value(std::span<const int64_t> index) const;
  void setValue(std::span<const int64_t> index, double value);
  // Offset in elements from dataPointer() of a logical linear index.
  int64_t elementOffset(int64_t linearIndex) const;

  // Reads every element, in logical order, into `out` as float32 (count() values);
  // writes `in` likewise. Fast for contiguous float16/float32 arrays.
  void copyToFloats(float* out) const;
  void copyFromFloats(const float* in);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace testing {
// Makes the next `count` multi-array creations after `after` successful ones fail
// with ModelError, as a platform out of memory would (process-wide; 0 clears).
void failMultiArrayCreations(int after, int count);
}  // namespace testing

}  // namespace platform::coreml
