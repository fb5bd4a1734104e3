// The server's device backends as a list, and the bootstrap that chooses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/PlugInHost.h"
#include "platform/coreaudio/detail/AudioObject.h"
#include "testsupport/TempDir.h"

namespace platform::coreaudio {
namespace {

using namespace std::chrono_literals;

// A backend of one input device whose every sample is `level`, with cycles of
// 480 frames at 48 kHz on the manual clock: the smallest thing a backend is.
class FakeBackend final : public DeviceBackend {
 public:
  // Holds a reference to its backend, so the backend must outlive every use of the device. The
  // backend owns the timing and sample level, while the device carries the `DeviceIO`, laid out
  // with one input entry, no outputs and 480 frames.
  struct Device final : ValueObject, AudioDevice {
    Device(FakeBackend& b, AudioObjectID id) : backend(b), id_(id), io_(IOLayout{{1}, {}, 480}) {}
    FakeBackend& backend;
    AudioObjectID id_;
    DeviceIO io_;
    AudioObjectID deviceID() const override { return id_; }
    bool isHidden() override { return false; }
    bool isAlive() override { return true; }
    std::optional<std::string> deviceUID() override { return backend.uid; }
    double nominalRate() override { return 48000; }
    DeviceIO& io() override { return io_; }
    // Each start of IO re-anchors the schedule, so the first cycle falls due 10 ms after the start
    // and sample time begins again at 0.
    void ioStarted() override { backend.anchor = backend.server.hostTime(), backend.cycles = 0; }
    void ioStopped() override {}
    // Must agree with `value()`, which answers the UID for any selector other than the name. A
    // property added here needs its own branch there.
    bool has(const AudioObjectPropertyAddress& a) override {
      return a.mSelector == kAudioObjectPropertyName ||
             a.mSelector == kAudioDevicePropertyDeviceUID;
    }
    bool settable(const AudioObjectPropertyAddress&) override { return false; }
    OSStatus value(const AudioObjectPropertyAddress& a, std::uint32_t, const void*,
                   PropertyValue& out) override {
      out = PropertyValue::string(a.mSelector == kAudioObjectPropertyName ? backend.deviceName
                                                                          : backend.uid);
      return 0;
    }
  };

  // `uid` is built from `deviceName`, not from `n`, which has been moved from by then. This relies
  // on `deviceName` being declared before `uid`, since members initialise in declaration order.
  FakeBackend(AudioServer& s, std::string n, std::vector<std::string>* log)
      : server(s), deviceName(std::move(n)), uid(deviceName + "-uid"), log_(log) {}
  std::string_view name() const override { return deviceName; }
  void start() override {
    device = std::make_shared<Device>(*this, server.allocateObjectIDs(1));
    server.registerObject(device->deviceID(), device);
    server.registerDevice(device);
    if (log_) log_->push_back("start " + deviceName);
  }
  // Logs before the early return, so a stop is recorded even when there is no device. The order
  // below matters: IO stops first, then the device leaves the server, and the pointer is reset
  // last because its ID is needed for both unregister calls.
  void stop() override {
    if (log_) log_->push_back("stop " + deviceName);
    if (!device) return;
    device->io().stopAll();
    server.unregisterDevice(device->deviceID());
    server.unregisterObject(device->deviceID());
    device.reset();
  }
  // Gives the host time of the next due cycle, or nothing while no IO is running. 480 frames at 48
  // kHz last 10'000'000 ns, so an anchor of 0 gives cycles at 10, 20 and 30 ms. Multiplying from
  // the anchor rather than adding to the last time keeps late calls from shifting the schedule.
  std::optional<std::uint64_t> nextManualCycle() override {
    if (!device || !device->io().running()) return std::nullopt;
    return anchor + (cycles + 1) * 10'000'000ull;
  }
  // The input must be filled before `cycle()` so that the procedures see it. The sample time uses
  // the count before the increment: the first cycle is stamped 0 and the second 480. Incrementing
  // afterwards is also what moves `nextManualCycle()` on to the next slot.
  void runManualCycle(std::uint64_t hostTime) override {
    std::fill_n(device->io().input(0), 480, level);
    AudioTimeStamp t;
    t.mSampleTime = static_cast<double>(cycles * 480);
    t.mHostTime = hostTime;
    device->io().cycle(480, t, t, t);
    ++cycles;
  }

