#include "platform/coreaudio/PlugInHost.h"

namespace platform::coreaudio {

PlugInHost::PlugInHost(AudioServer& server) : server_(server) { (void)server_; }
PlugInHost::~PlugInHost() = default;

}  // namespace platform::coreaudio
