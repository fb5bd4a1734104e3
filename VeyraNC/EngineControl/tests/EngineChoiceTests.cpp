// Tests of the engine choice: Auto's table, enumerations and the environment probe.
#include "VeyraNC/EngineControl/EngineChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeyraNC/EngineControl/NCMachineProbe.h"
#include "platform/foundation/Files.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

namespace pf = platform::foundation;
namespace cm = platform::coreml;

// Lets a case name only the conditions that differ from an ordinary machine: {.battery = true} is
// a cool computer with a Neural Engine, on battery, with no noise estimate.
struct Env {
  // The Neural Engine is on by default here, unlike in a default NCEnvironment, so cases without
  // one have to say .ane = false.
  bool ane = true, m1 = false, battery = false, lowPower = false, hot = false;
  std::optional<float> snr;
  // Fills NCEnvironment by position, so the order has to follow its field order. All but the last
  // are flags, and a swap of two would still compile.
  NCEnvironment make() const { return {ane, m1, battery, lowPower, hot, snr}; }
};

// Tests the Auto rule alone, before slow-start substitution and without regard to which models are
// installed.
TEST(AutoEngineChoice, RuleTable) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Env env;
    const char* id;
    const char* reason;
  };
  // The first rule that applies wins: low power, then heat, then a missing Neural Engine, then
  // battery or mains. On mains a ratio of 0 or less counts as very noisy, so 0 does and 0.001 does
  // not. On battery it must exceed 10 to count as quiet, so 10 stays on the Neural Engine and
  // 10.001 moves to fe-base. NaN fails both comparisons and acts like no estimate.
  const Case cases[] = {
      {{.lowPower = true, .hot = true}, "fe-tiny", "Low Power Mode is on"},  // Low Power Mode first
      {{.ane = false, .lowPower = true}, "fe-tiny", "Low Power Mode is on"},
      {{.hot = true}, "fe-tiny", "this computer is running hot"},
      {{.ane = false, .hot = true}, "fe-tiny", "this computer is running hot"},
      {{.ane = false}, "fe-small", "lowest delay for calls on this computer"},
      {{.ane = false, .battery = true, .snr = 30.f},
       "fe-small",
       "lowest delay for calls on this computer"},
      {{.ane = false, .battery = true, .snr = -5.f},
       "fe-small",
       "lowest delay for calls on this computer"},
      {{}, "dpdfnet2-ane", "plugged in, balanced choice"},
      {{.snr = 0.f}, "dpdfnet2-ane", "plugged in, and it is very noisy"},
      {{.snr = -20.f}, "dpdfnet2-ane", "plugged in, and it is very noisy"},
      {{.snr = 0.001f}, "dpdfnet2-ane", "plugged in, balanced choice"},
      {{.snr = nan}, "dpdfnet2-ane", "plugged in, balanced choice"},
      {{.snr = -inf}, "dpdfnet2-ane", "plugged in, and it is very noisy"},
      {{.battery = true}, "dpdfnet2-ane", "on battery, Neural Engine keeps it cheap"},
      {{.battery = true, .snr = 10.f}, "dpdfnet2-ane", "on battery, Neural Engine keeps it cheap"},
      {{.battery = true, .snr = 10.001f}, "fe-base", "on battery, and it is quiet around you"},
      {{.battery = true, .snr = inf}, "fe-base", "on battery, and it is quiet around you"},
      {{.battery = true, .snr = nan}, "dpdfnet2-ane", "on battery, Neural Engine keeps it cheap"},
      // The Auto rule itself never substitutes; resolve does.
      {{.m1 = true}, "dpdfnet2-ane", "plugged in, balanced choice"},
  };
  for (const auto& c : cases) {
    const auto env = c.env.make();
    SCOPED_TRACE(c.reason);
    // Id and reason are compared together, because several rules give the same engine and only the
    // reason shows which one applied.
    EXPECT_EQ(autoEngineChoice(env), (EngineChoice{c.id, c.reason}));
  }
}

