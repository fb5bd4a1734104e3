// Tests of the leg's device units: every failing set-up call, conversion and binding.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "LegTestSupport.h"
#include "VeyraAudioPipeline/PipelineNotifications.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;

// Runs a leg's create, start, stop and render paths against a simulated audio server and checks
// which errors, rates and samples come out. Each case builds its own server, adds devices to it
// and then creates a leg on them. A fault has to be injected before the call meant to fail: before
// create for set-up faults, between create and start for start faults. Failures are read from the
// thrown error's kind and message, so the texts are part of the contract. Most cases share
// nothing, but the last test changes the process-wide notification center and has to restore it.
struct CallFault {
  const char* call;
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
  // Whether the leg is configured with an output device. Without one the optional is empty, and
  // the rows that use it that way concern the input unit alone.
  bool withOutput;
  std::string text;
  int skip = 0;  ///< matching calls let through first: 1 reaches the output unit's own call
};

// Each failing audio-server call of the unit setup ends it with its own text.
TEST(HardwareUnits, EveryFailingSetupCallHasItsText) {
  constexpr ca::OSStatus bad = -10851;
  const std::string status = " failed (OSStatus=-10851)";
  // Call, selector, scope and element together pick the call to fail, and where both units make
  // the same call, skip tells them apart. For example, selector 2003 with scope 2 and element 0
  // appears twice: with skip 0 it hits the input unit's DisableIO output, with skip 1 that call
  // passes and the output unit's EnableIO output fails. The StreamFormat output row needs no skip,
  // because its scope and element differ from those of the input unit's rows.
  const std::vector<CallFault> cases{
      {"AudioUnitSetProperty", 2003, 1, 1, false, "AudioUnitSetProperty(EnableIO input)" + status},
      {"AudioUnitSetProperty", 2003, 2, 0, false,
       "AudioUnitSetProperty(DisableIO output)" + status},
      {"AudioUnitSetProperty", 2000, 0, 0, false,
       "AudioUnitSetProperty(CurrentDevice input)" + status},
      {"AudioUnitGetProperty", 2000, 0, 0, false,
       "AudioUnitGetProperty(CurrentDevice, input unit)" + status},
      {"AudioUnitGetProperty", 8, 1, 1, false, "AudioUnitGetProperty(StreamFormat input)" + status},
      {"AudioUnitSetProperty", 8, 2, 1, false,
       "AudioUnitSetProperty(StreamFormat input client)" + status},
      {"AudioUnitGetProperty", 14, 0, 0, false,
       "AudioUnitGetProperty(MaximumFramesPerSlice input)" + status},
      {"AudioUnitSetProperty", 2005, 0, 0, false,
       "AudioUnitSetProperty(SetInputCallback)" + status},
      {"AudioUnitSetProperty", 8, 1, 0, true, "AudioUnitSetProperty(StreamFormat output)" + status},
      {"AudioUnitSetProperty", 23, 1, 0, true, "AudioUnitSetProperty(SetRenderCallback)" + status},
      // The output unit repeats calls the input unit made before it.
      {"AudioUnitSetProperty", 2003, 2, 0, true, "AudioUnitSetProperty(EnableIO output)" + status,
       1},
      {"AudioUnitSetProperty", 2003, 1, 1, true,
       "AudioUnitSetProperty(DisableIO output-input)" + status, 1},
      {"AudioUnitSetProperty", 2000, 0, 0, true,
       "AudioUnitSetProperty(CurrentDevice output)" + status, 1},
      {"AudioUnitGetProperty", 2000, 0, 0, true,
       "AudioUnitGetProperty(CurrentDevice, output unit)" + status, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
    const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
    // Injected before create, since the whole unit setup runs inside that call.
    server->injectFault({.call = c.call,
                         .status = bad,
                         .selector = c.selector,
                         .scope = c.scope,
                         .element = c.element,
                         .skip = c.skip});
    try {
      UnifiedAudioPipeline::create(
          configFor(Engine::passthrough(), mic, c.withOutput ? std::optional(out) : std::nullopt),
          LegEngine::none(), {}, OutputRateResolver::coreAudio(), manualHooks(*server));
      // Reached when create returns normally. Without this line a setup that swallowed the fault
      // would pass, as the checks in the handler would simply not run.
      ADD_FAILURE() << "setup succeeded";
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.kind(), PipelineError::Kind::deviceNotFound);
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

TEST(HardwareUnits, FailedInstantiationAndStartStepsHaveTheirTexts) {
  {
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
    // This text carries no OSStatus suffix, unlike the property failures above, so the status of
    // the fault does not matter to the check.
    server->injectFault({.call = "AudioComponentInstanceNew"});
    try {
      UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic), LegEngine::none(), {},
                                   OutputRateResolver::coreAudio(), manualHooks(*server));
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.message(), "Failed to create input AudioUnit");
    }
  }
  struct StartCase {
    const char* call;
    bool withOutput;
    const char* text;
  };
  // These faults have no skip, so they hit the first matching call. That the output text appears
  // when both units exist pins the order: the output unit is initialized before the input unit,
  // and started before it too. The input texts can therefore be reached this way only on a leg
  // without output.
  for (const auto& c : std::vector<StartCase>{
           {"AudioUnitInitialize", true, "AudioUnitInitialize(output) failed"},
           {"AudioOutputUnitStart", true, "AudioOutputUnitStart(output) failed"},
           {"AudioUnitInitialize", false, "AudioUnitInitialize(input) failed"},
           {"AudioOutputUnitStart", false, "AudioOutputUnitStart(input) failed"}}) {
    SCOPED_TRACE(c.text);
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
    const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
    auto leg = UnifiedAudioPipeline::create(
        configFor(Engine::passthrough(), mic, c.withOutput ? std::optional(out) : std::nullopt),
        LegEngine::none(), {}, OutputRateResolver::coreAudio(), manualHooks(*server));
    // Comes after create, so the setup finishes normally and the failure belongs to start.
    server->injectFault({.call = c.call});
    try {
      leg->start();
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.kind(), PipelineError::Kind::deviceNotFound);
      EXPECT_EQ(e.message(), c.text);
    }
    // Lifts the fault before the teardown, so that stop is tested on the state a failed start
    // leaves behind and not on a server that still refuses calls.
    server->clearFaults();
    // Stopping after a failed start must release both units, and a second stop on the emptied leg
    // must do no harm.
    leg->stop();
    leg->stop();
    EXPECT_FALSE(leg->hasInputUnit());
    EXPECT_FALSE(leg->hasOutputUnit());
  }
}

