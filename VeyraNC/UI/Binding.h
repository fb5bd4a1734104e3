#pragma once

// A two-way binding: how a control reads the value it shows and writes the
// value the user chose. The owner of the value decides what a write does.

#include <functional>
#include <memory>
#include <utility>

namespace veyra::nc {

template <class T>
struct NCBinding {
  std::function<T()> get;
  std::function<void(T)> set;

  // A binding over a value the caller keeps alive.
  static NCBinding to(T& value) {
    return {[&value] { return value; }, [&value](T v) { value = std::move(v); }};
  }
  // A binding over a value of its own (previews and specimens).
  static NCBinding owning(T initial) {
    auto value = std::make_shared<T>(std::move(initial));
    return {[value] { return *value; }, [value](T v) { *value = std::move(v); }};
  }
};

}  // namespace veyra::nc
