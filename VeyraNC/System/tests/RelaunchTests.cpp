// Relaunch with a hand-over: the running instance keeps its legs and stays when
// the new one cannot start or never asks; it lets go and quits only after a
// new instance asked to take over, and the new one claims the socket only then.
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <thread>

#include "SystemTestSupport.h"
#include "VeyraNC/System/RelaunchHandOver.h"
#include "VeyraNC/System/SingleInstance.h"

namespace veyra::nc::test {
namespace {

using namespace std::chrono_literals;

// An existing flag is dropped before one is appended, so repeated relaunches never pile them up:
// {"--take-over", "x", "--take-over"} becomes {"x", "--take-over"}.
TEST(RelaunchArguments, SameArgumentsPlusOneTakeOverFlag) {
  struct Row {
    QStringList in;
    QStringList out;
  };
  const Row rows[] = {
      {{}, {"--take-over"}},
      {{"--verbose", "file"}, {"--verbose", "file", "--take-over"}},
      {{"--take-over", "x", "--take-over"}, {"x", "--take-over"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(relaunchArguments(row.in), row.out) << row.in.join(' ').toStdString();
  QStringList args{"a", "--take-over"};
  // The call removes the flag from the list in place and tells whether it was there, which is why
  // the second call below answers false.
  EXPECT_TRUE(takeTakeOverFlag(args));
  EXPECT_EQ(args, QStringList{"a"});
  EXPECT_FALSE(takeTakeOverFlag(args));
}

class Relaunch : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The name is claimed inside the test's own temporary directory, so tests meet neither each
    // other nor an application already running.
    instance_ = std::make_unique<NCSingleInstance>(QStringLiteral("test.app"), dir_.path());
    ASSERT_TRUE(instance_->claim());
  }
  // startProcess is left unset here; each test fills it in before building its NCRelaunch, so no
  // real process is started.
  NCRelaunch::Options options() {
    NCRelaunch::Options o;
    o.program = QStringLiteral("/opt/veyra/veyra-nc");
    o.arguments = QStringList{"--verbose"};
    // Both callbacks log to events_, so a test can check the order as well as whether they ran.
    // This one also stops the listening, which frees the name for a later claim.
    o.release = [this] {
      events_.push_back("release");
      instance_->stopListening();
    };
    o.quit = [this] { events_.push_back("quit"); };
    o.timeout = 2s;
    return o;
  }
  // A new instance in another thread asking to take over, as a relaunched process does.
  std::future<TakeOverAnswer> newInstanceAsks() {
    // The path is read on the test's thread and copied into the lambda, so the worker thread
    // touches no member of the fixture.
    const QString path = instance_->socketPath();
    return std::async(std::launch::async, [path] { return askToTakeOver(path, 5s); });
  }
  // Turns the event loop while waiting, because instance_ answers on this thread; a plain get()
  // would block the very loop that has to reply. The 10,000 ms limit outlasts the 5 s the asker is
  // given.
  TakeOverAnswer wait(std::future<TakeOverAnswer>& answer) {
    EXPECT_TRUE(processEventsUntil([&] { return answer.wait_for(0s) == std::future_status::ready; },
                                   10000));
    return answer.get();
  }

  QTemporaryDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory of its socket still exists.
  std::unique_ptr<NCSingleInstance> instance_;
  std::vector<std::string> events_;
};

TEST_F(Relaunch, ANewInstanceThatCannotStartLeavesThisOneRunning) {
  auto o = options();
  QStringList started;
  o.startProcess = [&](const QString& program,
                       const QStringList& args) -> std::optional<std::string> {
    started << program << args;
    return std::string("No such file or directory");
  };
  NCRelaunch relaunch(o);
  // The handler refers to a local object, so requests may only be processed while the test body
  // runs.
  instance_->onTakeOverRequest([&] { return relaunch.takeOver(); });
  std::vector<std::string> failures;
  relaunch.relaunch([&](std::string m) { failures.push_back(std::move(m)); });
  EXPECT_EQ(started, (QStringList{"/opt/veyra/veyra-nc", "--verbose", "--take-over"}));
  EXPECT_EQ(failures,
            std::vector<std::string>{"Could not start a new Veyra NC: No such file or directory"});
  EXPECT_FALSE(relaunch.isPending());
  EXPECT_TRUE(events_.empty()) << "legs, shortcut and socket kept; no quit";
  // A stray take-over request afterwards is refused; the socket still answers.
  auto answer = newInstanceAsks();
  EXPECT_EQ(wait(answer), TakeOverAnswer::refused);
  EXPECT_TRUE(events_.empty());
  NCSingleInstance later(QStringLiteral("test.app"), dir_.path());
  EXPECT_FALSE(later.claim()) << "still the running instance";
}

TEST_F(Relaunch, HandsOverOnlyWhenTheNewInstanceAsksThenQuits) {
  auto o = options();
  // No error text means the process started; newInstanceAsks() later plays its part.
  o.startProcess = [](const QString&, const QStringList&) -> std::optional<std::string> {
    return std::nullopt;
  };
  NCRelaunch relaunch(o);
  instance_->onTakeOverRequest([&] { return relaunch.takeOver(); });
  std::vector<std::string> failures;
  relaunch.relaunch([&](std::string m) { failures.push_back(std::move(m)); });
  EXPECT_TRUE(relaunch.isPending());
  QCoreApplication::processEvents();
  EXPECT_TRUE(events_.empty()) << "nothing let go before the new instance runs";

  auto answer = newInstanceAsks();
  EXPECT_EQ(wait(answer), TakeOverAnswer::released);
  // The asker can have its answer before quit has run, so the loop turns until both events are
  // logged.
  EXPECT_TRUE(processEventsUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"release", "quit"}));
  EXPECT_TRUE(failures.empty());
  // The new instance now claims the name.
  NCSingleInstance next(QStringLiteral("test.app"), dir_.path());
  // This succeeds although instance_ still exists, because release stopped its listening.
  EXPECT_TRUE(next.claim());
}

TEST_F(Relaunch, ANewInstanceThatNeverAsksIsReportedAndALateOneRefused) {
  auto o = options();
  // Shortened from 2 s so that the wait for a request runs out quickly.
  o.timeout = 50ms;
  o.startProcess = [](const QString&, const QStringList&) -> std::optional<std::string> {
    return std::nullopt;
  };
  NCRelaunch relaunch(o);
  instance_->onTakeOverRequest([&] { return relaunch.takeOver(); });
  std::vector<std::string> failures;
  relaunch.relaunch([&](std::string m) { failures.push_back(std::move(m)); });
  EXPECT_TRUE(processEventsUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures, std::vector<std::string>{
                          "The new Veyra NC did not start in time. This one keeps running."});
  auto answer = newInstanceAsks();
  EXPECT_EQ(wait(answer), TakeOverAnswer::refused);
  // One more turn of the loop, so a release or quit queued by the refused request would show up.
  QCoreApplication::processEvents();
  EXPECT_TRUE(events_.empty());
}

TEST_F(Relaunch, NoRunningInstanceAnswersNothing) {
  QTemporaryDir empty;
  // With no socket at the path the answer is noInstance, distinct from the refused of an instance
  // that keeps running.
  EXPECT_EQ(askToTakeOver(empty.filePath("none.instance"), 200ms), TakeOverAnswer::noInstance);
}

}  // namespace
}  // namespace veyra::nc::test
