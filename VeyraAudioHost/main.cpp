// veyra-audio-host: the user service that hosts the Veyra Audio driver and
// publishes its devices to PipeWire. Runs until SIGTERM or SIGINT, or until
// the PipeWire session goes (the service manager starts it again). One runs
// per user: a second one started meanwhile says so and exits with success,
// so a service manager does not start it again and again. One that cannot
// take its lock safely (a lock folder others can change, a lock file that is
// a symbolic link) says why and exits with 77, never locking there.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "VeyraAudioHost/AudioHost.h"
#include "VeyraAudioHost/InstanceLock.h"
#include "platform/coreaudio/pipewire/PipeWireSession.h"

int main(int argc, char** argv) {
  using namespace veyra::audiohost;
  namespace pw = platform::coreaudio::pipewire;
  // The signals are taken by sigtimedwait below, never by a handler. Blocked
  // first of all: one that comes while the service starts (a service manager
  // that stops it at once) waits for the loop and ends it with success, as
  // later ones do, instead of killing it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  AudioHostOptions options;
  try {
    options = parseAudioHostOptions(arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "veyra-audio-host: %s\n"
                 "usage: veyra-audio-host [--plug-in-folder DIR] [--package-plug-in-folder DIR] "
                 "[--state-folder DIR]\n",
                 e.what());
    return 64;
  }
  const InstanceLock instance(InstanceLock::defaultPath(options.stateFolder));
  if (!instance.held() && instance.error().empty()) {
    std::fprintf(stderr,
                 "veyra-audio-host: another veyra-audio-host runs for this user (process %d); "
                 "this one exits\n",
                 static_cast<int>(instance.holder()));
    return 0;
  }
  if (instance.unsafe()) {
    std::fprintf(stderr,
                 "veyra-audio-host: cannot lock safely: %s (the lock's folder, $XDG_RUNTIME_DIR "
                 "or else the state folder, must be this user's and writable by no one else); "
                 "this one exits\n",
                 instance.error().c_str());
    return 77;
  }
  if (!instance.held())
    std::fprintf(stderr, "veyra-audio-host: no instance lock (%s); running without one\n",
                 instance.error().c_str());
  try {
    auto session = pw::Session::connect();
    AudioHost host(options, session);
    const std::string folders =
        options.packagedPlugInFolder.empty()
            ? options.plugInFolder.string()
            : options.plugInFolder.string() + " and " + options.packagedPlugInFolder.string();
    const std::string driver =
        host.driverAttached() ? "loaded from " + host.driverFolder().string() : "not installed";
    std::fprintf(stderr, "veyra-audio-host: plug-in folder %s, driver %s\n", folders.c_str(),
                 driver.c_str());
    for (;;) {
      const timespec wait{0, 250'000'000};
      const int sig = sigtimedwait(&signals, nullptr, &wait);
      if (sig == SIGTERM || sig == SIGINT) break;
      if (!session->state().connected) {
        std::fprintf(stderr, "veyra-audio-host: the PipeWire session is gone\n");
        return 69;
      }
    }
  } catch (const pw::SessionUnavailable& e) {
    std::fprintf(stderr, "veyra-audio-host: %s\n", e.what());
    return 69;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veyra-audio-host: %s\n", e.what());
    return 70;
  }
  return 0;
}
