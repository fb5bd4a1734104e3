#pragma once

// The failure bookkeeping of the two legs: which engine each leg runs and
// since when, which engines have proven themselves on this machine, which
// stalls and post-wake failures were forgiven, and which engines were demoted
// to a lighter one. `decide` turns a failure or stall report into a decision
// that the controller carries out; the policy itself never touches a leg and
// never reads a clock (every call takes "now").

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeyraNC/EngineControl/NCClock.h"

namespace veyra::nc {

class EngineFailurePolicy {
 public:
  enum class Leg { mic, speakers };

  struct Run {
    std::string engineID;
    NCTime startedAt;
    bool operator==(const Run&) const = default;
  };

  struct Decision {
    enum class Kind { deviceChange, stallForgiven, postWakeForgiven, restart, demote };
    Kind kind = Kind::restart;
    // postWakeForgiven only: forgiven failures after this one, and the limit.
    int count = 0;
    int limit = 0;

    static Decision deviceChange() { return {Kind::deviceChange}; }
    static Decision stallForgiven() { return {Kind::stallForgiven}; }
    static Decision postWakeForgiven(int count, int limit) {
      return {Kind::postWakeForgiven, count, limit};
    }
    static Decision restart() { return {Kind::restart}; }
    static Decision demote() { return {Kind::demote}; }
    bool operator==(const Decision&) const = default;
  };

  static constexpr std::chrono::seconds kProvenAfter{300};
  static constexpr std::chrono::seconds kInputDeviceEventWindow{3};
  static constexpr std::chrono::seconds kForgivenStallWindow{600};
  static constexpr int kMaxForgivenStalls = 3;
  static constexpr std::chrono::seconds kPostWakeWindow{900};
  static constexpr int kPostWakeLimit = 3;
  static constexpr std::chrono::seconds kDemoteWindow{120};

  // From heaviest to lightest.
  static constexpr std::array<std::string_view, 8> kDemotionLadder = {
      "dpdfnet8", "dpdfnet2-ane", "dpdfnet2-cpu", "dfn-cpu",
      "fe-small", "fe-base",      "fe-tiny",      "rnnoise"};

  // Fields (writers outside the policy: the leg construction records runs,
  // the input-device watcher and the wake observer stamp their events,
  // demotion and "use anyway" change `demoted`).
  std::map<Leg, Run> runs;
  std::set<std::string, std::less<>> proven;
  std::vector<NCTime> forgivenStalls;  // oldest first
  std::optional<NCTime> lastCountedFailureAt;
  std::optional<NCTime> lastInputDeviceEventAt;
  std::optional<NCTime> lastWakeAt;
  int postWakeForgivenFailures = 0;
  std::set<std::string, std::less<>> demoted;

  // The controller's initial policy: nothing recorded, with `lastWakeAt` at
  // `created` so that a launch counts as a wake.
  static EngineFailurePolicy createdAt(NCTime created);

  // Ends the leg's run; a run of 300 s or more proves its engine.
  void endRun(Leg leg, NCTime now);
  // `engineFailure` is true for an engine failure, false for a stall.
  Decision decide(bool engineFailure, Leg leg, NCTime now);
  bool isProven(std::string_view engineID, NCTime now) const;
  // The next lighter engine on the ladder that is not demoted.
  std::optional<std::string> fallback(std::string_view engineID) const;

  static std::string restartMessage(std::string_view legLabel, bool engineFailure,
                                    std::string_view reason);
  static std::string demotionMessage(std::string_view fromTier, std::string_view toTier,
                                     bool neuralEngineToCPU);
  static std::string giveUpMessage(std::string_view tier, bool engineFailure,
                                   std::string_view reason);

  bool operator==(const EngineFailurePolicy&) const = default;
};

}  // namespace veyra::nc
