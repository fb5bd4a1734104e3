#pragma once

// The machine's power and thermal state and its processor brand, read from the
// kernel's file tree: power supplies (/sys/class/power_supply), the ACPI platform
// profile (/sys/firmware/acpi/platform_profile), thermal zones with their trip
// points (/sys/class/thermal) and /proc/cpuinfo. The root of that tree is a
// constructor argument, so tests read a fixture tree. Every read is fresh; a
// file that is missing or unreadable counts as "nothing there".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

// The providing power-source types.
inline constexpr std::string_view kACPowerType = "AC Power";
inline constexpr std::string_view kBatteryPowerType = "Battery Power";
inline constexpr std::string_view kUPSPowerType = "UPS Power";

// One power supply as the kernel lists it.
struct PowerSupply {
  std::string name;             // directory name, e.g. "AC", "BAT0"
  std::string type;             // "Mains", "Battery", "UPS", "USB", ...
  std::optional<bool> online;   // "online" (external supplies)
  std::optional<bool> present;  // "present" (batteries)
  std::string status;           // "Charging", "Discharging", "Full", "Not charging", ...
  std::string scope;            // "System", "Device" (a peripheral's own battery) or empty

  bool operator==(const PowerSupply&) const = default;
};

// The power supplies that feed this machine (peripherals' batteries left out).
struct PowerSourcesSnapshot {
  std::vector<PowerSupply> supplies;
};

// How hot the machine runs, by the trip points its thermal zones have crossed.
enum class ThermalState { nominal, fair, serious, critical };
std::string_view rawValue(ThermalState state);  // "nominal", "fair", "serious", "critical"

class MachineState {
 public:
  // `root` is the directory that stands for "/".
  explicit MachineState(std::filesystem::path root = "/");

  const std::filesystem::path& root() const { return root_; }

  // Nothing when the machine lists no power supply of its own (a desktop
  // without one, or no readable tree).
  std::optional<PowerSourcesSnapshot> powerSourcesSnapshot() const;
  // What powers the machine now: "AC Power" when an external supply is
  // online (or a battery charges or is full), "Battery Power" when a battery
  // discharges, "UPS Power" when a UPS does; nothing when the snapshot does
  // not tell.
  static std::optional<std::string> providingPowerSourceType(const PowerSourcesSnapshot& snapshot);

  // True when the platform profile is "low-power".
  bool isLowPowerModeEnabled() const;

  // The worst state over the enabled thermal zones: a zone at or above a
  // "critical" trip point is critical, at or above a "hot" or "passive" one
  // serious, at or above an "active" one (fans) fair; nominal otherwise and
  // when no zone can be read.
  ThermalState thermalState() const;

  // The first "model name" of /proc/cpuinfo; empty when there is none.
  std::string cpuBrandString() const;

 private:
  std::filesystem::path path(std::string_view absolute) const;
  std::filesystem::path root_;
};

}  // namespace platform::foundation
