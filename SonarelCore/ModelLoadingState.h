// Progress of a model preparation (specializing, loading, ready, failed) and its reporting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace sonarel::core {

/// Progress of a model preparation, reported to an optional observer.
class ModelLoadingState {
 public:
  enum class Kind : std::uint8_t {
    failed,        ///< the preparation failed; carries the error's description
    idle,          ///< nothing is being prepared (observers' initial value)
    specializing,  ///< a Core ML load (compile and specialise) has started
    specialized,   ///< a prewarm finished; the loaded model was not kept
    loading,       ///< the model is loaded and the engine is being built
    ready,         ///< the engine is built
  };

  ModelLoadingState() = default;  // idle

  static ModelLoadingState failed(std::string message) {
    return ModelLoadingState(Kind::failed, std::move(message));
  }
  static ModelLoadingState idle() { return ModelLoadingState(Kind::idle, {}); }
  static ModelLoadingState specializing() { return ModelLoadingState(Kind::specializing, {}); }
  static ModelLoadingState specialized() { return ModelLoadingState(Kind::specialized, {}); }
  static ModelLoadingState loading() { return ModelLoadingState(Kind::loading, {}); }
  static ModelLoadingState ready() { return ModelLoadingState(Kind::ready, {}); }

  Kind kind() const noexcept { return kind_; }
  /// The failure text for `failed`; empty otherwise.
  const std::string& message() const noexcept { return message_; }

  /// Equal when the cases are equal and, for `failed`, the texts are equal.
  friend bool operator==(const ModelLoadingState& a, const ModelLoadingState& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.message_ == b.message_);
  }

 private:
  ModelLoadingState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::idle;
  std::string message_;
};

/// The optional progress callback of the engine factories; called
/// synchronously from within the running factory.
using ModelLoadingProgress = std::function<void(const ModelLoadingState&)>;

/// Hands `state` to `progress` when there is an observer.
inline void report(const ModelLoadingProgress& progress, const ModelLoadingState& state) {
  if (progress) progress(state);
}

}  // namespace sonarel::core
