/*
 * Lets global-shortcut code talk to a portal with no desktop behind it. PrivateSessionBus starts
 * the daemon and yields its address. FakeShortcutsPortal connects there in its constructor, so the
 * bus must exist first and its address be checked. Calls then reach handleMessage, which records
 * them in the public vectors and replies. The session path a client gets from CreateSession comes
 * back in BindShortcuts and is what a test hands to activate.
 */
#pragma once
// A private D-Bus session bus (a dbus-daemon of its own that activates no
// service) and a small org.freedesktop.portal.GlobalShortcuts on it that
// records what it was asked, answers through Request objects as the desktop
// portal does, and sends Activated on demand. Everything runs on the test's
// event loop; only asynchronous calls reach it from the same process.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <csignal>
#include <vector>

struct FakePortalShortcut {
  QString id;
  QVariantMap properties;
};
// The macro must stand at global scope, and so outside the namespace below. It lets a QVariant
// hold the struct.
Q_DECLARE_METATYPE(FakePortalShortcut)

inline QDBusArgument& operator<<(QDBusArgument& a, const FakePortalShortcut& s) {
  // Id, then map, inside one structure gives the D-Bus signature (sa{sv}). The reading operator
  // below must take the fields in the same order.
  a.beginStructure();
  a << s.id << s.properties;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, FakePortalShortcut& s) {
  a.beginStructure();
  a >> s.id >> s.properties;
  a.endStructure();
  return a;
}

namespace veyra::nc::test {

// A session-type bus of its own; address() is empty when dbus-daemon could not start
// (error() says why).
class PrivateSessionBus {
 public:
  // A step that fails sets error_ and leaves address_ empty, so callers test the address before
  // they connect.
  PrivateSessionBus() {
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
      error_ = QStringLiteral("cannot write the bus configuration");
      return;
    }
    // Like the session bus, but without service directories: no real portal is activated.
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(dir_.path())
                   .toUtf8());
    // Closing flushes the text to disk before the daemon reads it.
    file.close();
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    // Without forking, the daemon stays the direct child that terminate() and the death signal
    // reach. It picks the socket name under the directory itself, so the printed address is the
    // only way to learn it.
    daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    // It goes with the test process, also when a test crashes.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) {
      error_ = QStringLiteral("cannot start dbus-daemon: ") + daemon_.errorString();
      return;
    }
    // Output may come in pieces, so this waits for a whole line, up to 5 s for each piece. It also
    // ends on a timeout or when the daemon exits, and the address may then be empty.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty())
      error_ = QStringLiteral("dbus-daemon printed no address: ") +
               QString::fromUtf8(daemon_.readAllStandardError());
  }
  ~PrivateSessionBus() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
  const QString& address() const { return address_; }
  const QString& error() const { return error_; }

 private:
  // Declared before the daemon, so it is destroyed after it: the directory holds the daemon's
  // configuration and socket.
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
};

class FakeShortcutsPortal final : public QDBusVirtualObject {
 public:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

  struct Bind {
    QString session;
    std::vector<FakePortalShortcut> shortcuts;
  };

  explicit FakeShortcutsPortal(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, QStringLiteral("veyra-fake-portal"))) {
    // QtDBus needs the element and the list registered before it can marshal the shortcuts in a
    // BindShortcuts result.
    qDBusRegisterMetaType<FakePortalShortcut>();
    qDBusRegisterMetaType<QList<FakePortalShortcut>>();
    // SubPath also routes calls on paths below kPath here, so a Close on a session path arrives
    // without an object for each session.
    registered_ =
        bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
        bus_.registerVirtualObject(QString::fromLatin1(kPath), this, QDBusConnection::SubPath);
  }
  // The object is unregistered before it dies, so no call reaches it afterwards. Dropping the
  // connection name lets a later instance connect to another bus under the same name.
  ~FakeShortcutsPortal() override {
    bus_.unregisterObject(QString::fromLatin1(kPath), QDBusConnection::UnregisterTree);
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("veyra-fake-portal"));
  }
  bool registered() const { return registered_; }

  // The Response code BindShortcuts answers with (0 bound, 1 declined by the user).
  uint bindAnswer = 0;
  // What it was asked.
  std::vector<QVariantMap> sessionsCreated;
  std::vector<Bind> binds;
  std::vector<QString> sessionsClosed;

  // The desktop saw the keys of `id` in `session`.
  void activate(const QString& session, const QString& id) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("Activated"));
    // The timestamp is a plain counter, 1 for the first signal and 2 for the second, not a clock.
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(++time_)
           << QVariantMap();
    bus_.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  // True means a reply was sent from here; false leaves QtDBus to answer with an error.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
        member == QLatin1String("Get") && args.value(0).toString() == QLatin1String(kInterface) &&
        args.value(1).toString() == QLatin1String("version")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
      return true;
    }
    if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
        member == QLatin1String("Close")) {
      sessionsClosed.push_back(message.path());
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() != QLatin1String(kInterface)) return false;
    // The unique name becomes a path element: ":1.42" loses its colon and turns into "1_42". A
    // client can do the same and know its request path before it calls.
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    if (member == QLatin1String("CreateSession")) {
      const auto options = qdbus_cast<QVariantMap>(args.value(0));
      sessionsCreated.push_back(options);
      const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                  .arg(sender, options.value("session_handle_token").toString());
      answer(message, connection, sender, options, 0,
             {{QStringLiteral("session_handle"), session}});
      return true;
    }
    if (member == QLatin1String("BindShortcuts")) {
      Bind bind{args.value(0).value<QDBusObjectPath>().path(), {}};
      const auto shortcuts = qdbus_cast<QList<FakePortalShortcut>>(args.value(1));
      bind.shortcuts.assign(shortcuts.begin(), shortcuts.end());
      // Recorded before the answer, so a declined bind is listed too.
      binds.push_back(bind);
      QList<FakePortalShortcut> bound;
      // Each shortcut is granted as asked: the preferred trigger comes back as the trigger
      // description.
      for (const auto& s : shortcuts) {
        bound << FakePortalShortcut{
            s.id,
            {{QStringLiteral("description"), s.properties.value("description")},
             {QStringLiteral("trigger_description"), s.properties.value("preferred_trigger")}}};
      }
      QVariantMap results;
      if (bindAnswer == 0) results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
      answer(message, connection, sender, qdbus_cast<QVariantMap>(args.value(3)), bindAnswer,
             results);
      return true;
    }
    return false;
  }

 private:
  // Returns the Request handle, then sends its Response.
  void answer(const QDBusMessage& message, const QDBusConnection& connection, const QString& sender,
              const QVariantMap& options, uint code, const QVariantMap& results) {
    const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                               .arg(sender, options.value("handle_token").toString());
    // The reply goes out before the signal on the same connection, which keeps their order. The
    // Response follows at once, so a client should already be listening on the handle's path.
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
    QDBusMessage response = QDBusMessage::createSignal(
        handle, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << code << results;
    connection.send(response);
  }

  QDBusConnection bus_;
  bool registered_ = false;
  qulonglong time_ = 0;
};

}  // namespace veyra::nc::test
