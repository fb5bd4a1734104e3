// Tests of the failure policy: restart, demotion, grace and forgiveness.
#include "VeyraNC/EngineControl/EngineFailurePolicy.h"

#include <gtest/gtest.h>

namespace veyra::nc {
namespace {

using namespace std::chrono_literals;
using Leg = EngineFailurePolicy::Leg;
using Decision = EngineFailurePolicy::Decision;

// These two name the first argument of decide, so that a call shows whether the engine failed or
// merely stalled.
constexpr bool kFailure = true;
constexpr bool kStall = false;

// A fixed origin far from zero; offsets are exact in nanoseconds.
const NCTime t0 = NCTime(std::chrono::hours(1000));
// The cast truncates toward zero, so an offset just below a limit, such as 2.999999999 s, is never
// rounded up onto it. The boundary cases below depend on this.
NCTime at(std::chrono::duration<double> offset) {
  return t0 + std::chrono::duration_cast<NCDuration>(offset);
}

// A policy with no grace period left: the wake lies long in the past.
EngineFailurePolicy settled() { return EngineFailurePolicy::createdAt(t0 - 1h); }

// A new policy therefore starts inside the post-wake grace period. Tests of the other rules use
// settled() instead, whose wake is 3600 s before t0 and so well past the 900 s limit.
TEST(EngineFailurePolicy, InitialValueTreatsCreationAsAWake) {
  const auto policy = EngineFailurePolicy::createdAt(t0);
  EXPECT_EQ(policy.lastWakeAt, t0);
  EXPECT_TRUE(policy.runs.empty() && policy.proven.empty() && policy.forgivenStalls.empty() &&
              policy.demoted.empty());
  EXPECT_FALSE(policy.lastCountedFailureAt || policy.lastInputDeviceEventAt);
  EXPECT_EQ(policy.postWakeForgivenFailures, 0);
}

// The window is half open: a microphone event at t0 still explains a failure at 2.999999999 s but
// not one at 3.0 s. Inside it, stalls and engine failures get the same answer.
TEST(EngineFailurePolicy, MicrophoneEventExplainsOutgoingFailuresForThreeSeconds) {
  struct Case {
    double after;
    Leg leg;
    bool failure;
    Decision expected;
  };
  const Case cases[] = {
      {0.0, Leg::mic, kStall, Decision::deviceChange()},
      {2.9, Leg::mic, kStall, Decision::deviceChange()},
      {2.999999999, Leg::mic, kFailure, Decision::deviceChange()},
      {3.0, Leg::mic, kStall, Decision::restart()},
      {3.0, Leg::mic, kFailure, Decision::restart()},
      {1.0, Leg::speakers, kFailure, Decision::restart()},  // speakers ignore microphone events
  };
  // Each case needs a fresh policy because decide remembers counted failures. With a shared one,
  // the two microphone cases at 3.0 s would be 0 s apart and the second would demote instead of
  // restarting.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.after << " s, leg " << static_cast<int>(c.leg));
    auto policy = settled();
    policy.lastInputDeviceEventAt = t0;
    EXPECT_EQ(policy.decide(c.failure, c.leg, at(std::chrono::duration<double>(c.after))),
              c.expected);
  }
}

// Ending the run does not depend on the verdict: even a failure blamed on a device change closes
// the run of the failing leg and credits its running time to the engine. The other leg's run stays
// open.
TEST(EngineFailurePolicy, EveryDecisionEndsTheLegsRun) {
  auto policy = settled();
  policy.lastInputDeviceEventAt = t0;
  policy.runs[Leg::mic] = {"dfn-cpu", t0 - 400s};
  policy.runs[Leg::speakers] = {"rnnoise", t0};
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 1s), Decision::deviceChange());
  EXPECT_FALSE(policy.runs.contains(Leg::mic));
  EXPECT_TRUE(policy.runs.contains(Leg::speakers));
  EXPECT_TRUE(policy.proven.contains("dfn-cpu")) << "a run of 401 s proves its engine";
}

