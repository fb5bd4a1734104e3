// The gate's state machine: open, hangover and closed from chunk probabilities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SonarelVAD/VADModelVariant.h"

namespace sonarel::vad {

enum class VADGateState { closed, open, hangover };

// Decoding searches this list, so a new state must be added here or its raw value will not be
// recognised.
inline constexpr std::array<VADGateState, 3> VADGateStateAllCases{
    VADGateState::closed, VADGateState::open, VADGateState::hangover};

std::string_view rawValue(VADGateState s);
std::optional<VADGateState> VADGateStateFromRawValue(std::string_view raw);

// Encodes as its raw value; any other string fails to decode.
void to_json(nlohmann::json& j, VADGateState s);
void from_json(const nlohmann::json& j, VADGateState& s);

// What the gate reports for every hop.
struct VADGateDecision {
  float probability = 0.0f;
  VADGateState state = VADGateState::closed;
  bool shouldRunDenoiser = false;

  bool operator==(const VADGateDecision&) const = default;
};

// Hysteresis, minimum runs and hangover over one probability per model chunk.
// A plain value: no allocation, no time base of its own.
struct VADGateStateMachine {
  // Used as given; the range checks are in VADThresholdProfile::make.
  VADThresholdProfile profile;
  VADGateState state = VADGateState::closed;
  int64_t consecutiveSpeechChunks = 0;
  int64_t consecutiveSilenceChunks = 0;
  // Counts down only in hangover and is 0 in the other states after an update.
  int64_t hangoverRemaining = 0;

  struct Result {
    VADGateState state;
    bool shouldRunDenoiser;
  };

  explicit VADGateStateMachine(const VADThresholdProfile& p) noexcept : profile(p) {}

  // With 0.65, 0.35, 2, 3, 4, two chunks at 0.7 open the gate on the second. Of the chunks at 0.2
  // that follow, the third starts hangover with 3 remaining, the fourth and fifth leave 2 and 1,
  // and the sixth closes it.
  Result update(float p) noexcept {
    const float open = profile.openThreshold;
    const float close = profile.closeThreshold;
    switch (state) {
      case VADGateState::closed:
        if (p >= open)
          consecutiveSpeechChunks += 1;
        else
          consecutiveSpeechChunks = 0;
        if (consecutiveSpeechChunks >= profile.minOpenChunks) {
          state = VADGateState::open;
          consecutiveSpeechChunks = 0;
          consecutiveSilenceChunks = 0;
        }
        break;
      case VADGateState::open:
        // A value between the thresholds, such as 0.5, breaks the silence run, so only consecutive
        // quiet chunks count.
        if (p <= close)
          consecutiveSilenceChunks += 1;
        else
          consecutiveSilenceChunks = 0;
        if (consecutiveSilenceChunks >= profile.minCloseChunks) {
          // The current chunk counts as the first of the hangover, hence the minus one;
          // hangoverChunks of 1 closes at once.
          hangoverRemaining = profile.hangoverChunks - 1;
          if (hangoverRemaining < 1) {
            state = VADGateState::closed;
            consecutiveSpeechChunks = 0;
            consecutiveSilenceChunks = 0;
          } else {
            state = VADGateState::hangover;
            consecutiveSilenceChunks = 0;
          }
        }
        break;
      case VADGateState::hangover:
        // One loud chunk reopens the gate without a new minOpenChunks run. Anything below the open
        // threshold, even 0.5, goes on counting down.
        if (p >= open) {
          state = VADGateState::open;
          hangoverRemaining = 0;
          consecutiveSpeechChunks = 0;
          consecutiveSilenceChunks = 0;
        } else {
          hangoverRemaining -= 1;
          if (hangoverRemaining <= 0) {
            state = VADGateState::closed;
            hangoverRemaining = 0;
            consecutiveSpeechChunks = 0;
            consecutiveSilenceChunks = 0;
          }
        }
        break;
    }
    // Reports the state after this chunk, so the chunk that completes the opening run already asks
    // for the denoiser.
    return {state, state != VADGateState::closed};
  }

  // The profile is kept; only the progress of the run is cleared.
  void reset() noexcept {
    state = VADGateState::closed;
    consecutiveSpeechChunks = 0;
    consecutiveSilenceChunks = 0;
    hangoverRemaining = 0;
  }
};

}  // namespace sonarel::vad
