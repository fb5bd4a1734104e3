// Tests of the voice-activity models, threshold profiles and their JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "SonarelCore/SonarelError.h"
#include "SonarelVAD/VADModelVariant.h"

using namespace sonarel::vad;
using sonarel::core::ComputeBackend;
using sonarel::core::SonarelError;

TEST(VADModelVariant, FramingTable) {
  struct Row {
    VADModelVariant v;
    const char* raw;
    int64_t chunk;
    double ms;
    int64_t input;
    const char* resource;
  };
  // The durations follow from 16 samples per millisecond: 512 / 16 = 32, 4096 / 16 = 256 and 256 /
  // 16 = 16. The model input is longer than the chunk: 64 samples more for the two silero variants
  // (512 + 64 = 576) and three chunks for tenVad (3 * 256 = 768).
  const Row rows[] = {
      {VADModelVariant::silero32ms, "32ms", 512, 32.0, 576, "silero_vad_v6"},
      {VADModelVariant::silero256ms, "256ms", 4096, 256.0, 4160, "silero_vad_v6_256ms"},
      {VADModelVariant::tenVad, "ten-vad", 256, 16.0, 768, ""},
  };
  // A shorter list must stop the test here, since the loop indexes it by row.
  ASSERT_EQ(VADModelVariantAllCases.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.raw);
    // The position is checked as well, so reordering the list of cases fails the test.
    EXPECT_EQ(VADModelVariantAllCases[i], r.v);
    EXPECT_EQ(rawValue(r.v), r.raw);
    EXPECT_EQ(VADModelVariantFromRawValue(r.raw), r.v);
    EXPECT_EQ(chunkSamples(r.v), r.chunk);
    // Exact comparison of doubles works because these quotients are whole numbers.
    EXPECT_EQ(chunkDurationMs(r.v), r.ms);
    EXPECT_EQ(inputSamples(r.v), r.input);
    EXPECT_EQ(resourceName(r.v), r.resource);
    auto c = ncModelContract(r.v);
    EXPECT_EQ(c.modelSampleRate, 16000);
    EXPECT_EQ(c.inferenceChunkSamples, r.chunk);
    // The contract reports the chunk as its window, not the longer input: 512 and not 576 for
    // silero32ms.
    EXPECT_EQ(c.analysisWindowSize, r.chunk);
    EXPECT_EQ(c.batchFrames, 1);
    EXPECT_EQ(c.schedulerLookaheadFrames, 0);
    EXPECT_EQ(c.algorithmicLookaheadFrames, 0);
    EXPECT_EQ(c.runtime, sonarel::core::NCRuntimeKind::coreML);
    EXPECT_EQ(c.inputLayout, sonarel::core::NCInputLayout::waveform);
  }
  // tenVad gives no model URL, although its contract reports the coreML runtime like the other
  // two.
  EXPECT_FALSE(modelURL(VADModelVariant::tenVad));
}

TEST(VADModelVariant, RawValuesAreExact) {
  // The enumerator names are not raw values: silero32ms is written "32ms". Case and trailing
  // spaces count too, and a failed lookup gives an empty result instead of throwing.
  for (const char* bad : {"silero32ms", "tenVad", "TEN-VAD", "32MS", "", "32ms "})
    EXPECT_FALSE(VADModelVariantFromRawValue(bad)) << bad;
}

