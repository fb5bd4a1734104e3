// The main window over a real controller in virtual time: what it shows in each
// run state, what its controls do, the one window kept across close and show,
// and (under Xvfb) screenshots of its states.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/tests/UiTestSupport.h"

namespace veyra::nc::testing {
namespace {

// Builds the window around a real controller, a driver with replaced collaborators and a private
// shortcut service. A test sets its flags and devices, calls open(), then acts on the widgets or
// on the controller and calls advance(), which moves virtual time and then lets Qt handle its
// events. Since time stands still between those calls, shown texts can be compared exactly with
// the controller's values.
class MainWindowTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // Drops warnings left from earlier, so the check in TearDown() concerns this test.
    test::qtWarnings().clear();
    NCDriver::Collaborators c;
    // The flag is read at the time of the call, so a test changes companion_ and then calls
    // driver_->refresh() to make the driver notice.
    c.companionPresent = [this] { return companion_; };
    c.installedVersion = [] { return std::optional<std::string>("1.0"); };
    // The driver's waits run on the test's loop, so they pass in virtual time.
    c.sleep = [this](cc::Duration d) -> cc::Task<void> { co_await cc::sleepFor(loop_, d); };
    // Must come after the assignment above, because it copies the function as it is now.
    c.packageInstaller.sleep = c.sleep;
    driver_ = std::make_unique<NCDriver>(loop_, c);
    hintShortcuts_ = std::make_unique<NCGlobalShortcutService>(
        std::make_shared<platform::foundation::UserDefaults>(""));
    hintShortcuts_->registerDefault(kToggleShortcut, defaultToggleShortcut());
  }
  // The window goes first because it was built with references to the driver, the shortcut service
  // and the controller. Warnings are checked after these are torn down, so those raised during
  // destruction count too.
  void TearDown() override {
    frame_.reset();
    hintShortcuts_.reset();
    discard();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
    ControllerTest::TearDown();
  }
  // The returned reference points into frame_ and is valid until frame_ is reset. A test that
  // opens a second window first resets frame_ and calls discard(), so that the old window is gone
  // before its controller.
  MainWindowContent& open(std::string feedback = {}) {
    auto c = make();
    frame_ = std::make_unique<MainWindowFrame>(
        c, *driver_,
        MainWindowContent::Environment{
            [this](const std::string& id) { opened_.push_back(id); }, std::move(feedback),
            [this](QWidget* parent) -> QWidget* {
              return new NCShortcutHint(std::string(kToggleShortcut), *hintShortcuts_, parent);
            }});
    // On screen: a hidden window does not follow the controller.
    frame_->show();
    QApplication::processEvents();
    return *frame_->content();
  }
  // Moves virtual time and lets the window redraw.
  void advance(cc::Duration d) {
    // Time moves first, so the Qt pass that follows sees what the controller changed.
    pump(d);
    QApplication::processEvents();
  }
  // A microphone that hears something, selected.
  ca::AudioObjectID addLoudMicrophone() {
    // The device is added here but not selected: the test passes the returned ID to
    // setSelectedInputID().
    auto config = ca::testing::microphone("Studio Mic");
    config.uid = "studio-mic";
    config.ioFrames = 480;
    config.source = ca::NoiseSource{0.2f, 7};
    return (*server_)->simulated().addDevice(config);
  }

  bool companion_ = true;
  std::unique_ptr<NCDriver> driver_;
  std::unique_ptr<NCGlobalShortcutService> hintShortcuts_;
  std::unique_ptr<MainWindowFrame> frame_;
  // Window IDs the code under test asked to open, in order; no real window is created for them.
  std::vector<std::string> opened_;
};

