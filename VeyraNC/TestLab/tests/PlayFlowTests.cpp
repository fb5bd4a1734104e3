// The Play action: starting noise cancellation and waiting for it, playing
// once it runs, and the cases where nothing may play (this start failed, no
// speakers, the window closed, the wait ran out).

#include <gtest/gtest.h>

#include <chrono>

#include "FakeEngineLink.h"
#include "VeyraNC/TestLab/TestLabPlayFlow.h"
#include "VeyraNC/TestLab/TestLabTexts.h"
#include "platform/coreaudio/tests/ServerFixture.h"
#include "platform/concurrency/RunLoop.h"
#include "platform/foundation/Bundle.h"

namespace veyra::nc {
namespace {

namespace ca = platform::coreaudio;
using namespace std::chrono_literals;
using Lab = TestLabController;
using RS = TestLabRunState;

class TestLabPlayFlowTest : public ::testing::Test {
 protected:
  // The demo voice stands in for a recorded take, which leaves the lab ready to play before each
  // test begins. Without the bundle the lab is created with no resource folder.
  TestLabPlayFlowTest() {
    auto config = ca::testing::speakers("Veyra Audio (simulated)");
    server.sim().addDevice(config);
    auto bundle = platform::foundation::Bundle::named("VeyraNC.bundle");
    lab = Lab::create(loop, bundle ? std::optional(bundle->bundlePath()) : std::nullopt);
    lab->useDemoVoice(Lab::DemoVoice::male);
    flow = std::make_unique<TestLabPlayFlow>(loop, link, lab);
  }

  // The engine control's start: starting at once, then `outcome` after `delay`.
  void startsThen(RS outcome, std::chrono::milliseconds delay) {
    // Only installs the hook; nothing runs until the flow calls link.start(). The starting state
    // is posted rather than set, so start() returns while the old state still shows, and the delay
    // counts from that call.
    link.onStart = [this, outcome, delay] {
      loop.post([this] { link.setState(RS::starting); });
      loop.postAfter(delay, [this, outcome] { link.setState(outcome); });
    };
  }

  // Members are destroyed in reverse order, so the flow goes before the lab, link and loop it was
  // built on. Keep it last.
  ca::testing::ScopedServer server;
  platform::concurrency::VirtualRunLoop loop;
  test::FakeEngineLink link;
  std::shared_ptr<Lab> lab;
  std::unique_ptr<TestLabPlayFlow> flow;
};

TEST_F(TestLabPlayFlowTest, WithCancellationRunningPlayStartsAtOnce) {
  link.state = RS::running;
  flow->togglePlayback();
  EXPECT_EQ(lab->phase(), Lab::Phase::playing);
  EXPECT_EQ(link.starts, 0);
  EXPECT_FALSE(flow->isWaiting());
  flow->togglePlayback();  // Stop
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
}

TEST_F(TestLabPlayFlowTest, PlayStartsCancellationAndPlaysOnceItRuns) {
  startsThen(RS::running, 3s);
  flow->togglePlayback();
  EXPECT_EQ(link.starts, 1);
  EXPECT_TRUE(flow->isWaiting());
  // 2.9 s is just short of the 3 s start; the 200 ms that follow carry the clock past it.
  loop.advance(2900ms);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  loop.advance(200ms);
  EXPECT_EQ(lab->phase(), Lab::Phase::playing);
  EXPECT_FALSE(flow->isWaiting());
}

TEST_F(TestLabPlayFlowTest, AFailureLeftFromAnEarlierStartDoesNotEndTheWait) {
  // Written to the field, not through setState, so the failure is already there when Play is
  // pressed and no signal announces it.
  link.state = RS::failed;
  startsThen(RS::running, 2s);
  flow->togglePlayback();
  EXPECT_EQ(link.starts, 1);
  EXPECT_TRUE(flow->isWaiting());  // the old failure is not this start's outcome
  loop.advance(2100ms);
  EXPECT_EQ(lab->phase(), Lab::Phase::playing);
}

TEST_F(TestLabPlayFlowTest, ThisStartFailingOrBeingAbandonedEndsTheWaitWithoutPlaying) {
  for (RS outcome : {RS::failed, RS::stopped}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    // Puts back an old failure for each round, since the round before ended with the state at
    // running, where Play would start at once.
    link.state = RS::failed;
    startsThen(outcome, 1s);
    flow->togglePlayback();
    loop.advance(1100ms);
    EXPECT_FALSE(flow->isWaiting());
    // A later success does not play for the abandoned wait.
    link.setState(RS::running);
    loop.advance(1s);
    EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  }
}

TEST_F(TestLabPlayFlowTest, AStartLongerThanTheWaitPlaysNothingUntilPressedAgain) {
  startsThen(RS::running, 200s);
  flow->togglePlayback();
  // The wait has to be over by 181 s, while the start succeeds only at 200 s. The 20 s below pass
  // that point, so the success arrives with nobody waiting.
  loop.advance(181s);
  EXPECT_FALSE(flow->isWaiting());
  loop.advance(20s);  // now running
  EXPECT_EQ(link.state, RS::running);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  flow->togglePlayback();
  EXPECT_EQ(lab->phase(), Lab::Phase::playing);
}

TEST_F(TestLabPlayFlowTest, ClosingCancelsTheWait) {
  startsThen(RS::running, 2s);
  flow->togglePlayback();
  // Cancelled before the start finishes: the running state still arrives at 2 s, within the
  // advance below, and must not play.
  flow->cancel();
  loop.advance(3s);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  // Destroying the flow with a wait in progress leaves nothing behind.
  link.state = RS::stopped;
  // The state was set back to stopped above because Play with cancellation running would not wait
  // at all.
  flow->togglePlayback();
  EXPECT_TRUE(flow->isWaiting());
  // The start's callbacks are still queued and capture the fixture, not the flow, so they fire and
  // emit after the flow is gone.
  flow.reset();
  loop.advance(3s);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
}

TEST_F(TestLabPlayFlowTest, WithoutSpeakersPlaySaysSoInsteadOfPlaying) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> speaker;
  };
  // The link lists only device 7, so 99 is a selection with no device behind it.
  for (auto c : {Case{"none selected", std::nullopt}, Case{"selected one gone", 99u}}) {
    SCOPED_TRACE(c.name);
    link.speaker = c.speaker;
    link.state = RS::running;
    flow->togglePlayback();
    EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
    EXPECT_EQ(lab->problem(), testLabNoSpeakersProblem());
    EXPECT_EQ(link.starts, 0);
  }
  // Speakers gone while waiting: the same message when cancellation runs.
  link.speaker = 7;
  link.state = RS::stopped;
  startsThen(RS::running, 1s);
  flow->togglePlayback();
  // The speakers were there when Play was pressed, so the start went ahead; they vanish without a
  // signal, and the flow has to look again once cancellation runs.
  link.speaker.reset();
  loop.advance(1100ms);
  EXPECT_EQ(lab->phase(), Lab::Phase::readyToPlay);
  EXPECT_EQ(lab->problem(), testLabNoSpeakersProblem());
}

TEST_F(TestLabPlayFlowTest, WithoutATakePlayDoesNothing) {
  // A new lab has no take, and Play must notice that before it asks the engine to start.
  auto empty = Lab::create(loop);
  TestLabPlayFlow bare(loop, link, empty);
  bare.togglePlayback();
  EXPECT_EQ(link.starts, 0);
  EXPECT_FALSE(bare.isWaiting());
  EXPECT_EQ(empty->phase(), Lab::Phase::idle);
}

}  // namespace
}  // namespace veyra::nc
