// Tests of the DPDFNet spike probe: inputs, metrics, JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ModelFixtures.h"
#include "SonarelCore/AudioDSPUtilities.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetSpikeProbe.h"
#include "testsupport/AudioFixtures.h"

namespace dp = sonarel::dpdfnet;
namespace probe = sonarel::dpdfnet::DPDFNetSpikeProbeSupport;
using dp::DPDFNetVariant;
using dpdfnet_test::BundleFixture;
using sonarel::core::ComputeBackend;

// Preparing the same request twice has to give equal results, samples and metadata alike, so a
// synthetic input can be compared between runs.
TEST(DPDFNetSpikeProbe, SyntheticInputs) {
  EXPECT_EQ(dp::SpikeProbeSyntheticInputFromRawValue("pink-noise"),
            dp::SpikeProbeSyntheticInput::pinkNoise);
  EXPECT_EQ(dp::SpikeProbeSyntheticInputFromRawValue("sine-1khz"),
            dp::SpikeProbeSyntheticInput::sine1kHz);
  // Raw values match as whole strings, so the prefix "sine" gives no value rather than the nearest
  // case.
  EXPECT_FALSE(dp::SpikeProbeSyntheticInputFromRawValue("sine").has_value());

  const auto pink = probe::prepareInput("pink-noise", DPDFNetVariant::dpdfnet2_48khz_hr, 0.5);
  EXPECT_EQ(pink, probe::prepareInput("pink-noise", DPDFNetVariant::dpdfnet2_48khz_hr, 0.5));
  // The sample count is duration times the variant's rate: 0.5 s at 48000 Hz is 24000 samples.
  EXPECT_EQ(pink.samples.size(), 24000u);
  // An RMS of 0.1 is the linear form of -20 dBFS, since 10^(-20/20) = 0.1; the metadata reports
  // the same level in decibels on the next line.
  EXPECT_NEAR(sonarel::core::AudioDSPUtilities::energyMetrics(pink.samples).rms, 0.1f, 1e-5f);
  EXPECT_NEAR(pink.metadata.inputRMSdBFS, -20.0, 1e-3);
  EXPECT_EQ(pink.metadata.sourceDescription, "pink-noise");
  EXPECT_EQ(pink.metadata.preparedSampleRate, 48000);

  const auto sine4 = probe::prepareInput("sine-1khz", DPDFNetVariant::dpdfnet4, 0.5);
  EXPECT_EQ(sine4.samples.size(), 8000u);
  EXPECT_EQ(sine4.metadata.preparedSampleRate, 16000);
  // The rate comes from the variant and not from the request: the same half second of sine is 8000
  // samples for dpdfnet4 and 24000 here.
  EXPECT_EQ(probe::prepareInput("sine-1khz", DPDFNetVariant::dpdfnet8_48khz_hr, 0.5).samples.size(),
            24000u);

  // 0.00001 s at 16000 Hz is 0.16 of a sample, which ends up as no samples at all. That is a valid
  // empty input and not an error.
  const auto empty = probe::prepareInput("sine-1khz", DPDFNetVariant::dpdfnet4, 0.00001);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.metadata.preparedSampleCount, 0);
  // Silence has no finite decibel value, so both levels are reported as -200.0, which keeps minus
  // infinity out of the metadata.
  EXPECT_EQ(empty.metadata.inputRMSdBFS, -200.0);
  EXPECT_EQ(empty.metadata.originalRMSdBFS, -200.0);

  // Seed 0 gives the same sequence as this nonzero constant, so a caller passing 0 still gets
  // noise. Seeds 1 and 2 have to differ from one another.
  EXPECT_EQ(probe::pinkNoise(100, 0), probe::pinkNoise(100, 0xD1CEBA5EF00Dull));
  EXPECT_NE(probe::pinkNoise(100, 1), probe::pinkNoise(100, 2));
}

