#pragma once
// The global keyboard shortcut: named shortcuts with a default, the user's
// choice kept in the user defaults, key handlers that fire from any
// application, a display string and a change signal; and NCShortcutHint, the
// small text that shows the shortcut assigned now. In a Wayland session whose
// desktop portal offers global shortcuts the keys are bound through the
// portal (an X11 grab there fires only while an XWayland window has the
// focus); otherwise through an X11 key grab (all lock-key variants grabbed;
// the key-up comes through a native event filter). Where neither works (or
// another client holds the keys, or the desktop declined) the shortcut is
// reported unavailable, never silently dead. Main thread only.

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VeyraNC/EngineControl/NCControllerServices.h"
#include "VeyraNC/Support/Signal.h"
#include "platform/foundation/UserDefaults.h"

namespace veyra::nc {

// A key with its modifiers (Ctrl, Alt, Shift, Meta).
struct NCShortcut {
  int key = 0;  // Qt::Key
  Qt::KeyboardModifiers modifiers;

  QKeySequence sequence() const { return QKeySequence(QKeyCombination(modifiers, Qt::Key(key))); }
  // How the hint and the settings show it ("Ctrl+Alt+N").
  QString displayString() const { return sequence().toString(QKeySequence::NativeText); }
  // Nothing for a sequence that is not one key with modifiers.
  static std::optional<NCShortcut> fromSequence(const QKeySequence& sequence);
  bool operator==(const NCShortcut& o) const { return key == o.key && modifiers == o.modifiers; }
};

// The start/stop shortcut's name ("veyranc.toggle") and its default, Ctrl+Alt+N.
inline constexpr std::string_view kToggleShortcut = kToggleShortcutName;
NCShortcut defaultToggleShortcut();

class NCShortcutPortal;

// What the service registers keys with.
struct NCGlobalShortcutEnvironment {
  // Whether the desktop session is a Wayland one; default isWaylandSession().
  std::optional<bool> waylandSession;
  // The bus the desktop portal is asked on; default the session bus.
  std::optional<QDBusConnection> bus;
};

class NCGlobalShortcutService final : public QObject,
                                      public QAbstractNativeEventFilter,
                                      public NCGlobalShortcuts {
  Q_OBJECT
 public:
  // The user defaults key a shortcut's choice is kept under.
  static std::string defaultsKey(std::string_view name);

  // How the keys reach the application.
  enum class Mechanism { none, x11Grab, desktopPortal };

  // In a Wayland session the desktop portal is asked first (answered later, on
  // the event loop); the X11 grab serves until it answers and when it does not
  // offer global shortcuts.
  explicit NCGlobalShortcutService(std::shared_ptr<platform::foundation::UserDefaults> defaults,
                                   NCGlobalShortcutEnvironment environment = {});
  ~NCGlobalShortcutService() override;

  // The process's service over the standard user defaults, with the toggle
  // shortcut's default registered.
  static NCGlobalShortcutService& shared();

  void registerDefault(std::string_view name, std::optional<NCShortcut> shortcut);
  // The user's choice, else the default; nothing when the user cleared it.
  std::optional<NCShortcut> shortcut(std::string_view name) const;
  // Records the user's choice (nothing = cleared), re-binds the keys, and
  // tells every observer.
  void setShortcut(std::string_view name, std::optional<NCShortcut> shortcut);
  // Forgets the user's choice: the default applies again.
  void reset(std::string_view name);
  // Lets go of every key grab (for another instance to take), keeping the
  // user's choices; a later setShortcut or registerDefault grabs again.
  void releaseGrabs();

  void onKeyDown(std::string_view name, std::function<void()> action);
  void onKeyUp(std::string_view name, std::function<void()> action) override;

  // Whether the keys of `name` fire from other applications now; when not,
  // unavailableReason says why.
  bool isActive(std::string_view name) const;
  // Empty while available: "no X11 display", "in use by another application", …
  QString unavailableReason(std::string_view name) const;
  // Whether keys can be registered at all (an X11 display or the portal).
  bool hasWindowSystemSupport() const { return mechanism() != Mechanism::none; }
  Mechanism mechanism() const;
  // Whether the desktop portal has not answered yet (the mechanism may change).
  bool isProbing() const { return probing_; }

  // Fires with the name after every change of a shortcut.
  Signal<std::string>& changed() { return changed_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  struct Entry {
    std::optional<NCShortcut> fallback;
    std::function<void()> down, up;
    // The keys grabbed now.
    bool grabbed = false;
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    QString problem;
    bool pressed = false;
    // Bound by the desktop portal in its current session.
    bool portalBound = false;
  };
  void openX11();
  void portalAnswered(bool offered);
  void schedulePortalBind();
  void bindPortal();
  void rebind(const std::string& name);
  void ungrab(Entry& entry);
  void fireUp(const std::string& name, std::uint32_t time);

  std::shared_ptr<platform::foundation::UserDefaults> defaults_;
  std::map<std::string, Entry, std::less<>> entries_;
  Signal<std::string> changed_;
  void* connection_ = nullptr;  // xcb_connection_t
  std::uint32_t root_ = 0;
  void* keySymbols_ = nullptr;  // xcb_key_symbols_t
  std::uint16_t numLockMask_ = 0;
  std::uint32_t lastReleaseTime_ = 0;
  std::uint8_t lastReleaseKeycode_ = 0;
  bool waylandSession_ = false;
  NCShortcutPortal* portal_ = nullptr;  // a child; kept once it offers global shortcuts
  bool probing_ = false;
  bool usePortal_ = false;
  bool portalBindPending_ = false;
  // The names of the bind the portal has not answered yet.
  std::set<std::string> portalRequested_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The shortcut assigned to a name, in mono 11 with +0.22 tracking in
// textFaint; empty when none is assigned. Refreshed when shown and on every
// change of any shortcut. Given less width than its text needs (a long reason
// why the keys do not fire), it is cut with an ellipsis inside that width.
class NCShortcutHint final : public QWidget {
  Q_OBJECT
 public:
  explicit NCShortcutHint(std::string name,
                          NCGlobalShortcutService& service = NCGlobalShortcutService::shared(),
                          QWidget* parent = nullptr);
  // The text on display (nothing before the first refresh).
  const std::optional<QString>& text() const { return text_; }
  // That text as drawn at the hint's width: cut with "…" where it is too wide.
  QString shownText() const;
  void refresh();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::string name_;
  NCGlobalShortcutService& service_;
  std::optional<QString> text_;
  Signal<std::string>::ScopedConnection connection_;
};

// The hint's text: the display string, with the reason when the keys do not
// fire (", unavailable: no X11 display"); nothing without a shortcut.
std::optional<QString> shortcutHintText(const NCGlobalShortcutService& service,
                                        std::string_view name);

// The start/stop shortcut's hint over the process's service: the main
// window footer's hint (MainWindowContent::Environment::shortcutHint).
inline QWidget* makeToggleShortcutHint(QWidget* parent) {
  return new NCShortcutHint(std::string(kToggleShortcut), NCGlobalShortcutService::shared(),
                            parent);
}

}  // namespace veyra::nc
