#pragma once
// Cooperative cancellation: a source requests it, tokens observe it. Work checks
// its token at convenient points (checkCancellation throws CancellationError);
// waits that must end early register a callback.
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/concurrency/Executor.h"

namespace platform::concurrency {

// Thrown by work that noticed its cancellation.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
  std::string message() const { return what(); }
};

// Thrown by withDeadline when the deadline passes before the work ends.
class TimeoutError : public std::exception {
 public:
  explicit TimeoutError(Duration deadline);
  Duration deadline() const noexcept { return deadline_; }
  // "The operation timed out after <seconds> s." with whole seconds when exact.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  Duration deadline_;
  std::string message_;
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;
  bool isCancelled() const noexcept { return token_.stop_requested(); }
  // Throws CancellationError once cancellation was requested.
  void checkCancellation() const {
    if (isCancelled()) throw CancellationError();
  }
  bool canBeCancelled() const noexcept { return token_.stop_possible(); }
  const std::stop_token& stopToken() const noexcept { return token_; }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

class CancellationSource {
 public:
  CancellationSource() = default;
  CancellationToken token() const { return CancellationToken(source_.get_token()); }
  // Thread-safe and idempotent; runs registered callbacks on the calling thread.
  void cancel() noexcept { source_.request_stop(); }
  bool isCancelled() const noexcept { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// Calls `fn` once when the token is cancelled (at once, on this thread, when it
// already is), for as long as the registration lives. Destroying it waits for a
// callback running on another thread to return.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(const CancellationToken& token, std::function<void()> fn)
      : callback_(std::make_unique<Callback>(token.stopToken(), std::move(fn))) {}
  void reset() { callback_.reset(); }

 private:
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> callback_;
};

}  // namespace platform::concurrency