  AudioServer& server;
  std::string deviceName;
  std::string uid;
  std::shared_ptr<Device> device;
  std::uint64_t anchor = 0;
  std::uint64_t cycles = 0;
  float level = 0.25f;

 private:
  std::vector<std::string>* log_;
};

// The factory keeps its own copy of the name but just a pointer to the log, so the log must
// outlive any server made from it. A null log turns recording off.
DeviceBackendFactory fake(std::string name, std::vector<std::string>* log = nullptr) {
  return [name, log](AudioServer& s) -> std::unique_ptr<DeviceBackend> {
    return std::make_unique<FakeBackend>(s, name, log);
  };
}

// The log is declared outside the block because the backends still write to it when the server
// goes away at the end of the block.
TEST(DeviceBackends, TheServerRunsOnTheBackendsOfItsOptions) {
  std::vector<std::string> log;
  {
    auto server =
        AudioServer::create({ClockMode::manual, {fake("Fake A", &log), fake("Fake B", &log)}});
    auto previous = AudioServer::setCurrent(server);
    ASSERT_EQ(server->backends().size(), 2u);
    EXPECT_EQ(server->backends()[1]->name(), "Fake B");
    EXPECT_EQ(server->findBackend<SimulatedDevices>(), nullptr);
    EXPECT_THROW(server->simulated(), std::logic_error);
    EXPECT_THROW(server->plugIns(), std::logic_error);

    const auto devices = readObjectListProperty(kAudioObjectSystemObject,
                                                globalAddress(kAudioHardwarePropertyDevices));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ(readStringProperty(devices->at(0), globalAddress(kAudioObjectPropertyName)),
              "Fake A");
    EXPECT_EQ(translateUIDToDevice(kAudioObjectSystemObject, "Fake B-uid"), devices->at(1));
    EXPECT_EQ(server->defaultInputDevice(), devices->at(0));

    // An IO procedure on a backend's device runs on the server's manual clock.
    std::atomic<int> calls{0};
    float seen = 0;
    AudioDeviceIOProcID proc = nullptr;
    // The block captures locals by reference, so the procedure must be stopped before they go out
    // of scope.
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, devices->at(1), nullptr,
                  [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*) {
                    seen = static_cast<const float*>(in->mBuffers[0].mData)[0];
                    ++calls;
                  }),
              0);
    ASSERT_EQ(AudioDeviceStart(devices->at(1), proc), 0);
    // Cycles fall due at 10, 20, 30, 40 and 50 ms after the start. The sixth is due at 60 ms, so
    // stopping at 55 ms gives five calls without landing on a boundary.
    server->advance(55ms);
    EXPECT_EQ(calls.load(), 5);
    EXPECT_FLOAT_EQ(seen, 0.25f);
    EXPECT_EQ(AudioDeviceStop(devices->at(1), proc), 0);
    // With IO stopped, `nextManualCycle()` returns nothing, so the clock moves on without further
    // calls.
    server->advance(50ms);
    EXPECT_EQ(calls.load(), 5);
    AudioServer::setCurrent(previous);
  }
  // Checked after the block so that teardown is included: backends stop in the reverse of their
  // start order.
  EXPECT_EQ(log, (std::vector<std::string>{"start Fake A", "start Fake B", "stop Fake B",
                                           "stop Fake A"}));
}

TEST(DeviceBackends, TheDefaultListIsTheSimulatedDevicesAndThePlugInHost) {
  auto server = AudioServer::create({ClockMode::manual});
  ASSERT_EQ(server->backends().size(), 2u);
  EXPECT_EQ(server->backends()[0]->name(), "simulated");
  EXPECT_EQ(server->backends()[1]->name(), "plug-ins");
  EXPECT_NO_THROW(server->simulated());
  EXPECT_NO_THROW(server->plugIns());
  // Time can be advanced by hand on a manual clock; on a realtime one, `advance()` must throw.
  EXPECT_THROW(AudioServer::create({ClockMode::realtime})->advance(1ms), std::logic_error);
}

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // `getenv` may not survive `setenv`. A null `value` unsets the variable, whereas "" sets it to
  // empty. The name is kept as a pointer and must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from being set to "" and decides whether
  // the destructor unsets or restores it.
  std::optional<std::string> previous_;
};

