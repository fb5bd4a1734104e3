// Every window on a laptop's 1366 × 768 screen, the real windows over a real
// controller in virtual time.
//
// On X11 (scripts/with-xvfb.sh --size 1366x768: openbox, no tray) a 32-px dock
// holds a strut along the top, so the free area is 1366 × 736. The main
// window with a notice, setup, settings on each pane with voice detection on,
// and the Test Lab with a take each open with their frame (title bar
// included) inside the free area, and each action bar's buttons are on
// screen and take a click from the X server (xdotool). Without scrolling, the
// main window shows a failed start's reason and the notice, and the Test Lab
// its Play beside the Noisy/Cleaned control, which takes a click. A
// screenshot of the whole screen per window stays in
// build/screenshots/laptop-*.png.
//
// On Wayland (scripts/with-weston.sh --size 1366x768: weston's 32-px panel,
// which a client cannot learn of), the compositor's own screenshot shows the
// main window's and the Test Lab's whole action bars (no clicks: headless
// weston has no input here), the notice and the Noisy/Cleaned control
// unscrolled, and the footer's start/stop hint, whose reason is longer than
// its room, cut with "…" clear of the "?" button;
// build/screenshots/laptop-wayland-*.png.
//
// Before, the Test Lab's transport lay 34-60 px below the screen, the main
// window lost its footer under weston's panel and whenever a notice showed on
// X11, and settings reached 22-50 px below it; then a failure's reason, the
// notice and the Noisy/Cleaned control lay below the fold.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenuBar>
#include <QLayout>
#include <QWindow>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationDriverTestSupport.h"
#include "CompositorScreenshot.h"
#include "ShellTestSupport.h"
#include "VeyraNC/Driver/ApplicationDriver.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/Settings/SettingsView.h"
#include "VeyraNC/Setup/OnboardingView.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/TestLab/NCControllerTestLabLink.h"
#include "VeyraNC/TestLab/TestLabView.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Palette.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kDockHeight = 32;

bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The screen's picture, saved for people to look at.
void screenshot(const QString& name) {
  QDir().mkpath(QStringLiteral(VEYRA_SCREENSHOT_DIR));
  const QString out = QStringLiteral(VEYRA_SCREENSHOT_DIR "/laptop-%1.png").arg(name);
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(out)) << out.toStdString();
}

