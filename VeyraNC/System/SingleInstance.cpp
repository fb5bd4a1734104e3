// The single-instance guard over a local socket (main thread).
#include "VeyraNC/System/SingleInstance.h"

#include "VeyraNC/System/RelaunchHandOver.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace veyra::nc {

namespace {
constexpr QByteArrayView kActivate = "activate\n";
}  // namespace

NCSingleInstance::NCSingleInstance(QString name, QString directory)
    : name_(std::move(name)), directory_(std::move(directory)) {
  if (directory_.isEmpty()) {
    directory_ = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (directory_.isEmpty())
      directory_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
}

NCSingleInstance::~NCSingleInstance() {
  if (server_) server_->close();
}

QString NCSingleInstance::socketPath() const {
  return QDir(directory_).filePath(name_ + QStringLiteral(".instance"));
}

bool NCSingleInstance::claim() {
  if (server_) return true;
  // Two launches at once: the lock makes one of them look and listen first.
  QLockFile lock(socketPath() + QStringLiteral(".lock"));
  lock.setStaleLockTime(5000);
  lock.tryLock(5000);

  QLocalSocket probe;
  probe.connectToServer(socketPath());
  if (probe.waitForConnected(1000)) {
    probe.write(kActivate.data(), kActivate.size());
    probe.waitForBytesWritten(1000);
    probe.disconnectFromServer();
    if (probe.state() != QLocalSocket::UnconnectedState) probe.waitForDisconnected(1000);
    return false;
  }
  // Nobody answers: a socket file left by a crashed instance goes.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    // Cannot listen (no runtime directory): run without the guard.
    delete server_;
    server_ = nullptr;
    return true;
  }
  QObject::connect(server_, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
  return true;
}

void NCSingleInstance::stopListening() {
  if (!server_) return;
  server_->close();
  QLocalServer::removeServer(socketPath());
  server_->deleteLater();
  server_ = nullptr;
}

void NCSingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);  // outlives the server when it stops listening mid-exchange
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      const QByteArray message = socket->readAll();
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
