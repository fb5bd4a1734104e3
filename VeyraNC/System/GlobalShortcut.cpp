// The global keyboard shortcut over the desktop portal or an X11 key grab, and
// its hint view (main thread).
#include "VeyraNC/System/GlobalShortcut.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPainter>
#include <QtGui/qguiapplication_platform.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/ShortcutPortal.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Typography.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace {

// Turns key strokes made anywhere on the desktop into calls of handlers registered by name, and
// shows the current keys in a small widget. Each name has an entry with its default keys, handlers
// and binding state; a stored choice overrides the default. An X11 connection, where there is one,
// is used at once through key grabs, while a Wayland session also probes the desktop portal and
// moves to it if it is offered. Changes pass through rebind, which grabs the keys again or queues
// a portal bind, and observers of the change signal then reread the state. An entry binds only
// once it has both keys and a handler.
constexpr std::uint16_t kModifierMask =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

const platform::foundation::Logger& log() {
  static const platform::foundation::Logger logger(kLogSubsystem, "shortcut");
  return logger;
}

xcb_connection_t* xcb(void* c) { return static_cast<xcb_connection_t*>(c); }

// The X keysym of a Qt key; 0 for keys the grab does not cover.
xcb_keysym_t keysymFor(int key) {
  // Letters must be tested before the Latin-1 range, because Qt's letter codes are the upper-case
  // ones and also lie inside it. Key_N is XK_a + 13, which is the lower-case n keysym.
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    return static_cast<xcb_keysym_t>(XK_a + (key - Qt::Key_A));
  if (key >= 0x20 && key <= 0x7e) return static_cast<xcb_keysym_t>(key);  // Latin-1 keys match
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
    return static_cast<xcb_keysym_t>(XK_F1 + (key - Qt::Key_F1));
  return 0;
}

// The result is compared with the event state for equality, so it may contain only bits that are
// also in kModifierMask. Ctrl+Alt gives 4 | 8 = 12.
std::uint16_t xModifiers(Qt::KeyboardModifiers m) {
  std::uint16_t x = 0;
  if (m & Qt::ShiftModifier) x |= XCB_MOD_MASK_SHIFT;
  if (m & Qt::ControlModifier) x |= XCB_MOD_MASK_CONTROL;
  if (m & Qt::AltModifier) x |= XCB_MOD_MASK_1;
  if (m & Qt::MetaModifier) x |= XCB_MOD_MASK_4;
  return x;
}

}  // namespace

std::optional<NCShortcut> NCShortcut::fromSequence(const QKeySequence& sequence) {
  // A shortcut is exactly one chord. An empty sequence (count 0) and a multi-step one such as
  // "Ctrl+K, Ctrl+C" (count 2) are both refused.
  if (sequence.count() != 1) return std::nullopt;
  const QKeyCombination combination = sequence[0];
  const int key = combination.key();
  if (key == 0 || key == Qt::Key_unknown) return std::nullopt;
  return NCShortcut{key, combination.keyboardModifiers()};
}

NCShortcut defaultToggleShortcut() { return {Qt::Key_N, Qt::ControlModifier | Qt::AltModifier}; }

std::string NCGlobalShortcutService::defaultsKey(std::string_view name) {
  return "nc.shortcut." + std::string(name);
}

