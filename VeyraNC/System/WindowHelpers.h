#pragma once
// Two small helpers a window's content places inside itself: NCWindowReader
// hands the top-level window it sits in to its owner through an NCWindowRef,
// and NCWindowButtons hides the window's minimise and maximise (zoom) title-bar
// buttons. Both act after the current update (queued on the event loop), when
// the helper normally sits in its window. The close button is never touched.
// Main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veyra::nc {

// Whether the desktop session is a Wayland one (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE "wayland"), whatever platform Qt runs on.
bool isWaylandSession();

// The Qt platform to ask for before the application object exists, given the
// environment (`variable` answers a variable's value, empty when unset):
// "wayland;xcb" in a Wayland session (Qt would otherwise pick XWayland on some
// desktops; xcb stays the fallback), nothing when QT_QPA_PLATFORM already
// chooses or the session is not Wayland.
std::optional<std::string> preferredQtPlatform(
    const std::function<std::string(const char* variable)>& variable);

// Whether the compositor, not the application, places the windows (Wayland):
// then a window cannot be moved, read the pointer's screen or stay above the
// others, so the application leaves placement to it.
bool windowsPlacedByCompositor();
// Tests on Qt's offscreen platform stand in for either; nothing: ask Qt's platform.
void setWindowsPlacedByCompositorForTesting(std::optional<bool> placed);
// The same for as long as it lives.
struct ScopedWindowPlacementForTesting {
  explicit ScopedWindowPlacementForTesting(bool placedByCompositor) {
    setWindowsPlacedByCompositorForTesting(placedByCompositor);
  }
  ~ScopedWindowPlacementForTesting() { setWindowsPlacedByCompositorForTesting(std::nullopt); }
  ScopedWindowPlacementForTesting(const ScopedWindowPlacementForTesting&) = delete;
  ScopedWindowPlacementForTesting& operator=(const ScopedWindowPlacementForTesting&) = delete;
};

// A weak reference to a window: reads null once the window is gone.
struct NCWindowRef {
  QPointer<QWidget> window;
};

class NCWindowReader final : public QWidget {
  Q_OBJECT
 public:
  explicit NCWindowReader(std::shared_ptr<NCWindowRef> ref, QWidget* parent = nullptr);
  const std::shared_ptr<NCWindowRef>& ref() const { return ref_; }

 protected:
  bool event(QEvent* e) override;

 private:
  // The top-level window this helper is placed in; null when it sits in none.
  QWidget* hostWindow() const;
  std::shared_ptr<NCWindowRef> ref_;
};

class NCWindowButtons final : public QWidget {
  Q_OBJECT
 public:
  NCWindowButtons(bool hidesMiniaturize, bool hidesZoom, QWidget* parent = nullptr);
  // Changes the flags (an update): applied after the current update.
  void setHides(bool hidesMiniaturize, bool hidesZoom);

 protected:
  bool event(QEvent* e) override;

 private:
  void scheduleApply();
  void apply();
  bool hidesMiniaturize_;
  bool hidesZoom_;
};

}  // namespace veyra::nc
