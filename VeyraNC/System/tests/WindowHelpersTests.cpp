// Window helpers: the reader's reference and the title-bar buttons.

#include <QVBoxLayout>
#include <QWindow>

#include <memory>

#include "SystemTestSupport.h"
#include "VeyraNC/System/WindowHelpers.h"

namespace veyra::nc::test {
namespace {

class WindowHelpers : public SystemTest {};

// Before the application object exists: Wayland's own platform in a Wayland
// session (xcb as the fallback), never over an explicit choice.
TEST(QtPlatformChoice, WaylandInAWaylandSessionUnlessChosenOtherwise) {
  struct Row {
    const char* qpa;
    const char* waylandDisplay;
    const char* sessionType;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"", "wayland-0", "wayland", "wayland;xcb"},
      {"", "wayland-1", "", "wayland;xcb"},
      {"", "", "wayland", "wayland;xcb"},  // the compositor's default socket
      {"", "", "x11", std::nullopt},
      {"", "", "", std::nullopt},
      {"xcb", "wayland-0", "wayland", std::nullopt},
      {"offscreen", "wayland-0", "wayland", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto chosen = preferredQtPlatform([&](const char* name) -> std::string {
      const std::string n = name;
      if (n == "QT_QPA_PLATFORM") return row.qpa;
      if (n == "WAYLAND_DISPLAY") return row.waylandDisplay;
      if (n == "XDG_SESSION_TYPE") return row.sessionType;
      return {};
    });
    EXPECT_EQ(chosen, row.expected)
        << row.qpa << "|" << row.waylandDisplay << "|" << row.sessionType;
  }
}

TEST_F(WindowHelpers, ReaderHandsOverItsWindowAndForgetsItWhenGone) {
  auto ref = std::make_shared<NCWindowRef>();
  {
    NCWindowReader loose(ref);  // never placed in a window
    QCoreApplication::processEvents();
    EXPECT_EQ(ref->window, nullptr);
  }
  auto* window = new QWidget();
  auto* content = new QWidget(window);
  new QVBoxLayout(content);
  auto* reader = new NCWindowReader(ref, content);
  EXPECT_EQ(ref->window, nullptr);  // not before the current update is over
  QCoreApplication::processEvents();
  EXPECT_EQ(ref->window, window);
  // Placed later into another window: an update stores the new one at once.
  QWidget other;
  reader->setParent(&other);
  EXPECT_EQ(ref->window, &other);
  reader->setParent(content);
  delete window;  // closed and released (the reader with it)
  EXPECT_EQ(ref->window, nullptr);
}

// Counts the hides a widget goes through.
class HideCounter : public QObject {
 public:
  int hides = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++hides;
    return QObject::eventFilter(watched, event);
  }
};

// The flags change on the shown window where it stands: hidden and shown
// again, a window a window manager framed under load stayed unmapped for good.
TEST_F(WindowHelpers, ButtonsFollowTheFlagsAndLeaveCloseAlone) {
  QWidget window;
  window.show();
  HideCounter hides;
  window.installEventFilter(&hides);
  QWindow* const handle = window.windowHandle();
  auto* buttons = new NCWindowButtons(true, true, &window);
  QCoreApplication::processEvents();
  struct Row {
    bool hideMin, hideZoom;
  };
  const Row rows[] = {{true, true}, {false, true}, {true, false}, {false, false}, {true, true}};
  for (const auto& row : rows) {
    buttons->setHides(row.hideMin, row.hideZoom);
    QCoreApplication::processEvents();
    const auto flags = window.windowFlags();
    EXPECT_EQ(bool(flags & Qt::WindowMinimizeButtonHint), !row.hideMin);
    EXPECT_EQ(bool(flags & Qt::WindowMaximizeButtonHint), !row.hideZoom);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(window.windowHandle(), handle);
    EXPECT_EQ(handle->flags(), flags) << "the window system has the widget's flags";
  }
  EXPECT_EQ(hides.hides, 0) << "hidden to change its title bar";
  NCWindowButtons loose(true, true);  // in no window: nothing to do, nothing breaks
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace veyra::nc::test
