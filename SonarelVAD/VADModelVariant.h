// The voice-activity models, their framing and threshold profiles.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "SonarelCore/ComputeBackend.h"
#include "SonarelCore/NCContracts.h"

namespace sonarel::vad {

using core::ComputeBackend;

// The voice-activity models and the framing each one uses.
enum class VADModelVariant { silero32ms, silero256ms, tenVad };

inline constexpr std::array<VADModelVariant, 3> VADModelVariantAllCases{
    VADModelVariant::silero32ms, VADModelVariant::silero256ms, VADModelVariant::tenVad};

std::string_view rawValue(VADModelVariant v);
std::optional<VADModelVariant> VADModelVariantFromRawValue(std::string_view raw);
// The case's own name ("silero32ms"), used in messages.
std::string_view caseName(VADModelVariant v);

int64_t chunkSamples(VADModelVariant v);
double chunkDurationMs(VADModelVariant v);
int64_t inputSamples(VADModelVariant v);
std::string_view resourceName(VADModelVariant v);
std::set<ComputeBackend> supportedBackends(VADModelVariant v);
core::NCModelContract ncModelContract(VADModelVariant v);
// The compiled model in this library's resource bundle, or nothing.
std::optional<std::filesystem::path> modelURL(VADModelVariant v);
// Throws SonarelError(invalidConfiguration) when the backend is not supported.
void validateBackend(VADModelVariant v, ComputeBackend backend);

// The name of this library's resource bundle, found beside the executable.
inline constexpr std::string_view kVADBundleName = "Sonarel_SonarelVAD";

// Shortest text that reads back as the same value ("0.65", "1.0", "nan").
std::string formatFloat(float value);
std::string formatDouble(double value);

// Errors of the validating profile initialiser.
class VADThresholdProfileError final : public std::exception {
 public:
  enum class Kind { openThresholdMustExceedClose, thresholdOutOfRange, chunkCountMustBePositive };

  static VADThresholdProfileError openThresholdMustExceedClose(float open, float close);
  static VADThresholdProfileError thresholdOutOfRange(std::string name, float value);
  static VADThresholdProfileError chunkCountMustBePositive(std::string name, int64_t value);

  Kind kind() const noexcept { return kind_; }
  // Payloads: open/close for the first case, name/value for the others.
  float open() const noexcept { return open_; }
  float close() const noexcept { return close_; }
  const std::string& name() const noexcept { return name_; }
  float floatValue() const noexcept { return floatValue_; }
  int64_t intValue() const noexcept { return intValue_; }

  const std::string& description() const noexcept { return description_; }
  const std::string& message() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const VADThresholdProfileError& o) const;

 private:
  VADThresholdProfileError() = default;
  Kind kind_ = Kind::openThresholdMustExceedClose;
  float open_ = 0, close_ = 0, floatValue_ = 0;
  int64_t intValue_ = 0;
  std::string name_;
  std::string description_;
};

// The five numbers that turn speech probabilities into gate decisions.
struct VADThresholdProfile {
  float openThreshold = 0.65f;
  float closeThreshold = 0.35f;
  int64_t minOpenChunks = 2;
  int64_t minCloseChunks = 3;
  int64_t hangoverChunks = 4;

  // Validating initialiser; throws VADThresholdProfileError.
  static VADThresholdProfile make(float openThreshold, float closeThreshold, int64_t minOpenChunks,
                                  int64_t minCloseChunks, int64_t hangoverChunks);

  static VADThresholdProfile defaultProfile(VADModelVariant v);
  static const VADThresholdProfile sileroDefault;
  static const VADThresholdProfile tenVadDefault;

  bool operator==(const VADThresholdProfile&) const = default;

  // Keys in declaration order.
  nlohmann::ordered_json encode() const;
  // Throws std::invalid_argument when a key is missing or has the wrong type.
  static VADThresholdProfile decode(const nlohmann::json& j);
  static VADThresholdProfile decode(const nlohmann::ordered_json& j);
};

// nlohmann adapters (used by the profile store; keys end up sorted there).
void to_json(nlohmann::json& j, const VADThresholdProfile& p);
void from_json(const nlohmann::json& j, VADThresholdProfile& p);

}  // namespace sonarel::vad