NCGlobalShortcutService::NCGlobalShortcutService(
    std::shared_ptr<platform::foundation::UserDefaults> defaults,
    NCGlobalShortcutEnvironment environment)
    : defaults_(std::move(defaults)),
      waylandSession_(environment.waylandSession.value_or(isWaylandSession())) {
  // The grab is set up before the portal is asked, so on an xcb platform the keys can already work
  // while the probe is pending. portalAnswered later releases the grabs if the portal takes over.
  openX11();
  if (!waylandSession_) return;
  const QDBusConnection bus = environment.bus.value_or(QDBusConnection::sessionBus());
  if (!bus.isConnected()) return;
  portal_ = new NCShortcutPortal(bus, this);
  portal_->onActivated = [this](const std::string& id) {
    const auto it = entries_.find(id);
    // An activation can arrive for a name that is unknown or whose binding has been withdrawn
    // since; schedulePortalBind clears portalBound as soon as the keys change.
    if (it == entries_.end() || !it->second.portalBound) return;
    // The desktop reports the press; not every desktop reports the release,
    // so the press stands for the whole stroke.
    const auto down = it->second.down;
    // Both handlers are copied before either runs, so a down handler that replaces the handlers
    // does not destroy the one being called.
    const auto up = it->second.up;
    if (down) down();
    if (up) up();
  };
  portal_->onBound = [this](const std::set<std::string>& bound, const QString& problem) {
    // Only names sent in the last bind are judged. The set is empty if the keys changed after the
    // request, and then no entry is altered by the late answer.
    for (const std::string& name : portalRequested_) {
      Entry& entry = entries_[name];
      entry.portalBound = bound.count(name) > 0;
      if (!entry.portalBound)
        entry.problem = problem.isEmpty() ? QStringLiteral("not assigned by the desktop") : problem;
    }
    portalRequested_.clear();
    for (auto& [name, entry] : entries_) changed_.emit(name);
  };
  probing_ = true;
  std::weak_ptr<int> alive = alive_;
  // The weak pointer expires with the service, so an answer that comes later is dropped instead of
  // touching a destroyed object.
  portal_->probe([this, alive](bool offered) {
    if (!alive.expired()) portalAnswered(offered);
  });
}

