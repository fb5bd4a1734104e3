// The main actor bound to Qt's event loop (GUI thread; posts from any thread).
#include "VeyraNC/Shell/QtMainRunLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace veyra::nc {

namespace cc = platform::concurrency;

QtMainRunLoop::QtMainRunLoop() {
  if (auto* app = QCoreApplication::instance()) {
    context_.moveToThread(app->thread());
    timer_.moveToThread(app->thread());
  }
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { drain(); });
}

QtMainRunLoop::~QtMainRunLoop() { timer_.stop(); }

cc::TimePoint QtMainRunLoop::now() const { return std::chrono::steady_clock::now(); }

cc::TimePoint QtMainRunLoop::nowLocked() const { return std::chrono::steady_clock::now(); }

void QtMainRunLoop::workQueuedLocked() {
  // One queued drain at a time: a burst of posts wakes the GUI thread once.
  if (drainQueued_.exchange(true, std::memory_order_acq_rel)) return;
  QMetaObject::invokeMethod(
      &context_, [this] { drain(); }, Qt::QueuedConnection);
}

std::size_t QtMainRunLoop::drain() {
  drainQueued_.store(false, std::memory_order_release);
  std::size_t count = 0;
  // Jobs posted while draining run in this pass as well; timers fire in due order.
  for (;;) {
    if (runOneJob() || fireOneTimer(now())) {
      ++count;
      continue;
    }
    break;
  }
  armTimer();
  return count;
}

void QtMainRunLoop::armTimer() {
  cc::TimePoint due;
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    any = earliestDueLocked(due);
  }
  if (!any) {
    timer_.stop();
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now()).count();
  const auto clamped = std::clamp<std::chrono::milliseconds::rep>(wait, 0, 24 * 3600 * 1000);
  timer_.start(static_cast<int>(clamped));
}

}  // namespace veyra::nc
