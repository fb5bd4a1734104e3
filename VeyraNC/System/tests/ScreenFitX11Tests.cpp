// A window framed late, on a real X server (scripts/with-xvfb.sh --no-wm)
// whose window manager is the test's own: FakeWindowManager frames the
// window, moves its frame and carries out its requests only when the test
// says, so each way a late frame comes happens the same way every run. The
// free area stands for a screen with a 32-px dock along its top. However the
// frame comes, the title bar ends inside the free area, and a window with
// room to spare stays where it stood.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMoveEvent>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "SystemTestSupport.h"
#include "VeyraNC/System/ScreenFit.h"

namespace veyra::nc::test {
namespace {

// A reparenting window manager on a connection of its own. It frames a
// window where the test says (the window unmapped and mapped again by the
// reparenting, as under any such window manager), tells the window where it
// lies with a synthetic ConfigureNotify (ICCCM 4.1.5), and carries out the
// window's move requests, by the window's gravity, only in
// carryOutRequests(). Nothing else of a window manager: only framed windows
// are managed.
class FakeWindowManager {
 public:
  FakeWindowManager() : c_(xcb_connect(nullptr, nullptr)) {
    if (!connected()) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    frameExtents_ = atom("_NET_FRAME_EXTENTS");
    normalHints_ = atom("WM_NORMAL_HINTS");
    wmCheck_ = atom("_NET_SUPPORTING_WM_CHECK");
  }
  ~FakeWindowManager() {
    if (!connected()) return;
    for (const auto& [client, f] : frames_) xcb_destroy_window(c_, f.window);
    sync();
    xcb_disconnect(c_);
  }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  bool connected() const { return xcb_connection_has_error(c_) == 0; }
  // Whether another window manager runs on the display.
  bool anotherRuns() {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, wmCheck_, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool runs = reply && xcb_get_property_value_length(reply) > 0;
    std::free(reply);
    return runs;
  }

  // Puts `client` into a frame of `margins` whose top-left lies at `at`.
  void frame(xcb_window_t client, QMargins margins, QPoint at) {
    Frame f{xcb_generate_id(c_), margins, at};
    const QSize size = clientSize(client).grownBy(margins);
    const uint32_t values[] = {1, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, f.window, root_, int16_t(at.x()), int16_t(at.y()),
                      uint16_t(size.width()), uint16_t(size.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    publishExtents(client, margins);
    xcb_reparent_window(c_, client, f.window, int16_t(margins.left()), int16_t(margins.top()));
    xcb_map_window(c_, f.window);
    frames_[client] = f;
    tellWhere(client);
  }
  // The frame moves to `at`, the client told so.
  void moveFrame(xcb_window_t client, QPoint at) {
    Frame& f = frames_.at(client);
    f.at = at;
    const uint32_t values[] = {uint32_t(at.x()), uint32_t(at.y())};
    xcb_configure_window(c_, f.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    tellWhere(client);
  }
  void unmap(xcb_window_t window) {
    xcb_unmap_window(c_, window);
    sync();
  }
  void map(xcb_window_t window) {
    xcb_map_window(c_, window);
    sync();
  }
  // The next request carried out also gives the frame these margins, the
  // client kept where it asked to be.
  void redecorateWithNextRequest(QMargins margins) { nextMargins_ = margins; }

  // Carries out the framed windows' requests; answers how many there were.
  int carryOutRequests() {
    int n = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_CONFIGURE_REQUEST) {
        const auto* r = reinterpret_cast<const xcb_configure_request_event_t*>(event);
        if (frames_.count(r->window)) {
          carryOut(*r);
          ++n;
        }
      }
      std::free(event);
    }
    sync();
    return n;
  }

  // The frame of a client that is gone goes too.
  void release(xcb_window_t client) {
    if (auto it = frames_.find(client); it != frames_.end()) {
      xcb_destroy_window(c_, it->second.window);
      frames_.erase(it);
      sync();
    }
  }

  // The frame of `client` as the X server has it.
  QRect frameOf(xcb_window_t client) {
    const Frame& f = frames_.at(client);
    auto* reply = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, f.window, root_, 0, 0), nullptr);
    const QPoint at = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-9999, -9999);
    std::free(reply);
    return {at, clientSize(client).grownBy(f.margins)};
  }

