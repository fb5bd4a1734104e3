// Tests of the shared engine types: backends, contracts, loading states, error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "SonarelCore/BackendSupport.h"
#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/ComputeBackendCoreML.h"
#include "SonarelCore/ModelLoadingState.h"
#include "SonarelCore/NCContracts.h"
#include "SonarelCore/SonarelError.h"
#include "SonarelCore/StreamingEnhancer.h"

namespace sonarel::core {
namespace {

// The list of cases is checked by position as well as by text, so reordering it fails here even if
// every name still parses. The size is checked first, because the loop indexes both lists.
TEST(ComputeBackend, RawValuesRoundTripInDeclarationOrder) {
  const std::vector<std::string_view> expected{"cpu", "gpu", "ane", "auto", "bnns"};
  ASSERT_EQ(kComputeBackendAllCases.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rawValue(kComputeBackendAllCases[i]), expected[i]);
    EXPECT_EQ(ComputeBackendFromRawValue(expected[i]), kComputeBackendAllCases[i]);
  }
  // The enumerator has an underscore because `auto` is a keyword; its raw value has none.
  EXPECT_EQ(kComputeBackendAllCases[3], ComputeBackend::auto_);
}

TEST(ComputeBackend, ParsingRejectsEverythingButExactRawValues) {
  // Nothing is trimmed or folded to lower case, and the enumerator's own spelling "auto_" is
  // refused too.
  for (std::string_view text : {"ANE", "", "Cpu", " cpu", "cpu ", "auto_", "neural"}) {
    EXPECT_FALSE(ComputeBackendFromRawValue(text).has_value()) << "'" << text << "'";
  }
  EXPECT_EQ(ComputeBackendTraits::fromRawValue("bnns"), ComputeBackend::bnns);
}

TEST(ComputeBackend, JsonIsTheBareRawValue) {
  nlohmann::json json = ComputeBackend::auto_;
  EXPECT_EQ(json.dump(), "\"auto\"");
  for (ComputeBackend backend : kComputeBackendAllCases) {
    nlohmann::json encoded = backend;
    EXPECT_EQ(encoded.get<ComputeBackend>(), backend);
  }
  // Where the plain parser returns no value, decoding JSON throws, both for an unknown string and
  // for a value that is not a string.
  EXPECT_THROW(nlohmann::json("ANE").get<ComputeBackend>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(3).get<ComputeBackend>(), nlohmann::json::exception);
}

TEST(ComputeBackend, CoreMLComputeUnits) {
  using platform::coreml::ComputeUnits;
  EXPECT_EQ(mlComputeUnits(ComputeBackend::cpu), ComputeUnits::cpuOnly);
  EXPECT_EQ(mlComputeUnits(ComputeBackend::gpu), ComputeUnits::cpuAndGPU);
  EXPECT_EQ(mlComputeUnits(ComputeBackend::ane), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(mlComputeUnits(ComputeBackend::auto_), ComputeUnits::all);
  // BNNS does not run through Core ML, so the mapping has no value for it. The `require` form
  // turns that gap into an `invalidConfiguration` error for callers that cannot go on without
  // units.
  EXPECT_FALSE(mlComputeUnits(ComputeBackend::bnns).has_value());
  EXPECT_EQ(requireMLComputeUnits(ComputeBackend::gpu), ComputeUnits::cpuAndGPU);
  try {
    requireMLComputeUnits(ComputeBackend::bnns);
    FAIL() << "bnns has no Core ML compute units";
  } catch (const SonarelError& e) {
    EXPECT_EQ(e.kind(), SonarelError::Kind::invalidConfiguration);
  }
}

// A standard exception gives its `what()` text, and anything else thrown, such as the int 42,
// gives a fixed text. The null pointer needs its own check, since rethrowing a null
// `exception_ptr` is undefined.
TEST(ErrorDescription, FailureTextsOfCaughtErrors) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(SonarelError::resourceNotFound("X.mlmodelc")),
       "Resource not found: X.mlmodelc"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {std::make_exception_ptr(42), "Unknown error"},
      {std::exception_ptr{}, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.error), c.expected);
}

TEST(ErrorDescription, ReportSkipsAMissingObserver) {
  std::vector<ModelLoadingState> seen;
  // A default-built observer holds no function, and it must be skipped rather than called. Only
  // the second report has a listener, so exactly one state is seen.
  report(ModelLoadingProgress{}, ModelLoadingState::ready());
  report([&](const ModelLoadingState& s) { seen.push_back(s); }, ModelLoadingState::loading());
  EXPECT_EQ(seen, std::vector<ModelLoadingState>{ModelLoadingState::loading()});
}

TEST(ComputeBackend, IsHashable) {
  std::unordered_set<ComputeBackend> set(kComputeBackendAllCases.begin(),
                                         kComputeBackendAllCases.end());
  // Five entries show that the hash works with the set and that no two cases compare equal.
  EXPECT_EQ(set.size(), 5u);
}

