// The Veyra Audio driver's identity: every name by which the driver, its host
// service, the application and the benchmarks find one another. Each is
// spelled here once; renaming one here renames it everywhere. The platform
// layer does not include this header: the application's bootstrap hands it
// the names it needs.
//
// Dependency-free: only the standard library, so the driver, the host
// service, engine control, the benchmarks and their tests can all include it.
#pragma once

#include <cstdint>

namespace veyra::identity {

// A four-character code as the audio server packs property selectors: first
// character in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// ---- bundles and clients -------------------------------------------------------

// The driver plug-in's bundle identifier (its Info.plist's CFBundleIdentifier):
// the host and the application find the plug-in object by it.
inline constexpr const char* kDriverBundleID = "app.marovel.driver.VeyraAudio";
// The application's bundle identifier: its own IO on the main device is never
// counted as a talking client.
inline constexpr const char* kApplicationBundleID = "app.marovel.veyra";
// What the host service reports to the driver as the bundle identifier of its own IO.
inline constexpr const char* kHostClientBundleID = "app.marovel.veyra.audio-host";
// application.name of every PipeWire stream the application and the service make.
inline constexpr const char* kApplicationName = "Veyra";

// ---- where the driver bundle is installed ------------------------------------------

// The bundle's folder name inside a plug-in folder.
inline constexpr const char* kDriverBundleName = "VeyraAudio.driver";
// The plug-in folder the application's installer (veyra-driver-install) writes.
inline constexpr const char* kLocalDriverFolder = "/usr/local/lib/veyra/Plug-Ins/HAL";
// The plug-in folder of the Debian package (a package never writes /usr/local).
inline constexpr const char* kPackagedDriverFolder = "/usr/lib/veyra/Plug-Ins/HAL";
// The host service reads both and loads the bundle with the higher version;
// on equal versions the local one, which an administrator put there on purpose.

// ---- the plug-in and its devices ---------------------------------------------------

// The plug-in object's name, and the model of its box.
inline constexpr const char* kPlugInName = "VeyraAudio";

// UID of the main device (and of its box): what call applications record and play into.
inline constexpr const char* kMainDeviceUID = "VeyraAudio_UID";
// Model UID of the main device.
inline constexpr const char* kMainDeviceModelUID = "VeyraAudio_ModelUID";
// UID of the hidden companion device: the application plays its cleaned audio into it.
inline constexpr const char* kCompanionDeviceUID = "VeyraAudio_Companion_UID";
// Model UID of the companion device.
inline constexpr const char* kCompanionDeviceModelUID = "VeyraAudio_Companion_ModelUID";
// The main device's name, as pickers list it.
inline constexpr const char* kMainDeviceName = "Veyra Audio";
// The companion device's name (hidden from pickers).
inline constexpr const char* kCompanionDeviceName = "Veyra Audio (Companion)";

// ---- private properties of the main device ----------------------------------------

// 'toci': 1 while any client other than the application does IO on the main device, else 0.
inline constexpr std::uint32_t kTalkingClientsIndicator = fourCharCode("toci");
// 'tocc': how many clients other than the application do IO on the main device.
inline constexpr std::uint32_t kTalkingClientsCount = fourCharCode("tocc");

// ---- the host service's PipeWire nodes ---------------------------------------------

// Audio/Source "Veyra Audio": reads the main device's input.
inline constexpr const char* kSourceNodeName = "veyra-audio-source";
// Audio/Sink "Veyra Audio": writes the main device's output.
inline constexpr const char* kSinkNodeName = "veyra-audio-sink";
// Stream/Input/Audio: the companion's output (the application plays here).
inline constexpr const char* kCompanionInNodeName = "veyra-companion-in";
// Stream/Output/Audio: the companion's input (the application records here).
inline constexpr const char* kCompanionOutNodeName = "veyra-companion-out";
// node.group of the four nodes, so they run in the same graph cycles.
inline constexpr const char* kNodeGroup = "veyra-audio-host";

}  // namespace veyra::identity
