// Which client streams record "Veyra Audio", kept in the service's state
// folder so that a restarted service can move them back: when the service
// goes, the session manager moves its recorders to the default microphone and
// makes them follow the default from then on. Pure functions over a session
// snapshot; the service runs them on its own watcher thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/pipewire/PipeWireSession.h"

namespace veyra::audiohost {

// One recorder by its identity in the running PipeWire instance: the serial
// names it, the node and application names guard against a serial of an
// earlier PipeWire instance that names another stream now.
struct RememberedRecorder {
  std::uint64_t serial = 0;
  std::string name;
  std::string application;
  friend bool operator==(const RememberedRecorder&, const RememberedRecorder&) = default;
};

// The other clients' recording streams linked to `sourceNodeID`, by serial.
std::vector<RememberedRecorder> recordersOf(
    const platform::coreaudio::pipewire::SessionState& state, std::uint32_t sourceNodeID);

// The remembered recorders present in `state` that are not linked to
// `sourceNodeID`: the registry ids of the streams to move back.
std::vector<std::uint32_t> recordersToMoveBack(
    const platform::coreaudio::pipewire::SessionState& state,
    const std::vector<RememberedRecorder>& remembered, std::uint32_t sourceNodeID);

// One line per recorder: serial, name and application separated by tabs.
// Names holding a tab or a line break are written with those replaced by
// spaces (they then no longer match, and that recorder is not moved back).
std::string formatRecorders(const std::vector<RememberedRecorder>& recorders);
// The lines that parse; anything else is skipped.
std::vector<RememberedRecorder> parseRecorders(const std::string& text);

// The file in the state folder, read and written whole. Reading a missing or
// unreadable file gives nothing; writing replaces the file atomically and
// answers false when it could not.
std::vector<RememberedRecorder> readRememberedRecorders(const std::filesystem::path& file);
bool writeRememberedRecorders(const std::filesystem::path& file,
                              const std::vector<RememberedRecorder>& recorders);

}  // namespace veyra::audiohost