// A duration whose sample count is not a 64-bit integer is refused, never
// converted (the conversion would be undefined).
TEST(DPDFNetSpikeProbe, DurationWithoutASampleCountIsRefused) {
  // Besides the non-finite and huge values, 2e14 tests the limit closely: times 48000 it is
  // 9.6e18, just above the 64-bit maximum of about 9.22e18. At 16000 Hz it would be 3.2e18 and
  // fit, so the 48 kHz variant matters here.
  const double inf = std::numeric_limits<double>::infinity();
  for (const double seconds :
       {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300, -1e300, 2e14}) {
    SCOPED_TRACE(seconds);
    // The path names no file, yet the expected kind is still invalidConfiguration, so a bad
    // duration has to be reported as such for files as well as for synthetic inputs.
    for (const char* request : {"pink-noise", "sine-1khz", "/no/such/file.wav"}) {
      try {
        probe::prepareInput(request, DPDFNetVariant::dpdfnet2_48khz_hr, seconds);
        // Reached when nothing was thrown. ADD_FAILURE lets the loops go on, so one run shows each
        // combination that was wrongly accepted.
        ADD_FAILURE() << request;
      } catch (const sonarel::core::SonarelError& e) {
        EXPECT_EQ(e.kind(), sonarel::core::SonarelError::Kind::invalidConfiguration) << e.what();
      }
    }
    // The generator is also called directly, because it has to refuse such a duration by itself
    // and not rely on prepareInput.
    EXPECT_THROW(probe::syntheticSamples(dp::SpikeProbeSyntheticInput::sine1kHz, 48000, 0, seconds),
                 sonarel::core::SonarelError);
  }
}

TEST(DPDFNetSpikeProbe, FilesAreResampledFittedAndNormalised) {
  testsupport::TempDir dir("dpdfnet-probe");
  // 4800 samples at 48000 Hz last 0.1 s, shorter than the 0.25 s requested below, so the prepared
  // input has to repeat the file.
  std::vector<float> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  testsupport::writeWav(dir / "a48.wav", tone, 48000);
  const auto prepared =
      probe::prepareInput((dir / "a48.wav").string(), DPDFNetVariant::dpdfnet4, 0.25);
  EXPECT_EQ(prepared.samples.size(), 4000u);  // 1600 resampled samples looped to 0.25 s
  const auto resampled = probe::resample(tone, 48000, 16000);
  // The order is part of the contract: resample, fit the length, then normalise. Normalising last
  // makes the looped signal itself -20 dBFS, and the exact comparison fails if the steps are
  // swapped.
  const auto expected = probe::normalizeRMS(probe::fitLength(resampled, 4000), -20.0);
  EXPECT_EQ(prepared.samples, expected);
  EXPECT_EQ(prepared.metadata.originalSampleRate, 48000);
  EXPECT_DOUBLE_EQ(prepared.metadata.originalDurationSeconds, 0.1);
  EXPECT_DOUBLE_EQ(prepared.metadata.preparedDurationSeconds, 0.25);

  // This is the opposite case: read as 44100 Hz, the tone becomes roughly 5224 samples at 48000
  // Hz, and 0.05 s keeps the first 2400 of them. The expected value uses resampleLinear, so this
  // rate pair has to give the same samples as that function.
  testsupport::writeWav(dir / "a44.wav", tone, 44100);
  const auto cut =
      probe::prepareInput((dir / "a44.wav").string(), DPDFNetVariant::dpdfnet2_48khz_hr, 0.05);
  EXPECT_EQ(cut.samples,
            probe::normalizeRMS(
                probe::fitLength(
                    sonarel::core::AudioDSPUtilities::resampleLinear(tone, 44100, 48000), 2400),
                -20.0));
  EXPECT_ANY_THROW(
      probe::prepareInput((dir / "missing.wav").string(), DPDFNetVariant::dpdfnet4, 0.1));

  // Looping restarts at the first sample and may stop part way: 7 samples from 3 are two full
  // passes and one more value.
  EXPECT_EQ(probe::fitLength({1, 2, 3}, 7), (std::vector<float>{1, 2, 3, 1, 2, 3, 1}));
  // An empty source has nothing to repeat, so the requested length is filled with zeros.
  EXPECT_EQ(probe::fitLength({}, 2), (std::vector<float>{0, 0}));
  EXPECT_TRUE(probe::fitLength({1, 2}, 0).empty());
}

TEST(DPDFNetSpikeProbe, TransientMetrics) {
  // The result that means "no spike": a count of 0 and -1 for both positions, since 0 would be a
  // valid position.
  const dp::SpikeProbeTransientMetrics none{0, -1, -1};
  // These three inputs have no spike to find: too little signal for two whole hops of 100, a hop
  // size of 0, which must not be divided by, and a constant level.
  EXPECT_EQ(probe::transientMetrics(std::vector<float>(150, 0.1f), 100), none);
  EXPECT_EQ(probe::transientMetrics(std::vector<float>(1000, 0.1f), 0), none);
  EXPECT_EQ(probe::transientMetrics(std::vector<float>(1000, 0.1f), 100), none);
  // Ten hops of 100 samples, quiet except for hop 6. The burst starts at sample 600, and 600 / 100
  // = 6 is the hop index expected below.
  std::vector<float> burst(1000, 0.001f);
  for (std::size_t i = 600; i < 700; ++i) burst[i] = 0.5f;
  EXPECT_EQ(probe::transientMetrics(burst, 100), (dp::SpikeProbeTransientMetrics{1, 600, 6}));
}