 private:
  struct Frame {
    xcb_window_t window = 0;
    QMargins margins;
    QPoint at;
  };

  void carryOut(const xcb_configure_request_event_t& r) {
    Frame& f = frames_.at(r.window);
    QPoint client = f.at + QPoint(f.margins.left(), f.margins.top());
    if (r.value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y)) {
      // Static gravity: the client's own place; any other: the frame's.
      const bool isStatic = gravity(r.window) == XCB_GRAVITY_STATIC;
      const QPoint asked(r.value_mask & XCB_CONFIG_WINDOW_X ? r.x : (isStatic ? client : f.at).x(),
                         r.value_mask & XCB_CONFIG_WINDOW_Y ? r.y : (isStatic ? client : f.at).y());
      client = isStatic ? asked : asked + QPoint(f.margins.left(), f.margins.top());
    }
    if (nextMargins_) {
      f.margins = *nextMargins_;
      nextMargins_.reset();
      const QSize size = clientSize(r.window).grownBy(f.margins);
      const uint32_t frameSize[] = {uint32_t(size.width()), uint32_t(size.height())};
      xcb_configure_window(c_, f.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           frameSize);
      const uint32_t inFrame[] = {uint32_t(f.margins.left()), uint32_t(f.margins.top())};
      xcb_configure_window(c_, r.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, inFrame);
      publishExtents(r.window, f.margins);
    }
    moveFrame(r.window, client - QPoint(f.margins.left(), f.margins.top()));
  }
  // A synthetic ConfigureNotify: where the client lies, in root coordinates.
  void tellWhere(xcb_window_t client) {
    const Frame& f = frames_.at(client);
    const QSize size = clientSize(client);
    xcb_configure_notify_event_t e{};
    e.response_type = XCB_CONFIGURE_NOTIFY;
    e.event = client;
    e.window = client;
    e.x = int16_t(f.at.x() + f.margins.left());
    e.y = int16_t(f.at.y() + f.margins.top());
    e.width = uint16_t(size.width());
    e.height = uint16_t(size.height());
    xcb_send_event(c_, 0, client, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    sync();
  }
  void publishExtents(xcb_window_t client, QMargins m) {
    const uint32_t extents[] = {uint32_t(m.left()), uint32_t(m.right()), uint32_t(m.top()),
                                uint32_t(m.bottom())};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, client, frameExtents_, XCB_ATOM_CARDINAL, 32, 4,
                        extents);
  }
  int gravity(xcb_window_t client) {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, client, normalHints_, XCB_ATOM_ANY, 0, 18), nullptr);
    int g = XCB_GRAVITY_NORTH_WEST;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 18 * 4) {
      const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      if (hints[0] & (1u << 9)) g = int(hints[17]);  // PWinGravity
    }
    std::free(reply);
    return g;
  }
  QSize clientSize(xcb_window_t client) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, client), nullptr);
    const QSize size = g ? QSize(g->width, g->height) : QSize();
    std::free(g);
    return size;
  }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t frameExtents_ = 0, normalHints_ = 0, wmCheck_ = 0;
  std::map<xcb_window_t, Frame> frames_;
  std::optional<QMargins> nextMargins_;
};

// The places the native window was told it moved to.
class MoveLog : public QObject {
 public:
  explicit MoveLog(QWindow& window) { window.installEventFilter(this); }
  bool movedTo(QPoint place) const {
    return std::find(places_.begin(), places_.end(), place) != places_.end();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Move) places_.push_back(static_cast<QMoveEvent*>(event)->pos());
    return false;
  }

 private:
  std::vector<QPoint> places_;
};

