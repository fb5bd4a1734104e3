#pragma once
// Windows that fit the screen they are on. A window's content puts the part
// that may grow (its steps, its cards, its pane) into an NCScreenFitArea and
// keeps its action bar beside it, outside. While the whole content fits the
// screen's free area the window is exactly as tall as its content and nothing
// scrolls; only when the content is taller does the window stop at the free
// area's height (its title bar included), the area scrolling and the action bar
// still in view. As the content grows or shrinks the window follows within
// those bounds, and it is kept on the screen as it opens and as it grows.
// However late the window manager frames it (a loaded machine, a window
// manager that starts after the window maps and frames it where it stands),
// its title bar ends inside the free area.
//
// The free area is the screen's available geometry, which leaves out the
// panels and docks a window manager knows of (X11). A Wayland client learns no
// panel sizes, so there a window is at most the output's height less
// kCompositorAllowance. Main thread only.

#include <QElapsedTimer>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QScrollArea>

#include <optional>

class QScreen;
class QWindow;

namespace veyra::nc {

class NCScreenFitArea final : public QScrollArea {
  Q_OBJECT
 public:
  // Room kept free of a Wayland output's height, for the compositor's panels.
  static constexpr int kCompositorAllowance = 48;
  // The area never gets shorter than this, however small the screen.
  static constexpr int kMinimumHeight = 120;

  // `body` becomes the scrolled widget; it takes the area's width.
  explicit NCScreenFitArea(QWidget* body = nullptr, QWidget* parent = nullptr);
  // Puts `body` in place of the current one, which is handed back (not deleted).
  QWidget* setBody(QWidget* body);
  // Fits every area inside `window` to the window's screen now and lays the
  // window out: before a window is placed for the first time.
  static void fitWindow(QWidget& window);

  // The body whole: its height for the area's width.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Whether the body is taller than the area may be, so that it scrolls.
  bool scrolls() const { return scrolls_; }

  // Where a window on `screen` may lie: its available geometry, and where the
  // compositor places windows, no more than the output's height less
  // kCompositorAllowance.
  static QRect freeArea(const QScreen& screen);
  // Tests on Qt's offscreen platform (one 800 × 800 screen) stand in for a
  // shorter or taller screen with this free area; nothing: the screen's own.
  static void setFreeAreaForTesting(std::optional<QRect> area);
  // The title bar and borders the window manager puts around `window`: its
  // own once shown and framed, else those of the last framed window, else an
  // estimate (none on a platform without a window manager).
  static QMargins frameMargins(const QWidget& window);
  // The window's frame moved inside `area` (as little as it can); unchanged
  // when it already lies inside.
  static QRect keptInside(const QRect& frame, const QRect& area);

 Q_SIGNALS:
  // The body has become taller than the area may be, or fits whole again.
  void scrollingChanged(bool scrolls);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow(QWidget* window);
  // The area's height limit for its window and screen.
  void fit();
  // Moves the window back inside its screen's free area.
  void keepOnScreen();
  // The window manager is still framing and placing the window.
  bool settling() const;
  void schedulePlacement();

  // How long after the window manager has framed a window its moves are the
  // window manager's.
  static constexpr int kSettleMs = 2000;

  QPointer<QWidget> window_;
  QPointer<QWindow> handle_;  // the window's own, for its expose and its frame's moves
  QPointer<QScreen> screen_;
  QElapsedTimer framed_;  // since the window manager framed it, once shown
  QMetaObject::Connection screenConnection_;
  bool placementPending_ = false;
  bool placementQueued_ = false;
  bool scrolls_ = false;
};

// The same for as long as it lives.
struct ScopedFreeAreaForTesting {
  explicit ScopedFreeAreaForTesting(QRect area) { NCScreenFitArea::setFreeAreaForTesting(area); }
  ~ScopedFreeAreaForTesting() { NCScreenFitArea::setFreeAreaForTesting(std::nullopt); }
  ScopedFreeAreaForTesting(const ScopedFreeAreaForTesting&) = delete;
  ScopedFreeAreaForTesting& operator=(const ScopedFreeAreaForTesting&) = delete;
};

}  // namespace veyra::nc
