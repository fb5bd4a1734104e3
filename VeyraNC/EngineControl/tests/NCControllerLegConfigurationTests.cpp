// The outgoing leg as the controller really builds it: the voice gate made by the pipeline's
// own gate factory from the user's voice-detection level and model, and the latency profile
// of the chosen microphone, read back from the running leg and from what a call application
// records from "Veyra Audio".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "VeyraAudioPipeline/PipelineVADGateFactory.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "testsupport/AudioFixtures.h"
#include "testsupport/SpeechInNoise.h"

namespace veyra::nc::testing {
namespace {

using veyra::pipeline::PipelineVADGateFactory;
using veyra::pipeline::PipelineVADGateState;
using Variant = veyra::pipeline::PipelineVADModelVariant;

// The fake engine's gain (0.5) times the outgoing leg's output gain (1.25).
constexpr float kLegGain = 0.625f;

class LegConfigurationTest : public ControllerTest {
 protected:
  void TearDown() override {
    if (reader_) {
      ca::AudioDeviceStop(main_, reader_);
      ca::AudioDeviceDestroyIOProcID(main_, reader_);
    }
    ControllerTest::TearDown();
  }

  // The call application: records the left channel of "Veyra Audio" into `recorded_`.
  void startRecording() {
    main_ = ca::translateUIDToDevice(ca::kAudioObjectSystemObject, "VeyraAudio_UID").value_or(0);
    ASSERT_NE(main_, 0u);
    recorded_.reserve(static_cast<std::size_t>(60 * 48000));
    ASSERT_EQ(
        ca::AudioDeviceCreateIOProcIDWithBlock(
            &reader_, main_, nullptr,
            [this](const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                   const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*) {
              if (in == nullptr || in->mNumberBuffers == 0) return;
              const auto* data = static_cast<const float*>(in->mBuffers[0].mData);
              const std::size_t frames = in->mBuffers[0].mDataByteSize / 8;
              const auto n = std::min(frames, recorded_.capacity() - recorded_.size());
              for (std::size_t i = 0; i < n; ++i) recorded_.push_back(data[2 * i]);
            }),
        0);
    ASSERT_EQ(ca::AudioDeviceStart(main_, reader_), 0);
  }

  // How many samples the leg's output took to fade in from silence, measured on the
  // recording: before it the recorded samples are 0, after it the recording is the looped
  // `source` times kLegGain at a fixed offset (found where the gain is 1), and in between
  // the gain y / (kLegGain x) rises by one step per sample. Nothing when the recording does
  // not show it (yet).
  std::optional<double> fadeInSamples(const std::vector<float>& source) const {
    const auto& y = recorded_;
    // The ramp begins at the last sample that follows at least a hop of exact zeros.
    std::optional<std::size_t> begin;
    for (std::size_t k = 0, zeros = 0; k < y.size(); ++k) {
      if (y[k] != 0.0f && zeros >= 480) begin = k;
      zeros = y[k] == 0.0f ? zeros + 1 : 0;
    }
    if (!begin) return std::nullopt;
    const std::size_t n0 = *begin;
    constexpr std::size_t kRampEnd = 1000, kMatch = 480;  // past the longest fade (480)
    if (n0 + kRampEnd + kMatch > y.size()) return std::nullopt;
    const std::size_t n = source.size();
    std::optional<std::size_t> offset;
    for (std::size_t o = 0; o < n && !offset; ++o) {
      bool same = true;
      for (std::size_t k = n0 + kRampEnd; k < n0 + kRampEnd + kMatch && same; ++k)
        same = std::abs(y[k] - kLegGain * source[(k + o) % n]) <= 1e-6f;
      if (same) offset = o;
    }
    if (!offset) return std::nullopt;
    // Each ramp sample k (gain (k + 1) / L) gives one estimate of L; their median.
    std::vector<double> lengths;
    for (std::size_t k = 0; k < kRampEnd; ++k) {
      const float x = kLegGain * source[(n0 + k + *offset) % n];
      if (std::abs(x) < 1e-3f) continue;
      const double gain = y[n0 + k] / x;
      if (gain < 0.05 || gain > 0.95) continue;
      lengths.push_back(static_cast<double>(k + 1) / gain);
    }
    if (lengths.size() < 20) return std::nullopt;
    std::nth_element(lengths.begin(), lengths.begin() + std::ssize(lengths) / 2, lengths.end());
    return lengths[lengths.size() / 2];
  }

