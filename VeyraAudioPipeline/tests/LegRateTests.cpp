// Tests of the leg at graph rates above the host rate: a tone through either
// leg comes out band-limited and without steps between hops, and converting
// allocates nothing on the worker or the audio threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <string>

#include "LegTestSupport.h"
#include "platform/coreaudio/tests/RealtimeCounting.h"
#include "testsupport/AllocationCounting.h"

namespace veyra::pipeline {
namespace {

using namespace testing;
using ca::testing::ScopedServer;
using Engine = UnifiedPipelineConfig::Engine;
using namespace std::chrono_literals;

// How far a recording is from one sine of a known frequency: the least-squares
// fit of a·cos + b·sin + c, the ratio of the fit's energy to the residual's,
// and the samples whose second difference is larger than the tone can make.
struct ToneFit {
  double amplitude = 0;
  double signalToResidualDb = 0;
  std::size_t discontinuities = 0;
};

ToneFit fitTone(const std::vector<float>& x, double frequency, double rate) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  // Normal equations of the three basis signals.
  double m[3][3] = {}, v[3] = {};
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double basis[3] = {std::cos(w * static_cast<double>(n)),
                             std::sin(w * static_cast<double>(n)), 1.0};
    for (int i = 0; i < 3; ++i) {
      v[i] += basis[i] * x[n];
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
    }
  }
  const auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  double coefficient[3];
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? v[i] : m[i][j];
    coefficient[k] = det3(mk) / d;
  }
  ToneFit fit;
  fit.amplitude = std::hypot(coefficient[0], coefficient[1]);
  double signal = 0, residual = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double s = coefficient[0] * std::cos(w * static_cast<double>(n)) +
                     coefficient[1] * std::sin(w * static_cast<double>(n));
    signal += s * s;
    const double r = x[n] - s - coefficient[2];
    residual += r * r;
  }
  fit.signalToResidualDb = 10 * std::log10(signal / std::max(residual, 1e-30));
  // A sine of amplitude A bends by at most 4·A·sin²(πf/R) from one sample to
  // the next (|x[n+1] − 2x[n] + x[n−1]|). A step in level or phase, as a
  // per-hop interpolation leaves at each hop boundary, or a dropped or
  // repeated sample, adds its size to that; 25 % above the tone's own
  // bend is a discontinuity (it leaves room for a residual 60 dB down).
  const double allowed = 1.25 * 4 * fit.amplitude * std::pow(std::sin(w / 2), 2);
  for (std::size_t n = 1; n + 1 < x.size(); ++n)
    if (std::abs(static_cast<double>(x[n + 1]) - 2.0 * x[n] + x[n - 1]) > allowed)
      ++fit.discontinuities;
  return fit;
}

enum class Direction { outgoing, incoming };

struct ToneCase {
  Direction direction;
  double rate;
  bool engine;  // a synchronous engine (identity) instead of passthrough
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << (c.direction == Direction::outgoing ? "outgoing" : "incoming") << " leg at " << c.rate
      << " Hz, " << (c.engine ? "engine" : "passthrough");
}

std::string caseName(const ::testing::TestParamInfo<ToneCase>& info) {
  const auto& c = info.param;
  return std::string(c.direction == Direction::outgoing ? "Outgoing" : "Incoming") +
         std::to_string(static_cast<int>(c.rate / 1000)) + "k" +
         (c.engine ? "Engine" : "Passthrough");
}

constexpr double kToneHz = 5000;
constexpr float kToneAmplitude = 0.5f;

// The two legs as the controller builds them, on devices that run at the
// graph's rate: the outgoing leg from a mono microphone to the companion's
// stereo playback side at the outgoing gain; the incoming leg from the
// companion's stereo capture side to the speakers at unit gain.
struct GraphLeg {
  ScopedServer server;
  ca::AudioObjectID input = 0, output = 0;
  std::shared_ptr<UnifiedAudioPipeline> leg;
  float gain = 1.0f;

