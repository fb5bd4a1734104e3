// Tests of the DeepFilterNet variants, capabilities, constants and binary resources.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <numeric>

#include <nlohmann/json.hpp>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/ModelCapabilities.h"
#include "SonarelDFN/ModelVariant.h"
#include "platform/foundation/Bundle.h"
#include "testsupport/TempDir.h"

namespace sonarel::dfn {
namespace {

using core::ComputeBackend;
using core::SonarelError;

TEST(ModelVariantTest, CasesAndRawValues) {
  // Comparing the whole list pins the spelling of the raw values and the order of allCases, so
  // adding, renaming or moving a variant fails here.
  std::vector<std::string> raws;
  for (ModelVariant v : ModelVariantTraits::allCases) raws.emplace_back(rawValue(v));
  EXPECT_EQ(raws,
            (std::vector<std::string>{"standard", "enhanced", "v2b", "v2b_n4", "v2b_n4_4bit",
                                      "v2b_n1", "v3_bt", "v3_bt_n4", "v3_bt_n1", "v3_bt_full_n4"}));
  // Lookup is case sensitive: "V2B" finds nothing although "v2b" is a raw value.
  EXPECT_EQ(ModelVariantFromRawValue("V2B"), std::nullopt);
  EXPECT_EQ(ModelVariantFromRawValue(""), std::nullopt);
  EXPECT_EQ(ModelVariantFromRawValue("v3_bt_full_n4"), ModelVariant::v3_bt_full_n4);
}

TEST(ModelVariantTest, PerVariantValues) {
  // One row holds the expected values of one variant; n is checked twice, against framesPerCall
  // and against the contract's batchFrames.
  struct Row {
    ModelVariant v;
    const char* resource;
    const char* display;
    std::int64_t n;
    bool ane;
    bool bnns;
    bool experimental;
  };
  // The loop below walks these rows, not allCases, so a new variant goes unchecked here until it
  // gets its own row.
  const Row rows[] = {
      {ModelVariant::standard, "DeepFilterNet3_ANE", "Standard (ANE, N=10)", 10, true, false,
       false},
      {ModelVariant::enhanced, "DeepFilterNet3_Enhanced_ANE", "Enhanced (ANE, N=10)", 10, true,
       true, false},
      {ModelVariant::v2b, "DeepFilterNet3_v2b_ANE", "V2b (ANE, N=10)", 10, true, true, true},
      {ModelVariant::v2b_n4, "DeepFilterNet3_v2b_N4_ANE", "V2b (ANE, N=4)", 4, true, true, true},
      {ModelVariant::v2b_n4_4bit, "DeepFilterNet3_v2b_N4_ANE_4bit", "V2b 4-bit (ANE, N=4)", 4, true,
       true, true},
      {ModelVariant::v2b_n1, "DeepFilterNet3_v2b_N1_ANE", "V2b (CPU, N=1)", 1, false, true, true},
      {ModelVariant::v3_bt, "DeepFilterNet3_v3_bt_ANE", "V3-BT (ANE, N=10)", 10, true, true, true},
      {ModelVariant::v3_bt_n4, "DeepFilterNet3_v3_bt_N4_ANE", "V3-BT (ANE, N=4)", 4, true, true,
       true},
      {ModelVariant::v3_bt_n1, "DeepFilterNet3_v3_bt_N1_ANE", "V3-BT (CPU, N=1)", 1, false, true,
       true},
      {ModelVariant::v3_bt_full_n4, "DeepFilterNet3_v3_bt_full_N4_ANE", "V3-BT Full (ANE, N=4)", 4,
       true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(rawValue(r.v)));
    EXPECT_EQ(resourceName(r.v), r.resource);
    EXPECT_EQ(displayName(r.v), r.display);
    EXPECT_EQ(framesPerCall(r.v), r.n);
    EXPECT_EQ(supportsNeuralEngine(r.v), r.ane);
    EXPECT_EQ(isExperimental(r.v), r.experimental);
    // The two predicates have to agree for each row, so a variant cannot be marked experimental
    // without also being deprecated, or the reverse.
    EXPECT_EQ(isExperimental(r.v), isDeprecated(r.v));
    EXPECT_EQ(requiresSpecsInput(r.v), r.v == ModelVariant::standard);
    const auto backends = supportedBackends(r.v);
    // CPU, GPU and auto are expected in each row; ANE and BNNS follow the row's flags. For
    // instance, v2b_n1 has BNNS but no ANE, while standard has ANE but no BNNS.
    EXPECT_TRUE(backends.contains(ComputeBackend::cpu));
    EXPECT_TRUE(backends.contains(ComputeBackend::gpu));
    EXPECT_TRUE(backends.contains(ComputeBackend::auto_));
    EXPECT_EQ(backends.contains(ComputeBackend::ane), r.ane);
    EXPECT_EQ(backends.contains(ComputeBackend::bnns), r.bnns);

    const core::NCModelContract c = ncModelContract(r.v);
    // The sizes hang together: 480 samples at 48000 Hz last 10 ms, and the 960-sample window spans
    // two such chunks. Of the numbers in this group, batchFrames alone changes with the variant.
    EXPECT_EQ(c.modelSampleRate, 48000);
    EXPECT_EQ(c.inferenceChunkSamples, 480);
    EXPECT_EQ(c.analysisWindowSize, 960);
    EXPECT_EQ(c.batchFrames, r.n);
    EXPECT_EQ(c.schedulerLookaheadFrames, 2);
    EXPECT_EQ(c.algorithmicLookaheadFrames, 2);
    EXPECT_EQ(c.runtime, core::NCRuntimeKind::coreML);
    EXPECT_EQ(c.inputLayout, r.v == ModelVariant::standard
                                 ? core::NCInputLayout::spectrum
                                 : core::NCInputLayout::compressedSpectrum);
    // The contract can be reached directly or through the Core ML contract, and both routes must
    // give equal values.
    EXPECT_EQ(coreMLContract(r.v).ncModelContract(), c);
  }
}

TEST(ModelVariantTest, BackendValidation) {
  EXPECT_NO_THROW(validateBackend(ModelVariant::standard, ComputeBackend::ane));
  try {
    validateBackend(ModelVariant::standard, ComputeBackend::bnns);
    // Reached if nothing was thrown; FAIL returns from the test at once, so the later checks do
    // not run.
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
    // what() carries the "Invalid configuration: " prefix, which message() leaves out in the
    // second case below. The supported backends are listed in alphabetical order, so the text does
    // not depend on how the set is stored.
    EXPECT_STREQ(e.what(),
                 "Invalid configuration: ModelVariant standard does not support backend .bnns. "
                 "Supported: .ane, "
                 ".auto, .cpu, .gpu");
  }
  try {
    validateBackend(ModelVariant::v2b_n1, ComputeBackend::ane);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(
        e.message(),
        "ModelVariant v2b_n1 does not support backend .ane. Supported: .auto, .bnns, .cpu, .gpu");
  }
}

TEST(DFConstantsTest, WidthsCoverTheSpectrum) {
  // The bands must add up to exactly freqBins, or running offsets built from the widths would
  // leave bins uncovered or run past the spectrum.
  EXPECT_EQ(std::accumulate(DFConstants::erbWidths.begin(), DFConstants::erbWidths.end(), 0),
            DFConstants::freqBins);
}

// ---------------------------------------------------------------------------
// Float tables

std::vector<std::byte> tableBytes(const std::vector<std::uint32_t>& header, std::size_t floats,
                                  std::size_t extra = 0) {
  // Builds a table as little-endian 32-bit header words, then the floats, then padding. In a valid
  // table the header is the number of dimensions followed by the dimensions. Nothing here checks
  // that it matches the float count, which lets the tests build malformed tables.
  std::vector<std::byte> out;
  for (std::uint32_t v : header) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  for (std::size_t i = 0; i < floats; ++i) {
    // The values 0.5, 1.5, 2.5 and so on differ by position and are exact in a float at these
    // sizes, so the tests can compare with plain equality.
    const float f = static_cast<float>(i) + 0.5f;
    std::uint32_t bits;
    // Copying the bytes reads the float's bit pattern without breaking the aliasing rules.
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::byte>((bits >> (8 * b)) & 0xFF));
  }
  out.insert(out.end(), extra, std::byte{0});
  return out;
}

TEST(BinaryResourceTest, ParsesShapesAndData) {
  // A header of 0 means no dimensions: the shape is empty, and the product over no dimensions is
  // 1, so one float is expected.
  const auto scalar = BinaryResource::parse("t", tableBytes({0}, 1));
  EXPECT_TRUE(scalar.first.empty());
  EXPECT_EQ(scalar.second, std::vector<float>{0.5f});

  // A zero dimension is legal: 3 * 0 gives no elements, so a table without data parses instead of
  // failing.
  const auto empty = BinaryResource::parse("t", tableBytes({2, 3, 0}, 0));
  EXPECT_EQ(empty.first, (std::vector<std::int64_t>{3, 0}));
  EXPECT_TRUE(empty.second.empty());

  const auto matrix = BinaryResource::parse("t", tableBytes({2, 2, 3}, 6));
  EXPECT_EQ(matrix.first, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(matrix.second, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
}

TEST(BinaryResourceTest, RejectsMalformedTables) {
  struct Case {
    const char* label;
    std::vector<std::byte> bytes;
    const char* message;  // exact text, or empty when only the kind is fixed
  };
  // In "trailing", one dimension of 2 needs 2 * 4 = 8 bytes, but two floats and one extra byte
  // make 9. "truncated dims" announces five dimensions and supplies one. In "overflow" the element
  // count is near 2^96, beyond 64 bits, and must be rejected rather than wrap to a small size.
  const Case cases[] = {
      {"trailing", tableBytes({1, 2}, 2, 1), "t: expected 8 bytes of data, got 9"},
      {"short", tableBytes({1, 3}, 2), "t: expected 12 bytes of data, got 8"},
      {"no header", tableBytes({}, 0), ""},
      {"truncated dims", tableBytes({5, 1}, 0), ""},
      {"overflow", tableBytes({3, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      BinaryResource::parse("t", c.bytes);
      // ADD_FAILURE does not return, so the remaining cases still run after one table is wrongly
      // accepted.
      ADD_FAILURE() << "accepted";
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
      if (std::strlen(c.message) > 0) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(BinaryResourceTest, ShippedFilterbankIsTheBandRepeatMatrix) {
  const auto [shape, data] = BinaryResource::load("erb_inv_fb");
  ASSERT_EQ(shape, (std::vector<std::int64_t>{32, 481}));
  // start is the first column of band b. Widths of 2 and 3, for example, would put the ones of row
  // 0 in columns 0 to 1 and those of row 1 in columns 2 to 4.
  int start = 0;
  for (int b = 0; b < 32; ++b) {
    const int w = DFConstants::erbWidths[static_cast<std::size_t>(b)];
    for (int f = 0; f < 481; ++f) {
      const float expected = (f >= start && f < start + w) ? 1.0f : 0.0f;
      // ASSERT stops at the first wrong cell; EXPECT could print up to 15392 failures.
      ASSERT_EQ(data[static_cast<std::size_t>(b * 481 + f)], expected) << b << "," << f;
    }
    start += w;
  }
  EXPECT_EQ(loadERBInverseFilterbank().size(), 32u * 481u);
}

TEST(BinaryResourceTest, MissingAndMisshapenTables) {
  testsupport::TempDir dir;
  const platform::foundation::Bundle bundle(dir.path());
  // The directory is still empty, so the lookup itself fails, and the message is the bare resource
  // name.
  try {
    BinaryResource::load("erb_inv_fb", &bundle);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::resourceNotFound);
    EXPECT_EQ(e.message(), "erb_inv_fb");
  }
  // The header and data agree (481 * 32 floats), so parsing succeeds. The transposed table has the
  // right element count, which leaves the shape check as the one that can reject it.
  const auto bytes = tableBytes({2, 481, 32}, 481 * 32);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is loaded.
  std::ofstream(dir / "erb_inv_fb.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  try {
    loadERBInverseFilterbank(&bundle);
    FAIL();
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidResource);
    EXPECT_EQ(e.message(), "erb_inv_fb: expected shape [32, 481], got [481, 32]");
  }
}

// ---------------------------------------------------------------------------
// Capabilities

TEST(ModelCapabilitiesTest, Table) {
  for (ModelVariant v : kModelVariantAllCases) {
    SCOPED_TRACE(std::string(rawValue(v)));
    const ModelCapabilities caps = capabilities(v);
    // Deprecation and robustness move together: a deprecated variant names standard as its
    // replacement, gives a reason and is specialized, and the others are general.
    if (caps.deprecation.isDeprecated) {
      EXPECT_EQ(caps.deprecation.replacement, ModelVariant::standard);
      EXPECT_TRUE(caps.deprecation.reason.has_value());
      EXPECT_EQ(caps.robustness, Robustness::specialized);
    } else {
      EXPECT_EQ(caps.deprecation, DeprecationStatus::notDeprecated);
      EXPECT_EQ(caps.robustness, Robustness::general);
    }
  }
  EXPECT_EQ(nonDeprecatedCases(),
            (std::vector<ModelVariant>{ModelVariant::standard, ModelVariant::enhanced}));
  EXPECT_EQ(capabilities(ModelVariant::v3_bt_n1).supportedBandwidths,
            std::set<BandwidthProfile>{BandwidthProfile::narrowband12k});
  EXPECT_EQ(capabilities(ModelVariant::v2b_n4).deprecation.reason,
            "Catastrophic forgetting from narrow fine-tune (VCTK + EARS + VocalSound \u00d75). "
            "Suppresses voice on "
            "real-world BT/OOD input. See docs/dfn3-finetune-lessons.md.");
  EXPECT_EQ(capabilities(ModelVariant::standard).intendedUse,
            "Default for all input types. Trained on DNS Challenge \u2014 handles USB, built-in, "
            "and Bluetooth mics.");
  EXPECT_EQ(capabilities(ModelVariant::v3_bt_full_n4).deprecation.reason,
            "Full-unfreeze BT fine-tune. Even worse than v3_bt on real BT audio.");
}

TEST(ModelCapabilitiesTest, OrderingRawValuesAndRecommendation) {
  // The ordering is strict: specialized ranks below general, and a value is not less than itself.
  EXPECT_TRUE(Robustness::specialized < Robustness::general);
  EXPECT_FALSE(Robustness::general < Robustness::specialized);
  EXPECT_FALSE(Robustness::general < Robustness::general);
  EXPECT_EQ(BandwidthProfileFromRawValue("narrowband12k"), BandwidthProfile::narrowband12k);
  EXPECT_EQ(BandwidthProfileFromRawValue("Narrowband12k"), std::nullopt);
  // The enums travel through JSON as their raw strings, not as numbers, so renumbering them leaves
  // stored JSON readable.
  EXPECT_EQ(nlohmann::json(BandwidthProfile::fullband48k).dump(), "\"fullband48k\"");
  EXPECT_EQ(nlohmann::json("specialized").get<Robustness>(), Robustness::specialized);
  // Standard is recommended even for narrowband12k, although v3_bt_n1 lists that bandwidth,
  // because that variant is deprecated in favour of standard.
  EXPECT_EQ(recommended(BandwidthProfile::narrowband12k), ModelVariant::standard);
  EXPECT_EQ(recommended(BandwidthProfile::fullband48k), ModelVariant::standard);
}

}  // namespace
}  // namespace sonarel::dfn
