#pragma once
// SIGTERM (a service manager, the session's logout), SIGINT and SIGHUP end the
// application's main loop on the main thread, whatever window is open: the
// handler only writes the signal's number into a pipe, and the main loop reads
// it and ends (QCoreApplication::exit(0)), so what follows the loop (the legs
// stopped, the devices let go) runs and the process ends with success. A
// signal that comes before the main loop runs is acted on once it does. One
// per process; main thread only.

#include <functional>
#include <memory>

namespace veyra::nc {

class NCQuitSignals final {
 public:
  // Installs the handlers (before the Qt application object is made, so that
  // a signal during the start-up is kept for the main loop too).
  NCQuitSignals();
  // The signals' default actions again.
  ~NCQuitSignals();
  NCQuitSignals(const NCQuitSignals&) = delete;
  NCQuitSignals& operator=(const NCQuitSignals&) = delete;

  // Starts listening on the main loop; the Qt application object must exist.
  // `beforeQuit` runs there first, before the quit is logged and the loop ends.
  void listen(std::function<void()> beforeQuit = {});

  // Whether a quit signal has come in, the main loop having seen it or not
  // (set by the handler). Any thread.
  static bool received() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::nc