// A missing component, a unit that is not made, a unit bound to another
// device and a converter that is not made, for either unit.
TEST(HardwareUnits, ComponentInstanceBindingAndConverterFaultsHaveTheirTexts) {
  struct SetupCase {
    const char* name;
    ca::AudioFault fault;
    bool withOutput;
    // A function and not a string, because some texts contain device ids, which exist only once
    // the loop has added the devices to that case's server.
    std::function<std::string(ca::AudioObjectID mic, ca::AudioObjectID out)> text;
  };
  // Wraps a text that does not depend on the ids. The inner lambda holds its own copy of the
  // string, since the parameter is gone by the time the case runs.
  const auto fixed = [](std::string text) {
    return [text](ca::AudioObjectID, ca::AudioObjectID) { return text; };
  };
  // A status of 0 on AudioComponentInstanceNew covers a call that reports success yet yields no
  // unit, so setup has to check the instance as well as the status. Likewise the 999 answer makes
  // the read-back of the current device succeed with the wrong id. As before, skip 1 lets the
  // input unit's call through and hits the output unit's.
  const std::vector<SetupCase> cases{
      {"no component",
       {.call = "AudioComponentFindNext"},
       false,
       fixed("HAL Output AudioComponent not found")},
      {"input unit made empty",
       {.call = "AudioComponentInstanceNew", .status = 0},
       false,
       fixed("Failed to create input AudioUnit")},
      {"output unit made empty",
       {.call = "AudioComponentInstanceNew", .status = 0, .skip = 1},
       true,
       fixed("Failed to create output AudioUnit")},
      {"output unit failing",
       {.call = "AudioComponentInstanceNew", .status = -10851, .skip = 1},
       true,
       fixed("Failed to create output AudioUnit")},
      {"input unit bound elsewhere",
       {.call = "AudioUnitGetProperty", .status = 0, .selector = 2000, .answer = 999},
       false,
       [](ca::AudioObjectID mic, ca::AudioObjectID) {
         return "input unit bound unexpected device (expected=" + std::to_string(mic) +
                " actual=999)";
       }},
      {"output unit bound elsewhere",
       {.call = "AudioUnitGetProperty", .status = 0, .selector = 2000, .answer = 999, .skip = 1},
       true,
       [](ca::AudioObjectID, ca::AudioObjectID out) {
         return "output unit bound unexpected device (expected=" + std::to_string(out) +
                " actual=999)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
    const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
    server->injectFault(c.fault);
    try {
      UnifiedAudioPipeline::create(
          configFor(Engine::passthrough(), mic, c.withOutput ? std::optional(out) : std::nullopt),
          LegEngine::none(), {}, OutputRateResolver::coreAudio(), manualHooks(*server));
      ADD_FAILURE() << "setup succeeded";
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.kind(), PipelineError::Kind::deviceNotFound);
      EXPECT_EQ(e.message(), c.text(mic, out));
    }
    // Nothing of the failed leg is left running: a fresh leg sets up and starts.
    server->clearFaults();
    // Uses the same server and devices as the failed attempt, and has an output even where the
    // case had none, so both units must be obtainable again.
    auto leg =
        UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                     {}, OutputRateResolver::coreAudio(), manualHooks(*server));
    leg->start();
    // Simulated time has to pass before the microphone delivers anything for the worker to
    // process.
    server->advance(std::chrono::milliseconds(20));
    EXPECT_GT(leg->runWorkerUntilIdle(), 0);
    leg->stop();
  }

  // A capture rate the converter cannot be made for.
  ScopedServer server;
  // The rate has to be one that needs conversion, otherwise no converter is requested and the
  // fault below has nothing to hit.
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic", 44100));
  server->injectFault({.call = "AudioConverterNew"});
  try {
    UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic), LegEngine::none(), {},
                                 OutputRateResolver::coreAudio(), manualHooks(*server));
    ADD_FAILURE() << "setup succeeded";
  } catch (const PipelineSetupError& e) {
    // A converter failure surfaces as a PipelineSetupError about the format, not as the
    // deviceNotFound kind that the unit faults above give.
    EXPECT_EQ(e.kind(), PipelineSetupError::Kind::formatMismatch);
  }
}

