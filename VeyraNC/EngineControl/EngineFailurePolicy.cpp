// The failure bookkeeping of the two legs: restarts, demotions and giving up.
#include "VeyraNC/EngineControl/EngineFailurePolicy.h"

#include <algorithm>

#include "VeyraNC/EngineControl/Localized.h"

namespace veyra::nc {

// Sorts each failure or stall of a leg into a decision by testing excuses in a fixed order: a
// recent input-device event, a stall of a proven engine, a recent wake, and last whether another
// counted failure is still fresh. Deciding also closes the leg's run, so a new run must be
// recorded before that leg can gather proof again. The stall list and the counted-failure stamp
// are shared by both legs. The ladder search and the message builders change no state.
EngineFailurePolicy EngineFailurePolicy::createdAt(NCTime created) {
  EngineFailurePolicy policy;
  policy.lastWakeAt = created;
  return policy;
}

void EngineFailurePolicy::endRun(Leg leg, NCTime now) {
  const auto it = runs.find(leg);
  if (it == runs.end()) return;
  if (now - it->second.startedAt >= kProvenAfter) proven.insert(it->second.engineID);
  runs.erase(it);
}

bool EngineFailurePolicy::isProven(std::string_view engineID, NCTime now) const {
  if (proven.contains(engineID)) return true;
  return std::any_of(runs.begin(), runs.end(), [&](const auto& entry) {
    return entry.second.engineID == engineID && now - entry.second.startedAt >= kProvenAfter;
  });
}

EngineFailurePolicy::Decision EngineFailurePolicy::decide(bool engineFailure, Leg leg, NCTime now) {
  // Copied before endRun erases the entry, because the engine's name is still needed for the proof
  // test below.
  std::optional<Run> run;
  if (const auto it = runs.find(leg); it != runs.end()) run = it->second;
  endRun(leg, now);

  if (leg == Leg::mic && lastInputDeviceEventAt &&
      now - *lastInputDeviceEventAt < kInputDeviceEventWindow)
    return Decision::deviceChange();

  // endRun has just recorded a long enough run as proven, so an engine that stalls after exactly
  // 300 s already qualifies here.
  if (!engineFailure && run && isProven(run->engineID, now)) {
    // With stalls forgiven at 0, 100 and 200 s, a fourth at 500 s falls through, while one at 600
    // s drops the first and is forgiven.
    std::erase_if(forgivenStalls, [&](NCTime t) { return now - t >= kForgivenStallWindow; });
    if (forgivenStalls.size() < static_cast<std::size_t>(kMaxForgivenStalls)) {
      forgivenStalls.push_back(now);
      return Decision::stallForgiven();
    }
  }

  if (leg == Leg::mic && lastWakeAt && now - *lastWakeAt < kPostWakeWindow &&
      postWakeForgivenFailures <= kPostWakeLimit - 1) {
    ++postWakeForgivenFailures;
    return Decision::postWakeForgiven(postWakeForgivenFailures, kPostWakeLimit);
  }

  if (lastCountedFailureAt && now - *lastCountedFailureAt < kDemoteWindow) {
    // Clearing the stamp gives the next engine a fresh start: its first counted failure restarts
    // instead of demoting again. Failures at 0 and 119 s demote; at 0 and 120 s both restart.
    lastCountedFailureAt.reset();
    forgivenStalls.clear();
    return Decision::demote();
  }

  lastCountedFailureAt = now;
  return Decision::restart();
}

std::optional<std::string> EngineFailurePolicy::fallback(std::string_view engineID) const {
  const auto rung = std::find(kDemotionLadder.begin(), kDemotionLadder.end(), engineID);
  // An engine that is not on the ladder searches from the heaviest rung; one on it searches below
  // itself, so "rnnoise" gets nothing.
  const auto start = rung == kDemotionLadder.end() ? kDemotionLadder.begin() : rung + 1;
  for (auto it = start; it != kDemotionLadder.end(); ++it) {
    if (!demoted.contains(*it)) return std::string(*it);
  }
  return std::nullopt;
}

std::string EngineFailurePolicy::restartMessage(std::string_view legLabel, bool engineFailure,
                                                std::string_view reason) {
  if (engineFailure) {
    return std::string(legLabel) + ": NC engine failed (" + std::string(reason) + ") — restarting";
  }
  return localized(legLabel) + localized(": noise cancellation fell behind — restarting");
}

std::string EngineFailurePolicy::demotionMessage(std::string_view fromTier, std::string_view toTier,
                                                 bool neuralEngineToCPU) {
  if (neuralEngineToCPU && fromTier == toTier) {
    return localized(fromTier) + localized(" kept failing on the Neural Engine — moved to the CPU");
  }
  return localized(fromTier) + localized(" could not keep up on this computer — switched to ") +
         localized(toTier);
}

std::string EngineFailurePolicy::giveUpMessage(std::string_view tier, bool engineFailure,
                                               std::string_view reason) {
  if (engineFailure) {
    return localized("NC engine keeps failing (") + std::string(reason) +
           localized(") — try a lighter model");
  }
  return localized(tier) + localized(" cannot keep up on this computer — pick a lighter model");
}

}  // namespace veyra::nc