TEST(Bootstrap, ChoosesTheBackendKind) {
  // The factory member is null because choosing a kind returns a name and builds no backends.
  auto kind = [](std::string name, bool available) {
    return DeviceBackendKind{name, [available] { return available; }, nullptr};
  };
  struct Case {
    const char* env;
    std::optional<std::string> forced;
    bool pipewireAvailable;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, true, "pipewire"},    // reachable: preferred
      {nullptr, std::nullopt, false, "simulated"},  // not reachable: the embedded default
      {"", std::nullopt, true, "pipewire"},         // an empty variable counts as unset
      {"simulated", std::nullopt, true, "simulated"},
      {"pipewire", std::nullopt, false, "pipewire"},              // forced even when not reachable
      {"pipewire", std::string("simulated"), true, "simulated"},  // the option beats the variable
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each case starts from the original environment.
    ScopedEnv env(kBackendEnvironmentVariable, c.env);
    AudioServerBootstrap b;
    b.backend = c.forced;
    // The list holds just "pipewire", so the cases expecting "simulated" show that this kind is
    // known without being listed.
    b.kinds = {kind("pipewire", c.pipewireAvailable)};
    EXPECT_EQ(chooseDeviceBackendKind(b), c.expected) << (c.env ? c.env : "(unset)");
  }
  ScopedEnv env(kBackendEnvironmentVariable, "pulse");
  try {
    chooseDeviceBackendKind({});
    FAIL() << "an unknown backend was accepted";
  } catch (const AudioServerBootstrapError& e) {
    EXPECT_STREQ(e.what(), "unknown audio backend \"pulse\" (known: simulated)");
  }
}

TEST(Bootstrap, MakesTheProcessServerAndLoadsTheDrivers) {
  // Unset so that a value from the surrounding environment cannot change which backend is chosen.
  ScopedEnv env(kBackendEnvironmentVariable, nullptr);
  testsupport::TempDir dir;
  auto previous = AudioServer::current();
  AudioServerBootstrap b;
  b.driverFolder = COREAUDIO_TEST_PLUGINS;
  b.storageFolder = dir / "state";
  b.clock = ClockMode::manual;
  auto server = bootstrapAudioServer(b);
  EXPECT_EQ(AudioServer::current(), server);
  EXPECT_EQ(server->clockMode(), ClockMode::manual);
  EXPECT_EQ(server->plugIns().clientBundleID(), "app.marovel.veyra");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state"));
  const auto plugIns = readObjectListProperty(kAudioObjectSystemObject,
                                              globalAddress(kAudioHardwarePropertyPlugInList));
  ASSERT_TRUE(plugIns);
  // An assertion rather than an expectation, since `front()` on an empty list would be undefined.
  ASSERT_EQ(plugIns->size(), 1u);
  EXPECT_EQ(readStringProperty(plugIns->front(), globalAddress(kAudioPlugInPropertyBundleID)),
            "test.coreaudio.loopback");

  // A kind of its own: the server is made of exactly its backends.
  b.kinds = {DeviceBackendKind{"fake", nullptr, [](const AudioServerBootstrap&) {
                                 // The null availability check does not keep this kind from being
                                 // chosen, though neither the option nor the variable names it.
                                 return std::vector<DeviceBackendFactory>{fake("Fake C")};
                               }}};
  auto other = bootstrapAudioServer(b);
  EXPECT_EQ(AudioServer::current(), other);
  ASSERT_EQ(other->backends().size(), 1u);
  EXPECT_EQ(other->backends()[0]->name(), "Fake C");
  // Puts back the server that was current before the test, as both bootstraps replaced it.
  AudioServer::setCurrent(previous);
}

}  // namespace
}  // namespace platform::coreaudio