// Adds the mode and the slow-start substitution on top of the Auto rule. The answer here is a
// wish: resolve takes no catalogue, so it can name a model that is not installed or does not
// exist.
TEST(AutoEngineChoice, ResolutionByModeWithSlowNeuralEngineSubstitution) {
  struct Case {
    NCMode mode;
    const char* manual;
    Env env;
    const char* id;
    const char* reason;
  };
  const char* slow = "the Neural Engine is slow to start on this computer";
  // Substitution touches Auto's pick only. On a slow-start machine dpdfnet2-ane becomes
  // dpdfnet2-cpu with a new reason, but at a ratio of 20 on battery the pick is fe-base, which
  // needs no Neural Engine and keeps its own reason. Manual ids pass through unchecked, even an
  // empty one. Quietest and Off ignore the state of the machine, and Battery reacts to heat just
  // as it does to low power.
  const Case cases[] = {
      {NCMode::auto_, "", {.m1 = true}, "dpdfnet2-cpu", slow},
      {NCMode::auto_, "", {.m1 = true, .battery = true}, "dpdfnet2-cpu", slow},
      {NCMode::auto_,
       "",
       {.m1 = true, .battery = true, .snr = 20.f},
       "fe-base",
       "on battery, and it is quiet around you"},
      {NCMode::auto_, "", {}, "dpdfnet2-ane", "plugged in, balanced choice"},
      {NCMode::manual, "dpdfnet2-ane", {.m1 = true}, "dpdfnet2-ane", "chosen manually"},
      {NCMode::manual, "dfn-ane", {.m1 = true}, "dfn-ane", "chosen manually"},
      {NCMode::manual, "no-such-engine", {}, "no-such-engine", "chosen manually"},
      {NCMode::manual, "", {}, "", "chosen manually"},
      {NCMode::quietest,
       "fe-tiny",
       {.ane = false, .battery = true, .lowPower = true, .hot = true},
       "dpdfnet8",
       "strongest model, ignores power cost"},
      {NCMode::quietest, "", {.m1 = true}, "dpdfnet8", "strongest model, ignores power cost"},
      {NCMode::battery, "", {}, "fe-base", "light model to spare the battery"},
      {NCMode::battery, "", {.hot = true}, "fe-tiny", "Low Power Mode — lightest model"},
      {NCMode::battery, "", {.lowPower = true}, "fe-tiny", "Low Power Mode — lightest model"},
      {NCMode::off, "dfn-cpu", {.hot = true}, "passthrough", "no processing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.mode)) + " " + c.manual);
    EXPECT_EQ(resolve(c.mode, c.manual, c.env.make()), (EngineChoice{c.id, c.reason}));
  }
  // The substitution table and its pass-through.
  EXPECT_EQ(slowANESubstitutes().size(), 3u);
  // The "r" stands for any earlier reason: a substitution replaces it, while an untouched choice
  // hands it back.
  EXPECT_EQ(substituteSlowANEChoice("dpdfnet4-ane", "r", true),
            (EngineChoice{"dpdfnet4-cpu", slow}));
  EXPECT_EQ(substituteSlowANEChoice("dfn-ane", "r", true), (EngineChoice{"dfn-cpu", slow}));
  EXPECT_EQ(substituteSlowANEChoice("dfn-ane", "r", false), (EngineChoice{"dfn-ane", "r"}));
  // An id outside the table is returned as it came, and so is one in a different case, since the
  // match is exact.
  EXPECT_EQ(substituteSlowANEChoice("fe-tiny", "r", true), (EngineChoice{"fe-tiny", "r"}));
  EXPECT_EQ(substituteSlowANEChoice("DFN-ANE", "r", true), (EngineChoice{"DFN-ANE", "r"}));
}

TEST(AutoEngineChoice, SlowStartBrandsAreExactlyTheFirstGeneration) {
  for (const char* brand : {"Apple M1", "Apple M1 Pro"})
    EXPECT_TRUE(prefersANEFreeDefault(brand)) << brand;
  // The whole string has to match. A prefix test would accept "Apple M1 Max", and the trailing
  // space shows that the brand is not trimmed at this point.
  for (const char* brand :
       {"Apple M1 Max", "Apple M1 Ultra", "Apple M2", "apple m1", "Apple M1 ", "", "AMD Ryzen 7"})
    EXPECT_FALSE(prefersANEFreeDefault(brand)) << brand;
}

// Fixes the spelling and order of the raw values, and checks that each one converts back to its
// own enumerator.
TEST(EnumerationsOfChoice, RawValuesAndOrder) {
  std::vector<std::string_view> modes;
  for (auto m : kNCModeAllCases) modes.push_back(rawValue(m));
  EXPECT_EQ(modes, (std::vector<std::string_view>{"auto", "quietest", "battery", "off", "manual"}));
  for (auto m : kNCModeAllCases) {
    EXPECT_EQ(NCModeFromRawValue(rawValue(m)), m);
    EXPECT_FALSE(title(m).empty());
    EXPECT_FALSE(summary(m).empty());
  }
  EXPECT_EQ(title(NCMode::auto_), "Auto");
  EXPECT_EQ(summary(NCMode::manual),
            "A specific model chosen in Settings › Models. Auto will not override it.");
  // Parsing is strict, and a bad value gives nullopt instead of a default mode, so the caller
  // decides what to fall back on.
  for (const char* bad : {"Auto", "AUTO", "auto ", "", "automatic"})
    EXPECT_EQ(NCModeFromRawValue(bad), std::nullopt);

  EXPECT_EQ(rawValue(EngineSection::ane), "Neural Engine");
  EXPECT_EQ(rawValue(EngineSection::cpu), "CPU");
  EXPECT_EQ(EngineSectionFromRawValue("Neural Engine"), EngineSection::ane);
  EXPECT_EQ(EngineSectionFromRawValue("CPU"), EngineSection::cpu);
  // The enumerator's name is not its raw value: ane is spelled "Neural Engine", so "ane" is
  // rejected.
  EXPECT_EQ(EngineSectionFromRawValue("ane"), std::nullopt);
  EXPECT_EQ(EngineSectionFromRawValue("cpu"), std::nullopt);

  std::vector<std::string_view> levels;
  for (auto l : kVADAggressivenessAllCases) levels.push_back(rawValue(l));
  EXPECT_EQ(levels, (std::vector<std::string_view>{"off", "relaxed", "balanced", "strict"}));
  for (auto l : kVADAggressivenessAllCases)
    EXPECT_EQ(VADAggressivenessFromRawValue(rawValue(l)), l);
  EXPECT_EQ(VADAggressivenessFromRawValue("Relaxed"), std::nullopt);
  EXPECT_EQ(VADAggressivenessFromRawValue("aggressive"), std::nullopt);
}

TEST(EnvironmentEquality, FlagsAndSNR) {
  const NCEnvironment a{true, false, true, false, false, std::nullopt};
  auto b = a;
  EXPECT_EQ(a, b);
  // A known ratio differs from an unknown one, not just from another number.
  b.estimatedSNR = 3.f;
  EXPECT_NE(a, b);
  auto c = b;
  EXPECT_EQ(b, c);
  c.estimatedSNR = 3.5f;
  EXPECT_NE(b, c);
  // Resets the ratio first, so the heat flag is the only difference left for the last comparison.
  c = b;
  c.thermallyStressed = true;
  EXPECT_NE(b, c);
}

// ---- the probe over fixture trees ------------------------------------------

void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& tree) {
  // Overwrites only the files named and leaves the rest of the tree alone, which lets a test
  // change a few readings later. Paths must not start with a slash, because joining an absolute
  // path would discard the root and write to the real system.
  for (const auto& [relative, text] : tree) {
    pf::files::createDirectories((root / relative).parent_path());
    pf::files::writeAtomically(root / relative, text);
  }
}

