// The quit signals: a pipe from the handler to a socket notifier of the main loop.
#include "VeyraNC/System/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "VeyraNC/System/AppIdentity.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler (async-signal-safe: write only).
volatile sig_atomic_t gWriteEnd = -1;
// Set by the handler: lock-free, so async-signal-safe, and read by other threads.
std::atomic<bool> gReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int signal) {
  const int saved = errno;
  gReceived.store(true, std::memory_order_release);
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (gWriteEnd >= 0) (void)!::write(gWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

struct NCQuitSignals::Impl {
  int fds[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  struct sigaction previous[std::size(kSignals)] = {};
};

NCQuitSignals::NCQuitSignals() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (gWriteEnd >= 0) throw std::logic_error("NCQuitSignals: one per process");
  if (::pipe2(s.fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("NCQuitSignals: no pipe");
  gWriteEnd = s.fds[1];
  struct sigaction action = {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &action, &s.previous[i]);
}

NCQuitSignals::~NCQuitSignals() {
  Impl& s = *impl_;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &s.previous[i], nullptr);
  gWriteEnd = -1;
  s.notifier.reset();
  ::close(s.fds[0]);
  ::close(s.fds[1]);
}

bool NCQuitSignals::received() noexcept { return gReceived.load(std::memory_order_acquire); }

void NCQuitSignals::listen(std::function<void()> beforeQuit) {
  Impl& s = *impl_;
  if (s.notifier) return;
  // What came before is still in the pipe: the notifier sees it at once.
  s.notifier = std::make_unique<QSocketNotifier>(s.fds[0], QSocketNotifier::Read);
  QObject::connect(s.notifier.get(), &QSocketNotifier::activated, s.notifier.get(),
                   [&s, beforeQuit = std::move(beforeQuit)] {
                     unsigned char bytes[16];
                     ssize_t n = 0;
                     int last = 0;
                     while ((n = ::read(s.fds[0], bytes, sizeof bytes)) > 0) last = bytes[n - 1];
                     if (last == 0) return;
                     if (beforeQuit) beforeQuit();
                     static const platform::foundation::Logger log(kLogSubsystem, "lifecycle");
                     log.noticef("signal %d: quitting", last);
                     // Not quit(): that asks the windows first, and one that keeps itself
                     // open (the setup) would keep the application running.
                     QCoreApplication::exit(0);
                   });
}

}  // namespace veyra::nc
