// Tests of the machine state over fixture trees.
#include "platform/foundation/MachineState.h"

#include "platform/foundation/Files.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace pf = platform::foundation;
namespace files = platform::foundation::files;

namespace {

// Writes a fixture tree: path (relative to the root) -> file contents.
void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& tree) {
  // Keys carry no leading slash because joining an absolute path with operator/ would discard the
  // root and point at the real /sys or /proc.
  for (const auto& [relative, text] : tree) {
    const auto file = root / relative;
    // The files sit several directories deep, so the parents have to exist before the write.
    files::createDirectories(file.parent_path());
    files::writeAtomically(file, text);
  }
}

// Base tree that the power cases copy and then alter. Values end in a newline, as sysfs attributes
// do, so the reader has to strip it.
const std::map<std::string, std::string> kLaptopOnBattery = {
    {"sys/class/power_supply/AC/type", "Mains\n"},
    {"sys/class/power_supply/AC/online", "0\n"},
    {"sys/class/power_supply/BAT0/type", "Battery\n"},
    {"sys/class/power_supply/BAT0/present", "1\n"},
    {"sys/class/power_supply/BAT0/status", "Discharging\n"},
    {"sys/class/power_supply/BAT0/scope", "System\n"},
    // A wireless mouse's battery does not power the machine.
    {"sys/class/power_supply/hidpp_battery_0/type", "Battery\n"},
    {"sys/class/power_supply/hidpp_battery_0/scope", "Device\n"},
    {"sys/class/power_supply/hidpp_battery_0/status", "Discharging\n"},
};

TEST(MachineState, PowerSourceOfLaptopsAndDesktops) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    std::optional<std::string> providing;  // nullopt also when there is no snapshot
    bool hasSnapshot;
  };
  auto plugged = kLaptopOnBattery;
  plugged["sys/class/power_supply/AC/online"] = "1\n";
  plugged["sys/class/power_supply/BAT0/status"] = "Charging\n";
  // With both mains attributes gone, the battery status is the only evidence left. Full, unlike
  // Discharging, has to count as running on AC.
  auto fullNoMains = kLaptopOnBattery;
  fullNoMains.erase("sys/class/power_supply/AC/type");
  fullNoMains.erase("sys/class/power_supply/AC/online");
  fullNoMains["sys/class/power_supply/BAT0/status"] = "Full\n";
  auto emptySlot = kLaptopOnBattery;
  // The status still reads Discharging, so only the present flag keeps this battery from being
  // reported as the provider.
  emptySlot["sys/class/power_supply/BAT0/present"] = "0\n";
  // Two kinds of "no provider" are kept apart. With no supply at all, or just a peripheral's
  // battery, there is no snapshot. With a system supply that is listed but delivers nothing, such
  // as an offline mains or one whose online value is not understood, there is a snapshot whose
  // provider is nullopt.
  const std::vector<Case> cases = {
      {"laptop on battery", kLaptopOnBattery, "Battery Power", true},
      {"laptop plugged in", plugged, "AC Power", true},
      {"full battery, no mains listed", fullNoMains, "AC Power", true},
      {"desktop without supply", {{"proc/cpuinfo", "model name\t: X\n"}}, std::nullopt, false},
      {"only a peripheral battery",
       {{"sys/class/power_supply/hid/type", "Battery\n"},
        {"sys/class/power_supply/hid/scope", "Device\n"}},
       std::nullopt,
       false},
      {"USB-C charger online",
       {{"sys/class/power_supply/ucsi/type", "USB\n"},
        {"sys/class/power_supply/ucsi/online", "1\n"}},
       "AC Power",
       true},
      {"UPS on battery",
       {{"sys/class/power_supply/ups/type", "UPS\n"},
        {"sys/class/power_supply/ups/status", "Discharging\n"}},
       "UPS Power",
       true},
      {"empty battery slot, mains offline", emptySlot, std::nullopt, true},
      {"garbage attributes",
       {{"sys/class/power_supply/AC/type", "Mains\n"},
        {"sys/class/power_supply/AC/online", "yes please\n"}},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps attributes of an earlier tree from leaking into the next
    // one.
    testsupport::TempDir root;
    writeTree(root.path(), c.tree);
    const pf::MachineState machine(root.path());
    const auto snapshot = machine.powerSourcesSnapshot();
    ASSERT_EQ(snapshot.has_value(), c.hasSnapshot);
    // Snapshot presence was already checked against the table, so skipping here hides nothing; it
    // just avoids dereferencing an empty optional.
    if (snapshot) {
      EXPECT_EQ(pf::MachineState::providingPowerSourceType(*snapshot), c.providing);
    }
  }
}