class LaptopScreen : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    test::qtWarnings().clear();
    // Qt's tray icon asks for an X11-only signal on other platforms.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.core.qobject.connect.warning=false"));
    ncDriver_ = test::applicationDriverIn(loop_, folder_);
    driverService_ = std::make_shared<NCDriverStatusAdapter>(*ncDriver_);
    hintShortcuts_ = std::make_unique<NCGlobalShortcutService>(
        std::make_shared<platform::foundation::UserDefaults>(""));
    hintShortcuts_->registerDefault(kToggleShortcut, defaultToggleShortcut());
  }
  void TearDown() override {
    shell_.reset();
    hintShortcuts_.reset();
    link_.reset();
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    discard();
    if (server_) (*server_)->plugIns().stop();
    ControllerTest::TearDown();
  }

  // The application's shell with its real windows over a new controller.
  void launchShell() {
    settings_->setHasSeenOnboarding(true);
    settings_->setVADAggressiveness(VADAggressiveness::balanced);  // the engine row shows
    auto controller = make();
    link_ = std::make_unique<NCControllerTestLabLink>(controller);
    NCApplication::Options options;
    options.controller = controller.get();
    options.ncController = controller;
    options.settings = settings_.get();
    options.trayIcon = false;
    options.trayAvailable = [] { return false; };
    options.quit = [] {};
    options.makeSceneContent = [this, controller](const QString& id) -> QWidget* {
      const auto open = [this](const std::string& window) {
        if (shell_) shell_->openWindow(QString::fromStdString(window));
      };
      if (id == window_id::main) {
        return new MainWindowContent(controller, *ncDriver_,
                                     {open, {}, [this](QWidget* parent) -> QWidget* {
                                        return new NCShortcutHint(std::string(kToggleShortcut),
                                                                  *hintShortcuts_, parent);
                                      }});
      }
      if (id == window_id::onboarding)
        return new OnboardingView(loop_, controller, *ncDriver_, {open});
      if (id == window_id::testLab) return new TestLabView(loop_, *link_);
      if (id == window_id::settings) {
        SettingsEnvironment environment;
        environment.controller = controller;
        environment.trayAvailable = [] { return false; };
        return makeSettingsWindow(std::move(environment));
      }
      return nullptr;
    };
    shell_ = std::make_unique<NCApplication>(options);
  }

  // Opens the window and lets the window manager frame and place it.
  QWidget* open(const QString& id) {
    QWidget* window = shell_->openWindow(id);
    EXPECT_NE(window, nullptr);
    if (!window) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    turn(500);
    return window;
  }
  // The main window, a notice showing; its content.
  MainWindowContent* openMainWithANotice() {
    controller_->setNotice("Model load cancelled — preparation may finish in the background");
    auto* main = qobject_cast<QMainWindow*>(open(window_id::main));
    return main ? dynamic_cast<MainWindowContent*>(main->centralWidget()) : nullptr;
  }
  // The male demo voice as the Test Lab's take (it loads off the main loop).
  bool takeDemoVoice(TestLabView& lab) {
    lab.lab().useDemoVoice(TestLabController::DemoVoice::male);
    QElapsedTimer waited;
    waited.start();
    while (lab.lab().recorded().empty() && waited.elapsed() < 20000) turn(50);
    return !lab.lab().recorded().empty();
  }
  // The widget lies wholly in view as its window opened: inside its window,
  // and inside the shown part of every scroll area around it, none of them
  // scrolled.
  static void expectInViewUnscrolled(QWidget* widget, const char* what) {
    ASSERT_NE(widget, nullptr) << what;
    ASSERT_TRUE(widget->isVisible()) << what;
    const QRect global(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    const QRect inWindow(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    EXPECT_TRUE(widget->window()->rect().contains(inWindow)) << what << " cut off by its window";
    for (QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(p);
      if (!area) continue;
      EXPECT_EQ(area->verticalScrollBar()->value(), 0) << what << ": scrolled to";
      const QRect shown(area->viewport()->mapToGlobal(QPoint(0, 0)), area->viewport()->size());
      EXPECT_TRUE(shown.contains(global))
          << what << " at y " << global.y() << ".." << global.bottom()
          << ", the scrolled part shows y " << shown.y() << ".." << shown.bottom();
    }
  }
  // Turns both loops for `ms` of real time.
  void turn(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      settle();
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }

  const fs::path folder_ = dir_ / "HAL";
  std::unique_ptr<NCDriver> ncDriver_;
  std::unique_ptr<NCControllerTestLabLink> link_;
  // The footer's start/stop hint, over a service of the test's own.
  std::unique_ptr<NCGlobalShortcutService> hintShortcuts_;
  std::unique_ptr<NCApplication> shell_;
};

// ---- X11 -------------------------------------------------------------------------------------

class LaptopOnX11 : public LaptopScreen {
 protected:
  void SetUp() override {
    LaptopScreen::SetUp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "needs an X server (scripts/with-xvfb.sh --size 1366x768)";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->geometry(), QRect(0, 0, 1366, 768)) << "run with --size 1366x768";
    // A panel as a desktop has one: a dock window whose strut keeps windows out of it.
    dock_ = std::make_unique<QWidget>();
    dock_->setAttribute(Qt::WA_X11NetWmWindowTypeDock);
    dock_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    dock_->setGeometry(0, 0, 1366, kDockHeight);
    dock_->setAutoFillBackground(true);
    QPalette pal = dock_->palette();
    pal.setColor(QPalette::Window, QColor(0x33, 0x55, 0x88));
    dock_->setPalette(pal);
    const QString id = QString::number(dock_->winId());
    ASSERT_TRUE(run(QStringLiteral("xprop"),
                    {"-id", id, "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
                     "_NET_WM_STRUT_PARTIAL", "0, 0, 32, 0, 0, 0, 0, 0, 0, 1365, 0, 0"}));
    ASSERT_TRUE(run(QStringLiteral("xprop"), {"-id", id, "-f", "_NET_WM_STRUT", "32c", "-set",
                                              "_NET_WM_STRUT", "0, 0, 32, 0"}));
    dock_->show();
    ASSERT_TRUE(test::processEventsUntil([&] {
      return screen->availableGeometry() == QRect(0, kDockHeight, 1366, 736);
    })) << "the window manager did not take the dock's strut";
  }
  void TearDown() override {
    LaptopScreen::TearDown();
    dock_.reset();
  }

  // The window's frame, title bar included, lies inside the free area (once
  // the window manager has framed it and carried out the last resize and
  // move: 5 s at most).
  void expectInsideTheFreeArea(QWidget* window, const char* what) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QElapsedTimer waited;
    waited.start();
    const auto placed = [&] {
      const QRect frame = window->frameGeometry();
      return area.contains(frame) && frame.height() > window->height();
    };
    while (!placed() && waited.elapsed() < 5000) turn(50);
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << what << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height() << " free area " << area.y() << ".." << area.bottom();
    EXPECT_GT(frame.height(), window->height()) << what << ": the window manager framed it";
  }
  // The widget lies inside the free area and nothing covers its middle.
  void expectOnScreen(QWidget* widget, const char* what) {
    const QRect global(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(global))
        << what << " at y " << global.y() << ".." << global.bottom();
    QWidget* top = QApplication::widgetAt(global.center());
    EXPECT_TRUE(top == widget || widget->isAncestorOf(top)) << what << " covered";
  }
  // The button is on screen, inside its window, not covered, and a click of
  // the X server's pointer reaches it.
  void expectClickable(QAbstractButton* button, const char* what) {
    ASSERT_NE(button, nullptr) << what;
    ASSERT_TRUE(button->isVisible()) << what;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(area.contains(global)) << what << " at y " << global.y();
    const QRect inWindow(button->mapTo(button->window(), QPoint(0, 0)), button->size());
    EXPECT_TRUE(button->window()->rect().contains(inWindow)) << what << " cut off";
    const QPoint centre = global.center();
    EXPECT_EQ(QApplication::widgetAt(centre), button) << what << " covered";
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {"mousemove", QString::number(centre.x()),
                                                QString::number(centre.y()), "click", "1"}));
    EXPECT_TRUE(test::processEventsUntil([&] { return clicks.count() > 0; }))
        << what << " not clicked";
    settle();
  }

  std::unique_ptr<QWidget> dock_;
};