  ca::AudioObjectID main_ = 0;
  ca::AudioDeviceIOProcID reader_ = nullptr;
  std::vector<float> recorded_;
};

// For every voice-detection level, every gate model and a wired and a Bluetooth microphone:
// the controller starts the outgoing leg (fake engine loads, the pipeline's real gate
// factory) and the leg is checked for what it got.
//
// The latency profile: the render delay of the leg is its look-ahead (the fake engine adds
// no latency), and when the gate opens on speech the output fades in over the profile's
// fade-in time, as a call application records it. The fade-out time only shapes a gain ramp
// over silent hops, so it is checked in the configuration the controller builds.
//
// The gate's chunk counts are read off the running leg: once the gate is open on looped
// speech and its last chunk was plainly speech (probability >= 0.65, above every closing
// threshold, so no silent chunk is counted yet), the microphone goes digitally silent. Every
// silent hop is below the gate's energy floor and counts as one silent chunk, so the gate
// stays open for minCloseChunks - 1 hops, is in hangover for hangoverChunks - 1 hops and then
// closes. A level mapped to the wrong hangover, or a gate built for another model, moves
// those counts.
TEST_F(LegConfigurationTest, VoiceGateAndLatencyProfileOfTheOutgoingLeg) {
  struct Level {
    VADAggressiveness level;
    std::optional<std::int64_t> hangoverMs;  // nothing: no gate
  };
  const Level levels[] = {{VADAggressiveness::off, std::nullopt},
                          {VADAggressiveness::relaxed, 4500},
                          {VADAggressiveness::balanced, 2400},
                          {VADAggressiveness::strict, 1500}};
  struct Model {
    Variant variant;
    float open, close;
    sonarel::core::ComputeBackend backend;
    std::int64_t minCloseChunks;
    std::int64_t hangoverChunks[3];  // at 4500, 2400 and 1500 ms
  };
  const Model models[] = {
      {Variant::silero32ms, 0.65f, 0.35f, sonarel::core::ComputeBackend::cpu, 6, {141, 75, 47}},
      {Variant::silero256ms, 0.65f, 0.35f, sonarel::core::ComputeBackend::cpu, 1, {18, 9, 6}},
      {Variant::tenVad, 0.55f, 0.30f, sonarel::core::ComputeBackend::bnns, 13, {281, 150, 94}},
  };
  struct Profile {
    std::int64_t lookaheadHops, fadeInMs, fadeOutMs;
  };
  struct Microphone {
    const char* name;
    std::uint32_t transport;
    Profile profile;
  };
  const Microphone microphones[] = {
      {"USB Headset", ca::kAudioDeviceTransportTypeUSB, {8, 5, 30}},
      {"AirPods", ca::kAudioDeviceTransportTypeBluetooth, {14, 10, 40}},
      {"Buds LE", ca::kAudioDeviceTransportTypeBluetoothLE, {14, 10, 40}},
  };
  std::vector<ca::AudioObjectID> ids;
  for (const auto& m : microphones)
    ids.push_back(addMicrophone(m.name, std::string("mic-") + m.name, m.transport));

  // Two seconds of faint noise (the gate stays closed while the leg's output starts), then
  // a phrase under the same noise, looped; no sample is exactly 0, so every gain step shows.
  const auto phrase = testsupport::trimmed(
      testsupport::speech("We will meet again at the station tomorrow morning", 48000));
  ASSERT_GT(phrase.size(), 48000u);
  std::vector<float> source(2 * 48000, 0.0f);
  source.insert(source.end(), phrase.begin(), phrase.end());
  const auto noise = testsupport::whiteNoise(source.size(), 7, 0.01f);
  for (std::size_t k = 0; k < source.size(); ++k) source[k] += noise[k];

  for (std::size_t m = 0; m < std::size(microphones); ++m) {
    for (const auto& model : models) {
      for (std::size_t l = 0; l < std::size(levels); ++l) {
        const auto& level = levels[l];
        // The Bluetooth LE microphone only for its latency profile.
        if (m == 2 && (model.variant != Variant::silero32ms || l > 1)) continue;
        SCOPED_TRACE(::testing::Message() << microphones[m].name << ", " << rawValue(level.level)
                                          << ", " << veyra::pipeline::rawValue(model.variant));
        discard();
        recorded_.clear();
        (*server_)->simulated().setSource(ids[m], ca::ScriptedSource{source, true});
        settings_->setVADAggressiveness(level.level);
        settings_->setVADVariant(model.variant);
        // Leveling off: the fade is found by setting the output against the
        // microphone's own samples, which leveling's gains would change.
        settings_->setDynamicsEnabled(false);
        auto c = make();
        if (!reader_) {
          ASSERT_NO_FATAL_FAILURE(startRecording());  // the driver is loaded now
        }
        c->setSelectedInputID(ids[m]);
        c->start();
        pump(300ms);

        // The configuration the controller builds for the leg.
        const auto config = c->outgoingConfiguration(c->effectiveEngine(), 0);
        EXPECT_EQ(config.inputDeviceID, ids[m]);
        EXPECT_EQ(config.latencyProfile.lookaheadHops(), microphones[m].profile.lookaheadHops);
        EXPECT_EQ(config.latencyProfile.fadeInMs(), microphones[m].profile.fadeInMs);
        EXPECT_EQ(config.latencyProfile.fadeOutMs(), microphones[m].profile.fadeOutMs);
        ASSERT_EQ(config.vad.isEnabled(), level.hangoverMs.has_value());
        std::int64_t hangoverChunks = 0;
        std::optional<std::string> gateError;
        if (level.hangoverMs) {
          EXPECT_EQ(config.vad.enabledValue->variant, model.variant);
          EXPECT_EQ(config.vad.enabledValue->hangoverMs, *level.hangoverMs);
          hangoverChunks = model.hangoverChunks[l - 1];
          // The gate the pipeline's factory builds for that configuration.
          const auto gate = PipelineVADGateFactory::configuration(model.variant, *level.hangoverMs);
          EXPECT_FLOAT_EQ(gate.profile.openThreshold, model.open);
          EXPECT_FLOAT_EQ(gate.profile.closeThreshold, model.close);
          EXPECT_EQ(gate.profile.minOpenChunks, 2);
          EXPECT_EQ(gate.profile.minCloseChunks, model.minCloseChunks);
          EXPECT_EQ(gate.profile.hangoverChunks, hangoverChunks);
          EXPECT_EQ(gate.backend, model.backend);
          EXPECT_FLOAT_EQ(gate.energyFloorDB, -60.0f);
          EXPECT_FLOAT_EQ(gate.energyFloorHysteresisDB, 6.0f);
          EXPECT_EQ(gate.silenceResetAfterMs, 2000);
          EXPECT_EQ(gate.processEveryNthHop, 1);
          try {
            PipelineVADGateFactory::make(model.variant, *level.hangoverMs);
          } catch (const std::exception& e) {
            gateError = e.what();  // a model this build has not got (TEN VAD ships none)
          }
        }
        if (gateError) {
          // The leg cannot be built: the start fails with the gate's error, nothing runs.
          EXPECT_TRUE(c->runState().isFailed()) << c->runState().text();
          EXPECT_EQ(c->runState().message(), "Mic leg: " + *gateError);
          EXPECT_FALSE(c->outgoingPipeline());
          continue;
        }

        ASSERT_TRUE(c->runState().isRunning()) << c->runState().text();
        const auto leg = c->outgoingPipeline();
        ASSERT_TRUE(leg);
        ASSERT_EQ(leg->inputDeviceID(), ids[m]);
        // The look-ahead serves the gate; without one the leg holds its hops
        // back only as long as its engine needs (this scripted engine: none).
        EXPECT_EQ(leg->renderDelayHops(),
                  level.hangoverMs ? microphones[m].profile.lookaheadHops : 0);
        EXPECT_EQ(leg->hasVADGate(), level.hangoverMs.has_value());
        if (!level.hangoverMs) continue;

        // The gate opens on the phrase: the leg's output fades in from silence. Then the
        // gate is open with its last chunk plainly speech.
        std::optional<double> fadeIn;
        bool openOnSpeech = false;
        for (int hop = 0; hop < 3000 && !openOnSpeech; ++hop) {
          pump(10ms);
          if (!fadeIn) fadeIn = fadeInSamples(source);
          const auto s = leg->statusSnapshot();
          openOnSpeech =
              fadeIn && s.vadState == PipelineVADGateState::open && s.probability >= 0.65f;
        }
        ASSERT_TRUE(fadeIn) << "no fade-in found in " << recorded_.size() << " samples";
        EXPECT_NEAR(*fadeIn, microphones[m].profile.fadeInMs * 48.0, 2.0);
        ASSERT_TRUE(openOnSpeech) << "the gate never opened on speech";

        // Then silence, hop by hop.
        (*server_)->simulated().setSource(ids[m], std::monostate{});
        std::int64_t openHops = 0, hangoverHops = 0;
        bool closed = false;
        for (int hop = 0; hop < 1000 && !closed; ++hop) {
          pump(10ms);
          const auto s = leg->statusSnapshot();
          ASSERT_LE(s.inputLevelDb, -90.0f) << "hop " << hop << " is not silent";
          switch (s.vadState) {
            case PipelineVADGateState::open:
              ASSERT_EQ(hangoverHops, 0) << "open again after the hangover began";
              ++openHops;
              break;
            case PipelineVADGateState::hangover: ++hangoverHops; break;
            case PipelineVADGateState::closed: closed = true; break;
          }
        }
        ASSERT_TRUE(closed);
        EXPECT_EQ(openHops, model.minCloseChunks - 1);
        EXPECT_EQ(hangoverHops, hangoverChunks - 1);
      }
    }
  }
}

}  // namespace
}  // namespace veyra::nc::testing
