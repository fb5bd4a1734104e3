// The process's audio server: backend, plug-in folder, client bundle identifier and storage.
#include "platform/coreaudio/Bootstrap.h"

#include <cstdlib>
#include <system_error>

#include "platform/coreaudio/PlugInHost.h"
#include "platform/foundation/Paths.h"

namespace platform::coreaudio {

namespace {

// The pointer answered points into the vector passed in, so it is valid only while that vector
// lives unchanged. The first kind of that name wins, and null means that none carries it.
const DeviceBackendKind* findKind(const std::vector<DeviceBackendKind>& kinds,
                                  const std::string& name) {
  for (const auto& k : kinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::vector<DeviceBackendKind> allKinds(const AudioServerBootstrap& bootstrap) {
  auto kinds = bootstrap.kinds;
  // An application may supply its own "simulated" kind, and then this one stays out. Either way
  // the name can be found afterwards, which the last fall-back relies on.
  if (!findKind(kinds, "simulated")) kinds.push_back(simulatedBackendKind());
  return kinds;
}

std::string knownNames(const std::vector<DeviceBackendKind>& kinds) {
  std::string names;
  for (const auto& k : kinds) names += (names.empty() ? "" : ", ") + k.name;
  return names;
}

std::optional<std::filesystem::path> storageFolderFor(const AudioServerBootstrap& bootstrap) {
  if (bootstrap.storageFolder) return bootstrap.storageFolder;
  auto base = platform::foundation::applicationSupportDirectory();
  // With no folder the host's storage directory stays unset, and drivers keep their storage in
  // memory.
  if (!base || bootstrap.clientBundleID.empty()) return std::nullopt;
  return *base / bootstrap.clientBundleID / "AudioServer";
}

}  // namespace

DeviceBackendKind simulatedBackendKind() {
  return {"simulated", nullptr,
          [](const AudioServerBootstrap&) { return defaultDeviceBackends(); }};
}

std::string chooseDeviceBackendKind(const AudioServerBootstrap& bootstrap) {
  const auto kinds = allKinds(bootstrap);
  std::optional<std::string> forced = bootstrap.backend;
  if (!forced)
    if (const char* env = std::getenv(kBackendEnvironmentVariable); env && *env) forced = env;
  if (forced) {
    if (!findKind(kinds, *forced))
      throw AudioServerBootstrapError("unknown audio backend \"" + *forced +
                                      "\" (known: " + knownNames(kinds) + ")");
    return *forced;
  }
  // The built-in "simulated" kind is appended last, so it is reached here only when no kind before
  // it is available.
  for (const auto& k : kinds)
    if (!k.available || k.available()) return k.name;
  return "simulated";
}

std::shared_ptr<AudioServer> bootstrapAudioServer(const AudioServerBootstrap& bootstrap) {
  const auto kinds = allKinds(bootstrap);
  // The dereference holds because the chosen name comes from the same list: a forced name was
  // looked up, a picked one was iterated, and "simulated" is there by construction.
  const DeviceBackendKind& kind = *findKind(kinds, chooseDeviceBackendKind(bootstrap));
  AudioServerOptions options;
  options.clock = bootstrap.clock;
  options.backends = kind.backends ? kind.backends(bootstrap) : std::vector<DeviceBackendFactory>{};
  auto server = AudioServer::create(std::move(options));
  if (auto* host = server->findBackend<PlugInHost>()) {
    // Identifier and storage folder must be set before loadFolder, because a driver's storage path
    // is fixed while it loads.
    host->setClientBundleID(bootstrap.clientBundleID);
    if (auto folder = storageFolderFor(bootstrap)) {
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      if (!ec) host->setStorageDirectory(folder->string());
    }
    if (!bootstrap.driverFolder.empty()) {
      host->loadFolder(bootstrap.driverFolder.string());
      if (bootstrap.watchDriverFolder) host->watchFolder(bootstrap.driverFolder.string());
    }
  }
  AudioServer::setCurrent(server);
  return server;
}

}  // namespace platform::coreaudio