// Simulated, because the machine that runs the tests lists no Neural Engine of its own.
std::vector<cm::ComputeDevice> withNeuralEngine() {
  return {cm::ComputeDevice{cm::ComputeDeviceType::cpu, "CPU", 0},
          cm::testing::simulatedNeuralEngine()};
}
std::vector<cm::ComputeDevice> cpuOnly() {
  return {cm::ComputeDevice{cm::ComputeDeviceType::cpu, "CPU", 0}};
}

// The baseline machine: mains offline, battery discharging, and a brand that counts as slow to
// start. Temperatures are in thousandths of a degree, so the zone is at 52 degrees with a passive
// limit of 95 and a critical one of 105. The values end in a newline, as they do in the kernel's
// files.
const std::map<std::string, std::string> kLaptopOnBattery = {
    {"sys/class/power_supply/AC/type", "Mains\n"},
    {"sys/class/power_supply/AC/online", "0\n"},
    {"sys/class/power_supply/BAT0/type", "Battery\n"},
    {"sys/class/power_supply/BAT0/status", "Discharging\n"},
    {"sys/class/power_supply/BAT0/present", "1\n"},
    {"sys/firmware/acpi/platform_profile", "balanced\n"},
    {"sys/class/thermal/thermal_zone0/temp", "52000\n"},
    {"sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n"},
    {"sys/class/thermal/thermal_zone0/trip_point_0_temp", "95000\n"},
    {"sys/class/thermal/thermal_zone0/trip_point_1_type", "critical\n"},
    {"sys/class/thermal/thermal_zone0/trip_point_1_temp", "105000\n"},
    {"proc/cpuinfo", "processor\t: 0\nmodel name\t: Apple M1 Pro\n"},
};

