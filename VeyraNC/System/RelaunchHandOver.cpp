// Relaunching the application with a hand-over between the two instances (main thread).
#include "VeyraNC/System/RelaunchHandOver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>

#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/SingleInstance.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace {

const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "pipeline");
  return logger;
}

// A QProcess object is used, not the static overload, because errorString() can then give the
// reason for a failed start. The started process outlives this object.
std::optional<std::string> startDetached(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  if (process.startDetached()) return std::nullopt;
  return process.errorString().toStdString();
}

}  // namespace

bool takeTakeOverFlag(QStringList& arguments) {
  return arguments.removeAll(QString::fromLatin1(kTakeOverFlag)) > 0;
}

// Old flags are stripped first, so an instance that was itself relaunched passes on exactly one:
// "-a --take-over" stays "-a --take-over".
QStringList relaunchArguments(QStringList arguments) {
  takeTakeOverFlag(arguments);
  arguments << QString::fromLatin1(kTakeOverFlag);
  return arguments;
}

NCRelaunch::NCRelaunch(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.program.isEmpty()) options_.program = QCoreApplication::applicationFilePath();
  // An unset list means this process's own arguments; a list that is set but empty is kept as it
  // is.
  if (!options_.arguments) {
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    options_.arguments = arguments;
  }
  if (!options_.startProcess) options_.startProcess = startDetached;
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    if (!pending_) return;
    pending_ = false;
    log().error("relaunch: the new instance did not ask to take over in time");
    // The callback is moved out and pending_ is already false, so it may call relaunch() again
    // without its new callback being lost.
    if (auto failure = std::move(onFailure_))
      failure("The new Veyra NC did not start in time. This one keeps running.");
  });
}

void NCRelaunch::relaunch(std::function<void(std::string)> onFailure) {
  // The second caller's onFailure is dropped without being called.
  if (pending_) return;  // one new instance at a time
  const QStringList arguments = relaunchArguments(*options_.arguments);
  if (auto error = options_.startProcess(options_.program, arguments)) {
    log().errorf("relaunch: could not start %s: %s", options_.program.toUtf8().constData(),
                 error->c_str());
    if (onFailure) onFailure("Could not start a new Veyra NC: " + *error);
    return;
  }
  log().notice("relaunch: new instance started, waiting for it to take over");
  pending_ = true;
  onFailure_ = std::move(onFailure);
  timer_.start(options_.timeout);
}

// The state is cleared before release runs, so a second request is refused and the timeout can no
// longer report a failure. Release finishes before true is returned, so the caller can answer
// knowing that it has run.
bool NCRelaunch::takeOver() {
  if (!pending_) {
    log().notice("relaunch: a take-over request without a relaunch was refused");
    return false;
  }
  pending_ = false;
  timer_.stop();
  onFailure_ = nullptr;
  log().notice("relaunch: handing over to the new instance");
  if (options_.release) options_.release();
  // Quit once the answer has gone out.
  QTimer::singleShot(0, this, [this] {
    if (options_.quit) options_.quit();
  });
  return true;
}

// One deadline covers both connecting and waiting: with 5000 ms, a connection that takes 1200 ms
// leaves 3800 ms for the answer.
TakeOverAnswer askToTakeOver(const QString& socketPath, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
    return TakeOverAnswer::noInstance;
  // Only an instance of this user's is asked (or believed).
  if (!localPeerIsThisUser(socket.socketDescriptor())) return TakeOverAnswer::noInstance;
  socket.write(kTakeOverRequest);
  socket.flush();
  QByteArray answer;
  // The answer may arrive in pieces, so reading goes on until its newline, the deadline or a
  // failed wait.
  while (!answer.contains('\n') && !deadline.hasExpired()) {
    if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
      break;
    answer += socket.readAll();
  }
  answer += socket.readAll();
  socket.disconnectFromServer();
  // The constant includes the newline, so a cut-off "released" counts as refused, as does silence.
  if (answer.startsWith(kTakeOverReleased)) return TakeOverAnswer::released;
  return TakeOverAnswer::refused;
}

}  // namespace veyra::nc
