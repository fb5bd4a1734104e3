// The engine libraries' one error type with its kinds and texts, and describe() of any exception.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sonarel::core {

/// The one error type of the engine libraries. Every case but `streamFlushed`
/// carries a message; `what()`, `description()` and `localizedDescription()`
/// all give the case's prefix followed by the message.
class SonarelError final : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    resourceNotFound,
    invalidResource,
    modelLoadFailed,
    predictionFailed,
    invalidAudio,
    invalidConfiguration,
    streamFlushed,
  };

  static SonarelError resourceNotFound(std::string message) {
    return {Kind::resourceNotFound, std::move(message)};
  }
  static SonarelError invalidResource(std::string message) {
    return {Kind::invalidResource, std::move(message)};
  }
  static SonarelError modelLoadFailed(std::string message) {
    return {Kind::modelLoadFailed, std::move(message)};
  }
  static SonarelError predictionFailed(std::string message) {
    return {Kind::predictionFailed, std::move(message)};
  }
  static SonarelError invalidAudio(std::string message) {
    return {Kind::invalidAudio, std::move(message)};
  }
  static SonarelError invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, std::move(message)};
  }
  static SonarelError streamFlushed() { return {Kind::streamFlushed, std::string()}; }

  Kind kind() const noexcept { return kind_; }
  /// The case's payload; empty for `streamFlushed`.
  const std::string& message() const noexcept { return message_; }
  /// The printed description of the error.
  const std::string& description() const noexcept { return text_; }
  const std::string& localizedDescription() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  /// Two errors are equal when their cases and messages are equal.
  friend bool operator==(const SonarelError& a, const SonarelError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

  /// The fixed text before the message for `kind` (for `streamFlushed` the
  /// whole text).
  static std::string_view prefix(Kind kind) noexcept;

 private:
  SonarelError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string text_;
};

/// The text a progress report or diagnostic shows for a caught error: the
/// exception's what() (a SonarelError's description), or "Unknown error" for
/// anything not derived from std::exception. Empty pointer: "Unknown error".
std::string describe(std::exception_ptr error);

}  // namespace sonarel::core