// The text is a prefix for the kind followed by the message, and all three accessors must agree on
// it. `streamFlushed` takes no message: its text is fixed and `message()` stays empty.
TEST(SonarelError, TextsPerCase) {
  struct Case {
    SonarelError error;
    SonarelError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases{
      {SonarelError::resourceNotFound("m"), SonarelError::Kind::resourceNotFound,
       "Resource not found: m"},
      {SonarelError::invalidResource("m"), SonarelError::Kind::invalidResource,
       "Invalid resource: m"},
      {SonarelError::modelLoadFailed("m"), SonarelError::Kind::modelLoadFailed,
       "Model load failed: m"},
      {SonarelError::predictionFailed("m"), SonarelError::Kind::predictionFailed,
       "Prediction failed: m"},
      {SonarelError::invalidAudio("abc"), SonarelError::Kind::invalidAudio, "Invalid audio: abc"},
      {SonarelError::invalidConfiguration("m"), SonarelError::Kind::invalidConfiguration,
       "Invalid configuration: m"},
      {SonarelError::streamFlushed(), SonarelError::Kind::streamFlushed,
       "Stream already flushed; call reset() before reuse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.localizedDescription(), c.text);
  }
  EXPECT_EQ(SonarelError::invalidAudio("abc").message(), "abc");
  EXPECT_TRUE(SonarelError::streamFlushed().message().empty());
}

TEST(SonarelError, IsThrownAndCaughtAsStdException) {
  // Callers may catch only the standard base class, so the full text has to come through its
  // virtual `what()`.
  try {
    throw SonarelError::invalidAudio("Input contains NaN or Inf");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid audio: Input contains NaN or Inf");
  }
  EXPECT_EQ(SonarelError::invalidAudio("a"), SonarelError::invalidAudio("a"));
  // Equality takes in the kind as well as the message: the same "a" under another kind is a
  // different error.
  EXPECT_FALSE(SonarelError::invalidAudio("a") == SonarelError::invalidResource("a"));
}

// The backends are listed by raw value in alphabetical order, each with a leading dot, whatever
// order they come in: cpu, gpu, ane, auto becomes .ane, .auto, .cpu, .gpu. That keeps the message
// stable when a caller reorders its list.
TEST(BackendSupport, RejectionMessageSortsSupportedRawValues) {
  const std::vector<ComputeBackend> supported{ComputeBackend::cpu, ComputeBackend::gpu,
                                              ComputeBackend::ane, ComputeBackend::auto_};
  const auto error =
      unsupportedBackendError("ModelVariant", "standard", ComputeBackend::bnns, supported);
  EXPECT_EQ(error.kind(), SonarelError::Kind::invalidConfiguration);
  EXPECT_STREQ(error.what(),
               "Invalid configuration: ModelVariant standard does not support backend .bnns. "
               "Supported: .ane, .auto, .cpu, .gpu");
  // An empty list is allowed and leaves the text ending in "Supported: ", with the space kept.
  EXPECT_EQ(unsupportedBackendMessage("DPDFNetVariant", "dpdfnet8", ComputeBackend::ane, {}),
            "DPDFNetVariant dpdfnet8 does not support backend .ane. Supported: ");
  const std::vector<ComputeBackend> one{ComputeBackend::bnns};
  EXPECT_EQ(unsupportedBackendMessage("V", "x", ComputeBackend::cpu, one),
            "V x does not support backend .cpu. Supported: .bnns");
}

// Two failures are equal only if their texts match, so an observer comparing states can tell a new
// failure from a repeated one. A default-built state is idle.
TEST(ModelLoadingState, EqualityComparesCaseAndFailureText) {
  EXPECT_EQ(ModelLoadingState::ready(), ModelLoadingState::ready());
  EXPECT_FALSE(ModelLoadingState::loading() == ModelLoadingState::ready());
  EXPECT_FALSE(ModelLoadingState::failed("a") == ModelLoadingState::failed("b"));
  EXPECT_EQ(ModelLoadingState::failed("a"), ModelLoadingState::failed("a"));
  EXPECT_EQ(ModelLoadingState(), ModelLoadingState::idle());
  EXPECT_EQ(ModelLoadingState::failed("x").kind(), ModelLoadingState::Kind::failed);
  EXPECT_EQ(ModelLoadingState::failed("x").message(), "x");
}

// The smallest engine that satisfies the interface: it returns its input unchanged and holds
// nothing back, so `flush` has nothing to give and `reset` nothing to clear.
class FixedContractEnhancer final : public StreamingEnhancer {
 public:
  NCModelContract ncModelContract() const override {
    // The values are matched to the fields by position, so moving a field in the struct would
    // change their meaning here, and between fields of one type the compiler would not object.
    return {48000, 480, 960, 1, 0, 0, NCRuntimeKind::nativeC, NCInputLayout::waveform};
  }
  NCStreamContract streamContract() const override { return {48000, 480, 960, true, false}; }
  std::vector<float> process(std::span<const float> samples) override {
    return {samples.begin(), samples.end()};
  }
  std::vector<float> flush() override { return {}; }
  void reset() override {}
};

// The engine defines none of these three properties itself; the base class has to derive them from
// the contract it returns.
TEST(StreamingEnhancer, ScalarPropertiesFollowTheStreamContract) {
  FixedContractEnhancer engine;
  EXPECT_EQ(engine.sampleRate(), 48000);
  EXPECT_EQ(engine.hopSize(), 480);
  EXPECT_EQ(engine.latencySamples(), 960);
}

TEST(Contracts, EqualityComparesEveryField) {
  NCModelContract a{48000, 480, 960, 10, 2, 2, NCRuntimeKind::coreML, NCInputLayout::spectrum};
  NCModelContract b = a;
  EXPECT_EQ(a, b);
  // One field is changed on an otherwise equal copy, so the inequality can come from that field
  // alone.
  b.inputLayout = NCInputLayout::compressedSpectrum;
  EXPECT_NE(a, b);
  NCStreamContract s{48000, 480, 960, true, true};
  NCStreamContract t = s;
  EXPECT_EQ(s, t);
  // The flag starts out true in `s`, so clearing it in the copy is a real difference.
  t.supportsPartialFlush = false;
  EXPECT_NE(s, t);
}

}  // namespace
}  // namespace sonarel::core
