#pragma once
// The main actor bound to Qt's event loop: a platform::concurrency RunLoop whose
// jobs and timers run on the GUI thread between Qt's own events, so engine
// control, its timers and its tasks run there unchanged.
//
// Posting costs a lock and an allocation and may wake the GUI thread: real-time
// threads never post here. They publish through lock-free rings or atomics that
// a main-loop timer drains. A post from another thread wakes the GUI thread by
// one write to an eventfd that a socket notifier watches (a burst of posts
// writes once); nothing crosses threads through Qt's own event queue.

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <memory>

#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

class QtMainRunLoop final : public platform::concurrency::RunLoop {
 public:
  // Binds to the thread of the QCoreApplication, which must exist and outlive
  // the loop. Jobs posted before the event loop turns run once it does.
  QtMainRunLoop();
  ~QtMainRunLoop() override;

  platform::concurrency::TimePoint now() const override;

  // Runs every queued job and due timer now (the GUI thread only). Answers how
  // many ran. The event loop calls it by itself; tests and shutdown may too.
  std::size_t drain();

 private:
  platform::concurrency::TimePoint nowLocked() const override;
  void workQueuedLocked() override;
  void armTimer();

  QObject context_;
  QTimer timer_;
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;
  std::atomic<bool> drainQueued_{false};
};

}  // namespace veyra::nc
