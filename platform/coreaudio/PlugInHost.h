// The audio-server plug-in host (driver plug-ins loaded from a plug-in folder).
#pragma once

namespace platform::coreaudio {

class AudioServer;

class PlugInHost {
public:
    explicit PlugInHost(AudioServer& server);
    ~PlugInHost();
    PlugInHost(const PlugInHost&) = delete;
    PlugInHost& operator=(const PlugInHost&) = delete;

private:
    AudioServer& server_;
};

}  // namespace platform::coreaudio
