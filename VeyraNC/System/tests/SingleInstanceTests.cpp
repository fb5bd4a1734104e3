// The single-instance guard: a later launch asks the running instance to come
// forward and steps back; a socket left by a crashed instance is taken over;
// a flood of connections neither holds the listener's descriptors nor ends
// the guard.

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "SystemTestSupport.h"
#include "VeyraNC/System/SingleInstance.h"
#include "testsupport/OtherUsers.h"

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
  const int timeoutMs = static_cast<int>(NCSingleInstance::kReadTimeout.count());
  // The cap is looked at within half the read timeout of the first connection:
  // no connection's own timeout can have closed it by then (Qt fires a coarse
  // timer at most 5 % early), so what is closed was closed by the cap.
  QElapsedTimer sinceFirst;
  sinceFirst.start();
  for (int i = 0; i < kSilent; ++i) {
    ASSERT_TRUE(silent.connectOne());
    QCoreApplication::processEvents();
  }
  const auto beforeTheTimeout = [&] {
    return timeoutMs / 2 - static_cast<int>(sinceFirst.elapsed());
  };
  ASSERT_GT(beforeTheTimeout(), 0) << "connecting took too long to tell the cap from the timeout";
  EXPECT_TRUE(processEventsUntil(
      [&] { return silent.closedByPeer() >= kSilent - NCSingleInstance::kMaxConnections; },
      beforeTheTimeout()))
      << silent.closedByPeer() << " of " << kSilent
      << " closed: connections beyond the cap are not closed at once";
  // Never more than the cap open at once; those within it wait for their message.
  EXPECT_EQ(first.openConnections(), NCSingleInstance::kMaxConnections);
  // A launch during the flood is still second.
  NCSingleInstance during(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(during.claim());
  // After the read timeout (2 s) every silent connection has been closed
  // from the guard's side; waiting three times as long catches one held for good.
  EXPECT_TRUE(processEventsUntil([&] { return silent.closedByPeer() == kSilent; }, 3 * timeoutMs))
      << silent.closedByPeer() << " of " << kSilent << " closed";
  EXPECT_TRUE(processEventsUntil([&] { return first.openConnections() == 0; }));
  // And the guard answers as before.
  NCSingleInstance later(QStringLiteral("test.app"), dir.path());
  EXPECT_FALSE(later.claim());
  EXPECT_TRUE(processEventsUntil([&] { return activations >= 1; }));
}

// Another local user's process (uid 65534) listening on a socket path, as
// the guard's listener would: it notes every byte it is sent in a file.
// Killed and reaped when it goes.
class ForeignListener {
 public:
  ForeignListener(const QString& socketPath, const QString& received)
      : path_(socketPath.toStdString()) {
    const char* program =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1])\n"
        "s.listen(8)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    data = c.recv(64)\n"
        "    open(sys.argv[2], 'ab').write(data)\n"
        "    c.close()\n";
    const std::string uid = "--reuid=" + std::to_string(testsupport::kOtherUser);
    const std::string gid = "--regid=" + std::to_string(testsupport::kOtherUser);
    const std::string log = received.toStdString();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "--",
              "/usr/bin/python3", "-c", program, path_.c_str(), log.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(path_.c_str());
  }
  // Whether it listens within a few seconds.
  bool listening() const {
    return processEventsUntil([&] {
      struct stat st {};
      return ::stat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

QByteArray contentOf(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct SingleInstanceAgainstAnotherUser : SingleInstance {
  void SetUp() override {
    SingleInstance::SetUp();
    if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    root = std::make_unique<testsupport::SharedTempRoot>("veyra-single-instance");
    theirs = QString::fromStdString((*root / "theirs").string());
    std::filesystem::create_directories(theirs.toStdString());
    testsupport::chownTree(theirs.toStdString(), testsupport::kOtherUser);
    received = QString::fromStdString((*root / "received").string());
  }
  std::unique_ptr<testsupport::SharedTempRoot> root;
  QString theirs;    // a folder of the other user's
  QString received;  // what the other user's listener was sent
};

// A listener of another user's on the socket path is no instance of this
// user's: the launch runs (without the guard) and tells it nothing.
TEST_F(SingleInstanceAgainstAnotherUser, AnotherUsersListenerIsNeitherBelievedNorTold) {
  NCSingleInstance guard(QStringLiteral("test.app"), theirs);
  ForeignListener listener(guard.socketPath(), received);
  ASSERT_TRUE(listener.listening());
  EXPECT_TRUE(guard.claim()) << "another user's listener was taken for this user's instance";
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_FALSE(contentOf(received).contains("activate")) << contentOf(received).constData();
}

// The socket and its lock live only in a folder private to the user:
// $XDG_RUNTIME_DIR when it is the user's own and closed to others, else a
// 0700 folder in the user's state folder; never where another user could
// listen first (their folder, a shared one such as Qt's /tmp fallback).
TEST_F(SingleInstanceAgainstAnotherUser, TheSocketLivesOnlyInAFolderPrivateToTheUser) {
  const QString state = QString::fromStdString((*root / "state").string());
  const QString own = QString::fromStdString((*root / "own").string());
  std::filesystem::create_directories(own.toStdString());
  ForeignListener listener(theirs + QStringLiteral("/test.app.instance"), received);
  ASSERT_TRUE(listener.listening());
  struct Case {
    const char* name;
    std::optional<QString> runtime;  // XDG_RUNTIME_DIR (unset when none)
    mode_t ownMode;
    QString expectedFolder;
  };
  const std::vector<Case> cases = {
      {"no runtime folder", std::nullopt, 0700, state + QStringLiteral("/test.app")},
      {"the other user's folder with their listener", theirs, 0700,
       state + QStringLiteral("/test.app")},
      {"the user's own folder, open to others", own, 0755, state + QStringLiteral("/test.app")},
      {"the user's own private folder", own, 0700, own},
  };
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray savedState = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", state.toUtf8());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(own.toUtf8().constData(), c.ownMode), 0);
    if (c.runtime)
      qputenv("XDG_RUNTIME_DIR", c.runtime->toUtf8());
    else
      qunsetenv("XDG_RUNTIME_DIR");
    NCSingleInstance guard(QStringLiteral("test.app"));
    EXPECT_EQ(guard.socketPath().toStdString(),
              (c.expectedFolder + QStringLiteral("/test.app.instance")).toStdString());
    struct stat st {};
    ASSERT_EQ(::stat(c.expectedFolder.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_TRUE(guard.claim());
    guard.stopListening();
  }
  savedRuntime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", savedRuntime);
  savedState.isNull() ? qunsetenv("XDG_STATE_HOME") : qputenv("XDG_STATE_HOME", savedState);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_FALSE(contentOf(received).contains("activate")) << contentOf(received).constData();
}

}  // namespace
}  // namespace veyra::nc::test
