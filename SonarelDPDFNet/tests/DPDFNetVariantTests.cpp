// Tests of the DPDFNet variants and their state schemas.
#include <gtest/gtest.h>

#include "SonarelCore/SonarelError.h"
#include "SonarelDPDFNet/DPDFNetVariant.h"
#include "testsupport/TempDir.h"

namespace dp = sonarel::dpdfnet;
using dp::DPDFNetVariant;
using sonarel::core::ComputeBackend;

namespace {

// Expected values for one variant, written out as literals so that an error in the schema's own
// arithmetic cannot hide in the expectation.
struct SchemaRow {
  DPDFNetVariant variant;
  std::int64_t rate, fft, hop, bins, stateSize;
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> sizes;
  const char* resource;
};

const std::vector<SchemaRow>& schemaRows() {
  // Built on first use and kept for the rest of the process, so the returned reference stays
  // valid.
  static const std::vector<SchemaRow> rows{
      {DPDFNetVariant::dpdfnet2_48khz_hr,
       48000,
       960,
       480,
       481,
       56436,
       {0, 481, 577, 14116, 14628, 45860, 48746},
       {481, 96, 13539, 512, 31232, 2886, 7690},
       "DPDFNet2_48khz_hr"},
      {DPDFNetVariant::dpdfnet8_48khz_hr,
       48000,
       960,
       480,
       481,
       90228,
       {0, 481, 577, 47908, 48420, 79652, 82538},
       {481, 96, 47331, 512, 31232, 2886, 7690},
       "DPDFNet8_48khz_hr"},
      {DPDFNetVariant::dpdfnet4,
       16000,
       320,
       160,
       161,
       52592,
       {0, 32, 128, 15392, 15904, 47136, 48102},
       {32, 96, 15264, 512, 31232, 966, 4490},
       "DPDFNet4"},
  };
  return rows;
}

}  // namespace

TEST(DPDFNetVariant, SchemaTablesTileTheStateVector) {
  // The order matters as much as the names: segment i is compared with entry i, and the starts
  // below follow from it.
  const std::vector<std::string> names{"erb_norm", "spec_norm", "enc",  "erb_dec",
                                       "df_dec",   "mask",      "df_op"};
  for (const SchemaRow& row : schemaRows()) {
    SCOPED_TRACE(std::string(dp::rawValue(row.variant)));
    const dp::DPDFNetVariantSchema s = dp::schema(row.variant);
    EXPECT_EQ(s.modelProfile, dp::rawValue(row.variant));
    EXPECT_EQ(s.sampleRate, row.rate);
    EXPECT_EQ(s.fftSize, row.fft);
    EXPECT_EQ(s.hopSize, row.hop);
    EXPECT_EQ(s.freqBins, row.bins);
    EXPECT_EQ(s.stateSize, row.stateSize);
    EXPECT_EQ(s.inputNames, (std::vector<std::string>{"spec", "state_in"}));
    // ASSERT and not EXPECT, because the loop below indexes seven entries.
    ASSERT_EQ(s.stateSegmentOutputs.size(), 7u);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 7; ++i) {
      const dp::DPDFNetStateSegment& seg = s.stateSegmentOutputs[i];
      EXPECT_EQ(seg.name, names[i]);
      EXPECT_EQ(seg.start, row.starts[i]);
      EXPECT_EQ(seg.size, row.sizes[i]);
      EXPECT_EQ(seg.end, seg.start + seg.size);
      // Each segment must start where the previous one ended, so there is no gap and no overlap.
      // For dpdfnet4: 0 + 32 = 32, 32 + 96 = 128, 128 + 15264 = 15392, and so on to 48102 + 4490 =
      // 52592.
      EXPECT_EQ(seg.start, sum);
      sum += seg.size;
    }
    EXPECT_EQ(sum, row.stateSize);
    EXPECT_EQ(s.stateSegmentOutputs.back().end, row.stateSize);
    // The last dimension of 2 holds the pair of values for each bin.
    EXPECT_EQ(s.specShape(), (std::vector<std::int64_t>{1, 1, row.bins, 2}));
    EXPECT_EQ(s.stateShape(), (std::vector<std::int64_t>{row.stateSize}));
    EXPECT_EQ(dp::resourceName(row.variant), row.resource);
    EXPECT_EQ(dp::DPDFNetState::segments(row.variant), s.stateSegmentOutputs);
  }
  EXPECT_EQ(dp::DPDFNetState::defaultSegments(),
            dp::schema(DPDFNetVariant::dpdfnet2_48khz_hr).stateSegmentOutputs);
}

TEST(DPDFNetVariant, OutputNamesUseDfStateOutForTheDeepFilterSegment) {
  // The spectrum comes first, then the state outputs in segment order. Six names are the segment
  // name plus "_state_out"; df_op is the exception and becomes "df_state_out".
  const auto names = dp::schema(DPDFNetVariant::dpdfnet4).outputNames();
  EXPECT_EQ(names, (std::vector<std::string>{
                       "spec_e", "erb_norm_state_out", "spec_norm_state_out", "enc_state_out",
                       "erb_dec_state_out", "df_dec_state_out", "mask_state_out", "df_state_out"}));
  EXPECT_EQ((dp::DPDFNetStateSegment{"df_op", 0, 1, 1}.outputName()), "df_state_out");
}