TEST_F(LaptopOnX11, EveryWindowFitsTheFreeAreaWithItsActionBarInView) {
  launchShell();
  MainWindowContent* content = openMainWithANotice();
  ASSERT_NE(content, nullptr);
  QWidget* main = content->window();
  turn(300);
  EXPECT_FALSE(content->noticeText()->isHidden());
  expectInsideTheFreeArea(main, "main window");
  screenshot(QStringLiteral("main"));
  // Its cards scroll down to the notice; the footer stays.
  content->bodyArea()->ensureWidgetVisible(content->noticeText());
  expectClickable(content->primaryButton(), "Start");
  EXPECT_TRUE(controller_->runState().isStarting() || controller_->runState().isRunning());
  controller_->stop();
  auto* help = qobject_cast<QAbstractButton*>(content->helpButton());
  expectClickable(help, "the help button");
  EXPECT_TRUE(test::processEventsUntil([&] { return content->helpMenu()->isVisible(); }));
  content->helpMenu()->hide();
  main->hide();

  // Setup, on its first two steps.
  auto* setup = qobject_cast<OnboardingView*>(open(window_id::onboarding));
  ASSERT_NE(setup, nullptr);
  expectInsideTheFreeArea(setup, "setup");
  screenshot(QStringLiteral("setup"));
  expectClickable(setup->parts().primary, "Next");
  EXPECT_EQ(setup->step(), OnboardingStep::model);
  turn(300);
  expectInsideTheFreeArea(setup, "setup, second step");
  expectClickable(setup->parts().back, "Back");
  EXPECT_EQ(setup->step(), OnboardingStep::intro);
  EXPECT_TRUE(setup->parts().skip->isEnabled());
  setup->hide();

  // Settings on each pane, voice detection on (its engine row shown), through the tab buttons.
  QWidget* settingsWindow = open(window_id::settings);
  ASSERT_NE(settingsWindow, nullptr);
  auto* settings = settingsWindow->findChild<SettingsView*>();
  ASSERT_NE(settings, nullptr);
  // Framed and placed before its tabs are clicked (a loaded machine maps it late).
  expectInsideTheFreeArea(settingsWindow, "settings");
  for (const auto tab : kSettingsTabAllCases) {
    SCOPED_TRACE(std::string(rawValue(tab)));
    expectClickable(settings->tabButton(tab), "the tab");
    turn(300);
    EXPECT_EQ(settings->tab(), tab);
    expectInsideTheFreeArea(settingsWindow, "settings");
    screenshot(QStringLiteral("settings-") + QString::fromUtf8(rawValue(tab).data()));
  }
  settingsWindow->hide();

  // The Test Lab with a take: its Play starts cancellation and waits to play.
  auto* lab = qobject_cast<TestLabView*>(open(window_id::testLab));
  ASSERT_NE(lab, nullptr);
  ASSERT_TRUE(takeDemoVoice(*lab)) << "no take";
  turn(300);
  expectInsideTheFreeArea(lab, "Test Lab");
  screenshot(QStringLiteral("test-lab"));
  // Play and the Noisy/Cleaned control together, the steps not scrolled.
  expectInViewUnscrolled(lab->parts().comparison, "Noisy/Cleaned");
  expectInViewUnscrolled(lab->parts().playButton, "Play");
  expectOnScreen(lab->parts().comparison, "Noisy/Cleaned");
  ASSERT_FALSE(link_->incomingNCEnabled());
  const QRect cleaned = lab->parts().comparison->segmentRect(1).toRect().translated(
      lab->parts().comparison->mapToGlobal(QPoint(0, 0)));
  ASSERT_TRUE(
      run(QStringLiteral("xdotool"), {"mousemove", QString::number(cleaned.center().x()),
                                      QString::number(cleaned.center().y()), "click", "1"}));
  EXPECT_TRUE(test::processEventsUntil([&] { return link_->incomingNCEnabled(); }))
      << "a click on Cleaned";
  expectClickable(lab->parts().playButton, "Play");
  EXPECT_TRUE(lab->playFlow().isWaiting() ||
              lab->lab().phase() == TestLabController::Phase::playing);
  lab->stopEverything();
  controller_->stop();
  settle();
}