// The limit is inclusive, so exactly 300 s is enough. An engine counts as proven while its run is
// still open, but its id enters the proven set only when the run ends.
TEST(EngineFailurePolicy, ProvenAfterThreeHundredSecondsOfRunning) {
  struct Case {
    double ranFor;
    bool provenAfterEnd;
  };
  for (const auto& c :
       {Case{299.0, false}, Case{299.999999999, false}, Case{300.0, true}, Case{5000.0, true}}) {
    SCOPED_TRACE(c.ranFor);
    auto policy = settled();
    policy.runs[Leg::mic] = {"fe-small", t0};
    const auto end = at(std::chrono::duration<double>(c.ranFor));
    // The proven set is still empty here, so the answer can come only from the age of the open
    // run. Asking after endRun would not test that.
    EXPECT_EQ(policy.isProven("fe-small", end), c.provenAfterEnd) << "while running";
    policy.endRun(Leg::mic, end);
    EXPECT_EQ(policy.proven.contains("fe-small"), c.provenAfterEnd);
    EXPECT_TRUE(policy.runs.empty());
    // The much later end time would expose a leftover run: 299 s would become 1299 s and wrongly
    // prove the engine.
    policy.endRun(Leg::mic, end + 1000s);  // no run: nothing changes
    EXPECT_EQ(policy.proven.contains("fe-small"), c.provenAfterEnd);
  }
}

TEST(EngineFailurePolicy, StallsOfAProvenEngineAreForgiven) {
  // 299 s is not proven: the stall is counted. 300 s is.
  {
    auto policy = settled();
    policy.runs[Leg::mic] = {"dfn-cpu", t0};
    EXPECT_EQ(policy.decide(kStall, Leg::mic, t0 + 299s), Decision::restart());
    EXPECT_FALSE(policy.proven.contains("dfn-cpu"));
  }
  {
    auto policy = settled();
    policy.runs[Leg::mic] = {"dfn-cpu", t0};
    // The run being ended by this very call has to count, since nothing was proven beforehand.
    EXPECT_EQ(policy.decide(kStall, Leg::mic, t0 + 300s), Decision::stallForgiven());
    EXPECT_TRUE(policy.proven.contains("dfn-cpu"));
    EXPECT_FALSE(policy.lastCountedFailureAt);
  }
  // The other leg has run the same engine for 300 s: proven, though this leg just started.
  {
    // Proof belongs to the engine id and not to the leg. The microphone's own run is only 1 s old
    // when it stalls.
    auto policy = settled();
    policy.runs[Leg::speakers] = {"dfn-cpu", t0};
    policy.runs[Leg::mic] = {"dfn-cpu", t0 + 299s};
    EXPECT_EQ(policy.decide(kStall, Leg::mic, t0 + 300s), Decision::stallForgiven());
  }
  // An engine failure of a proven engine is never forgiven as a stall.
  {
    auto policy = settled();
    policy.proven.insert("dfn-cpu");
    policy.runs[Leg::mic] = {"dfn-cpu", t0};
    EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 1s), Decision::restart());
  }
  // A stall with no recorded run is not forgiven (nothing to prove).
  {
    // decide receives no engine id, so the leg's run is what ties a stall to an engine. Without
    // one, the filled proven set cannot help.
    auto policy = settled();
    policy.proven.insert("dfn-cpu");
    EXPECT_EQ(policy.decide(kStall, Leg::mic, t0), Decision::restart());
  }
}

