#pragma once
// Relaunching the application (a new interface language takes effect at
// launch). The running instance starts a new `veyra-nc` with its own
// arguments plus a take-over flag and keeps running, legs and shortcut
// included. The new instance asks the running one, over the single-instance
// socket, to hand over; only then does the running one stop its legs,
// release the shortcut and the socket, answer "released" and quit, and only
// after that answer does the new one claim the socket and start. When the
// new instance cannot be started, or does not ask within the time limit, the
// running one stays and reports why. Main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace veyra::nc {

// What a relaunched instance is started with, and the exchange on the socket.
inline constexpr const char* kTakeOverFlag = "--take-over";
inline constexpr char kTakeOverRequest[] = "take-over\n";
inline constexpr char kTakeOverReleased[] = "released\n";
inline constexpr char kTakeOverRefused[] = "refused\n";

// Removes every take-over flag from `arguments` (program name excluded);
// answers whether there was one.
bool takeTakeOverFlag(QStringList& arguments);
// The new instance's arguments: these, without a take-over flag, then the flag.
QStringList relaunchArguments(QStringList arguments);

// The running instance's side.
class NCRelaunch final : public QObject {
 public:
  struct Options {
    // Default: this executable and its arguments (program name and take-over flag excluded).
    QString program;
    std::optional<QStringList> arguments;
    // Starts the program detached; answers the failure's text, or nothing on success.
    // Default QProcess::startDetached.
    std::function<std::optional<std::string>(const QString&, const QStringList&)> startProcess;
    // Lets go of the legs, the shortcut and the socket; then `quit` ends the application.
    std::function<void()> release;
    std::function<void()> quit;
    // How long the new instance has to ask for the hand-over.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  };

  explicit NCRelaunch(Options options, QObject* parent = nullptr);

  // Starts the new instance. A failure to start, or no hand-over request in
  // time, is reported through `onFailure` and this instance keeps running.
  void relaunch(std::function<void(std::string)> onFailure);
  bool isPending() const { return pending_; }

  // A new instance asks to take over: granted only while a relaunch waits
  // for it (release, then quit once the answer is out); refused otherwise.
  bool takeOver();

 private:
  Options options_;
  bool pending_ = false;
  std::function<void(std::string)> onFailure_;
  QTimer timer_;
};

// The new instance's side: asks the instance listening at `socketPath` to
// hand over and waits for its answer.
enum class TakeOverAnswer { released, refused, noInstance };
TakeOverAnswer askToTakeOver(const QString& socketPath, std::chrono::milliseconds timeout);

}  // namespace veyra::nc