TEST(MachineState, LowPowerModeIsTheLowPowerPlatformProfile) {
  // The match is exact and case-sensitive once the line ending is gone: "low-power" counts with or
  // without a newline, "Low-Power" does not. A nullopt profile means that the file is never
  // written, and that reads as off.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"low-power\n", true},    {"low-power", true},    {"balanced\n", false},
      {"performance\n", false}, {"Low-Power\n", false}, {std::nullopt, false},
  };
  for (const auto& [profile, expected] : cases) {
    SCOPED_TRACE(profile.value_or("<absent>"));
    testsupport::TempDir root;
    if (profile) writeTree(root.path(), {{"sys/firmware/acpi/platform_profile", *profile}});
    EXPECT_EQ(pf::MachineState(root.path()).isLowPowerModeEnabled(), expected);
  }
}

TEST(MachineState, ThermalStateFromZonesAgainstTheirTripPoints) {
  // Builds the sysfs files of one thermal zone. Temperatures are strings in millidegrees Celsius,
  // so "60000" is 60 °C, and being strings they can also hold values that do not parse. Without a
  // mode argument no mode file is written, and such a zone still counts.
  auto zone = [](int n, const std::string& temp,
                 std::vector<std::pair<std::string, std::string>> trips,
                 std::optional<std::string> mode = std::nullopt) {
    std::map<std::string, std::string> tree;
    const std::string dir = "sys/class/thermal/thermal_zone" + std::to_string(n) + "/";
    tree[dir + "temp"] = temp + "\n";
    if (mode) tree[dir + "mode"] = *mode + "\n";
    // The shared index i ties a trip's type file to its temperature file, as in trip_point_1_type
    // and trip_point_1_temp.
    for (std::size_t i = 0; i < trips.size(); ++i) {
      tree[dir + "trip_point_" + std::to_string(i) + "_type"] = trips[i].first + "\n";
      tree[dir + "trip_point_" + std::to_string(i) + "_temp"] = trips[i].second + "\n";
    }
    return tree;
  };
  auto merge = [](std::map<std::string, std::string> a,
                  const std::map<std::string, std::string>& b) {
    // insert() keeps the existing entry when a key occurs twice, so merged zones need different
    // numbers; otherwise the second zone would be dropped silently.
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::vector<std::pair<std::string, std::string>> laptopTrips = {
      {"active", "60000"}, {"passive", "90000"}, {"hot", "98000"}, {"critical", "105000"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    pf::ThermalState expected;
  };
  // A trip is reached at its exact temperature. With the laptop trips, 60000 reaches active and
  // gives fair, 89999 is one short of passive and stays fair, 90000 gives serious and 105000 gives
  // critical. A hot trip alone also gives serious. Trips at or below zero are ignored, or a zone
  // at 40000 would count as past its critical trip at 0. A temperature that does not parse or is
  // too large for a number leaves the result nominal.
  const std::vector<Case> cases = {
      {"no zones", {}, pf::ThermalState::nominal},
      {"cool", zone(0, "45000", laptopTrips), pf::ThermalState::nominal},
      {"fan running", zone(0, "60000", laptopTrips), pf::ThermalState::fair},
      {"just below passive", zone(0, "89999", laptopTrips), pf::ThermalState::fair},
      {"at passive", zone(0, "90000", laptopTrips), pf::ThermalState::serious},
      {"hot only", zone(0, "99000", {{"hot", "98000"}}), pf::ThermalState::serious},
      {"critical", zone(0, "105000", laptopTrips), pf::ThermalState::critical},
      {"worst zone wins", merge(zone(0, "30000", laptopTrips), zone(1, "91000", laptopTrips)),
       pf::ThermalState::serious},
      {"disabled zone ignored", zone(0, "120000", laptopTrips, "disabled"),
       pf::ThermalState::nominal},
      {"unused trip at 0 ignored", zone(0, "40000", {{"critical", "0"}, {"passive", "-273000"}}),
       pf::ThermalState::nominal},
      {"unreadable temperature", zone(0, "n/a", laptopTrips), pf::ThermalState::nominal},
      {"huge number", zone(0, "99999999999999999999999", laptopTrips), pf::ThermalState::nominal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    writeTree(root.path(), c.tree);
    EXPECT_EQ(pf::MachineState(root.path()).thermalState(), c.expected) << rawValue(c.expected);
  }
}

TEST(MachineState, ProcessorBrandIsTheFirstModelName) {
  // The key may be padded with a tab or a space, and trailing blanks of the value are dropped.
  // With several processors the first entry wins, so "other" must not appear.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ "
       "1.90GHz\n"
       "processor\t: 1\nmodel name\t: other\n",
       "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      {"model name : Apple M1 Pro  \n", "Apple M1 Pro"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\n", ""},  // no brand on this architecture
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& [cpuinfo, brand] : cases) {
    testsupport::TempDir root;
    // An absent file and an empty one are separate cases, and both must give an empty brand.
    if (cpuinfo) writeTree(root.path(), {{"proc/cpuinfo", *cpuinfo}});
    EXPECT_EQ(pf::MachineState(root.path()).cpuBrandString(), brand);
  }
}

// A newline is not in the set because callers pass text split by getline(), which has already
// removed it.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Blank text has to leave here, since substr() throws when its start is npos. Otherwise the
  // length is last - first + 1: for " ab " that is 2 - 1 + 1 = 2.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// The first line of a file of the running machine, trimmed; nothing when unreadable.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // An empty file also gives nullopt, because getline() fails at once, while a blank first line
  // gives an empty string.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return trim(line);
}