TEST(EngineFailurePolicy, AtMostThreeForgivenStallsWithinSixHundredSeconds) {
  auto policy = settled();
  policy.proven.insert("dpdfnet2-ane");
  // The run must be recorded again before each stall, because decide ends it and a stall without a
  // run is not forgiven. It is only 1 s old, so forgiveness rests on the proven set.
  auto stallAt = [&](std::chrono::seconds offset) {
    policy.runs[Leg::speakers] = {"dpdfnet2-ane", t0 + offset - 1s};
    return policy.decide(kStall, Leg::speakers, t0 + offset);
  };
  EXPECT_EQ(stallAt(0s), Decision::stallForgiven());
  EXPECT_EQ(stallAt(10s), Decision::stallForgiven());
  EXPECT_EQ(stallAt(20s), Decision::stallForgiven());
  EXPECT_EQ(stallAt(30s), Decision::restart()) << "the fourth goes on to the counted rule";
  EXPECT_EQ(policy.forgivenStalls.size(), 3u);
  // 599 s after the first forgiven stall it still holds its place ...
  policy.lastCountedFailureAt.reset();
  // The stalls at 0, 10 and 20 s are 599, 589 and 579 s old, so all three places are still taken.
  EXPECT_EQ(stallAt(599s), Decision::restart());
  // ... at 600 s it frees it.
  policy.lastCountedFailureAt.reset();
  EXPECT_EQ(stallAt(600s), Decision::stallForgiven());
  // The stalls at 30 s and 599 s are absent because they were counted, and only forgiven ones take
  // a place.
  EXPECT_EQ(policy.forgivenStalls, (std::vector<NCTime>{t0 + 10s, t0 + 20s, t0 + 600s}))
      << "oldest first";
}

// Failures and stalls draw on the same allowance of three. Forgiven ones leave no counted failure,
// so the fourth is the first to count and restarts; the fifth follows 1 s later, within 120 s, and
// demotes.
TEST(EngineFailurePolicy, AfterLaunchThreeOutgoingFailuresAreForgivenThenCountedThenDemoted) {
  auto policy = EngineFailurePolicy::createdAt(t0);
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 1s), Decision::postWakeForgiven(1, 3));
  EXPECT_EQ(policy.decide(kStall, Leg::mic, t0 + 2s), Decision::postWakeForgiven(2, 3));
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 3s), Decision::postWakeForgiven(3, 3));
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 4s), Decision::restart());
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 5s), Decision::demote());
  // Neither counted failures nor the demotion change this number, so a demotion does not hand out
  // a new allowance.
  EXPECT_EQ(policy.postWakeForgivenFailures, 3);
}

TEST(EngineFailurePolicy, PostWakeGraceLastsNineHundredSecondsForTheOutgoingLegOnly) {
  struct Case {
    std::chrono::seconds after;
    Leg leg;
    Decision expected;
  };
  const Case cases[] = {
      {899s, Leg::mic, Decision::postWakeForgiven(1, 3)},
      {900s, Leg::mic, Decision::restart()},
      {10s, Leg::speakers, Decision::restart()},
  };
  for (const auto& c : cases) {
    auto policy = settled();
    policy.lastWakeAt = t0;  // a wake resets the count
    policy.postWakeForgivenFailures = 0;
    EXPECT_EQ(policy.decide(kFailure, c.leg, t0 + c.after), c.expected);
  }
}

// The window excludes its end: a gap of 119.999999999 s demotes, while one of exactly 120 s counts
// as a first failure again.
TEST(EngineFailurePolicy, ASecondCountedFailureWithin120SecondsDemotes) {
  struct Case {
    double after;
    Decision expected;
  };
  for (const auto& c : {Case{119.0, Decision::demote()}, Case{119.999999999, Decision::demote()},
                        Case{120.0, Decision::restart()}}) {
    SCOPED_TRACE(c.after);
    auto policy = settled();
    EXPECT_EQ(policy.decide(kFailure, Leg::speakers, t0), Decision::restart());
    EXPECT_EQ(policy.lastCountedFailureAt, t0);
    EXPECT_EQ(policy.decide(kFailure, Leg::speakers, at(std::chrono::duration<double>(c.after))),
              c.expected);
  }
  // A demotion leaves no counted failure and no forgiven stalls behind.
  auto policy = settled();
  // Seeded so that the check after the demotion can show the list being emptied.
  policy.forgivenStalls = {t0 - 5s};
  policy.decide(kFailure, Leg::mic, t0);
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 119s), Decision::demote());
  EXPECT_FALSE(policy.lastCountedFailureAt);
  EXPECT_TRUE(policy.forgivenStalls.empty());
  // Had the demotion stored its own time, t0 + 119 s, this failure 1 s later would demote again.
  EXPECT_EQ(policy.decide(kFailure, Leg::mic, t0 + 120s), Decision::restart());
}