void NCGlobalShortcutService::openX11() {
  // Offscreen Qt answers an X11 interface without a connection: check both.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
      connection_ = x11->connection();
  }
  if (!connection_) return;
  // Grabs are made on the root window of the first screen, and nativeEventFilter accepts key
  // events reported to this window only.
  root_ = xcb_setup_roots_iterator(xcb_get_setup(xcb(connection_))).data->root;
  auto* symbols = xcb_key_symbols_alloc(xcb(connection_));
  keySymbols_ = symbols;
  // NumLock's modifier bit, from the server's modifier mapping.
  if (xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols, XK_Num_Lock)) {
    // NumLock has no fixed modifier bit, so it is looked up. The reply is a flat table of 8 rows
    // with perModifier key codes each: with 4 per row, a match at index 17 is row 4, giving the
    // mask 1 << 4 = 16. If nothing matches, numLockMask_ keeps its initial value.
    auto cookie = xcb_get_modifier_mapping(xcb(connection_));
    if (auto* reply = xcb_get_modifier_mapping_reply(xcb(connection_), cookie, nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int perModifier = reply->keycodes_per_modifier;
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < perModifier; ++k)
          for (xcb_keycode_t* n = numLock; *n != XCB_NO_SYMBOL; ++n)
            if (codes[mod * perModifier + k] == *n)
              numLockMask_ = static_cast<std::uint16_t>(1 << mod);
      free(reply);
    }
    free(numLock);
  }
  // A held key then sends presses only, no release before each repeat: the
  // key-up fires once, when the key really goes up.
  auto use = xcb_xkb_use_extension(xcb(connection_), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
  if (auto* reply = xcb_xkb_use_extension_reply(xcb(connection_), use, nullptr)) {
    // Without this support a held key sends a release before each repeated press.
    // nativeEventFilter and fireUp handle that case by comparing time stamps.
    if (reply->supported) {
      auto flags = xcb_xkb_per_client_flags(
          xcb(connection_), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
          XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
      free(xcb_xkb_per_client_flags_reply(xcb(connection_), flags, nullptr));
    }
    free(reply);
  }
  // Installed only when there is a connection; the destructor returns early on the same condition,
  // so the two stay paired.
  qApp->installNativeEventFilter(this);
}

NCGlobalShortcutService::~NCGlobalShortcutService() {
  // The portal goes first, while the entries and the signal that its callbacks use still exist.
  // The ungrabs need the connection and the stored key codes, and the flush sends them before the
  // service is gone.
  delete portal_;
  if (!connection_) return;
  qApp->removeNativeEventFilter(this);
  for (auto& [name, entry] : entries_) ungrab(entry);
  xcb_flush(xcb(connection_));
  xcb_key_symbols_free(static_cast<xcb_key_symbols_t*>(keySymbols_));
}

NCGlobalShortcutService& NCGlobalShortcutService::shared() {
  // Held by a pointer that is not deleted, so the destructor, which uses qApp, does not run during
  // static destruction after the application object has gone.
  static auto* service = [] {
    auto* s = new NCGlobalShortcutService(platform::foundation::UserDefaults::standard());
    s->registerDefault(kToggleShortcut, defaultToggleShortcut());
    return s;
  }();
  return *service;
}

// Creates the entry if needed. Without a handler this grabs nothing yet; the later onKeyDown or
// onKeyUp call rebinds and takes the keys.
void NCGlobalShortcutService::registerDefault(std::string_view name,
                                              std::optional<NCShortcut> shortcut) {
  entries_[std::string(name)].fallback = shortcut;
  rebind(std::string(name));
}

// Three cases are told apart: no stored text gives the default, an empty text gives no shortcut,
// and a readable text gives the user's keys. An unregistered name with nothing stored has no
// shortcut either.
std::optional<NCShortcut> NCGlobalShortcutService::shortcut(std::string_view name) const {
  const auto stored = defaults_ ? defaults_->stringForKey(defaultsKey(name)) : std::nullopt;
  if (stored) {
    // An empty text is a cleared shortcut; an unreadable one falls back to the default.
    if (stored->empty()) return std::nullopt;
    if (auto s = NCShortcut::fromSequence(
            QKeySequence::fromString(QString::fromStdString(*stored), QKeySequence::PortableText)))
      return s;
  }
  const auto it = entries_.find(name);
  return it == entries_.end() ? std::nullopt : it->second.fallback;
}

void NCGlobalShortcutService::setShortcut(std::string_view name,
                                          std::optional<NCShortcut> shortcut) {
  // Clearing stores an empty text rather than removing the value, since a missing value would
  // bring the default back. Removing it is what reset does.
  if (defaults_) {
    defaults_->setString(
        defaultsKey(name),
        shortcut ? shortcut->sequence().toString(QKeySequence::PortableText).toStdString()
                 : std::string());
  }
  // Rebinding comes before the signal so that observers who ask isActive see the result of the new
  // grab. Over the portal the outcome comes later, and onBound emits again.
  rebind(std::string(name));
  changed_.emit(std::string(name));
}

void NCGlobalShortcutService::reset(std::string_view name) {
  if (defaults_) defaults_->removeObject(defaultsKey(name));
  rebind(std::string(name));
  changed_.emit(std::string(name));
}

void NCGlobalShortcutService::onKeyDown(std::string_view name, std::function<void()> action) {
  entries_[std::string(name)].down = std::move(action);
  rebind(std::string(name));
}

// Replaces any earlier handler for the name; there is one per direction. Rebinding is needed
// because the first handler is what makes the entry eligible for a grab, and passing an empty
// function can make it ineligible again.
void NCGlobalShortcutService::onKeyUp(std::string_view name, std::function<void()> action) {
  entries_[std::string(name)].up = std::move(action);
  rebind(std::string(name));
}

NCGlobalShortcutService::Mechanism NCGlobalShortcutService::mechanism() const {
  if (usePortal_) return Mechanism::desktopPortal;
  return connection_ ? Mechanism::x11Grab : Mechanism::none;
}

bool NCGlobalShortcutService::isActive(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  return usePortal_ ? it->second.portalBound : it->second.grabbed;
}

// An empty result means there is no reason to show, which covers active shortcuts as well as X11
// entries that have no keys or no handler.
QString NCGlobalShortcutService::unavailableReason(std::string_view name) const {
  const auto it = entries_.find(name);
  if (usePortal_) {
    if (it == entries_.end()) return {};
    if (it->second.portalBound || !it->second.problem.isEmpty()) return it->second.problem;
    return QStringLiteral("waiting for the desktop");
  }
  if (!connection_) {
    if (probing_) return QStringLiteral("waiting for the desktop");
    return waylandSession_ ? QStringLiteral("this desktop offers no global shortcuts")
                           : QStringLiteral("no X11 display");
  }
  return it == entries_.end() ? QString() : it->second.problem;
}

// Lets go of the keys but keeps entries, handlers and stored choices, so a later rebind of a name
// can take its keys again.
void NCGlobalShortcutService::releaseGrabs() {
  for (auto& [name, entry] : entries_) ungrab(entry);
  if (connection_) xcb_flush(xcb(connection_));
  if (usePortal_ && portal_) {
    portal_->close();
    for (auto& [name, entry] : entries_) entry.portalBound = false;
  }
}

void NCGlobalShortcutService::portalAnswered(bool offered) {
  probing_ = false;
  if (offered) {
    usePortal_ = true;
    // The portal's keys fire whatever has the focus: the grab lets go.
    for (auto& [name, entry] : entries_) ungrab(entry);
    if (connection_) xcb_flush(xcb(connection_));
    schedulePortalBind();
  } else {
    // This runs from the portal's own probe callback, so the object is deleted from the event loop
    // rather than while it may still be on the call stack.
    portal_->deleteLater();
    portal_ = nullptr;
  }
  // Emitted for either answer, because the mechanism or the reason for being unavailable may have
  // changed from "waiting for the desktop".
  for (auto& [name, entry] : entries_) changed_.emit(name);
}

void NCGlobalShortcutService::schedulePortalBind() {
  for (auto& [name, entry] : entries_) {
    entry.portalBound = false;
    entry.problem.clear();
  }
  // An answer still on its way is about keys no longer wanted.
  portalRequested_.clear();
  if (portal_) portal_->supersede();
  // One queued call is enough for several changes: bindPortal reads the shortcuts when it runs, so
  // registerDefault followed by onKeyUp yields a single bind with the final state.
  if (portalBindPending_) return;
  portalBindPending_ = true;
  // Changes made together (a default, then its handler) make one session.
  std::weak_ptr<int> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        if (alive.expired()) return;
        // Cleared before binding, so that a change made from here on queues a new bind instead of
        // being taken for part of this one.
        portalBindPending_ = false;
        bindPortal();
      },
      Qt::QueuedConnection);
}