TEST(DPDFNetVariant, MakeStateSegmentsRunsTheOffsetOn) {
  // The third argument is the offset of the first segment: "a" covers 10 to 13, and "b" starts at
  // 13 and ends at 17. The fields are name, start, end and size.
  const auto segments = dp::DPDFNetVariantSchema::makeStateSegments({"a", "b"}, {3, 4}, 10);
  EXPECT_EQ(segments, (std::vector<dp::DPDFNetStateSegment>{{"a", 10, 13, 3}, {"b", 13, 17, 4}}));
}

TEST(DPDFNetVariantDeathTest, SchemaWhoseSegmentsMissTheStateSizeStopsTheProcess) {
  // The schema claims a state of 10 values while its one segment covers 9. This ends the process
  // instead of throwing, so it is run as a death test, which keeps the test program itself alive.
  EXPECT_DEATH(dp::DPDFNetVariantSchema("x", 1, 2, 1, 2, 10, {},
                                        dp::DPDFNetVariantSchema::makeStateSegments({"a"}, {9})),
               "");
}

TEST(DPDFNetVariant, RawValuesNamesAndContracts) {
  EXPECT_EQ(dp::DPDFNetVariantFromRawValue("dpdfnet4"), DPDFNetVariant::dpdfnet4);
  EXPECT_EQ(dp::rawValue(*dp::DPDFNetVariantFromRawValue("dpdfnet4")), "dpdfnet4");
  // The lookup is case-sensitive: "DPDFNet4" is the resource name and not a raw value.
  EXPECT_FALSE(dp::DPDFNetVariantFromRawValue("DPDFNet4").has_value());
  EXPECT_EQ(dp::displayName(DPDFNetVariant::dpdfnet2_48khz_hr), "DPDFNet2 48 kHz HR");
  EXPECT_EQ(dp::displayName(DPDFNetVariant::dpdfnet4), "DPDFNet4 16 kHz");
  EXPECT_EQ(dp::summary(DPDFNetVariant::dpdfnet8_48khz_hr),
            "Native 48 kHz / 480-hop. Drop-in for canonical Sonrl pipelines.");
  EXPECT_TRUE(dp::isNative48kHz(DPDFNetVariant::dpdfnet8_48khz_hr));
  EXPECT_FALSE(dp::isNative48kHz(DPDFNetVariant::dpdfnet4));

  const auto stream4 = dp::streamContract(DPDFNetVariant::dpdfnet4);
  // The first three numbers are sample rate, hop size and latency in samples. The latency is two
  // hops: 2 * 160 = 320.
  EXPECT_EQ(stream4, (sonarel::core::NCStreamContract{16000, 160, 320, true, true}));
  const auto stream2 = dp::streamContract(DPDFNetVariant::dpdfnet2_48khz_hr);
  EXPECT_EQ(stream2, (sonarel::core::NCStreamContract{48000, 480, 960, true, true}));
  const auto model = dp::ncModelContract(DPDFNetVariant::dpdfnet4);
  EXPECT_EQ(model, (sonarel::core::NCModelContract{16000, 160, 320, 1, 0, 0,
                                                   sonarel::core::NCRuntimeKind::coreML,
                                                   sonarel::core::NCInputLayout::spectrum}));
  dp::DPDFNetVariantContracts provider(DPDFNetVariant::dpdfnet8_48khz_hr);
  // Reached through the provider, the contract must be the variant's own: two hops of 480 samples
  // are 960, or 20 ms at 48 kHz.
  EXPECT_EQ(provider.streamContract().latencyInSamples, 960);
}

TEST(DPDFNetVariant, EveryVariantAcceptsEveryBackend) {
  for (DPDFNetVariant variant : dp::kDPDFNetVariantAllCases) {
    EXPECT_EQ(dp::supportedBackends(variant).size(), 5u);
    // Goes through the full list of backends, so a newly added one is tested here without a change
    // to the loop; the count of five above would need updating.
    for (ComputeBackend backend : sonarel::core::kComputeBackendAllCases) {
      EXPECT_NO_THROW(dp::validateBackend(variant, backend));
    }
  }
}

TEST(DPDFNetVariant, ModelURLIsEmptyWithoutTheModelAndFoundWithIt) {
  testsupport::TempDir dir("dpdfnet-bundle");
  // Points the lookup at an empty directory, so the result does not depend on models installed
  // with the library.
  dp::setDPDFNetResourceBundleForTesting(dir.path());
  EXPECT_FALSE(dp::modelURL(DPDFNetVariant::dpdfnet4).has_value());
  // An empty directory with the right name is enough, because the lookup tests for existence and
  // does not open the model.
  std::filesystem::create_directories(dir / "DPDFNet4.mlmodelc");
  EXPECT_EQ(dp::modelURL(DPDFNetVariant::dpdfnet4), dir / "DPDFNet4.mlmodelc");
  // Removes the override, which is global; without this, later tests in the same process would
  // still look in this temporary directory. The checks above use EXPECT, so a failed one does not
  // skip this line.
  dp::setDPDFNetResourceBundleForTesting(std::nullopt);
}
