// The main actor bound to Qt's event loop (GUI thread; posts from any thread).
#include "VeyraNC/Shell/QtMainRunLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace veyra::nc {

namespace cc = platform::concurrency;

QtMainRunLoop::QtMainRunLoop() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ >= 0) {
    wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, &context_, [this] {
      std::uint64_t count = 0;
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      drain();
    });
  }
  if (auto* app = QCoreApplication::instance()) {
    context_.moveToThread(app->thread());
    timer_.moveToThread(app->thread());
    if (wakeNotifier_) wakeNotifier_->moveToThread(app->thread());
  }
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { drain(); });
}

QtMainRunLoop::~QtMainRunLoop() {
  timer_.stop();
  wakeNotifier_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

cc::TimePoint QtMainRunLoop::now() const { return std::chrono::steady_clock::now(); }

cc::TimePoint QtMainRunLoop::nowLocked() const { return std::chrono::steady_clock::now(); }

void QtMainRunLoop::workQueuedLocked() {
  // One queued drain at a time: a burst of posts wakes the GUI thread once.
  if (drainQueued_.exchange(true, std::memory_order_acq_rel)) return;
  if (wakeFd_ < 0) {  // no eventfd: through Qt's event queue
    QMetaObject::invokeMethod(
        &context_, [this] { drain(); }, Qt::QueuedConnection);
    return;
  }
  const std::uint64_t one = 1;
  // Non-blocking; a full counter (never in practice) already means "wake".
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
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