TEST(NCEnvironmentProbe, FixtureMachines) {
  auto hot = kLaptopOnBattery;
  // At 96 degrees the zone is past the passive limit but below the critical one; the next variant,
  // at 106, is past both. The environment reports the two alike, as one heat flag.
  hot["sys/class/thermal/thermal_zone0/temp"] = "96000\n";
  auto critical = kLaptopOnBattery;
  critical["sys/class/thermal/thermal_zone0/temp"] = "106000\n";
  auto lowPower = kLaptopOnBattery;
  lowPower["sys/firmware/acpi/platform_profile"] = "low-power\n";
  auto plugged = kLaptopOnBattery;
  plugged["sys/class/power_supply/AC/online"] = "1\n";
  plugged["sys/class/power_supply/BAT0/status"] = "Charging\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    bool neuralEngine;
    NCEnvironment expected;
    const char* autoChoice;
  };
  // The last column runs the probed values through the choice. On battery a ratio of 4 is not
  // above 10, so Auto picks dpdfnet2-ane, which the slow-start brand turns into dpdfnet2-cpu. A
  // machine without power supply entries counts as plugged in, and an empty tree gives all flags
  // false instead of an error.
  const Case cases[] = {
      {"laptop on battery",
       kLaptopOnBattery,
       true,
       {true, true, true, false, false, 4.f},
       "dpdfnet2-cpu"},
      {"laptop plugged in", plugged, true, {true, true, false, false, false, 4.f}, "dpdfnet2-cpu"},
      {"desktop without supply",
       {{"proc/cpuinfo", "model name\t: AMD Ryzen 9 7950X 16-Core Processor\n"}},
       false,
       {false, false, false, false, false, 4.f},
       "fe-small"},
      {"hot zone", hot, true, {true, true, true, false, true, 4.f}, "fe-tiny"},
      {"critical zone", critical, true, {true, true, true, false, true, 4.f}, "fe-tiny"},
      {"low-power profile", lowPower, true, {true, true, true, true, false, 4.f}, "fe-tiny"},
      {"empty tree", {}, false, {false, false, false, false, false, 4.f}, "fe-small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so files from one machine cannot show up in the next.
    testsupport::TempDir root;
    writeTree(root.path(), c.tree);
    NCMachineProbe machine(pf::MachineState(root.path()),
                           c.neuralEngine ? withNeuralEngine : cpuOnly);
    const auto env = NCEnvironment::probe(4.f, machine);
    EXPECT_EQ(env, c.expected);
    EXPECT_EQ(resolve(NCMode::auto_, "", env).engineID, c.autoChoice);
    // The ratio is handed through from the caller and not measured by the probe, so an absent one
    // stays absent.
    EXPECT_EQ(NCEnvironment::probe(std::nullopt, machine).estimatedSNR, std::nullopt);
  }
}