void NCGlobalShortcutService::bindPortal() {
  if (!portal_) return;
  std::vector<NCShortcutPortal::Binding> bindings;
  for (auto& [name, entry] : entries_) {
    const auto current = shortcut(name);
    if (!current || (!entry.down && !entry.up)) {
      entry.problem = QStringLiteral("no keys assigned");
      continue;
    }
    // Remembers what was asked for, so that onBound can mark the names the desktop left out as not
    // assigned.
    portalRequested_.insert(name);
    bindings.push_back({name,
                        name == kToggleShortcut ? QStringLiteral("Start or stop noise cancellation")
                                                : QString::fromStdString(name),
                        portalTrigger(*current)});
  }
  portal_->bind(std::move(bindings));
}

// Uses the key code and modifiers saved when the grab was made, so it must run before rebind
// overwrites them. Clearing pressed also voids a queued fireUp for the old keys.
void NCGlobalShortcutService::ungrab(Entry& entry) {
  if (!entry.grabbed || !connection_) return;
  for (std::uint16_t extra : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLockMask_,
                              std::uint16_t(numLockMask_ | XCB_MOD_MASK_LOCK)}) {
    xcb_ungrab_key(xcb(connection_), entry.keycode, root_, entry.modifiers | extra);
  }
  entry.grabbed = false;
  entry.pressed = false;
}

