#pragma once
// One running application per user: the first instance listens on a local
// socket in the user's runtime directory; a later launch finds it there, asks
// it to bring its main window forward and exits. Main thread only.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace veyra::nc {

class NCSingleInstance final : public QObject {
  Q_OBJECT
 public:
  // `name` names the socket ("<name>.instance" in `directory`, default the
  // user's runtime directory, $XDG_RUNTIME_DIR).
  explicit NCSingleInstance(QString name, QString directory = {});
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

  QString socketPath() const;

 private:
  void acceptConnections();

  QString name_;
  QString directory_;
  QLocalServer* server_ = nullptr;
  std::function<void()> handler_;
  std::function<bool()> takeOver_;
};

}  // namespace veyra::nc