// A start that failed: its reason and a notice show under the cards without
// scrolling, in their order, with the driver card above the hero making the
// content taller still. Before, both were the last of the scrolled content,
// below the fold.
TEST_F(LaptopOnX11, TheMainWindowShowsAFailuresReasonAndTheNoticeWithoutScrolling) {
  driverLoaded_ = false;  // no "Veyra Audio": the start fails
  launchShell();
  MainWindowContent* content = openMainWithANotice();
  ASSERT_NE(content, nullptr);
  expectInsideTheFreeArea(content->window(), "main window");
  expectClickable(content->primaryButton(), "Start");
  EXPECT_TRUE(test::processEventsUntil([&] {
    settle();
    return controller_->runState().isFailed();
  })) << controller_->runState().text();
  controller_->setNotice("Switched to Built-in Microphone");
  turn(500);
  expectInsideTheFreeArea(content->window(), "main window, failed");
  EXPECT_TRUE(content->bodyArea()->verticalScrollBar()->maximum() > 0)
      << "the cards are taller than the screen: the case this is about";
  EXPECT_EQ(content->failureText()->text().toStdString(), controller_->runState().message());
  expectInViewUnscrolled(content->failureText(), "the failure's reason");
  expectInViewUnscrolled(content->noticeText(), "the notice");
  expectOnScreen(content->failureText(), "the failure's reason");
  expectOnScreen(content->noticeText(), "the notice");
  EXPECT_LT(content->failureText()->mapToGlobal(QPoint(0, 0)).y(),
            content->noticeText()->mapToGlobal(QPoint(0, 0)).y())
      << "the red reason above the orange notice";
  screenshot(QStringLiteral("main-failed"));
}

// A window whose content grows (a notice) stays inside the free area, and
// shrinks back when it goes.
TEST_F(LaptopOnX11, TheMainWindowGrowsWithinTheFreeAreaAndShrinksBack) {
  launchShell();
  QWidget* main = open(window_id::main);
  ASSERT_NE(main, nullptr);
  const int before = main->height();
  expectInsideTheFreeArea(main, "without a notice");
  controller_->setNotice("It is very noisy around you — “Quietest” would suppress more.");
  turn(500);
  expectInsideTheFreeArea(main, "with a notice");
  EXPECT_GE(main->height(), before);
  controller_->setNotice(std::nullopt);
  turn(500);
  EXPECT_EQ(main->height(), before) << "back to its height";
  expectInsideTheFreeArea(main, "after the notice");
}

// ---- Wayland ---------------------------------------------------------------------------------

// Rows of the picture that hold at least `width` pixels of the bar's own
// colour (barBackground, exactly: the window's background is 2 away), and
// pixels near the primary button's fill.
struct BarInPicture {
  int rows = 0;
  int buttonPixels = 0;
};
BarInPicture barInPicture(const QImage& image, int width) {
  const QRgb bar = NCPalette::barBackground.qcolor().rgb();
  BarInPicture found;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int inRow = 0;
    for (int x = 0; x < image.width(); ++x) {
      if ((line[x] & 0xFFFFFF) == (bar & 0xFFFFFF)) ++inRow;
      if (test::pixelNear(line[x], NCPalette::accent.qcolor().rgb(), 3)) ++found.buttonPixels;
    }
    if (inRow >= width) ++found.rows;
  }
  return found;
}

