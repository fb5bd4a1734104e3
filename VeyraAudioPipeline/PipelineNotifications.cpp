// The pipeline's notifications (output rate changes) and their centre.
#include "VeyraAudioPipeline/PipelineNotifications.h"

#include <algorithm>

namespace veyra::pipeline {

// Keeps named observers in one list behind a mutex and runs those whose name matches, either on
// the posting thread or through the main executor.
NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                          std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  const auto token = next_++;
  entries_.push_back(
      {token, std::move(name), std::make_shared<std::function<void()>>(std::move(observer))});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(std::string_view name) {
  // The shared pointers are copied under the lock and called after its release, so an observer may
  // add, remove or post without deadlock. One removed in the meantime can still run from this
  // copy.
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.name == name) observers.push_back(e.observer);
  }
  for (const auto& observer : observers) (*observer)();
}

void NotificationCenter::setMainExecutor(
    std::shared_ptr<platform::concurrency::Executor> executor) {
  std::lock_guard lock(mutex_);
  main_ = std::move(executor);
}

void NotificationCenter::postOnMainQueue(std::string name) {
  std::shared_ptr<platform::concurrency::Executor> main;
  {
    std::lock_guard lock(mutex_);
    main = main_;
  }
  // Observers are looked up when the queued task runs, not when it is queued. Without an executor
  // they run before this call returns.
  if (main)
    main->post([this, name = std::move(name)] { post(name); });
  else
    post(name);
}

}  // namespace veyra::pipeline