// The brand and the Neural Engine are read once; power and heat are read
// together at most once a second (the status tick probes ten times a second:
// before, that was ten reads of the kernel's files a second).
TEST(NCEnvironmentProbe, BrandAndNeuralEngineAreReadOncePowerAndHeatOnceASecond) {
  testsupport::TempDir root;
  writeTree(root.path(), kLaptopOnBattery);
  int deviceReads = 0;
  // The clock is under the test's control. Starting it an hour in leaves room to step it back
  // later on.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // Both functions capture by reference, so assigning to now moves the probe's clock and each
  // device query is counted.
  NCMachineProbe machine(
      pf::MachineState(root.path()),
      [&] {
        ++deviceReads;
        return withNeuralEngine();
      },
      [&] { return now; });
  const auto first = NCEnvironment::probe(std::nullopt, machine);
  EXPECT_TRUE(first.prefersANEFreeDefault && first.onBattery && !first.thermallyStressed);

  // Changes every reading at once, including the brand to one that is not slow to start. A probe
  // that read the brand again would therefore clear prefersANEFreeDefault.
  writeTree(root.path(), {{"proc/cpuinfo", "model name\t: Apple M1 Max\n"},
                          {"sys/class/power_supply/AC/online", "1\n"},
                          {"sys/class/thermal/thermal_zone0/temp", "99000\n"},
                          {"sys/firmware/acpi/platform_profile", "low-power\n"}});
  struct Step {
    std::chrono::milliseconds after;  // since the first probe
    bool fresh;                       // power and heat as the tree says now
  };
  using std::chrono::milliseconds;
  // The limit is inclusive: after 999 ms the old reading is still served, and at exactly 1000 ms a
  // new one is taken.
  for (const Step step : {Step{milliseconds(0), false}, Step{milliseconds(999), false},
                          Step{milliseconds(1000), true}}) {
    SCOPED_TRACE(step.after.count());
    const auto at = std::chrono::steady_clock::time_point() + std::chrono::hours(1) + step.after;
    now = at;
    const auto env = NCEnvironment::probe(std::nullopt, machine);
    EXPECT_TRUE(env.prefersANEFreeDefault) << "the brand is cached";
    EXPECT_TRUE(env.hasNeuralEngine);
    // The first probe saw battery, cool and normal power; the changed tree says mains, hot and low
    // power. All three flags have to flip together, since one reading covers them.
    EXPECT_EQ(env.onBattery, !step.fresh);
    EXPECT_EQ(env.thermallyStressed, step.fresh);
    EXPECT_EQ(env.lowPowerMode, step.fresh);
  }
  // Four probes so far, with a single query of the device list.
  EXPECT_EQ(deviceReads, 1);
  // A clock that went back reads afresh rather than keep an old reading.
  writeTree(root.path(), {{"sys/class/thermal/thermal_zone0/temp", "52000\n"}});
  // Puts the clock four seconds before the first probe and so before the latest reading, which was
  // hot. Only a new read can see the 52 degrees just written.
  now -= std::chrono::seconds(5);
  EXPECT_FALSE(NCEnvironment::probe(std::nullopt, machine).thermallyStressed);
}

TEST(NCEnvironmentProbe, TheRunningMachineHasNoNeuralEngine) {
  // The model runtime lists the CPU only here, so Auto never picks a Neural Engine model.
  NCMachineProbe machine;
  EXPECT_FALSE(machine.hasNeuralEngine());
  // Without a machine argument the probe uses its own default machine, which has to agree with the
  // one built above.
  EXPECT_EQ(NCEnvironment::probe(std::nullopt).hasNeuralEngine, false);
}

}  // namespace
}  // namespace veyra::nc
