// What went wrong in the model runtime.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace platform::coreml {

// What went wrong in the model runtime. Loading errors name the model and, where
// one is at fault, the op; prediction errors name the model and the feature or op.
enum class ModelErrorKind {
  generic,       // anything not covered below, including an op failing at run time
  featureType,   // an input, output, backing or state of the wrong name, shape or type
  io,            // a model file that cannot be read or written
  parameters,    // an invalid argument (multi-array shape, strides, configuration)
  invalidModel,  // a program or weight file that does not validate
};

inline constexpr std::array allModelErrorKinds{ModelErrorKind::generic, ModelErrorKind::featureType,
                                               ModelErrorKind::io, ModelErrorKind::parameters,
                                               ModelErrorKind::invalidModel};

std::string_view rawValue(ModelErrorKind kind);
std::optional<ModelErrorKind> modelErrorKindFromRawValue(std::string_view raw);

class ModelError : public std::exception {
 public:
  ModelError(ModelErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  ModelErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ModelErrorKind kind_;
  std::string message_;
};

}  // namespace platform::coreml
