#pragma once
// The application's identity: its bundle identifier (also what the driver
// recognises its clients by) and the subsystem it logs under.

namespace veyra::nc {

inline constexpr const char* kBundleIdentifier = "app.marovel.veyra";
inline constexpr const char* kLogSubsystem = "app.zelk.veyra.nc";

}  // namespace veyra::nc
