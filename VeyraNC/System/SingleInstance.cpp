// The single-instance guard over a local socket (main thread).
#include "VeyraNC/System/SingleInstance.h"

#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/RelaunchHandOver.h"
#include "platform/foundation/Log.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veyra::nc {

namespace {

constexpr QByteArrayView kActivate = "activate\n";
// A message is one short line; anything longer is not ours.
constexpr qint64 kMaxMessageBytes = 64;

const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "instance");
  return logger;
}

// A folder of this user's that nobody else may enter or change (made 0700
// when it is missing, tightened when it is this user's but open).
bool privateFolderOfThisUser(const QByteArray& path, bool make) {
  if (path.isEmpty() || !path.startsWith('/')) return false;
  if (make) QDir().mkpath(QFile::decodeName(path));
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  if ((st.st_mode & 077) != 0 && (!make || ::chmod(path.constData(), 0700) != 0)) return false;
  return true;
}

}  // namespace

QString NCSingleInstance::privateFolder(const QString& name) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (privateFolderOfThisUser(runtime, false)) return QFile::decodeName(runtime);
  QByteArray state = qgetenv("XDG_STATE_HOME");
  if (state.isEmpty() || !state.startsWith('/')) {
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty() || !home.startsWith('/')) return {};
    state = home + "/.local/state";
  }
  const QByteArray folder = state + '/' + QFile::encodeName(name);
  return privateFolderOfThisUser(folder, true) ? QFile::decodeName(folder) : QString();
}

bool localPeerIsThisUser(qintptr socketDescriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return socketDescriptor >= 0 &&
         ::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) ==
             0 &&
         size == sizeof peer && peer.uid == ::getuid();
}

NCSingleInstance::NCSingleInstance(QString name, QString directory)
    : name_(std::move(name)), directory_(std::move(directory)) {
  if (directory_.isEmpty()) directory_ = privateFolder(name_);
}

NCSingleInstance::~NCSingleInstance() {
  if (server_) server_->close();
}

QString NCSingleInstance::socketPath() const {
  if (directory_.isEmpty()) return {};
  return QDir(directory_).filePath(name_ + QStringLiteral(".instance"));
}

bool NCSingleInstance::isListening() const {
  // After a failed accept Qt closes the listening socket but still reports
  // itself listening; the descriptor tells.
  return server_ && server_->isListening() && server_->socketDescriptor() >= 0;
}

bool NCSingleInstance::claim() {
  if (claimed_) return true;
  if (directory_.isEmpty()) {
    log().error(
        "no folder private to this user (XDG_RUNTIME_DIR, XDG_STATE_HOME, HOME): running "
        "without the single-instance guard");
    return true;
  }
  // Two launches at once: the lock makes one of them look and listen first.
  QLockFile lock(socketPath() + QStringLiteral(".lock"));
  lock.setStaleLockTime(5000);
  lock.tryLock(5000);

  QLocalSocket probe;
  probe.connectToServer(socketPath());
  if (probe.waitForConnected(1000)) {
    if (!localPeerIsThisUser(probe.socketDescriptor())) {
      // Not this user's instance: it is told nothing, and this one runs.
      probe.abort();
      log().errorf("%s is another user's: running without the single-instance guard",
                   qPrintable(socketPath()));
      return true;
    }
    probe.write(kActivate.data(), kActivate.size());
    probe.waitForBytesWritten(1000);
    probe.disconnectFromServer();
    if (probe.state() != QLocalSocket::UnconnectedState) probe.waitForDisconnected(1000);
    return false;
  }
  // Nobody answers: a socket file left by a crashed instance goes.
  QLocalServer::removeServer(socketPath());
  if (!listen()) {
    // Cannot listen (no runtime directory): run without the guard.
    log().errorf("cannot listen on %s: running without the single-instance guard",
                 qPrintable(socketPath()));
    return true;
  }
  claimed_ = true;
  watchdog_ = new QTimer(this);
  watchdog_->setInterval(kRelistenInterval);
  QObject::connect(watchdog_, &QTimer::timeout, this, [this] { checkListening(); });
  watchdog_->start();
  return true;
}

bool NCSingleInstance::listen() {
  auto* server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  server->setListenBacklogSize(kListenBacklog);
  server->setMaxPendingConnections(kMaxConnections);
  if (!server->listen(socketPath())) {
    delete server;
    return false;
  }
  server_ = server;
  QObject::connect(server_, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
  return true;
}

void NCSingleInstance::checkListening() {
  if (!claimed_ || isListening()) return;
  // The listener stopped on an error (an accept that failed, typically with
  // the process out of descriptors). Until it listens again a later launch
  // would take itself for the first: try again on every tick.
  QLockFile lock(socketPath() + QStringLiteral(".lock"));
  if (!lock.tryLock(0)) return;  // a launch is looking right now, or no descriptor to spare
  QLocalSocket probe;
  probe.connectToServer(socketPath());
  if (probe.waitForConnected(100)) {
    // Another instance (or another user's process) took the name in the gap.
    // The dead listener is let go without closing it, which would remove
    // that instance's socket file.
    log().errorf("%s was taken by %s while this one could not listen", qPrintable(socketPath()),
                 localPeerIsThisUser(probe.socketDescriptor()) ? "another instance"
                                                               : "another user's process");
    probe.abort();
    if (server_) server_->setParent(nullptr);
    server_ = nullptr;
    claimed_ = false;
    watchdog_->stop();
    return;
  }
  if (server_) {
    log().errorf("stopped listening on %s (%s); listening again", qPrintable(socketPath()),
                 qPrintable(server_->errorString()));
    delete server_;
    server_ = nullptr;
  }
  QLocalServer::removeServer(socketPath());
  if (listen()) log().infof("listening on %s again", qPrintable(socketPath()));
}

void NCSingleInstance::stopListening() {
  claimed_ = false;
  if (watchdog_) watchdog_->stop();
  if (!server_) return;
  server_->close();
  QLocalServer::removeServer(socketPath());
  server_->deleteLater();
  server_ = nullptr;
}

void NCSingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (connections_ >= kMaxConnections) {
      // Enough exchanges are open: this one is closed at once (the launch
      // behind it has connected, so it still knows it is not the first).
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++connections_;
    socket->setParent(this);  // outlives the server when it stops listening mid-exchange
    socket->setReadBufferSize(kMaxMessageBytes);
    QObject::connect(socket, &QObject::destroyed, this, [this] { --connections_; });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A connection that says nothing in time is closed, so silent ones
    // cannot hold the process's descriptors.
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    QObject::connect(timeout, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    timeout->start(kReadTimeout);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      const QByteArray message = socket->read(kMaxMessageBytes);
      if (message.startsWith(kTakeOverRequest)) {
        const bool released = takeOver_ && takeOver_();
        socket->write(released ? kTakeOverReleased : kTakeOverRefused);
        socket->flush();
        return;
      }
      if (message.startsWith(QByteArray(kActivate.data(), kActivate.size() - 1)) && handler_)
        handler_();
    });
  }
}

}  // namespace veyra::nc
