// Wake detection: the boot-clock jump detector in virtual time, the system offset, and
// what a wake does to a stopped controller.
#include "VeyraNC/EngineControl/NCWake.h"

#include <gtest/gtest.h>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"

namespace veyra::nc::testing {
namespace {

TEST(BootClockWakeDetectorTest, OnlyAJumpOfTheBootClockIsAWake) {
  cc::VirtualRunLoop loop;
  std::chrono::nanoseconds offset = 5s;
  int wakes = 0;
  // The offset is supplied by a callback, so the test can simulate sleep by raising a variable.
  // The detector samples every 2s and treats a rise of 1s or more as a wake.
  BootClockWakeDetector detector(
      loop, [&] { return offset; }, 2s, 1s);
  detector.observe([&] { ++wakes; });
  struct Step {
    const char* what;
    std::chrono::nanoseconds slept;
    int wakesAfter;
  };
  // The 400ms rise stays under the 1s threshold, while a rise of exactly 1s counts. The closing
  // step without sleep adds no wake, so a jump is reported once and the new offset becomes the
  // baseline.
  const Step steps[] = {
      {"awake", 0s, 0},
      {"a 30 min suspend", 30min, 1},
      {"drift below the threshold", 400ms, 1},
      {"exactly the threshold", 1s, 2},
      {"awake again", 0s, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    offset += step.slept;
    loop.advance(2s);
    EXPECT_EQ(wakes, step.wakesAfter);
  }
}

TEST(BootClockWakeDetectorTest, TheSystemOffsetIsSteadyWhileAwake) {
  const auto a = BootClockWakeDetector::systemOffset();
  const auto b = BootClockWakeDetector::systemOffset();
  EXPECT_LT(std::chrono::abs(b - a), 50ms);
}

class WakeTest : public ControllerTest {};

TEST_F(WakeTest, AWakeWhileStoppedOnlyResetsThePolicyAllowance) {
  auto c = make();
  loop_.advance(1000s);
  settle();
  const auto before = c->policy();
  wake_->wake();
  settle();
  // Starting from a copy of the earlier policy and changing two fields makes the equality check
  // prove that every other compared field is untouched.
  auto expected = before;
  expected.lastWakeAt = c->now();
  expected.postWakeForgivenFailures = 0;
  EXPECT_EQ(c->policy(), expected);
  EXPECT_TRUE(c->runState().isStopped());
  EXPECT_FALSE(c->notice());
  EXPECT_EQ(c->outgoingPipeline(), nullptr);
}

}  // namespace
}  // namespace veyra::nc::testing