TEST(DPDFNetSpikeProbe, ReportRoundTripsThroughJSONAndNeedsEveryKey) {
  dp::DPDFNetSpikeProbeRunReport report{
      "dpdfnet4",
      "cpu",
      {"sine-1khz", "sine-1khz", 16000, 0.5, -20.0, 16000, 0.5, 8000, -20.0},
      {0, 0.14, 0, 12.5, false, -1, 0.01, -20.0, -20.5}};
  const nlohmann::json json = report;
  EXPECT_EQ(json.get<dp::DPDFNetSpikeProbeRunReport>(), report);
  // Work on a copy, so that json stays complete for the second case.
  nlohmann::json broken = json;
  broken["metrics"].erase("stateOutMaxL2");
  EXPECT_ANY_THROW(broken.get<dp::DPDFNetSpikeProbeRunReport>());
  // Start again from the complete report. Otherwise the key erased above would still cause the
  // throw, and the input section would not be tested.
  broken = json;
  broken["input"].erase("preparedSampleCount");
  EXPECT_ANY_THROW(broken.get<dp::DPDFNetSpikeProbeRunReport>());
}

TEST(DPDFNetSpikeProbe, RunReportsForPinkNoiseAndASine) {
  BundleFixture fixture;
  dpdfnet_test::writeInitialState(fixture, DPDFNetVariant::dpdfnet4);
  // The last argument is the model's gain. With 1.0 the output spectrum equals the input spectrum,
  // so the level checks below measure the probe and the pipeline alone.
  dpdfnet_test::writeStatelessModel(fixture.model("DPDFNet4"), DPDFNetVariant::dpdfnet4, false,
                                    platform::coreml::ElementType::float32, 1.0);
  const auto initial = dpdfnet_test::initialState(DPDFNetVariant::dpdfnet4);
  for (const char* request : {"pink-noise", "sine-1khz"}) {
    SCOPED_TRACE(request);
    // 0.5 s at 16000 Hz is 8000 samples, or 50 hops of 160.
    const auto prepared = probe::prepareInput(request, DPDFNetVariant::dpdfnet4, 0.5);
    const auto report = probe::run(prepared, DPDFNetVariant::dpdfnet4, ComputeBackend::cpu);
    EXPECT_EQ(report.variant, "dpdfnet4");
    EXPECT_EQ(report.backend, "cpu");
    EXPECT_EQ(report.input, prepared.metadata);
    EXPECT_EQ(report.metrics.nonFiniteCount, 0);
    EXPECT_GT(report.metrics.maxAbsAmplitude, 0.0);
    // One silent hop among 50 moves the level by only about 0.09 dB, so 0.3 dB leaves room for the
    // delay but not for a wrong gain.
    EXPECT_NEAR(report.metrics.outputRMSdBFS, -20.0,
                0.3);  // identity model: the input, one hop late
    EXPECT_NEAR(report.metrics.inputRMSdBFS, -20.0, 1e-3);
    EXPECT_FALSE(report.metrics.stateOutAnyNonFinite);
    // 50 hops, then the flush's zero hop: the state grew by 51 everywhere.
    double sum = 0;
    // The expected norm is built from the known initial state: a value v has become v + 51 after
    // 51 calls that each add 1. The tolerance below is relative, because the norm runs over the
    // whole state vector.
    for (float v : initial) sum += (v + 51.0) * (v + 51.0);
    EXPECT_NEAR(report.metrics.stateOutMaxL2, std::sqrt(sum), 1e-3 * std::sqrt(sum));
    EXPECT_GE(report.metrics.runDurationSeconds, 0.0);
    // A steady sine has no spikes, so zero can be demanded. Pink noise varies in level by chance,
    // and its count is left open.
    if (std::string(request) == "sine-1khz") {
      EXPECT_EQ(report.metrics.transientCountAbove3Sigma, 0);
      EXPECT_EQ(report.metrics.firstSpikeHopIndex, -1);
    }
  }
}
