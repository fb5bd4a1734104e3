// The pipeline's notifications (output rate changes) and their centre.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/Executor.h"

namespace veyra::pipeline {

/// Posted when a leg's output device changes its nominal sample rate.
inline constexpr std::string_view kOutputDeviceRateChangedNotification =
    "VeyraOutputDeviceRateChanged";

/// The process's default notification center: named notifications without an
/// object, delivered to each observer on the thread that posts them.
class NotificationCenter final {
 public:
  using Token = std::uint64_t;
  static NotificationCenter& defaultCenter();

  Token addObserver(std::string name, std::function<void()> observer);
  void removeObserver(Token token);
  void post(std::string_view name);

  /// The main queue: where legs post their notifications (the application's
  /// main run loop). Without one, notifications are posted on the thread
  /// that raises them.
  void setMainExecutor(std::shared_ptr<platform::concurrency::Executor> executor);
  /// Posts `name` on the main queue without waiting.
  void postOnMainQueue(std::string name);

 private:
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<std::function<void()>> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Token next_ = 1;
  std::shared_ptr<platform::concurrency::Executor> main_;
};

}  // namespace veyra::pipeline