TEST_F(MainWindowTest, FollowsTheControllerThroughStartRunningAndStop) {
  auto& w = open();
  auto& c = *controller_;
  EXPECT_EQ(w.hero()->title(), "Stopped");
  EXPECT_EQ(w.hero()->caption(), "not running");
  EXPECT_EQ(w.primaryButton()->text(), "Start");
  EXPECT_TRUE(w.uptime()->isHidden());
  EXPECT_TRUE(w.driverCard()->isHidden()) << "driver ready: no card";
  EXPECT_EQ(w.microphoneRow()->button()->valueText()->text(), "Built-in Microphone");
  EXPECT_EQ(w.hero()->micStrip()->texts().badge, std::optional<std::string>("off"));

  w.primaryButton()->click();  // the button acts on the state at the press
  // Settling leaves the controller in its starting state, because the load needs virtual time to
  // finish; the 300 ms further down provide it. This gap is where the starting texts can be
  // checked.
  settle();
  QApplication::processEvents();
  ASSERT_TRUE(c.runState().isStarting());
  EXPECT_EQ(w.primaryButton()->text(), "Cancel");
  EXPECT_EQ(w.hero()->title(),
            QString::fromStdString("Preparing " + c.effectiveEngine().tier + "…"));
  EXPECT_EQ(w.uptime()->text(), "starting…");
  // While starting, modelStatus() reports loading, which takes the dot away.
  EXPECT_FALSE(w.modelStatusView()->showsDot());

  advance(300ms);
  ASSERT_TRUE(c.runState().isRunning()) << c.runState().text();
  EXPECT_EQ(w.primaryButton()->text(), "Stop");
  EXPECT_EQ(w.uptime()->text(), "just started");
  EXPECT_TRUE(w.modelStatusView()->showsDot());
  // Either title is right here, as it depends on whether the engine's status already reports
  // processing.
  EXPECT_TRUE(w.hero()->title() == "Listening" || w.hero()->title() == "Cancelling noise");
  // Together with the time already spent running this is a little over 61 s, and 61 / 60 gives one
  // whole minute.
  advance(61s);
  EXPECT_EQ(w.uptime()->text(), "1 min")
      << "redrawn by the controller's ticks, no timer of its own";
  EXPECT_EQ(w.hero()->micStrip()->texts().badge, std::nullopt);

  w.primaryButton()->click();
  settle();
  QApplication::processEvents();
  EXPECT_TRUE(c.runState().isStopped());
  EXPECT_EQ(w.primaryButton()->text(), "Start");
  EXPECT_EQ(w.hero()->title(), "Stopped");
}

TEST_F(MainWindowTest, MetersFollowTheLiveLevelsAtTheTickRate) {
  const auto loud = addLoudMicrophone();
  auto& w = open();
  controller_->setSelectedInputID(loud);
  controller_->start();
  advance(2s);
  ASSERT_TRUE(controller_->runState().isRunning());
  const auto texts = w.hero()->micStrip()->texts();
  EXPECT_NE(texts.rawValue, "—") << "a noisy microphone reads a level";
  // Holds exactly because no tick can come between the last redraw and this comparison.
  EXPECT_EQ(texts.rawValue, levelText(controller_->micLevels().rawDb));
  EXPECT_EQ(w.snapshot().micRawHistory, controller_->micRawHistory());
}

// Closed (hidden), the window does not follow the controller's ten ticks a
// second: nothing is laid out or drawn, and it shows the controller as it is
// the moment it is shown again. Before, a hidden window redrew from every tick.
TEST_F(MainWindowTest, AHiddenWindowFollowsTheControllerOnlyOnceShownAgain) {
  const auto loud = addLoudMicrophone();
  auto& w = open();
  controller_->setSelectedInputID(loud);
  controller_->start();
  advance(1s);
  ASSERT_TRUE(controller_->runState().isRunning());
  frame_->hide();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();  // what the hiding itself queued
  // A copy, so that it keeps the history drawn before hiding and can be compared with both the
  // window and the controller later.
  const auto drawn = w.snapshot().micRawHistory;
  // Counting starts after the events queued by hiding have been handled; otherwise they would be
  // taken for work done while hidden.
  test::LayoutAndPaintCounter counter(w);
  controller_->setNotice("It is very noisy around you — “Quietest” would suppress more.");
  advance(2s);
  EXPECT_EQ(w.snapshot().micRawHistory, drawn) << "no redraw while hidden";
  EXPECT_NE(controller_->micRawHistory(), drawn) << "the controller went on";
  EXPECT_TRUE(w.noticeText()->isHidden());
  EXPECT_EQ(counter.paints, 0);
  EXPECT_EQ(counter.layoutRequests, 0) << "nothing laid out while hidden";

  frame_->show();
  // Checked before events are processed, so the refresh must happen within show() itself and not
  // in a later turn.
  EXPECT_EQ(w.snapshot().micRawHistory, controller_->micRawHistory()) << "redrawn as it shows";
  EXPECT_FALSE(w.noticeText()->isHidden());
  QApplication::processEvents();
  advance(300ms);
  EXPECT_EQ(w.snapshot().micRawHistory, controller_->micRawHistory()) << "following again";
}

