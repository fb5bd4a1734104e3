// coreaudio_plugin_load_probe BUNDLE: loads one driver bundle into a plug-in
// host of its own, as an audio host running as this user would, and says
// whether it loaded ("loaded", exit 0) or why not ("not loaded: <why>", exit 1).
// The tests run it as another user through setpriv.
#include <cstdio>

#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/PlugInHost.h"

int main(int argc, char** argv) {
  namespace ca = platform::coreaudio;
  if (argc != 2) {
    std::fprintf(stderr, "usage: coreaudio_plugin_load_probe BUNDLE\n");
    return 64;
  }
  auto server = ca::AudioServer::create({ca::ClockMode::manual});
  ca::AudioObjectID plugIn = 0;
  const bool loaded = server->plugIns().loadBundle(argv[1], &plugIn) == 0;
  if (loaded)
    std::printf("loaded\n");
  else
    std::printf("not loaded: %s\n", server->plugIns().lastError().c_str());
  server->plugIns().stop();
  return loaded ? 0 : 1;
}