TEST(VADModelVariant, ValidateBackend) {
  struct Case {
    VADModelVariant v;
    ComputeBackend b;
    const char* message;  // nullptr: accepted
  };
  // The messages name the variant by its enumerator, not its raw value, and list the supported
  // backends alphabetically, with auto_ printed as .auto.
  const Case cases[] = {
      {VADModelVariant::silero32ms, ComputeBackend::cpu, nullptr},
      {VADModelVariant::silero32ms, ComputeBackend::gpu, nullptr},
      {VADModelVariant::silero256ms, ComputeBackend::ane, nullptr},
      {VADModelVariant::silero256ms, ComputeBackend::auto_, nullptr},
      {VADModelVariant::tenVad, ComputeBackend::bnns, nullptr},
      {VADModelVariant::silero256ms, ComputeBackend::bnns,
       "VADModelVariant silero256ms does not support backend .bnns. Supported: .ane, .auto, .cpu, "
       ".gpu"},
      {VADModelVariant::silero32ms, ComputeBackend::bnns,
       "VADModelVariant silero32ms does not support backend .bnns. Supported: .ane, .auto, .cpu, "
       ".gpu"},
      {VADModelVariant::tenVad, ComputeBackend::cpu,
       "VADModelVariant tenVad does not support backend .cpu. Supported: .bnns"},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(validateBackend(c.v, c.b));
      continue;
    }
    try {
      validateBackend(c.v, c.b);
      // Without this line a call that wrongly accepts the backend would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const SonarelError& e) {
      EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(VADThresholdProfile, ValidationOrderAndMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float open, close;
    // These go to make in the order minOpenChunks, minCloseChunks, hangoverChunks.
    int64_t a, b, c;
    VADThresholdProfileError expected;
    const char* text;
  };
  using E = VADThresholdProfileError;
  // Several rows break more than one rule to pin down which error wins. With 1.2 and 1.5 the range
  // of openThreshold is reported first; with 0.3, 0.6 and zero counts the threshold order comes
  // before the counts; with valid thresholds the counts are reported in argument order.
  const Case cases[] = {
      {0.5f, 0.5f, 2, 3, 4, E::openThresholdMustExceedClose(0.5f, 0.5f),
       "openThreshold (0.5) must be greater than closeThreshold (0.5)"},
      {1.0f, 0.3f, 2, 3, 4, E::thresholdOutOfRange("openThreshold", 1.0f),
       "openThreshold (1.0) must be in the open range (0, 1)"},
      {1.2f, 1.5f, 2, 3, 4, E::thresholdOutOfRange("openThreshold", 1.2f),
       "openThreshold (1.2) must be in the open range (0, 1)"},
      {0.6f, 0.0f, 2, 3, 4, E::thresholdOutOfRange("closeThreshold", 0.0f),
       "closeThreshold (0.0) must be in the open range (0, 1)"},
      {0.3f, 0.6f, 0, 0, 0, E::openThresholdMustExceedClose(0.3f, 0.6f),
       "openThreshold (0.3) must be greater than closeThreshold (0.6)"},
      {0.6f, 0.3f, 0, 0, 0, E::chunkCountMustBePositive("minOpenChunks", 0),
       "minOpenChunks (0) must be >= 1"},
      {0.6f, 0.3f, 1, -2, 0, E::chunkCountMustBePositive("minCloseChunks", -2),
       "minCloseChunks (-2) must be >= 1"},
      {0.6f, 0.3f, 1, 1, 0, E::chunkCountMustBePositive("hangoverChunks", 0),
       "hangoverChunks (0) must be >= 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      VADThresholdProfile::make(c.open, c.close, c.a, c.b, c.c);
      ADD_FAILURE() << "accepted";
    } catch (const VADThresholdProfileError& e) {
      EXPECT_EQ(e, c.expected);
      EXPECT_EQ(e.description(), c.text);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // NaN fails the range check and prints as nan.
  try {
    VADThresholdProfile::make(nan, 0.3f, 1, 1, 1);
    ADD_FAILURE();
  } catch (const VADThresholdProfileError& e) {
    // Kind and text are checked instead of the whole error, because a NaN payload does not compare
    // equal to itself.
    EXPECT_EQ(e.kind(), E::Kind::thresholdOutOfRange);
    EXPECT_EQ(e.description(), "openThreshold (nan) must be in the open range (0, 1)");
  }
  auto p = VADThresholdProfile::make(0.6f, 0.3f, 1, 1, 1);
  // Brace initialisation skips the checks that make runs, so a profile with a count of 0 can still
  // be built directly.
  EXPECT_EQ(p, (VADThresholdProfile{0.6f, 0.3f, 1, 1, 1}));
  // Errors compare by case and payload.
  EXPECT_NE(E::chunkCountMustBePositive("minOpenChunks", 0),
            E::chunkCountMustBePositive("minOpenChunks", -1));
  // The value is the same, so the field name alone must make the errors differ.
  EXPECT_NE(E::thresholdOutOfRange("openThreshold", 1.0f),
            E::thresholdOutOfRange("closeThreshold", 1.0f));
}

TEST(VADThresholdProfile, Defaults) {
  EXPECT_EQ(VADThresholdProfile::sileroDefault, (VADThresholdProfile{0.65f, 0.35f, 2, 3, 4}));
  EXPECT_EQ(VADThresholdProfile::tenVadDefault, (VADThresholdProfile{0.55f, 0.30f, 2, 3, 4}));
  EXPECT_EQ(VADThresholdProfile::defaultProfile(VADModelVariant::silero32ms),
            VADThresholdProfile::sileroDefault);
  // The counts are in chunks, so the same profile covers different times: minOpenChunks 2 is 64 ms
  // with silero32ms but 512 ms with silero256ms.
  EXPECT_EQ(VADThresholdProfile::defaultProfile(VADModelVariant::silero256ms),
            VADThresholdProfile::sileroDefault);
  EXPECT_EQ(VADThresholdProfile::defaultProfile(VADModelVariant::tenVad),
            VADThresholdProfile::tenVadDefault);
}

TEST(VADThresholdProfile, JSONRoundTrip) {
  const auto& p = VADThresholdProfile::sileroDefault;
  auto j = p.encode();
  // Comparing the text fixes two things a value comparison would miss. The keys keep the order of
  // the fields, where a plain nlohmann::json object would sort them, and a threshold prints as
  // 0.65 rather than as the float widened to double, 0.6499999761581421.
  EXPECT_EQ(
      j.dump(),
      R"({"openThreshold":0.65,"closeThreshold":0.35,"minOpenChunks":2,"minCloseChunks":3,"hangoverChunks":4})");
  // Parsing into a plain json object sorts the keys, so decode must find them by name.
  EXPECT_EQ(VADThresholdProfile::decode(nlohmann::json::parse(j.dump())), p);

  // Unvalidated values decode unchanged.
  auto odd = nlohmann::json::parse(
      R"({"openThreshold":1.5,"closeThreshold":-1,"minOpenChunks":0,"minCloseChunks":-3,"hangoverChunks":0,"extra":1})");
  // An integer is accepted for a threshold and the unknown key "extra" is ignored.
  EXPECT_EQ(VADThresholdProfile::decode(odd), (VADThresholdProfile{1.5f, -1.0f, 0, -3, 0}));

  // In turn: a missing key, a number given as a string, a fractional count and a value that is not
  // an object.
  for (
      const char* bad : {
          R"({"openThreshold":0.65,"closeThreshold":0.35,"minOpenChunks":2,"minCloseChunks":3})",
          R"({"openThreshold":"0.65","closeThreshold":0.35,"minOpenChunks":2,"minCloseChunks":3,"hangoverChunks":4})",
          R"({"openThreshold":0.65,"closeThreshold":0.35,"minOpenChunks":2.5,"minCloseChunks":3,"hangoverChunks":4})",
          R"([1,2,3])",
      }) {
    EXPECT_THROW(VADThresholdProfile::decode(nlohmann::json::parse(bad)), std::exception) << bad;
  }
}

TEST(FloatText, ShortestRoundTrip) {
  // The digits are the fewest that read back as the same float; widening to double first would
  // give a longer text.
  EXPECT_EQ(formatFloat(0.65f), "0.65");
  // Whole numbers keep a ".0", which the validation messages rely on, as in "openThreshold (1.0)".
  EXPECT_EQ(formatFloat(1.0f), "1.0");
  EXPECT_EQ(formatFloat(-2.0f), "-2.0");
  EXPECT_EQ(formatFloat(0.1f), "0.1");
  EXPECT_EQ(formatDouble(0.0), "0.0");
  EXPECT_EQ(formatDouble(std::nan("")), "nan");
  EXPECT_EQ(formatDouble(INFINITY), "inf");
  EXPECT_EQ(formatDouble(0.3), "0.3");
}
