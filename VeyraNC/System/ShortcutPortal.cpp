// The desktop portal's global shortcuts over QtDBus (main thread).
#include "VeyraNC/System/ShortcutPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "VeyraNC/System/AppIdentity.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {
namespace {

const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "shortcut");
  return logger;
}

// Bounds the wait for a method call's own reply. The Response signal that carries the result of a
// request comes later, after any dialog with the user, and no timer runs on it here.
constexpr int kCallTimeoutMs = 10000;
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

}  // namespace
}  // namespace veyra::nc

// One entry of the portal's a(sa{sv}) shortcut lists: an id and its properties.
struct NCPortalShortcut {
  QString id;
  QVariantMap properties;
};
// The macro specialises a Qt template and so has to stand at global scope, which is why the struct
// and its stream operators sit between two openings of the namespace.
Q_DECLARE_METATYPE(NCPortalShortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const NCPortalShortcut& shortcut) {
  // The two fields inside one structure give the D-Bus signature (sa{sv}). Their order is the wire
  // format: operator>> has to read them in the same order.
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NCPortalShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

namespace veyra::nc {
namespace {

// The static's initialiser runs once per process, however many portals are constructed. It has to
// have run before a shortcut list is marshalled or read back.
void registerTypes() {
  static const bool once = [] {
    // The Activated slot's parameter: unknown to the meta-type system (and
    // the slot not connectable) until registered.
    qRegisterMetaType<QDBusObjectPath>();
    // The element type goes first, as the list's signature is built from its element's.
    qDBusRegisterMetaType<NCPortalShortcut>();
    qDBusRegisterMetaType<QList<NCPortalShortcut>>();
    return true;
  }();
  (void)once;
}

// An object path or a string holding one (the session handle comes as "s").
QString pathOf(const QVariant& value) {
  // A missing result arrives here as an invalid QVariant and comes out as an empty string, which
  // bind() takes for a failed session.
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
    return value.value<QDBusObjectPath>().path();
  return value.toString();
}

// Gives the XKB keysym name of a Qt key, or an empty string for one not covered, which
// portalTrigger() turns into nullopt. Letters come out in lower case (Qt::Key_C gives "c") because
// Shift is a modifier of its own in the trigger text.
QString keyName(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return QString(QChar('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return QString(QChar('0' + (key - Qt::Key_0)));
  // Counted from F1: Qt::Key_F5 is 4 past Qt::Key_F1, so it gives "F5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
    return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
  switch (key) {
    case Qt::Key_Space: return QStringLiteral("space");
    case Qt::Key_Return: return QStringLiteral("Return");
    // Qt calls the main key Return and the keypad's Enter, so the two need different keysyms.
    case Qt::Key_Enter: return QStringLiteral("KP_Enter");
    case Qt::Key_Tab: return QStringLiteral("Tab");
    case Qt::Key_Escape: return QStringLiteral("Escape");
    case Qt::Key_Backspace: return QStringLiteral("BackSpace");
    case Qt::Key_Delete: return QStringLiteral("Delete");
    case Qt::Key_Insert: return QStringLiteral("Insert");
    case Qt::Key_Home: return QStringLiteral("Home");
    case Qt::Key_End: return QStringLiteral("End");
    // Prior and Next are the keysym names of Page Up and Page Down.
    case Qt::Key_PageUp: return QStringLiteral("Prior");
    case Qt::Key_PageDown: return QStringLiteral("Next");
    case Qt::Key_Left: return QStringLiteral("Left");
    case Qt::Key_Right: return QStringLiteral("Right");
    case Qt::Key_Up: return QStringLiteral("Up");
    case Qt::Key_Down: return QStringLiteral("Down");
    case Qt::Key_Comma: return QStringLiteral("comma");
    case Qt::Key_Period: return QStringLiteral("period");
    case Qt::Key_Slash: return QStringLiteral("slash");
    case Qt::Key_Minus: return QStringLiteral("minus");
    case Qt::Key_Equal: return QStringLiteral("equal");
    case Qt::Key_Semicolon: return QStringLiteral("semicolon");
    case Qt::Key_Apostrophe: return QStringLiteral("apostrophe");
    case Qt::Key_BracketLeft: return QStringLiteral("bracketleft");
    case Qt::Key_BracketRight: return QStringLiteral("bracketright");
    case Qt::Key_Backslash: return QStringLiteral("backslash");
    case Qt::Key_QuoteLeft: return QStringLiteral("grave");
    default: return {};
  }
}

// A Request object's Response, delivered once to `answered`.
class PortalRequest final : public QObject {
  Q_OBJECT
 public:
  // Subscribes while constructing, so request() has to create this object before it sends the
  // call. The parent owns it: if the portal object goes first, the request goes too and `answered`
  // is not run.
  PortalRequest(QDBusConnection bus, QString path,
                std::function<void(uint, const QVariantMap&)> answered, QObject* parent)
      : QObject(parent), bus_(std::move(bus)), answered_(std::move(answered)) {
    follow(std::move(path));
  }
  ~PortalRequest() override { unfollow(); }

  // The portal answered the call with this handle (an old portal may not
  // build it from our token).
  void handleIs(const QString& path) {
    // The usual case, where the predicted path was right. The subscription stays untouched, so
    // there is no gap in which a Response could slip by.
    if (path == path_) return;
    unfollow();
    follow(path);
  }
  // A call that failed outright is passed on as a Response with a code other than 0 and 1 and the
  // message under "error", so callers handle both kinds of failure in one place, through
  // refusal().
  void failed(const QString& message) { finish(2, {{QStringLiteral("error"), message}}); }

 public Q_SLOTS:
  void response(uint code, const QVariantMap& results) { finish(code, results); }

 private:
  // The path is kept because unfollow() has to name the same one to undo this connection.
  void follow(QString path) {
    path_ = std::move(path);
    bus_.connect(QString::fromLatin1(NCShortcutPortal::kService), path_, kRequestInterface,
                 QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
  }
  void unfollow() {
    bus_.disconnect(QString::fromLatin1(NCShortcutPortal::kService), path_, kRequestInterface,
                    QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
  }
  // Runs the callback at most once: a second Response, or an error after one, finds `answered_`
  // empty and returns. The callback is moved out first, so a new request made inside it cannot
  // disturb this one. Deletion is deferred because this runs inside a slot or a handler of the
  // object itself.
  void finish(uint code, const QVariantMap& results) {
    if (!answered_) return;
    auto answered = std::move(answered_);
    answered_ = nullptr;
    deleteLater();
    answered(code, results);
  }

  QDBusConnection bus_;
  QString path_;
  std::function<void(uint, const QVariantMap&)> answered_;
};

// Turns a failed answer into text for onBound. Also reached with code 0 when CreateSession gave no
// session handle; without an "error" entry that reads as refused by the desktop portal.
QString refusal(uint code, const QVariantMap& results) {
  if (code == 1) return QStringLiteral("declined on this desktop");
  const QString error = results.value(QStringLiteral("error")).toString();
  return error.isEmpty() ? QStringLiteral("refused by the desktop portal")
                         : QStringLiteral("desktop portal: ") + error;
}

}  // namespace

// Modifiers are added in a fixed order, whatever order they were pressed in: Shift, Ctrl and F5
// give "CTRL+SHIFT+F5". Without modifiers the result is the bare key name.
std::optional<QString> portalTrigger(const NCShortcut& shortcut) {
  const QString key = keyName(shortcut.key);
  if (key.isEmpty()) return std::nullopt;
  QString trigger;
  if (shortcut.modifiers & Qt::ControlModifier) trigger += QStringLiteral("CTRL+");
  if (shortcut.modifiers & Qt::AltModifier) trigger += QStringLiteral("ALT+");
  if (shortcut.modifiers & Qt::ShiftModifier) trigger += QStringLiteral("SHIFT+");
  if (shortcut.modifiers & Qt::MetaModifier) trigger += QStringLiteral("LOGO+");
  return trigger + key;
}

NCShortcutPortal::NCShortcutPortal(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  // Has to come before subscribe(), whose slot takes a QDBusObjectPath.
  registerTypes();
  subscribe();
}

// Does nothing once it has succeeded. bind() calls it again, so a subscription that failed in the
// constructor gets another try.
void NCShortcutPortal::subscribe() {
  if (subscribed_ || !bus_.isConnected()) return;
  // From the portal only, in our session only (activated()).
  subscribed_ = bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                             QString::fromLatin1(kInterface), QStringLiteral("Activated"), this,
                             SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
}

NCShortcutPortal::~NCShortcutPortal() { close(); }

// Without a bus connection `answer` runs before this returns; otherwise it runs later from the
// event loop. The watcher is a child of this object, so destroying the portal drops the answer.
void NCShortcutPortal::probe(std::function<void(bool)> answer) {
  if (!bus_.isConnected()) {
    answer(false);
    return;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get.setArguments({QString::fromLatin1(kInterface), QStringLiteral("version")});
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [answer = std::move(answer)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            // Properties.Get wraps its value in a variant, hence QDBusVariant here and the second
            // unwrapping, variant(), below.
            const QDBusPendingReply<QDBusVariant> reply = *w;
            // An absent service, an unknown interface and a timeout all end up here and count as
            // not offered.
            if (reply.isError()) {
              log().noticef("no global shortcuts portal: %s",
                            reply.error().message().toUtf8().constData());
              answer(false);
              return;
            }
            log().noticef("global shortcuts portal version %u", reply.value().variant().toUInt());
            answer(true);
          });
}

void NCShortcutPortal::request(const QString& method, QList<QVariant> arguments,
                               QVariantMap options,
                               std::function<void(uint, const QVariantMap&)> answered) {
  // The counter also serves the session tokens in bind(), so no token repeats within this object.
  // On a fresh portal the first bind uses veyra1 for the session, veyra2 for CreateSession and
  // veyra3 for BindShortcuts.
  const QString token = QStringLiteral("veyra%1").arg(++tokens_);
  // Predicts the Request object's path from our unique bus name: ":1.42" loses its colon and
  // becomes "1_42", so token veyra2 gives /org/freedesktop/portal/desktop/request/1_42/veyra2.
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  auto* pending = new PortalRequest(
      bus_, QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token),
      std::move(answered), this);
  options.insert(QStringLiteral("handle_token"), token);
  arguments << options;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), method);
  call.setArguments(arguments);
  // The watcher belongs to `pending`: if the Response comes before the call's reply and `pending`
  // is deleted, the watcher goes with it and the lambda cannot touch a dead object.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), pending);
  connect(watcher, &QDBusPendingCallWatcher::finished, pending,
          [pending](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            // A successful reply carries just the handle, not the outcome, so `answered` is left
            // waiting for the Response.
            if (reply.isError())
              pending->failed(reply.error().message());
            else
              pending->handleIs(reply.value().path());
          });
}

// Runs in two steps, CreateSession and then BindShortcuts from within its answer, with onBound
// called at the end or at the first failure. An empty list closes the session without calling
// onBound.
void NCShortcutPortal::bind(std::vector<Binding> bindings) {
  // Both callbacks keep this number and compare it with the member, so a later bind() or
  // supersede() makes their answers stale.
  const std::uint64_t generation = ++generation_;
  close();
  if (bindings.empty()) return;
  subscribe();
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), QStringLiteral("veyra%1").arg(++tokens_));
  request(
      QStringLiteral("CreateSession"), {}, options,
      [this, generation, bindings = std::move(bindings)](uint code, const QVariantMap& results) {
        // Read before the generation check, because a superseded session has to be closed by its
        // handle too.
        const QString session = pathOf(results.value(QStringLiteral("session_handle")));
        if (generation != generation_) {
          // Superseded while the desktop answered: that session stays unused.
          if (code == 0 && !session.isEmpty()) {
            bus_.send(QDBusMessage::createMethodCall(
                QString::fromLatin1(kService), session,
                QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
          }
          return;
        }
        if (code != 0 || session.isEmpty()) {
          fail(refusal(code, results));
          return;
        }
        // Stored before BindShortcuts is sent, so that close() can end the session while the
        // desktop is still asking the user, and fail() can when binding is refused.
        session_ = session;
        QList<NCPortalShortcut> shortcuts;
        for (const Binding& b : bindings) {
          NCPortalShortcut s{QString::fromStdString(b.id), {}};
          s.properties.insert(QStringLiteral("description"), b.description);
          // Only a preference: the desktop may assign another trigger. A binding without one is
          // still sent, by its id and description.
          if (b.trigger) s.properties.insert(QStringLiteral("preferred_trigger"), *b.trigger);
          shortcuts << s;
        }
        request(QStringLiteral("BindShortcuts"),
                {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                 QString()},
                {}, [this, generation](uint bindCode, const QVariantMap& bindResults) {
                  // Nothing to close here: a newer bind() has closed this session already, and
                  // after a bare supersede() it stays in session_ for the next close().
                  if (generation != generation_) return;
                  if (bindCode != 0) {
                    fail(refusal(bindCode, bindResults));
                    return;
                  }
                  // The list is nested inside a variant map and arrives still marshalled, so it
                  // needs qdbus_cast. A missing entry gives an empty list.
                  const auto bound = qdbus_cast<QList<NCPortalShortcut>>(
                      bindResults.value(QStringLiteral("shortcuts")));
                  // May hold fewer ids than were asked for, even none. That still counts as
                  // answered: the problem text stays empty, and the receiver has to compare the
                  // ids.
                  std::set<std::string> ids;
                  for (const auto& s : bound) ids.insert(s.id.toStdString());
                  log().noticef("global shortcuts portal bound %zu of our shortcuts", ids.size());
                  if (onBound) onBound(ids, {});
                });
      });
}

// Harmless to repeat. The message is sent without waiting for a reply; clearing the handle at once
// makes activated() ignore signals of that session still on their way.
void NCShortcutPortal::close() {
  if (session_.isEmpty()) return;
  bus_.send(QDBusMessage::createMethodCall(QString::fromLatin1(kService), session_,
                                           QStringLiteral("org.freedesktop.portal.Session"),
                                           QStringLiteral("Close")));
  session_.clear();
}

// Closes before reporting, so session_ is already empty when the onBound handler runs and it may
// call bind() again.
void NCShortcutPortal::fail(const QString& problem) {
  log().errorf("global shortcuts portal: %s", problem.toUtf8().constData());
  close();
  if (onBound) onBound({}, problem);
}

void NCShortcutPortal::activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                 const QVariantMap&) {
  // The subscription matches the portal's path and not a session, so signals for other or already
  // closed sessions can arrive and are dropped here.
  if (session_.isEmpty() || session.path() != session_) return;
  if (onActivated) onActivated(id.toStdString());
}

}  // namespace veyra::nc

#include "ShortcutPortal.moc"