TEST(HardwareUnits, WithoutANamedMicrophoneTheVirtualDeviceIsNeverRecorded) {
  {
    ScopedServer server;
    server.sim().addDevice(ca::testing::microphone("Veyra Audio"));  // becomes the default input
    // Added second, so it is not the default input. Choosing it shows that the default is passed
    // over when it is the virtual device.
    const auto desk = server.sim().addDevice(ca::testing::microphone("Desk Mic"));
    auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough()), LegEngine::none(), {},
                                            OutputRateResolver::coreAudio(), manualHooks(*server));
    EXPECT_EQ(leg->inputDeviceID(), desk);
  }
  {
    ScopedServer server;
    server.sim().addDevice(ca::testing::microphone("Veyra Audio"));
    // An output-only device must not be taken as a microphone once the virtual device is ruled
    // out.
    server.sim().addDevice(ca::testing::speakers("Speakers"));
    try {
      UnifiedAudioPipeline::create(configFor(Engine::passthrough()), LegEngine::none(), {},
                                   OutputRateResolver::coreAudio(), manualHooks(*server));
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.message(), "No input device available");
    }
  }
  {
    ScopedServer server;  // no devices at all
    try {
      UnifiedAudioPipeline::create(configFor(Engine::passthrough()), LegEngine::none(), {},
                                   OutputRateResolver::coreAudio(), manualHooks(*server));
      ADD_FAILURE();
    } catch (const PipelineError& e) {
      EXPECT_EQ(e.message(), "No input device available");
    }
  }
}

