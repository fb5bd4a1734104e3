// Tests of the machine state over fixture trees.
#include "platform/foundation/MachineState.h"

#include "platform/foundation/Files.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <map>

namespace pf = platform::foundation;
namespace files = platform::foundation::files;

namespace {

// Writes a fixture tree: path (relative to the root) -> file contents.
void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [relative, text] : tree) {
    const auto file = root / relative;
    files::createDirectories(file.parent_path());
    files::writeAtomically(file, text);
  }
}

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
  auto fullNoMains = kLaptopOnBattery;
  fullNoMains.erase("sys/class/power_supply/AC/type");
  fullNoMains.erase("sys/class/power_supply/AC/online");
  fullNoMains["sys/class/power_supply/BAT0/status"] = "Full\n";
  auto emptySlot = kLaptopOnBattery;
  emptySlot["sys/class/power_supply/BAT0/present"] = "0\n";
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
    testsupport::TempDir root;
    writeTree(root.path(), c.tree);
    const pf::MachineState machine(root.path());
    const auto snapshot = machine.powerSourcesSnapshot();
    ASSERT_EQ(snapshot.has_value(), c.hasSnapshot);
    if (snapshot) {
      EXPECT_EQ(pf::MachineState::providingPowerSourceType(*snapshot), c.providing);
    }
  }
}

TEST(MachineState, LowPowerModeIsTheLowPowerPlatformProfile) {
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
  auto zone = [](int n, const std::string& temp,
                 std::vector<std::pair<std::string, std::string>> trips,
                 std::optional<std::string> mode = std::nullopt) {
    std::map<std::string, std::string> tree;
    const std::string dir = "sys/class/thermal/thermal_zone" + std::to_string(n) + "/";
    tree[dir + "temp"] = temp + "\n";
    if (mode) tree[dir + "mode"] = *mode + "\n";
    for (std::size_t i = 0; i < trips.size(); ++i) {
      tree[dir + "trip_point_" + std::to_string(i) + "_type"] = trips[i].first + "\n";
      tree[dir + "trip_point_" + std::to_string(i) + "_temp"] = trips[i].second + "\n";
    }
    return tree;
  };
  auto merge = [](std::map<std::string, std::string> a,
                  const std::map<std::string, std::string>& b) {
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
    if (cpuinfo) writeTree(root.path(), {{"proc/cpuinfo", *cpuinfo}});
    EXPECT_EQ(pf::MachineState(root.path()).cpuBrandString(), brand);
  }
}

TEST(MachineState, ReadsTheRunningMachineWithoutFailing) {
  const pf::MachineState machine;
  (void)machine.powerSourcesSnapshot();
  (void)machine.isLowPowerModeEnabled();
  (void)machine.thermalState();
  (void)machine.cpuBrandString();
}

}  // namespace