  GraphLeg(const ToneCase& c, std::size_t captureSeconds, bool leveling = false) {
    const auto quantum = static_cast<std::uint32_t>(c.rate / 48000 * 512);
    auto source = ca::testing::microphone(
        c.direction == Direction::outgoing ? "Desk Mic" : "Companion Capture", c.rate, quantum);
    if (c.direction == Direction::incoming) source.inputChannels = {2};
    source.availableSampleRates = {c.rate};
    source.source = ca::SineSource{kToneHz, kToneAmplitude};
    input = server.sim().addDevice(source);
    auto sink = ca::testing::speakers(
        c.direction == Direction::outgoing ? "Companion Playback" : "Speakers", c.rate, 2);
    sink.ioFrames = quantum;
    sink.availableSampleRates = {c.rate};
    sink.captureFrames = static_cast<std::size_t>(c.rate) * captureSeconds;
    output = server.sim().addDevice(sink);

    auto config = configFor(c.engine ? Engine::rnnoise() : Engine::passthrough(), input, output);
    gain = c.direction == Direction::outgoing ? 1.25f : 1.0f;
    config.outputGain = gain;
    if (leveling) config.dynamics = DynamicsConfig::voice();
    std::shared_ptr<sonarel::core::StreamingEnhancer> engine;
    if (c.engine) engine = std::make_shared<ScriptedEngine>();
    leg = UnifiedAudioPipeline::create(config, LegEngine::sync(engine), {},
                                       OutputRateResolver::coreAudio(), manualHooks(*server));
  }

  // The left channel of what the output device played.
  std::vector<float> played() const {
    const auto captured = server.sim().captured(output);
    std::vector<float> left;
    for (std::size_t k = 0; k < captured.size(); k += 2) left.push_back(captured[k]);
    return left;
  }
};

class LegAtGraphRate : public ::testing::TestWithParam<ToneCase> {};

// Three seconds of a 5 kHz tone; the last two are measured. A leg that
// interpolates each hop on its own scores about 20 dB at 96 kHz and 17 dB at
// 192 kHz, with a step at every hop boundary.
TEST_P(LegAtGraphRate, ATonePassesCleanAndWithoutDiscontinuity) {
  const auto c = GetParam();
  GraphLeg rig(c, 4);
  ASSERT_TRUE(rig.leg->needsResample());
  ASSERT_TRUE(rig.leg->hasOutputResampler());
  rig.leg->start();
  run(rig.server, *rig.leg, 3s);
  const auto status = rig.leg->statusSnapshot();
  rig.leg->stop();

  const auto played = rig.played();
  ASSERT_GE(played.size(), static_cast<std::size_t>(c.rate * 2.9));
  const auto measured =
      std::vector<float>(played.end() - static_cast<std::ptrdiff_t>(c.rate * 2), played.end());
  const auto fit = fitTone(measured, kToneHz, c.rate);
  std::printf("%s: amplitude %.4f, signal/residual %.1f dB, %zu discontinuities\n",
              caseName({c, 0}).c_str(), fit.amplitude, fit.signalToResidualDb, fit.discontinuities);
  EXPECT_NEAR(fit.amplitude, kToneAmplitude * rig.gain, 0.01);
  EXPECT_GE(fit.signalToResidualDb, 60.0);
  EXPECT_EQ(fit.discontinuities, 0u);
  EXPECT_EQ(status.outputUnderrunCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Legs, LegAtGraphRate,
                         ::testing::Values(ToneCase{Direction::outgoing, 96000, false},
                                           ToneCase{Direction::outgoing, 192000, false},
                                           ToneCase{Direction::incoming, 96000, false},
                                           ToneCase{Direction::incoming, 192000, false},
                                           ToneCase{Direction::outgoing, 96000, true},
                                           ToneCase{Direction::incoming, 192000, true}),
                         caseName);

// From the worker's first hop on, neither the worker nor the audio callbacks
// allocate while both converters run: they were made ready when the leg was
// built (a resampler that makes its buffers on first use allocates in the
// first hops). The same with output leveling on: its stages were built with
// the worker.
TEST(LegAtGraphRateRealtime, ConvertingAllocatesNothingOnTheWorkerOrTheAudioThreads) {
  for (const bool leveling : {false, true})
    for (const double rate : {96000.0, 192000.0, 44100.0}) {
      SCOPED_TRACE(::testing::Message() << rate << (leveling ? " Hz, leveling on" : " Hz"));
      GraphLeg rig({Direction::outgoing, rate, false}, 0, leveling);
      ASSERT_TRUE(rig.leg->hasOutputResampler());
      rig.leg->start();
      rig.leg->runWorkerUntilIdle();  // makes the worker's own state; no input yet
      testsupport::AllocationCounter worker;
      ca::testing::RealtimeCounting callbacks;
      std::int64_t hops = 0;
      for (int step = 0; step < 300; ++step) {
        rig.server->advance(10ms);
        testsupport::AllocationCounter::Arm arm(worker);
        hops += rig.leg->runWorkerUntilIdle();
      }
      EXPECT_GT(hops, 250);
      EXPECT_EQ(worker.allocations(), 0u);
      EXPECT_GT(callbacks.sections(), 100u);
      EXPECT_EQ(callbacks.allocations(), 0u);
      EXPECT_EQ(callbacks.lockAcquisitions(), 0u);
      rig.leg->stop();
    }
}

}  // namespace
}  // namespace veyra::pipeline