TEST(HardwareUnits, CaptureRateDecidesConversion) {
  struct RateCase {
    double rate;
    bool converts;
    std::int64_t hop;
  };
  // The hop is a hundredth of the capture rate, rounded to nearest: 22050 / 100 = 220.5 gives 221,
  // where truncation would give 220. A rate of 48000.5 is close enough to 48000 to be used without
  // conversion, and its 480.005 rounds to 480.
  for (const auto& c :
       std::vector<RateCase>{{48000.5, false, 480}, {44100, true, 441}, {22050, true, 221}}) {
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic", c.rate));
    auto leg =
        UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic), LegEngine::none(), {},
                                     OutputRateResolver::coreAudio(), manualHooks(*server));
    EXPECT_EQ(leg->needsResample(), c.converts) << c.rate;
    EXPECT_EQ(leg->nominalInputHopSize(), c.hop) << c.rate;
  }
}

TEST(HardwareUnits, PlaybackRateFromActualThenNominalThenFallback) {
  struct OutCase {
    double actual, nominal, rate, ratio;
    bool resampler;
  };
  // A rate of 0 means unknown and moves on to the next source: actual, then nominal, then 48000.
  // The ratio is the playback rate over 48000, so 44100 gives 0.91875 and 22050 gives 0.459375. In
  // the last two rows both rates are known and differ, which proves that the actual one wins; in
  // the last, a nominal 44100 must not bring in a resampler.
  for (const auto& c : std::vector<OutCase>{{0, 44100, 44100, 0.91875, true},
                                            {0, 0, 48000, 1.0, false},
                                            {22050, 48000, 22050, 0.459375, true},
                                            {48000, 44100, 48000, 1.0, false}}) {
    ScopedServer server;
    const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
    const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
    OutputRateResolver resolver{[&](std::uint32_t) { return c.actual; },
                                [&](std::uint32_t) { return c.nominal; }};
    auto leg = UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out),
                                            LegEngine::none(), {}, resolver, manualHooks(*server));
    EXPECT_EQ(leg->outputSampleRate(), c.rate);
    EXPECT_DOUBLE_EQ(leg->outputResamplerRatio(), c.ratio);
    EXPECT_EQ(leg->hasOutputResampler(), c.resampler);
  }
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
  const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
  // An actual rate of 768000, sixteen times 48000, is refused at setup even though the nominal
  // rate would be fine.
  OutputRateResolver tooFast{[](std::uint32_t) { return 768000.0; },
                             [](std::uint32_t) { return 48000.0; }};
  try {
    UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(), {},
                                 tooFast, manualHooks(*server));
    ADD_FAILURE();
  } catch (const PipelineError& e) {
    EXPECT_EQ(e, PipelineError::outputRateMismatch(768000, 48000, out));
  }
}

