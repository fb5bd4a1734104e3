// The single-instance guard: a later launch asks the running instance to come
// forward and steps back; a socket left by a crashed instance is taken over;
// a flood of connections neither holds the listener's descriptors nor ends
// the guard.

#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Raw client connections to the guard's socket, made without the event loop
// turning (as another process would make them), closed on destruction.
class Flood {
 public:
  explicit Flood(const QString& path) {
    std::memset(&address_, 0, sizeof address_);
    address_.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address_.sun_path, bytes.constData(),
                std::min<std::size_t>(bytes.size(), sizeof address_.sun_path - 1));
  }
  ~Flood() {
    for (int fd : fds) ::close(fd);
  }
  // One connection; false once the process has no descriptor left.
  bool connectOne() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A full backlog answers EAGAIN: the descriptor is held all the same.
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    fds.push_back(fd);
    return true;
  }
  // Connections the guard has closed from its side (end of file or reset).
  int closedByPeer() const {
    int closed = 0;
    for (int fd : fds) {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }
  std::vector<int> fds;

 private:
  sockaddr_un address_{};
};

int highestOpenDescriptor() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  return highest;
}

TEST_F(SingleInstance, ALaterLaunchIsStillSecondAfterAFloodRanTheProcessOutOfDescriptors) {
  QTemporaryDir dir;
  int activations = 0;
  NCSingleInstance first(QStringLiteral("test.app"), dir.path());
  first.onActivationRequest([&] { ++activations; });
  ASSERT_TRUE(first.claim());
  const QString path = first.socketPath();
  {
    // A low descriptor limit, as a flood of a few hundred connections meets
    // it: 48 more than are open now.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1 + 48);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Flood flood(path);
    while (flood.connectOne()) {
    }
    ASSERT_GE(flood.fds.size(), 40u);
    // Accepting now fails (no descriptor left): the listener stops and its
    // socket file goes.
    EXPECT_TRUE(processEventsUntil([&] { return !QFile::exists(path); }, 3000))
        << "the flood did not make accepting fail";
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }  // the flood ends: its connections close
  // The running instance listens again (within a few re-listen intervals) ...
  EXPECT_TRUE(processEventsUntil([&] { return QFile::exists(path); }, 3000))
      << "the guard stopped listening for good";
  EXPECT_TRUE(first.isListening());
  // ... so a later launch is a second instance and brings the first forward.
  NCSingleInstance later(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(later.claim()) << "a later launch ran as a second full instance";
  EXPECT_TRUE(processEventsUntil([&] { return activations == 1; }));
}

TEST_F(SingleInstance, SilentConnectionsAreCappedAndClosedAfterTheReadTimeout) {
  QTemporaryDir dir;
  int activations = 0;
  NCSingleInstance first(QStringLiteral("test.app"), dir.path());
  first.onActivationRequest([&] { ++activations; });
  ASSERT_TRUE(first.claim());
  Flood silent(first.socketPath());
  constexpr int kSilent = 3 * NCSingleInstance::kMaxConnections;
  for (int i = 0; i < kSilent; ++i) {
    ASSERT_TRUE(silent.connectOne());
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(processEventsUntil([&] {
    return silent.closedByPeer() >= kSilent - NCSingleInstance::kMaxConnections;
  })) << "connections beyond the cap are not closed at once";
  // Never more than the cap open at once.
  EXPECT_LE(first.openConnections(), NCSingleInstance::kMaxConnections);
  // A launch during the flood is still second.
  NCSingleInstance during(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(during.claim());
  // After the read timeout (2 s) every silent connection has been closed
  // from the guard's side; waiting three times as long catches one held for good.
  const int timeoutMs = static_cast<int>(NCSingleInstance::kReadTimeout.count());
  EXPECT_TRUE(processEventsUntil([&] { return silent.closedByPeer() == kSilent; }, 3 * timeoutMs))
      << silent.closedByPeer() << " of " << kSilent << " closed";
  EXPECT_TRUE(processEventsUntil([&] { return first.openConnections() == 0; }));
  // And the guard answers as before.
  NCSingleInstance later(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(later.claim());
  EXPECT_TRUE(processEventsUntil([&] { return activations >= 1; }));
}

}  // namespace
}  // namespace veyra::nc::test
