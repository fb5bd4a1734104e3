// The voice-activity models and gate states a leg works with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace veyra::pipeline {

/// The voice-activity model a leg's gate runs; stored in the settings.
enum class PipelineVADModelVariant : std::uint8_t { silero32ms, silero256ms, tenVad };

inline constexpr std::array<PipelineVADModelVariant, 3> kPipelineVADModelVariantAllCases{
    PipelineVADModelVariant::silero32ms, PipelineVADModelVariant::silero256ms,
    PipelineVADModelVariant::tenVad};

/// "32ms", "256ms", "ten-vad".
std::string_view rawValue(PipelineVADModelVariant variant) noexcept;
/// The variant whose text value is exactly `text`, or nothing.
std::optional<PipelineVADModelVariant> PipelineVADModelVariantFromRawValue(
    std::string_view text) noexcept;
/// The model's hop length: 32, 256 and 16 ms.
int hopMilliseconds(PipelineVADModelVariant variant) noexcept;

struct PipelineVADModelVariantTraits {
  static constexpr const std::array<PipelineVADModelVariant, 3>& allCases =
      kPipelineVADModelVariantAllCases;
  static std::optional<PipelineVADModelVariant> fromRawValue(std::string_view text) noexcept {
    return PipelineVADModelVariantFromRawValue(text);
  }
};

/// The gate state as snapshots, metrics and the controller see it.
enum class PipelineVADGateState : std::uint8_t { closed, open, hangover };

inline constexpr std::array<PipelineVADGateState, 3> kPipelineVADGateStateAllCases{
    PipelineVADGateState::closed, PipelineVADGateState::open, PipelineVADGateState::hangover};

/// "closed", "open", "hangover".
std::string_view rawValue(PipelineVADGateState state) noexcept;
std::optional<PipelineVADGateState> PipelineVADGateStateFromRawValue(
    std::string_view text) noexcept;

/// JSON form: the text value. Decoding any other value throws
/// `nlohmann::json::type_error` (or the library's own error for non-strings).
void to_json(nlohmann::json& json, PipelineVADModelVariant variant);
void from_json(const nlohmann::json& json, PipelineVADModelVariant& variant);
void to_json(nlohmann::json& json, PipelineVADGateState state);
void from_json(const nlohmann::json& json, PipelineVADGateState& state);

}  // namespace veyra::pipeline