// The search starts just below the given engine, or at the top for an unknown id, and takes the
// first rung not demoted. With both dpdfnet2 rungs demoted, dpdfnet2-ane skips dpdfnet2-cpu and
// yields dfn-cpu. It never wraps round: fe-base yields nothing once the rungs below it are
// demoted, although higher ones are free.
TEST(EngineFailurePolicy, FallbackWalksTheLadderPastDemotedRungs) {
  struct Case {
    std::set<std::string, std::less<>> demoted;
    std::string id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, "dpdfnet8", "dpdfnet2-ane"},
      {{}, "dpdfnet2-ane", "dpdfnet2-cpu"},
      {{}, "dfn-cpu", "fe-small"},
      {{}, "fe-tiny", "rnnoise"},
      {{}, "rnnoise", std::nullopt},
      {{}, "dfn-ane", "dpdfnet8"},  // not on the ladder: start at the top
      {{}, "passthrough", "dpdfnet8"},
      {{}, "", "dpdfnet8"},
      {{"dpdfnet8"}, "dfn-ane", "dpdfnet2-ane"},
      {{"dpdfnet2-ane", "dpdfnet2-cpu"}, "dpdfnet2-ane", "dfn-cpu"},
      {{"dpdfnet2-ane", "dpdfnet2-cpu"}, "dpdfnet2-cpu", "dfn-cpu"},
      {{"fe-tiny", "rnnoise"}, "fe-base", std::nullopt},
      {{"dpdfnet8", "dpdfnet2-ane", "dpdfnet2-cpu", "dfn-cpu", "fe-small", "fe-base", "fe-tiny",
        "rnnoise"},
       "dpdfnet4-ane",
       std::nullopt},
      {{}, "DPDFNET8", "dpdfnet8"},  // identifiers compare case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto policy = settled();
    policy.demoted = c.demoted;
    EXPECT_EQ(policy.fallback(c.id), c.expected);
  }
}

// The flag decides which details appear. A failure quotes its reason, whereas a stall drops it,
// hence the text "ignored". The move to the CPU is announced only when both names are equal and
// the flag is true; otherwise the message speaks of a switch.
TEST(EngineFailurePolicy, Messages) {
  EXPECT_EQ(EngineFailurePolicy::restartMessage("Mic", true, "predict failed"),
            "Mic: NC engine failed (predict failed) — restarting");
  EXPECT_EQ(EngineFailurePolicy::restartMessage("Speakers", false, "ignored"),
            "Speakers: noise cancellation fell behind — restarting");
  EXPECT_EQ(EngineFailurePolicy::demotionMessage("Balanced", "Balanced", true),
            "Balanced kept failing on the Neural Engine — moved to the CPU");
  EXPECT_EQ(EngineFailurePolicy::demotionMessage("Balanced", "Balanced", false),
            "Balanced could not keep up on this computer — switched to Balanced");
  EXPECT_EQ(EngineFailurePolicy::demotionMessage("Strongest", "Balanced", true),
            "Strongest could not keep up on this computer — switched to Balanced");
  EXPECT_EQ(EngineFailurePolicy::giveUpMessage("Basic", true, "boom"),
            "NC engine keeps failing (boom) — try a lighter model");
  EXPECT_EQ(EngineFailurePolicy::giveUpMessage("Basic", false, "boom"),
            "Basic cannot keep up on this computer — pick a lighter model");
}

}  // namespace
}  // namespace veyra::nc
