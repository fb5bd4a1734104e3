// The voice-activity models, their framing and threshold profiles, with their JSON forms.
#include "SonarelVAD/VADModelVariant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "SonarelCore/BackendSupport.h"
#include "SonarelVAD/detail/Errors.h"
#include "SonarelVAD/detail/Platform.h"

namespace sonarel::vad {

std::string_view rawValue(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return "32ms";
    case VADModelVariant::silero256ms: return "256ms";
    case VADModelVariant::tenVad: return "ten-vad";
  }
  return "";
}

// Goes through rawValue for each case, so a new variant needs its text there and an entry in
// VADModelVariantAllCases.
std::optional<VADModelVariant> VADModelVariantFromRawValue(std::string_view raw) {
  for (auto v : VADModelVariantAllCases)
    if (rawValue(v) == raw) return v;
  return std::nullopt;
}

std::string_view caseName(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return "silero32ms";
    case VADModelVariant::silero256ms: return "silero256ms";
    case VADModelVariant::tenVad: return "tenVad";
  }
  return "";
}

// Must agree with chunkDurationMs at 16 samples per millisecond: 512 / 16 = 32, 4096 / 16 = 256
// and 256 / 16 = 16.
int64_t chunkSamples(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return 512;
    case VADModelVariant::silero256ms: return 4096;
    case VADModelVariant::tenVad: return 256;
  }
  return 0;
}

double chunkDurationMs(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return 32.0;
    case VADModelVariant::silero256ms: return 256.0;
    case VADModelVariant::tenVad: return 16.0;
  }
  return 0;
}

// VADEngine sizes its audio array with this and fills it with context plus chunk, so a Silero
// value must stay kContextSize + chunkSamples, such as 64 + 512 = 576.
int64_t inputSamples(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return 576;
    case VADModelVariant::silero256ms: return 4160;
    case VADModelVariant::tenVad: return 768;
  }
  return 0;
}

std::string_view resourceName(VADModelVariant v) {
  switch (v) {
    case VADModelVariant::silero32ms: return "silero_vad_v6";
    case VADModelVariant::silero256ms: return "silero_vad_v6_256ms";
    case VADModelVariant::tenVad: return "";
  }
  return "";
}

// The two sets share no backend, so a switch between a Silero variant and tenVad needs a change of
// backend too.
std::set<ComputeBackend> supportedBackends(VADModelVariant v) {
  if (v == VADModelVariant::tenVad) return {ComputeBackend::bnns};
  return {ComputeBackend::cpu, ComputeBackend::gpu, ComputeBackend::ane, ComputeBackend::auto_};
}

core::NCModelContract ncModelContract(VADModelVariant v) {
  core::NCModelContract c{};
  c.modelSampleRate = 16000;
  // Chunk and window get the same length, for instance 512 and 512 for silero32ms.
  c.inferenceChunkSamples = chunkSamples(v);
  c.analysisWindowSize = chunkSamples(v);
  c.batchFrames = 1;
  c.schedulerLookaheadFrames = 0;
  c.algorithmicLookaheadFrames = 0;
  c.runtime = core::NCRuntimeKind::coreML;
  c.inputLayout = core::NCInputLayout::waveform;
  return c;
}

std::optional<std::filesystem::path> modelURL(VADModelVariant v) {
  if (v == VADModelVariant::tenVad) return std::nullopt;
  return detail::bundleResource(resourceName(v), "mlmodelc");
}

void validateBackend(VADModelVariant v, ComputeBackend backend) {
  const auto supported = supportedBackends(v);
  if (supported.count(backend)) return;
  // The set is ordered by enum value, so the message lists the backends in the same order each
  // time.
  const std::vector<ComputeBackend> list(supported.begin(), supported.end());
  throw core::unsupportedBackendError("VADModelVariant", caseName(v), backend, list);
}