TEST(HardwareUnits, RenderPlaysTheRingThenZerosOnEveryChannelAndCountsOneUnderrun) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
  const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
  auto leg =
      UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                   {}, OutputRateResolver::coreAudio(), manualHooks(*server));
  std::vector<float> samples(300);
  // A rising ramp from 0.001 to about 0.3: the values are distinct and nonzero, so a shifted,
  // repeated or dropped sample shows up, and none can be mistaken for the zero fill.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.001f * static_cast<float>(k + 1);
  leg->outputRingForTesting().write(samples.data(), 300);

  // The 9.0 prefill lies outside the ramp, so a frame the callback leaves unwritten fails the
  // comparison.
  std::vector<float> left(512, 9.0f), right(512, 9.0f);
  // AudioBufferList declares one buffer and is extended past its end, so two buffers need storage
  // sized by hand. Using 64-bit words keeps it aligned for the pointers inside, and adding 7
  // before dividing by 8 rounds up to whole words.
  std::vector<std::uint64_t> storage((ca::audioBufferListSize(2) + 7) / 8);
  auto* list = reinterpret_cast<ca::AudioBufferList*>(storage.data());
  list->mNumberBuffers = 2;
  list->mBuffers[0] = {1, 512 * 4, left.data()};
  list->mBuffers[1] = {1, 512 * 4, right.data()};
  ca::AudioUnitRenderActionFlags flags = 0;
  // Called directly on a leg that was not started, so the ring holds just the 300 samples written
  // above. Running short is not an error to the caller: the result is still 0.
  EXPECT_EQ(UnifiedAudioPipeline::renderCallback(leg.get(), &flags, nullptr, 0, 512, list), 0);
  for (std::size_t k = 0; k < 512; ++k) {
    const float want = k < 300 ? samples[k] : 0.0f;
    ASSERT_EQ(left[k], want) << k;
    ASSERT_EQ(right[k], want) << k;
  }
  // One callback that runs short counts once, not once per channel or for each of the 212 missing
  // frames.
  EXPECT_EQ(leg->statusSnapshot().outputUnderrunCount, 1u);
  // A buffer smaller than asked for is never overrun.
  std::vector<float> small(100, 9.0f);
  // Reuses the list with a single buffer of 400 bytes, room for 100 frames, while still asking for
  // 512. The byte size has to limit the write, and the call must still return 0.
  list->mNumberBuffers = 1;
  list->mBuffers[0] = {1, 100 * 4, small.data()};
  EXPECT_EQ(UnifiedAudioPipeline::renderCallback(leg.get(), &flags, nullptr, 0, 512, list), 0);
}

TEST(HardwareUnits, AnOutputRateChangePostsItsNotification) {
  ScopedServer server;
  const auto mic = server.sim().addDevice(ca::testing::microphone("Mic"));
  const auto out = server.sim().addDevice(ca::testing::speakers("Out"));
  std::atomic<int> posted{0};
  auto& center = NotificationCenter::defaultCenter();
  // The observer captures the local counter by reference, so it has to be removed before this test
  // returns.
  const auto token =
      center.addObserver(std::string(kOutputDeviceRateChangedNotification), [&] { ++posted; });
  // Holds queued work until runAll, which lets the test look at the moment between the rate change
  // and the post.
  auto main = std::make_shared<ca::ManualExecutor>();
  center.setMainExecutor(main);
  {
    auto leg =
        UnifiedAudioPipeline::create(configFor(Engine::passthrough(), mic, out), LegEngine::none(),
                                     {}, OutputRateResolver::coreAudio(), manualHooks(*server));
    // The leg has not been started, so its rate listener must already be in place after create.
    server.sim().setNominalSampleRate(out, 44100);
    server->drainNotifications();
    EXPECT_EQ(posted.load(), 0);  // posted on the main queue, not on the notification thread
    main->runAll();
    EXPECT_EQ(posted.load(), 1);
    EXPECT_EQ(leg->outputSampleRate(), 48000);  // the leg keeps its rate
    leg->stop();
    // Going back to 48000 is a real change again, so a listener still registered would post a
    // second time. The leg object is still alive here, which shows that stop removes the listener
    // and not the destructor.
    server.sim().setNominalSampleRate(out, 48000);
    server->drainNotifications();
    main->runAll();
    EXPECT_EQ(posted.load(), 1);  // the listener went with the leg
  }
  // The center outlives the test, so both the executor and the observer are taken out again. The
  // checks above are EXPECTs, which carry on after a failure, so a failed check does not skip
  // this.
  center.setMainExecutor(nullptr);
  center.removeObserver(token);
}

}  // namespace
}  // namespace veyra::pipeline