TEST_F(MainWindowTest, ChoosingTheSelectedMicrophoneAgainRestartsNothing) {
  const auto other = addMicrophone("USB Mic", "usb-mic");
  auto& w = open();
  controller_->start();
  advance(300ms);
  ASSERT_TRUE(controller_->runState().isRunning());
  // The generation and the pipeline are both kept: a restart would show as a change in them even
  // if the run state were running again by the time of the check.
  const auto generation = controller_->outgoingGeneration();
  const auto leg = controller_->outgoingPipeline();
  // The list is taken once and used for both choices, so the test relies on the menu keeping its
  // actions while the devices stay the same.
  auto actions = w.microphoneRow()->menu()->actions();
  ASSERT_EQ(actions.size(), 2) << "one item per microphone";
  auto find = [&](const QString& name) {
    for (auto* a : actions)
      if (a->text() == name) return a;
    // The cast gives both returns the type QAction*; a bare nullptr would make the lambda's
    // deduced return types differ.
    return static_cast<QAction*>(nullptr);
  };
  ASSERT_NE(find("Built-in Microphone"), nullptr);
  find("Built-in Microphone")->trigger();
  advance(300ms);
  EXPECT_EQ(controller_->outgoingGeneration(), generation);
  EXPECT_EQ(controller_->outgoingPipeline(), leg) << "the same leg keeps running";

  find("USB Mic")->trigger();
  advance(500ms);
  EXPECT_EQ(controller_->selectedInputID(), other);
  EXPECT_NE(controller_->outgoingGeneration(), generation) << "another microphone restarts the leg";
  EXPECT_EQ(w.microphoneRow()->button()->valueText()->text(), "USB Mic");
}

TEST_F(MainWindowTest, DriverCardFailureAndNoticeInTheirPlaces) {
  // Two separate conditions: driverLoaded_ makes the start fail, while companion_ decides what the
  // driver reports and so whether the card shows.
  driverLoaded_ = false;  // the start fails: no virtual device
  companion_ = false;
  driver_->refresh();
  auto& w = open();
  EXPECT_FALSE(w.driverCard()->isHidden()) << "driver missing: the card shows";
  controller_->start();
  advance(300ms);
  ASSERT_TRUE(controller_->runState().isFailed()) << controller_->runState().text();
  // Set after the failure, so that both messages are visible at once and their order can be
  // compared.
  controller_->setNotice("Switched to Built-in Microphone");
  QApplication::processEvents();
  EXPECT_EQ(w.hero()->title(), "Stopped after an error");
  EXPECT_FALSE(w.failureText()->isHidden());
  EXPECT_EQ(w.failureText()->text().toStdString(), controller_->runState().message());
  EXPECT_FALSE(w.noticeText()->isHidden());
  // y() is relative to the parent widget, so this comparison needs both labels under the same
  // parent.
  EXPECT_LT(w.failureText()->y(), w.noticeText()->y()) << "the red message above the orange notice";

  companion_ = true;
  driver_->refresh();
  QApplication::processEvents();
  EXPECT_TRUE(w.driverCard()->isHidden()) << "the card follows the driver's state";
}

