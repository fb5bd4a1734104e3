// Tests of the PipeWire session client in a private PipeWire session.
#include <gtest/gtest.h>

#include "PipeWireTestSupport.h"
#include "platform/coreaudio/Types.h"

namespace platform::coreaudio::pipewire {
namespace {

using namespace std::chrono_literals;
using testing::checkTone;
using testing::findNode;
using testing::Recorder;
using testing::SineFeeder;
using testing::waitUntil;

// Runs the session client against live PipeWire nodes, checking node listing, default switching,
// data thread priority, capture and the refusal of bad input. Each test first skips itself outside
// the private session, then connects its own Session. Graph changes arrive asynchronously, so a
// test that expects one polls with waitUntil instead of reading the state once. The tests share
// one set of defaults, so those that write the default source end by choosing test-mic again.
TEST(PipeWireSession, ListsTheTestMicrophoneAndSpeakerWithTheirDefaults) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = Session::connect();
  const SessionState s = session->state();
  EXPECT_TRUE(s.connected);
  struct Case {
    const char* name;
    const char* description;
    bool source;
  };
  // The microphone shows up as two nodes with the same description: audio played into
  // test-mic-feed is recorded from test-mic. Only the name and the source flag tell them apart.
  for (const Case& c :
       {Case{"test-mic", "Test Mic", true}, Case{"test-speaker", "Test Speaker", false},
        Case{"test-mic-feed", "Test Mic", false}}) {
    SCOPED_TRACE(c.name);
    const PipeWireNode* n = findNode(s, c.name);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->description, c.description);
    EXPECT_EQ(n->source, c.source);
    EXPECT_EQ(n->channels, 1u);
    EXPECT_GT(n->serial, 0u);
    EXPECT_EQ(n->transport, kAudioDeviceTransportTypeVirtual);
  }
  EXPECT_EQ(s.defaultSource, "test-mic");
  EXPECT_EQ(s.defaultSink, "test-speaker");
  EXPECT_EQ(s.graphRate(), 48000.0);
}

TEST(PipeWireSession, SeesANodeComeAndGoAndWritesTheDefault) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = Session::connect();
  std::atomic<int> changes{0};
  session->setChangeHandler([&] { changes.fetch_add(1); });
  {
    // The feeder owns the stream that publishes the node, so the end of this block withdraws it;
    // the wait after the block checks that the node goes.
    SineFeeder extra;
    extra.start(*session, std::nullopt, "veyra-test-extra-mic", "Audio/Source", "Extra Mic");
    ASSERT_TRUE(waitUntil(
        [&] { return findNode(session->state(), "veyra-test-extra-mic") != nullptr; }, 3s));
    // findNode returns a pointer into this snapshot's node list, so the snapshot must outlive n.
    const SessionState s = session->state();
    const PipeWireNode* n = findNode(s, "veyra-test-extra-mic");
    EXPECT_EQ(n->description, "Extra Mic");
    EXPECT_TRUE(n->source);
    EXPECT_GT(changes.load(), 0);

    ASSERT_TRUE(session->setDefault(true, "veyra-test-extra-mic"));
    EXPECT_TRUE(
        waitUntil([&] { return session->state().defaultSource == "veyra-test-extra-mic"; }, 3s));
    // Switched back while the extra node still exists, so the return to test-mic comes from this
    // write and not from the node's removal.
    ASSERT_TRUE(session->setDefault(true, "test-mic"));
    EXPECT_TRUE(waitUntil([&] { return session->state().defaultSource == "test-mic"; }, 3s));
  }
  EXPECT_TRUE(
      waitUntil([&] { return findNode(session->state(), "veyra-test-extra-mic") == nullptr; }, 3s));
  // The handler holds a reference to changes, which is destroyed before session, so it is cleared
  // while the counter still exists.
  session->setChangeHandler(nullptr);
}

TEST(PipeWireSession, RaisesItsDataThreadOneStepAboveAnotherClientsOnce) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto raised = Session::connect();
  auto other = Session::connect();
  const int given = other->dataThreadPriority();
  if (given == 0) GTEST_SKIP() << "clients get no real-time priority here";
  ASSERT_EQ(raised->dataThreadPriority(), given);
  EXPECT_EQ(raised->raiseDataThreadAboveClients(), "");
  EXPECT_EQ(raised->dataThreadPriority(), given + 1);
  // Asked again, it stays one step above: not two.
  EXPECT_EQ(raised->raiseDataThreadAboveClients(), "");
  EXPECT_EQ(raised->dataThreadPriority(), given + 1);
  // Raising one client leaves the other alone: with a given priority of 20, raised reads 21 after
  // both calls and other still 20.
  EXPECT_EQ(other->dataThreadPriority(), given);
}

TEST(PipeWireSession, CaptureStreamOnTheTestMicrophoneRecordsTheToneFedIntoIt) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = Session::connect();
  const PipeWireNode* mic = findNode(session->state(), "test-mic");
  ASSERT_NE(mic, nullptr);
  SineFeeder feeder;
  feeder.frequency = 1000;
  feeder.start(*session, std::string("test-mic-feed"), "veyra-test-feeder");
  Recorder recorder(48000);
  recorder.start(*session, std::to_string(mic->serial), false);
  ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 5s)) << recorder.count.load();
  // Read before the reset below, which destroys the stream that keeps this count.
  const std::uint64_t skipped = recorder.stream->skippedCycles();
  recorder.stream.reset();
  const auto tone = checkTone(recorder.samples, 1000, 48000);
  // Of the 48000 samples recorded, silence before and after the tone may take at most 7999, about
  // 167 ms.
  EXPECT_GT(tone.signal, 40000u);
  EXPECT_NEAR(tone.frequency, 1000, 1);
  // A gap can break the sine twice, where it starts and where it ends, hence two per skipped
  // cycle.
  EXPECT_LE(tone.discontinuities, 2 * skipped);  // none on a machine that keeps up
}

TEST(PipeWireSession, AStreamWhoseTargetIsMissingEndsInsteadOfFallingBack) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = Session::connect();
  Recorder recorder(4800);
  recorder.start(*session, "veyra-no-such-node", false);
  EXPECT_TRUE(waitUntil([&] { return recorder.stream->ended(); }, 3s))
      << streamStateName(recorder.stream->state());
  // Leaves time for late audio from a fallback source to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count.load(), 0u);
}

TEST(PipeWireSession, RefusesBadStreamOptionsAndOddDefaultNames) {
  REQUIRE_PRIVATE_PIPEWIRE_SESSION();
  auto session = Session::connect();
  for (std::uint32_t channels : {0u, 65u}) {
    StreamOptions o;
    o.channels = channels;
    EXPECT_THROW(session->createStream(std::move(o)), std::invalid_argument) << channels;
  }
  // A name that needs escaping is written as JSON and names no node: the default stays.
  EXPECT_TRUE(session->setDefault(true, "no \"such\" \\ node"));
  EXPECT_TRUE(session->sync());
  // Waiting for the expected value would succeed at once, as it is already the default; a fixed
  // pause gives a wrong change time to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session->state().defaultSource, "test-mic");
  EXPECT_TRUE(session->setDefault(true, "test-mic"));  // the choice later tests start from
  EXPECT_TRUE(session->sync());
}

}  // namespace
}  // namespace platform::coreaudio::pipewire
