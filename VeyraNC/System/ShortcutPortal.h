#pragma once
// The desktop portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts
// on org.freedesktop.portal.Desktop), the only way a Wayland client gets keys
// that fire while another application has the focus. One session at a time:
// binding again closes the session and binds the new set in a fresh one (a
// session binds once). Every call answers through a Request object's Response
// signal, subscribed before the call so no answer is missed. Main thread only.

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeyraNC/System/GlobalShortcut.h"

namespace veyra::nc {

// The trigger text of the desktop's shortcut format ("CTRL+ALT+n": modifiers
// SHIFT, CTRL, ALT, LOGO and an XKB key name); nothing for a key it cannot name.
std::optional<QString> portalTrigger(const NCShortcut& shortcut);

class NCShortcutPortal final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

  struct Binding {
    std::string id;
    QString description;
    std::optional<QString> trigger;
  };

  explicit NCShortcutPortal(QDBusConnection bus, QObject* parent = nullptr);
  ~NCShortcutPortal() override;

  // Asks whether the desktop offers the interface (its "version" property);
  // `answer` runs once, on the main thread.
  void probe(std::function<void(bool offered)> answer);
  // Replaces the bound shortcuts with `bindings` (none: only closes the session).
  void bind(std::vector<Binding> bindings);
  // Closes the session: no shortcut of ours fires any more.
  void close();
  // Answers still on their way are dropped (a new bind follows).
  void supersede() { ++generation_; }

  // Fires with the id of every activation in the current session.
  std::function<void(const std::string& id)> onActivated;
  // Fires when a bind was answered: the ids the desktop bound, or a problem
  // (then nothing is bound).
  std::function<void(const std::set<std::string>& bound, const QString& problem)> onBound;

  const QString& sessionHandle() const { return session_; }

 private Q_SLOTS:
  void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                 const QVariantMap& options);

 private:
  // Calls `method` with a fresh Request handle token in `options[handle_token]`
  // (the last argument); `answered` gets the Response's code and results.
  void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
               std::function<void(uint code, const QVariantMap& results)> answered);
  void fail(const QString& problem);
  void subscribe();

  QDBusConnection bus_;
  QString session_;
  std::uint64_t generation_ = 0;
  std::uint64_t tokens_ = 0;
  bool subscribed_ = false;
};

}  // namespace veyra::nc