// A shown window is not sized by each refresh: its layout resizes it when its content
// changes size, here a notice that appears and goes again.
TEST_F(MainWindowTest, AShownWindowGrowsAndShrinksWithItsContent) {
  auto& w = open();
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  auto turns = [] {
    // One pass may post further events, such as a layout request that leads to a resize, so
    // several passes are made before sizes are read.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  };
  turns();
  const int plain = frame_->height();
  ASSERT_TRUE(w.noticeText()->isHidden());
  controller_->setNotice("It is very noisy around you — “Quietest” would suppress more.");
  turns();
  ASSERT_FALSE(w.noticeText()->isHidden());
  // Mapped into the frame's coordinates, because the label's own position is relative to its
  // parent.
  const QRect notice(w.noticeText()->mapTo(frame_.get(), QPoint(0, 0)), w.noticeText()->size());
  EXPECT_GT(frame_->height(), plain);
  EXPECT_TRUE(frame_->rect().contains(notice)) << "the whole notice inside the window";
  // The text wraps, so the height needed depends on the width it was given; a smaller height would
  // cut off lines.
  EXPECT_GE(notice.height(), w.noticeText()->heightForWidth(notice.width()));
  controller_->setNotice(std::nullopt);
  turns();
  // The height must return exactly, which would fail if the window only grew or kept space for the
  // hidden notice.
  EXPECT_EQ(frame_->height(), plain);
}

TEST_F(MainWindowTest, FeedbackItemOnlyWithAnAddress) {
  auto titles = [](QMenu* menu) {
    QStringList t;
    // Separators are left out, so the lists compare the items' titles alone.
    for (auto* a : menu->actions())
      if (!a->isSeparator()) t << a->text();
    return t;
  };
  {
    auto& w = open();
    EXPECT_EQ(titles(w.helpMenu()), QStringList{"Test Lab…"});
    // The menu holds the Test Lab alone, and so does the tooltip (before: "Test Lab, feedback
    // and help", then "Test Lab and help").
    EXPECT_EQ(w.helpButton()->toolTip(), "Test Lab");
    w.helpMenu()->actions().front()->trigger();
    EXPECT_EQ(opened_, std::vector<std::string>{"test-lab"});
    // The first window and its controller go before the second open(), in the same order as in
    // TearDown().
    frame_.reset();
    discard();
  }
  auto& w = open("https://example.org/veyra/issues/new");
  EXPECT_EQ(titles(w.helpMenu()), (QStringList{"Test Lab…", "Send Feedback…"}));
  EXPECT_EQ(w.helpButton()->toolTip(), "Test Lab, feedback and help");
  // Both calls must be refused: an empty address and a text that is no usable address.
  EXPECT_FALSE(MainWindowContent::openFeedbackPage(""));
  EXPECT_FALSE(MainWindowContent::openFeedbackPage("not a url at all"));
}

TEST_F(MainWindowTest, FooterShowsTheStartStopShortcutBesideTheButton) {
  auto& w = open();
  frame_->show();
  QApplication::processEvents();
  // The hint is the widget made by the factory that open() passes in, handed back as a general
  // widget; the cast gives access to its text.
  auto* hint = dynamic_cast<NCShortcutHint*>(w.shortcutHint());
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(hint->text().has_value());
  EXPECT_TRUE(hint->text()->startsWith("Ctrl+Alt+N")) << hint->text()->toStdString();
  EXPECT_GT(hint->width(), 0);
  const QPoint at = hint->mapTo(frame_.get(), QPoint(0, 0));
  const QPoint button = w.primaryButton()->mapTo(frame_.get(), QPoint(0, 0));
  // Adding the width and subtracting one gives the button's last column: at x 20 with width 80
  // that is 99, so the hint must start at 100 or later.
  EXPECT_GT(at.x(), button.x() + w.primaryButton()->width() - 1) << "right of the button";
  // Centres are compared because the two heights may differ; the tolerance of 2 pixels absorbs
  // integer halving and small layout differences.
  EXPECT_NEAR(at.y() + hint->height() / 2, button.y() + w.primaryButton()->height() / 2, 2)
      << "on the footer's line";
  // A new choice shows at once; a cleared one leaves the hint empty.
  hintShortcuts_->setShortcut(kToggleShortcut,
                              NCShortcut{Qt::Key_M, Qt::ControlModifier | Qt::AltModifier});
  // No events are processed before this check, so the hint must follow the service's change
  // directly.
  EXPECT_TRUE(hint->text()->startsWith("Ctrl+Alt+M"));
  hintShortcuts_->setShortcut(kToggleShortcut, std::nullopt);
  EXPECT_FALSE(hint->text().has_value());
}

TEST_F(MainWindowTest, CloseHidesTheWindowAndShowBringsTheSameOneBack) {
  auto& holder = NCMainWindow::shared();
  open();
  QWidget* window = frame_.get();
  // The test did not call adopt() itself, so opening the frame must already have registered it
  // with the shared holder.
  EXPECT_EQ(holder.window(), window);
  const int adoptions = holder.adoptions();
  holder.adopt(window);
  EXPECT_EQ(holder.adoptions(), adoptions) << "adopting the held window again changes nothing";

  window->show();
  window->move(120, 80);
  const QRect frame = window->geometry();
  // QWidget::close() returns false when the close event is ignored, so the frame must hide itself
  // while refusing the event.
  EXPECT_FALSE(window->close()) << "close is refused: the window only hides";
  EXPECT_TRUE(window->isHidden());

  auto openWindow = [this](const std::string& id) { opened_.push_back(id); };
  holder.show(openWindow, true);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->geometry(), frame) << "same window, same place";
  EXPECT_TRUE(opened_.empty()) << "no second main window is opened";

  // With false the holder asks for "onboarding" even though it still holds a window; with true it
  // shows the held one.
  holder.show(openWindow, false);
  EXPECT_EQ(opened_, std::vector<std::string>{"onboarding"});
  window->hide();
  frame_.reset();  // the holder lets a destroyed window go
  EXPECT_EQ(holder.window(), nullptr);
  // With no window held, the same call that showed the window before now asks for "main" to be
  // opened.
  holder.show(openWindow, true);
  EXPECT_EQ(opened_.back(), "main");
  holder.hide();  // nothing held: nothing happens
}

