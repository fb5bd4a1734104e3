#pragma once
// The default global queue: work that a plug-in hands off its caller's thread
// (configuration-change requests, delayed notifications). By default a small
// pool of background threads runs it; a test may install an executor of its
// own (process-wide) to run the work when and where it likes.

#include <chrono>
#include <functional>

namespace platform::coreaudio::plugin {

class GlobalQueueExecutor {
 public:
  virtual ~GlobalQueueExecutor() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
};

// Runs work soon on another thread. Allocates; not for real-time threads.
void dispatchGlobalAsync(std::function<void()> work);
// Runs work on another thread once delay has passed.
void dispatchGlobalAfter(std::chrono::nanoseconds delay, std::function<void()> work);
// Waits until the built-in pool has no work queued or running (a plug-in's
// code is about to be unloaded); false when the timeout passed first. With
// an installed executor it answers true at once: that executor owns its work.
bool waitForGlobalQueueIdle(std::chrono::nanoseconds timeout);
// Installs an executor (not owned); null restores the built-in pool.
void setGlobalQueueExecutor(GlobalQueueExecutor* executor);

}  // namespace platform::coreaudio::plugin
