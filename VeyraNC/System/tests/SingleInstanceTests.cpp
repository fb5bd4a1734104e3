// The single-instance guard: a later launch asks the running instance to come
// forward and steps back; a socket left by a crashed instance is taken over.

#include <QFile>
#include <QTemporaryDir>

#include "SystemTestSupport.h"
#include "VeyraNC/System/SingleInstance.h"

namespace veyra::nc::test {
namespace {

class SingleInstance : public SystemTest {};

TEST_F(SingleInstance, ASecondLaunchAsksTheFirstToComeForwardAndStepsBack) {
  QTemporaryDir dir;
  int activations = 0;
  NCSingleInstance first(QStringLiteral("test.app"), dir.path());
  first.onActivationRequest([&] { ++activations; });
  ASSERT_TRUE(first.claim());
  for (int launch = 1; launch <= 2; ++launch) {
    NCSingleInstance second(QStringLiteral("test.app"), dir.path());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(processEventsUntil([&] { return activations == launch; }));
  }
  NCSingleInstance other(QStringLiteral("other.app"), dir.path());
  EXPECT_TRUE(other.claim());  // another name is another application
}

TEST_F(SingleInstance, AStaleSocketFromACrashedInstanceIsTakenOver) {
  QTemporaryDir dir;
  NCSingleInstance probe(QStringLiteral("test.app"), dir.path());
  QFile stale(probe.socketPath());
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  EXPECT_TRUE(probe.claim());
  NCSingleInstance second(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(second.claim());
}

}  // namespace
}  // namespace veyra::nc::test