// Screenshots of the window's states for people to look at (run under Xvfb with
// VEYRA_SCREENSHOT_DIR set; skipped otherwise).
TEST_F(MainWindowTest, Screenshots) {
  const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "VEYRA_SCREENSHOT_DIR not set";
  QDir().mkpath(dir);
  auto shoot = [&](const char* name) {
    QApplication::processEvents();
    frame_->show();
    frame_->raise();
    // Lets layout and resizing finish, so the picture shows the final size.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString path = QString("%1/main-window-%2.png").arg(dir, name);
    // grab() renders the widget itself into an image, so windows that overlap it on the screen do
    // not appear in the picture.
    EXPECT_TRUE(frame_->grab().save(path)) << path.toStdString();
  };
  driverLoaded_ = false;
  companion_ = false;
  driver_->refresh();
  open();
  shoot("driver-missing");
  controller_->start();
  advance(300ms);
  controller_->setNotice("Switched to Built-in Microphone");
  shoot("failed");
  // The failed session ends completely here, so the next pictures start from a new controller with
  // the driver present.
  frame_.reset();
  discard();

  driverLoaded_ = true;
  companion_ = true;
  driver_->refresh();
  const auto loud = addLoudMicrophone();
  open();
  shoot("stopped");
  // A load of 5 s is still under way 200 ms after the start, which holds the window in its
  // starting state for the picture.
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 5s;
  controller_->start();
  advance(200ms);
  shoot("starting");
  controller_->stop();
  settle();
  // The short delay lets the next start finish early in the 3 s that follow, leaving time for the
  // meters to fill from the loud microphone.
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 50ms;
  controller_->setSelectedInputID(loud);
  controller_->start();
  advance(3s);
  shoot("running");
}

}  // namespace
}  // namespace veyra::nc::testing