void NCGlobalShortcutService::rebind(const std::string& name) {
  Entry& entry = entries_[name];
  if (usePortal_) {
    schedulePortalBind();
    return;
  }
  ungrab(entry);
  entry.problem.clear();
  const auto current = shortcut(name);
  if (!connection_ || !current || (!entry.down && !entry.up)) {
    // No request follows on this path to push out the queued ungrabs, so they are flushed here.
    if (connection_) xcb_flush(xcb(connection_));
    return;
  }
  const xcb_keysym_t keysym = keysymFor(current->key);
  xcb_keycode_t* codes =
      keysym ? xcb_key_symbols_get_keycode(static_cast<xcb_key_symbols_t*>(keySymbols_), keysym)
             : nullptr;
  // The list of key codes ends with XCB_NO_SYMBOL, so an empty list means the keysym is not on
  // this keyboard layout. When there are several codes, the first is taken.
  if (!codes || codes[0] == XCB_NO_SYMBOL) {
    free(codes);
    entry.problem = QStringLiteral("this key cannot be used");
    log().errorf("shortcut %s: no key code for %s", name.c_str(),
                 current->displayString().toUtf8().constData());
    return;
  }
  entry.keycode = codes[0];
  free(codes);
  entry.modifiers = xModifiers(current->modifiers);
  bool refused = false;
  // The same keys with CapsLock and NumLock on, in every combination. The
  // grabbed keys are reported to the root window even when one of our own
  // windows has the focus (owner_events false): reported to that window, the
  // filter would not know them and the focused widget would take them.
  for (std::uint16_t extra : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLockMask_,
                              std::uint16_t(numLockMask_ | XCB_MOD_MASK_LOCK)}) {
    // X matches the modifiers of a grab exactly, so each lock state needs its own. For Ctrl+Alt
    // (12) with NumLock on bit 16, the masks are 12, 14, 28 and 30. The asynchronous modes keep
    // the keyboard from freezing while a grabbed key is down.
    auto cookie = xcb_grab_key_checked(xcb(connection_), 0, root_, entry.modifiers | extra,
                                       entry.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's answer to this one request; X refuses a grab when another client
    // already holds the same combination.
    if (xcb_generic_error_t* error = xcb_request_check(xcb(connection_), cookie)) {
      refused = true;
      free(error);
    }
  }
  // Set even if some grabs were refused, because ungrab does nothing for an entry that is not
  // marked as grabbed. A refusal of one combination thus releases the others too: the shortcut is
  // held in all lock states or in none.
  entry.grabbed = true;
  if (refused) {
    ungrab(entry);
    entry.problem = QStringLiteral("in use by another application");
    log().errorf("shortcut %s: %s is held by another application", name.c_str(),
                 current->displayString().toUtf8().constData());
  }
}

void NCGlobalShortcutService::fireUp(const std::string& name, std::uint32_t time) {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.pressed) return;
  // A press at the same time stamp followed: key repeat, the key is still held.
  if (lastReleaseTime_ != time) return;
  // Cleared before the handler runs, so another queued call for the same stroke finds nothing
  // pressed and the handler fires once per stroke.
  it->second.pressed = false;
  if (it->second.up) it->second.up();
}