// Whatever the machine (a laptop, a desktop, a container that hides /sys),
// every answer agrees with what its kernel lists.
TEST(MachineState, ReadsTheRunningMachineWithoutFailing) {
  const pf::MachineState machine;
  EXPECT_EQ(machine.root(), std::filesystem::path("/"));

  // Power: only supplies the kernel lists, with their type, none a peripheral's.
  const std::filesystem::path supplies = "/sys/class/power_supply";
  std::error_code error;
  std::set<std::string> listed;
  // The error_code forms make a missing or hidden directory end the loop with an empty set instead
  // of throwing.
  for (std::filesystem::directory_iterator it(supplies, error), end; !error && it != end;
       it.increment(error)) {
    listed.insert(it->path().filename().string());
  }
  std::optional<pf::PowerSourcesSnapshot> snapshot;
  ASSERT_NO_THROW(snapshot = machine.powerSourcesSnapshot());
  // This holds in one direction only: a machine whose listed supplies are all peripherals has no
  // snapshot either.
  if (listed.empty()) {
    EXPECT_FALSE(snapshot.has_value());
  }
  if (snapshot) {
    EXPECT_FALSE(snapshot->supplies.empty());
    std::set<std::string> names;
    for (const pf::PowerSupply& supply : snapshot->supplies) {
      SCOPED_TRACE(supply.name);
      EXPECT_TRUE(listed.contains(supply.name));
      // insert() reports false for a name already seen, so this catches a supply listed twice.
      EXPECT_TRUE(names.insert(supply.name).second);
      EXPECT_FALSE(supply.type.empty());
      // firstLine() returns an optional, and nullopt never equals a string, so a supply whose type
      // file cannot be read fails here too.
      EXPECT_EQ(firstLine(supplies / supply.name / "type"), supply.type);
      EXPECT_NE(supply.scope, "Device");
    }
    const auto providing = pf::MachineState::providingPowerSourceType(*snapshot);
    // Having no provider is a legitimate answer, as with an empty battery slot and the mains
    // offline, so it is not treated as a failure.
    if (providing) {
      EXPECT_TRUE(*providing == pf::kACPowerType || *providing == pf::kBatteryPowerType ||
                  *providing == pf::kUPSPowerType)
          << *providing;
    }
  }

  // Low power: exactly when the platform profile (often absent) says so.
  EXPECT_EQ(machine.isLowPowerModeEnabled(),
            firstLine("/sys/firmware/acpi/platform_profile") == "low-power");

  // Thermal state: one of the four, nominal when no thermal zone is listed.
  const pf::ThermalState thermal = machine.thermalState();
  EXPECT_TRUE(thermal == pf::ThermalState::nominal || thermal == pf::ThermalState::fair ||
              thermal == pf::ThermalState::serious || thermal == pf::ThermalState::critical);
  bool zoneListed = false;
  // The error variable can be reused because constructing the iterator clears it on success.
  for (std::filesystem::directory_iterator it("/sys/class/thermal", error), end;
       !error && it != end; it.increment(error)) {
    zoneListed = zoneListed || it->path().filename().string().starts_with("thermal_zone");
  }
  // Nothing is checked for the opposite case, since a machine with zones may be in any of the four
  // states.
  if (!zoneListed) {
    EXPECT_EQ(thermal, pf::ThermalState::nominal);
  }

  // Brand: the value of the first "model name" line, when /proc/cpuinfo has one.
  std::optional<std::string> modelName;
  std::ifstream cpuinfo("/proc/cpuinfo");
  // modelName is tested before getline(), so reading stops at the first match and later processors
  // cannot replace it.
  for (std::string line; !modelName && std::getline(cpuinfo, line);) {
    const auto colon = line.find(':');
    // The split is at the first colon, so a value that contains colons itself stays whole.
    if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name")
      modelName = trim(line.substr(colon + 1));
  }
  const std::string brand = machine.cpuBrandString();
  EXPECT_EQ(brand, modelName.value_or(""));
  EXPECT_EQ(brand.find('\n'), std::string::npos);
  // Asking again must give the same answer.
  EXPECT_EQ(machine.cpuBrandString(), brand);
}

}  // namespace