namespace {
template <typename T>
std::string shortest(T value) {
  // NaN and infinity are handled first because their text has neither a point nor an exponent, and
  // the last step would turn "inf" into "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back exactly. It
  // adds no terminator, so the string is built up to res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  // Keeps whole numbers recognisable as floating point: "1" becomes "1.0", while "1e+20" stays as
  // it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// Floats need their own instance: 0.65f gives "0.65" here, but widened to double it would give
// "0.6499999761581421".
std::string formatFloat(float value) { return shortest(value); }
std::string formatDouble(double value) { return shortest(value); }

// ---- VADThresholdProfileError

VADThresholdProfileError VADThresholdProfileError::openThresholdMustExceedClose(float open,
                                                                                float close) {
  VADThresholdProfileError e;
  e.kind_ = Kind::openThresholdMustExceedClose;
  e.open_ = open;
  e.close_ = close;
  // The text is built along with the error, so what() can stay noexcept and just hand out a
  // pointer, which lives as long as the error does.
  e.description_ = "openThreshold (" + formatFloat(open) +
                   ") must be greater than closeThreshold (" + formatFloat(close) + ")";
  return e;
}

VADThresholdProfileError VADThresholdProfileError::thresholdOutOfRange(std::string name,
                                                                       float value) {
  VADThresholdProfileError e;
  e.kind_ = Kind::thresholdOutOfRange;
  e.name_ = std::move(name);
  e.floatValue_ = value;
  // Reads e.name_ because the parameter has already been moved from.
  e.description_ = e.name_ + " (" + formatFloat(value) + ") must be in the open range (0, 1)";
  return e;
}

VADThresholdProfileError VADThresholdProfileError::chunkCountMustBePositive(std::string name,
                                                                            int64_t value) {
  VADThresholdProfileError e;
  e.kind_ = Kind::chunkCountMustBePositive;
  e.name_ = std::move(name);
  e.intValue_ = value;
  e.description_ = e.name_ + " (" + std::to_string(value) + ") must be >= 1";
  return e;
}

// Compares only the payload that belongs to the kind; the description follows from it. Two errors
// that carry a NaN threshold are unequal, as NaN never equals itself.
bool VADThresholdProfileError::operator==(const VADThresholdProfileError& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::openThresholdMustExceedClose: return open_ == o.open_ && close_ == o.close_;
    case Kind::thresholdOutOfRange: return name_ == o.name_ && floatValue_ == o.floatValue_;
    case Kind::chunkCountMustBePositive: return name_ == o.name_ && intValue_ == o.intValue_;
  }
  return false;
}

// ---- VADThresholdProfile

const VADThresholdProfile VADThresholdProfile::sileroDefault{0.65f, 0.35f, 2, 3, 4};
// The chunk counts match the Silero ones but cover less time: two chunks to open are 32 ms here,
// against 64 ms for silero32ms.
const VADThresholdProfile VADThresholdProfile::tenVadDefault{0.55f, 0.30f, 2, 3, 4};

// The first broken rule decides the error. Ranges come before the comparison, so 1.0 and 1.0 is
// reported as openThreshold out of range and not as a missing gap between the two.
VADThresholdProfile VADThresholdProfile::make(float openThreshold, float closeThreshold,
                                              int64_t minOpenChunks, int64_t minCloseChunks,
                                              int64_t hangoverChunks) {
  auto inRange = [](float v) { return v > 0.0f && v < 1.0f; };  // NaN fails
  if (!inRange(openThreshold))
    throw VADThresholdProfileError::thresholdOutOfRange("openThreshold", openThreshold);
  if (!inRange(closeThreshold))
    throw VADThresholdProfileError::thresholdOutOfRange("closeThreshold", closeThreshold);
  // Equal thresholds are refused as well, so there is always a band in which an open gate neither
  // closes nor counts silence.
  if (!(openThreshold > closeThreshold))
    throw VADThresholdProfileError::openThresholdMustExceedClose(openThreshold, closeThreshold);
  if (minOpenChunks < 1)
    throw VADThresholdProfileError::chunkCountMustBePositive("minOpenChunks", minOpenChunks);
  if (minCloseChunks < 1)
    throw VADThresholdProfileError::chunkCountMustBePositive("minCloseChunks", minCloseChunks);
  if (hangoverChunks < 1)
    throw VADThresholdProfileError::chunkCountMustBePositive("hangoverChunks", hangoverChunks);
  return VADThresholdProfile{openThreshold, closeThreshold, minOpenChunks, minCloseChunks,
                             hangoverChunks};
}

VADThresholdProfile VADThresholdProfile::defaultProfile(VADModelVariant v) {
  return v == VADModelVariant::tenVad ? tenVadDefault : sileroDefault;
}

namespace {
// A float as the JSON number whose shortest text reads back as the same float.
double jsonNumber(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  // Going through the float's shortest text makes 0.65f the double 0.65; a plain cast would put
  // 0.6499999761581421 into the JSON.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// One decoder for both JSON types, sorted and ordered. It checks presence and type only: ranges
// are left to make, and extra keys are ignored.
template <typename Json>
VADThresholdProfile decodeImpl(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("profile is not an object");
  auto number = [&](const char* key) -> float {
    auto it = j.find(key);
    // Whole numbers are accepted for thresholds, so 1 reads as 1.0.
    if (it == j.end() || !it->is_number())
      throw std::invalid_argument(std::string("missing number ") + key);
    return static_cast<float>(it->template get<double>());
  };
  auto integer = [&](const char* key) -> int64_t {
    auto it = j.find(key);
    // A number written as 2.0 is a float to the JSON library and is refused here.
    if (it == j.end() || !it->is_number_integer())
      throw std::invalid_argument(std::string("missing integer ") + key);
    // Values above the int64_t maximum are held as unsigned and would wrap to negative in the
    // conversion below, so they are refused first.
    if (it->is_number_unsigned() &&
        it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw std::out_of_range(std::string("integer out of range: ") + key);
    return it->template get<int64_t>();
  };
  VADThresholdProfile p;
  p.openThreshold = number("openThreshold");
  p.closeThreshold = number("closeThreshold");
  p.minOpenChunks = integer("minOpenChunks");
  p.minCloseChunks = integer("minCloseChunks");
  p.hangoverChunks = integer("hangoverChunks");
  return p;
}
}  // namespace

nlohmann::ordered_json VADThresholdProfile::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["openThreshold"] = jsonNumber(openThreshold);
  j["closeThreshold"] = jsonNumber(closeThreshold);
  j["minOpenChunks"] = minOpenChunks;
  j["minCloseChunks"] = minCloseChunks;
  j["hangoverChunks"] = hangoverChunks;
  return j;
}

VADThresholdProfile VADThresholdProfile::decode(const nlohmann::json& j) { return decodeImpl(j); }
VADThresholdProfile VADThresholdProfile::decode(const nlohmann::ordered_json& j) {
  return decodeImpl(j);
}

void to_json(nlohmann::json& j, const VADThresholdProfile& p) {
  // The two JSON types order their keys differently, so the value is carried over as text. A
  // non-finite threshold is dumped as null, which decode then rejects.
  j = nlohmann::json::parse(p.encode().dump());
}
void from_json(const nlohmann::json& j, VADThresholdProfile& p) {
  // Decoding finishes before the assignment, so p is unchanged when it throws.
  p = VADThresholdProfile::decode(j);
}

}  // namespace sonarel::vad
