// The driver's identity as the platform's PipeWire backend takes it: the
// application's bootstrap (and any test that runs the backend against the
// driver host service) hands these names over, since the platform layer
// spells none of them.
#pragma once

#include "VeyraAudio/DriverIdentity.h"
#include "platform/coreaudio/Bootstrap.h"

namespace veyra::audiohost {

inline platform::coreaudio::DriverServiceNames driverServiceNames() {
  platform::coreaudio::DriverServiceNames n;
  n.driverBundleID = identity::kDriverBundleID;
  n.plugInName = identity::kPlugInName;
  n.mainDeviceUID = identity::kMainDeviceUID;
  n.companionDeviceUID = identity::kCompanionDeviceUID;
  n.mainDeviceName = identity::kMainDeviceName;
  n.companionDeviceName = identity::kCompanionDeviceName;
  n.sourceNode = identity::kSourceNodeName;
  n.sinkNode = identity::kSinkNodeName;
  n.companionInNode = identity::kCompanionInNodeName;
  n.companionOutNode = identity::kCompanionOutNodeName;
  n.talkingClientsIndicator = identity::kTalkingClientsIndicator;
  n.talkingClientsCount = identity::kTalkingClientsCount;
  n.applicationName = identity::kApplicationName;
  return n;
}

}  // namespace veyra::audiohost