class LaptopOnWayland : public LaptopScreen {
 protected:
  void SetUp() override {
    LaptopScreen::SetUp();
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
      GTEST_SKIP() << "needs a Wayland compositor (scripts/with-weston.sh --size 1366x768)";
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1366, 768))
        << "run with --size 1366x768";
  }
  // The whole bar of `bar` (its height in rows, most of its width) and its
  // primary button in the compositor's picture, once weston has drawn it; the
  // window with its decoration no taller than the output less the allowance.
  void expectWholeBar(QWidget* bar, const QString& name) {
    EXPECT_LE(bar->window()->frameGeometry().height(), 768 - NCScreenFitArea::kCompositorAllowance);
    const int wanted = bar->height() - 2;  // the hairline along its top is another colour
    std::string error;
    BarInPicture found;
    QImage shot;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
      turn(300);
      shot = test::compositorScreenshot(error);
      ASSERT_FALSE(shot.isNull()) << error;
      found = barInPicture(shot, bar->width() / 2);
      if (found.rows >= wanted && found.buttonPixels >= 600) break;
    }
    QDir().mkpath(QStringLiteral(VEYRA_SCREENSHOT_DIR));
    const QString out = QStringLiteral(VEYRA_SCREENSHOT_DIR "/laptop-wayland-%1.png").arg(name);
    shot.save(out);
    EXPECT_GE(found.rows, wanted) << "rows of the action bar in view, " << out.toStdString();
    EXPECT_GE(found.buttonPixels, 600) << "the primary button in view, " << out.toStdString();
  }
};

TEST_F(LaptopOnWayland, TheMainWindowsAndTheTestLabsActionBarsAreWhollyInView) {
  launchShell();
  MainWindowContent* content = openMainWithANotice();
  ASSERT_NE(content, nullptr);
  expectWholeBar(content->footer(), QStringLiteral("main"));
  expectInViewUnscrolled(content->noticeText(), "the notice");
  content->window()->hide();

  auto* lab = qobject_cast<TestLabView*>(open(window_id::testLab));
  ASSERT_NE(lab, nullptr);
  ASSERT_TRUE(takeDemoVoice(*lab)) << "no take";
  expectWholeBar(lab->parts().transport, QStringLiteral("test-lab"));
  expectInViewUnscrolled(lab->parts().comparison, "Noisy/Cleaned");
  lab->hide();
}

// Here the start/stop keys cannot fire, and the hint says why: more than its
// room beside the button. It ends in "…" inside its own space, clear of the
// "?" button. Before, "Ctrl+Alt+N, unavailable: th" was cut mid-word.
TEST_F(LaptopOnWayland, TheFooterHintIsCutWithAnEllipsisClearOfTheHelpButton) {
  launchShell();
  MainWindowContent* content = openMainWithANotice();
  ASSERT_NE(content, nullptr);
  auto* hint = dynamic_cast<NCShortcutHint*>(content->shortcutHint());
  ASSERT_NE(hint, nullptr);
  // The portal is asked first; its answer (none here) gives the last reason.
  EXPECT_TRUE(test::processEventsUntil(
      [&] { return hint->text() && !hint->text()->contains(QStringLiteral("waiting")); }));
  turn(300);
  ASSERT_TRUE(hint->text().has_value());
  const QString full = *hint->text();
  EXPECT_TRUE(full.contains(QStringLiteral("unavailable"))) << full.toStdString();
  EXPECT_GT(hint->sizeHint().width(), hint->width())
      << "the reason is longer than its room: the case this is about";
  const QString shown = hint->shownText();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(full.startsWith(shown.chopped(1))) << shown.toStdString();
  QWidget* window = content->window();
  QWidget* help = content->helpButton();
  const QRect hintAt(hint->mapTo(window, QPoint(0, 0)), hint->size());
  const QRect helpAt(help->mapTo(window, QPoint(0, 0)), help->size());
  EXPECT_LE(hintAt.right(), helpAt.left()) << "the hint ends left of the \"?\" button";
  EXPECT_TRUE(content->footer()->geometry().contains(
      QRect(hint->mapTo(content, QPoint(0, 0)), hint->size())))
      << "inside the footer";
  expectWholeBar(content->footer(), QStringLiteral("hint"));
}

}  // namespace
}  // namespace veyra::nc::testing
