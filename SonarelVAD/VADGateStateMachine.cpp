// The gate's state machine: open, hangover and closed from chunk probabilities.
#include "SonarelVAD/VADGateStateMachine.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sonarel::vad {

std::string_view rawValue(VADGateState s) {
  switch (s) {
    case VADGateState::closed: return "closed";
    case VADGateState::open: return "open";
    case VADGateState::hangover: return "hangover";
  }
  return "";
}

// Searches the list of all cases through rawValue, so both directions share one table. The match
// is exact: "Open" gives nothing.
std::optional<VADGateState> VADGateStateFromRawValue(std::string_view raw) {
  for (auto s : VADGateStateAllCases)
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

void to_json(nlohmann::json& j, VADGateState s) { j = std::string(rawValue(s)); }

// The state is assigned only after both checks, so a failed decode leaves the target as it was.
void from_json(const nlohmann::json& j, VADGateState& s) {
  if (!j.is_string()) throw std::invalid_argument("gate state is not a string");
  auto v = VADGateStateFromRawValue(j.get<std::string>());
  if (!v) throw std::invalid_argument("unknown gate state");
  s = *v;
}

}  // namespace sonarel::vad
