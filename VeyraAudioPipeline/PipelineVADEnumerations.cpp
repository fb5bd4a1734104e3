// The voice-activity models and gate states a leg works with.
#include "VeyraAudioPipeline/PipelineVADEnumerations.h"

#include <string>

#include <nlohmann/json.hpp>

namespace veyra::pipeline {

// Turns the voice-activity models and gate states into text and back, and into JSON by the same
// text. The rawValue switches are the one place a text is spelled: the parsers compare against
// rawValue for each entry of the header's case lists, and from_json reaches the parsers through
// decode. A new enumerator needs both a switch case and a case-list entry, or its text will not
// read back.
std::string_view rawValue(PipelineVADModelVariant variant) noexcept {
  switch (variant) {
    case PipelineVADModelVariant::silero32ms: return "32ms";
    case PipelineVADModelVariant::silero256ms: return "256ms";
    case PipelineVADModelVariant::tenVad: return "ten-vad";
  }
  return "";
}

std::optional<PipelineVADModelVariant> PipelineVADModelVariantFromRawValue(
    std::string_view text) noexcept {
  for (auto variant : kPipelineVADModelVariantAllCases) {
    // The match is exact, case included: "32ms" gives silero32ms, "32MS" runs through the list and
    // gives nothing.
    if (rawValue(variant) == text) return variant;
  }
  return std::nullopt;
}

int hopMilliseconds(PipelineVADModelVariant variant) noexcept {
  switch (variant) {
    case PipelineVADModelVariant::silero32ms: return 32;
    case PipelineVADModelVariant::silero256ms: return 256;
    case PipelineVADModelVariant::tenVad: return 16;
  }
  // Reached only by a value outside the enumerators; the gate factory divides by this result.
  return 0;
}

std::string_view rawValue(PipelineVADGateState state) noexcept {
  switch (state) {
    case PipelineVADGateState::closed: return "closed";
    case PipelineVADGateState::open: return "open";
    case PipelineVADGateState::hangover: return "hangover";
  }
  return "";
}

std::optional<PipelineVADGateState> PipelineVADGateStateFromRawValue(
    std::string_view text) noexcept {
  for (auto state : kPipelineVADGateStateAllCases) {
    if (rawValue(state) == text) return state;
  }
  return std::nullopt;
}

namespace {
template <class E, class Parse>
void decode(const nlohmann::json& json, E& out, Parse parse, const char* typeName) {
  // Borrows the stored string without a copy; a non-string value throws here, before parse runs.
  const auto& text = json.get_ref<const nlohmann::json::string_t&>();
  auto parsed = parse(text);
  if (!parsed) {
    throw nlohmann::json::type_error::create(
        302,
        std::string("cannot initialize ") + typeName + " from invalid raw value \"" + text + "\"",
        &json);
  }
  // Assigned only after a successful parse, so a throw leaves the caller's value as it was.
  out = *parsed;
}
}  // namespace

void to_json(nlohmann::json& json, PipelineVADModelVariant variant) {
  json = std::string(rawValue(variant));
}
void from_json(const nlohmann::json& json, PipelineVADModelVariant& variant) {
  decode(json, variant, PipelineVADModelVariantFromRawValue, "PipelineVADModelVariant");
}
void to_json(nlohmann::json& json, PipelineVADGateState state) {
  json = std::string(rawValue(state));
}
void from_json(const nlohmann::json& json, PipelineVADGateState& state) {
  decode(json, state, PipelineVADGateStateFromRawValue, "PipelineVADGateState");
}

}  // namespace veyra::pipeline