bool NCGlobalShortcutService::nativeEventFilter(const QByteArray& eventType, void* message,
                                                qintptr*) {
  if (!connection_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit of response_type only marks events sent by another client, so it is masked off
  // before the type is compared.
  const auto type = event->response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  if (key->event != root_) return false;
  for (auto& [name, entry] : entries_) {
    if (!entry.grabbed || key->detail != entry.keycode) continue;
    if (type == XCB_KEY_PRESS) {
      // Drops CapsLock, NumLock and pointer button bits. With NumLock on bit 16, Ctrl+Alt arrives
      // as 28, and 28 & kModifierMask is 12, the entry's own value.
      const std::uint16_t held = key->state & kModifierMask;
      if (held != entry.modifiers) continue;
      if (entry.pressed && key->time == lastReleaseTime_ && key->detail == lastReleaseKeycode_) {
        lastReleaseTime_ = 0;  // key repeat: the pending release is void
        return true;
      }
      // With detectable auto-repeat a held key sends further presses without releases. They are
      // swallowed, so the down handler runs once per hold.
      if (entry.pressed) return true;
      entry.pressed = true;
      if (entry.down) entry.down();
      return true;
    }
    // The release of a matched press, whatever modifiers are still held
    // (they are usually released first).
    if (!entry.pressed) continue;
    lastReleaseTime_ = key->time;
    lastReleaseKeycode_ = key->detail;
    std::weak_ptr<int> alive = alive_;
    // Queued rather than called at once, to let a repeat press with the same time stamp be
    // filtered first. The name is copied because the entry may change before the call runs.
    QMetaObject::invokeMethod(
        this,
        [this, alive, name = name, time = key->time] {
          if (!alive.expired()) fireUp(name, time);
        },
        Qt::QueuedConnection);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- hint

std::optional<QString> shortcutHintText(const NCGlobalShortcutService& service,
                                        std::string_view name) {
  // A cleared shortcut gives no text at all, while a shortcut that cannot be used still names its
  // keys, as in "Ctrl+Alt+N, unavailable: in use by another application". If it is inactive
  // without a reason, only the keys are shown.
  const auto shortcut = service.shortcut(name);
  if (!shortcut) return std::nullopt;
  QString text = shortcut->displayString();
  if (!service.isActive(name)) {
    const QString reason = service.unavailableReason(name);
    if (!reason.isEmpty()) text += QStringLiteral(", unavailable: ") + reason;
  }
  return text;
}

namespace {
// Measuring, eliding and painting all take this one style, so the width asked for matches the text
// drawn.
NCTextStyle hintStyle() { return {monoFont(11), 0.22, NCPalette::textFaint}; }
}  // namespace

NCShortcutHint::NCShortcutHint(std::string name, NCGlobalShortcutService& service, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), service_(service) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Refreshes on a change to any name, not just its own. The widget keeps a reference to the
  // service, which must therefore outlive it.
  connection_ = service_.changed().connect([this](const std::string&) { refresh(); });
}

void NCShortcutHint::refresh() {
  text_ = shortcutHintText(service_, name_);
  setAccessibleName(text_.value_or(QString()));
  // The size hint depends on the text, so the layout has to be told as well as the painting.
  updateGeometry();
  update();
}

QSize NCShortcutHint::sizeHint() const {
  const auto style = hintStyle();
  const auto metrics = textMetrics(style);
  // Rounded up, since a width cut to whole pixels could be too narrow and make shownText elide
  // text that was given its full size hint.
  return QSize(static_cast<int>(std::ceil(textWidth(style, text_.value_or(QString())))),
               static_cast<int>(std::ceil(metrics.height)));
}

// A minimum width of 0 lets a layout squeeze the hint below its text width; shownText then
// shortens the text to fit.
QSize NCShortcutHint::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

QString NCShortcutHint::shownText() const {
  return elidedText(hintStyle(), text_.value_or(QString()), width());
}

// The constructor does not fill in the text, so it is read here; this also picks up handlers or
// defaults registered without a change signal while the widget was hidden.
void NCShortcutHint::showEvent(QShowEvent*) { refresh(); }

void NCShortcutHint::paintEvent(QPaintEvent*) {
  if (!text_ || text_->isEmpty()) return;
  QPainter painter(this);
  drawText(painter, QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, shownText(), hintStyle());
}

}  // namespace veyra::nc