class ScreenFitFramedLate : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_FAIL() << "needs an X server without a window manager (scripts/with-xvfb.sh --no-wm)";
    ASSERT_TRUE(wm_.connected());
    ASSERT_FALSE(wm_.anotherRuns()) << "a window manager runs (scripts/with-xvfb.sh --no-wm)";
  }

  // Turns Qt's loop, the window manager carrying out requests or not,
  // until `done` (5 s at most); then 300 ms more, for what follows.
  bool turnUntil(const std::function<bool()>& done, bool carryOut = true) {
    QElapsedTimer waited;
    waited.start();
    bool reached = false;
    QElapsedTimer after;
    while (waited.elapsed() < 5000) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      if (carryOut) wm_.carryOutRequests();
      if (!reached && done()) {
        reached = true;
        after.start();
      }
      if (reached && after.elapsed() > 300) break;
      QThread::msleep(2);
    }
    return reached;
  }

  // The free area of a 1366 × 768 screen with a 32-px dock along its top.
  const ScopedFreeAreaForTesting freeArea_{QRect(0, 32, 1366, 736)};
  FakeWindowManager wm_;
};

// A window shown where no window manager runs yet, its content at (400, y),
// and what its window manager does when it comes; the frame it ends in.
TEST_F(ScreenFitFramedLate, TheTitleBarEndsInsideTheFreeAreaHoweverTheFrameComes) {
  const QMargins titleBar(1, 20, 1, 1);
  struct Case {
    const char* name;
    int y;  // of the content as shown
    std::function<void(FakeWindowManager&, QWidget&, xcb_window_t)> windowManager;
    QPoint frame;  // where the frame ends
  };
  const std::vector<Case> cases = {
      // Its title bar above it, under the dock: moved down just below the dock.
      {"framed where it stands",
       40,
       [&](FakeWindowManager& wm, QWidget&, xcb_window_t id) {
         wm.frame(id, titleBar, QPoint(399, 20));
       },
       {399, 32}},
      // Unmapped while the window manager frames it, the window is told of a
      // passing place (the screen's corner) before its frame is put where it
      // stood: it stays where it stood, which has room to spare.
      {"framed through a passing place while unmapped",
       300,
       [&](FakeWindowManager& wm, QWidget& window, xcb_window_t id) {
         wm.unmap(id);
         MoveLog moves(*window.windowHandle());
         wm.frame(id, titleBar, QPoint(0, 0));
         // Not carried out meanwhile: the window manager is busy framing.
         turnUntil([&] { return moves.movedTo(QPoint(1, 20)); }, false);
         wm.moveFrame(id, QPoint(399, 280));
         wm.map(id);
       },
       {399, 280}},
      // Placed, then moved where the application asks, the window manager
      // giving the frame a taller title bar in the same stroke: the widget
      // hears of no move, being where it asked to be; the native window's
      // move brings the frame, now reaching under the dock, down again.
      {"moved where it asked, its frame's title bar made taller meanwhile",
       40,
       [&](FakeWindowManager& wm, QWidget& window, xcb_window_t id) {
         wm.frame(id, titleBar, QPoint(399, 20));
         turnUntil([&] { return wm.frameOf(id).topLeft() == QPoint(399, 32); });
         wm.redecorateWithNextRequest(QMargins(1, 40, 1, 1));
         window.setGeometry(QRect(QPoint(400, 60), window.size()));
       },
       {399, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_unique<QWidget>();
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 8; ++i) rows->addWidget(new QLabel(QStringLiteral("row")));
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto* area = new NCScreenFitArea(body, window.get());
    area->setFixedWidth(300);
    column->addWidget(area);
    column->addWidget(new QPushButton(QStringLiteral("Play")));
    NCScreenFitArea::fitWindow(*window);
    window->winId();
    window->windowHandle()->setPosition(400, c.y);
    window->show();
    ASSERT_TRUE(turnUntil([&] { return window->windowHandle()->isExposed(); }));
    const auto id = static_cast<xcb_window_t>(window->winId());

    c.windowManager(wm_, *window, id);
    const bool ended = turnUntil([&] { return wm_.frameOf(id).topLeft() == c.frame; });
    const QRect frame = wm_.frameOf(id);
    EXPECT_TRUE(ended && frame.topLeft() == c.frame)
        << "frame at " << frame.x() << "," << frame.y() << ", not " << c.frame.x() << ","
        << c.frame.y();
    EXPECT_TRUE(QRect(0, 32, 1366, 736).contains(frame))
        << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height();
    window.reset();
    wm_.release(id);
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace veyra::nc::test
