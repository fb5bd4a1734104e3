// The machine's power and thermal state and its processor brand.
#include "platform/foundation/MachineState.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// Kernel attribute files are short; anything longer is not one of them.
constexpr std::size_t kMaxAttributeBytes = 4096;

// The result points into `text`, so the caller must keep that storage alive. Text of nothing but
// whitespace gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The trimmed first line of a small attribute file; nothing when it cannot be read.
std::optional<std::string> readAttribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxAttributeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits, which is the normal case
  // here, so only bad() counts as an error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  return std::string(trimmed(text));
}

// The whole trimmed line has to be one decimal number that fits: "45000" gives 45000, while "45000
// mC", an empty line or an overflowing value gives nothing.
std::optional<long long> readInteger(const fs::path& file) {
  const auto text = readAttribute(file);
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Keeps a missing or malformed file apart from a 0, which reads as false.
std::optional<bool> readFlag(const fs::path& file) {
  const auto value = readInteger(file);
  if (!value) return std::nullopt;
  return *value != 0;
}

// Sub-directories of `dir` (symbolic links followed) whose names start with
// `prefix`, in name order; empty when the directory cannot be listed.
std::vector<fs::path> entries(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // The error-code form of increment does not throw; a failure midway ends the loop and keeps the
  // directories found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // A separate error code, so that one entry that cannot be examined is skipped without ending
    // the listing.
    std::error_code kindError;
    if (!fs::is_directory(it->path(), kindError)) continue;
    out.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting is by text, so thermal_zone10 comes before
  // thermal_zone2.
  std::sort(out.begin(), out.end());
  return out;
}

bool isExternalSupply(std::string_view type) {
  return type == "Mains" || type == "USB" || type.starts_with("USB_") || type == "Wireless";
}

}  // namespace

std::string_view rawValue(ThermalState state) {
  switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
  }
  return "nominal";
}

MachineState::MachineState(fs::path root) : root_(std::move(root)) {}

// Appending an absolute path with `/` would discard root_, hence the leading slashes go first.
// With the root "/tmp/tree", "/proc/cpuinfo" becomes "/tmp/tree/proc/cpuinfo".
fs::path MachineState::path(std::string_view absolute) const {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root_ / fs::path(absolute);
}

std::optional<PowerSourcesSnapshot> MachineState::powerSourcesSnapshot() const {
  PowerSourcesSnapshot snapshot;
  for (const auto& dir : entries(path("/sys/class/power_supply"), "")) {
    PowerSupply supply;
    supply.name = dir.filename().string();
    supply.type = readAttribute(dir / "type").value_or("");
    supply.scope = readAttribute(dir / "scope").value_or("");
    // A directory without a readable type cannot be classified, and scope "Device" marks a
    // peripheral's battery.
    if (supply.type.empty() || supply.scope == "Device") continue;
    // An absent file leaves the flag unset, which providingPowerSourceType treats differently from
    // false.
    supply.online = readFlag(dir / "online");
    supply.present = readFlag(dir / "present");
    supply.status = readAttribute(dir / "status").value_or("");
    snapshot.supplies.push_back(std::move(supply));
  }
  if (snapshot.supplies.empty()) return std::nullopt;
  return snapshot;
}

std::optional<std::string> MachineState::providingPowerSourceType(
    const PowerSourcesSnapshot& snapshot) {
  const auto& supplies = snapshot.supplies;
  auto any = [&](auto predicate) {
    return std::any_of(supplies.begin(), supplies.end(), predicate);
  };
  // The external supplies are asked first, so a battery that discharges while the mains is online
  // still gives "AC Power". An unset `online` does not equal true and does not count.
  if (any([](const PowerSupply& s) { return isExternalSupply(s.type) && s.online == true; }))
    return std::string(kACPowerType);
  auto inUse = [](const PowerSupply& s, std::string_view type) {
    // Only an explicit false rules a supply out; one without a "present" file is taken as present.
    return s.type == type && s.present != false;
  };
  if (any([&](const PowerSupply& s) { return inUse(s, "Battery") && s.status == "Discharging"; }))
    return std::string(kBatteryPowerType);
  // Reached only when no battery is discharging, so a battery takes precedence over a UPS.
  if (any([&](const PowerSupply& s) { return inUse(s, "UPS") && s.status == "Discharging"; }))
    return std::string(kUPSPowerType);
  // A battery that charges, is full or holds its charge has power from outside.
  if (any([&](const PowerSupply& s) {
        return inUse(s, "Battery") &&
               (s.status == "Charging" || s.status == "Full" || s.status == "Not charging");
      }))
    return std::string(kACPowerType);
  // For example, a lone battery whose status is "Unknown" ends here.
  return std::nullopt;
}

bool MachineState::isLowPowerModeEnabled() const {
  // A missing profile file gives an empty optional, which compares unequal and so means false.
  return readAttribute(path("/sys/firmware/acpi/platform_profile")) == "low-power";
}

// Takes the worst crossed trip point over the zones. At 85000 millidegrees, with a passive point
// at 80000 and a critical one at 100000, the zone counts as serious.
ThermalState MachineState::thermalState() const {
  ThermalState worst = ThermalState::nominal;
  for (const auto& zone : entries(path("/sys/class/thermal"), "thermal_zone")) {
    // A zone without a "mode" file is not skipped.
    if (readAttribute(zone / "mode") == "disabled") continue;
    const auto temperature = readInteger(zone / "temp");  // millidegrees Celsius
    if (!temperature) continue;
    for (int trip = 0;; ++trip) {
      const auto prefix = "trip_point_" + std::to_string(trip);
      const auto type = readAttribute(zone / (prefix + "_type"));
      // Trip points are numbered from 0 without gaps, so the first missing type file ends the
      // zone.
      if (!type) break;
      const auto limit = readInteger(zone / (prefix + "_temp"));
      // Firmware leaves unused trip points at 0 or below; they mean nothing.
      if (!limit || *limit <= 0 || *temperature < *limit) continue;
      // A crossed trip point of a type not listed below leaves the state nominal.
      ThermalState state = ThermalState::nominal;
      if (*type == "critical")
        state = ThermalState::critical;
      else if (*type == "hot" || *type == "passive")
        state = ThermalState::serious;
      else if (*type == "active")
        state = ThermalState::fair;
      // Relies on ThermalState listing its values from mildest to worst.
      worst = std::max(worst, state);
    }
  }
  return worst;
}

std::string MachineState::cpuBrandString() const {
  std::ifstream in(path("/proc/cpuinfo"));
  std::string line;
  // /proc/cpuinfo repeats the brand once per processor; the first will do.
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    // Splits at the first colon, so a brand that contains a colon stays whole. The key is padded
    // with whitespace before the colon and has to be trimmed before the comparison.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimmed(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(trimmed(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

}  // namespace platform::foundation
