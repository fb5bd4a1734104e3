#pragma once
// One running application per user: the first instance listens on a local
// socket in a folder private to the user; a later launch finds it there, asks
// it to bring its main window forward and exits. A launch believes another
// instance runs only when the listener is a process of its own user (its
// peer credentials); another user's listener is never told anything, and the
// launch runs without the guard. The listener holds out
// against a flood of connections: at most kMaxConnections exchanges are open
// at a time (later ones are closed at once), each is closed when its message
// has not come within kReadTimeout, and when the listener stops on an error
// (accept failing once the process has run out of descriptors) it listens
// again within kRelistenInterval. Main thread only.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;
class QTimer;

namespace veyra::nc {

class NCSingleInstance final : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxConnections = 8;
  static constexpr int kListenBacklog = 16;
  static constexpr std::chrono::milliseconds kReadTimeout{2000};
  static constexpr std::chrono::milliseconds kRelistenInterval{500};

  // `name` names the socket ("<name>.instance" in `directory`, by default
  // privateFolder(name); none there: no guard).
  explicit NCSingleInstance(QString name, QString directory = {});

  // The folder of the socket and its lock: $XDG_RUNTIME_DIR when it is a
  // folder of this user's that no one else may enter, else the folder
  // "<name>" (made 0700) in the user's state folder ($XDG_STATE_HOME, else
  // ~/.local/state); empty when neither can be had. Never a shared folder
  // such as /tmp, where another user could take the name first.
  static QString privateFolder(const QString& name);
  ~NCSingleInstance() override;

  // True when this process is now the running instance (it listens from
  // then on); false when another instance answered and was asked to come
  // forward, so this one should exit.
  bool claim();
  // Called whenever a later launch asks this instance to come forward.
  void onActivationRequest(std::function<void()> handler) { handler_ = std::move(handler); }
  // Called when a relaunched instance asks to take over; answering true tells
  // it the way is free (the handler has let go of what it held), false
  // refuses (the new instance then behaves as a later launch).
  void onTakeOverRequest(std::function<bool()> handler) { takeOver_ = std::move(handler); }
  // Stops listening, so that another instance can claim the name.
  void stopListening();

  // Empty when there is no private folder.
  QString socketPath() const;
  // Whether this instance listens now (false between an error and the next
  // attempt to listen again).
  bool isListening() const;
  // Exchanges open now.
  int openConnections() const { return connections_; }

 private:
  bool listen();
  void checkListening();
  void acceptConnections();

  QString name_;
  QString directory_;
  QLocalServer* server_ = nullptr;
  // Set while this instance is the running one (claimed and not stopped).
  bool claimed_ = false;
  QTimer* watchdog_ = nullptr;
  int connections_ = 0;
  std::function<void()> handler_;
  std::function<bool()> takeOver_;
};

// Whether the process at the other end of a connected local socket runs as
// this process's user (SO_PEERCRED).
bool localPeerIsThisUser(qintptr socketDescriptor);

}  // namespace veyra::nc
