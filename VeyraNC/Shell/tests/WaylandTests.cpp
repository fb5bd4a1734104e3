// The application as a native Wayland client (run under scripts/with-weston.sh:
// a headless weston with the pixman renderer): the real main window maps and
// draws, seen in the compositor's own screenshot (not a grab of ours, which
// would draw without the compositor); the compositor places it and the status
// panel; without a StatusNotifier host the windows stay in the task bar.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QMainWindow>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>

#include "ApplicationDriverTestSupport.h"
#include "CompositorScreenshot.h"
#include "ShellTestSupport.h"
#include "VeyraNC/Driver/ApplicationDriver.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/Shell/QtMainRunLoop.h"
#include "VeyraNC/UI/Palette.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;

// Pixels of the image within 2 of `colour` in every channel.
int pixelsOf(const QImage& image, QRgb colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if (test::pixelNear(line[x], colour, 2)) ++count;
  }
  return count;
}

class OnWayland : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    test::qtWarnings().clear();
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
      GTEST_SKIP() << "needs a Wayland compositor (scripts/with-weston.sh)";
    // Qt's tray icon asks for an X11-only signal on every other platform.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.core.qobject.connect.warning=false"));
    ncDriver_ = test::applicationDriverIn(loop_, folder_);
    driverService_ = std::make_shared<NCDriverStatusAdapter>(*ncDriver_);
  }
  void TearDown() override {
    shell_.reset();
    // The compositor hears of the closed windows before the next test looks.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    discard();
    if (server_) (*server_)->plugIns().stop();
    ControllerTest::TearDown();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
  }

  const fs::path folder_ = dir_ / "HAL";
  std::unique_ptr<NCDriver> ncDriver_;
  std::unique_ptr<NCApplication> shell_;
};

TEST_F(OnWayland, TheMainWindowMapsAndDrawsOnTheCompositor) {
  auto controller = make();
  NCApplication::Options options;
  options.controller = controller.get();
  options.ncController = controller;
  options.settings = settings_.get();
  options.trayIcon = true;  // weston has no StatusNotifier host: no tray
  options.makeSceneContent = [&](const QString& id) -> QWidget* {
    if (id != window_id::main) return nullptr;
    return new MainWindowContent(controller, *ncDriver_, {[](const std::string&) {}, {}});
  };
  settings_->setHasSeenOnboarding(true);
  settings_->setHideDockIcon(true);  // asked for, but there is no tray to come back from
  shell_ = std::make_unique<NCApplication>(options);
  shell_->launch();

  auto* main = qobject_cast<QMainWindow*>(shell_->window(window_id::main));
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 20000)) << "the compositor never showed it";
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(main->windowType(), Qt::Window) << "without a tray it stays in the task bar";
  EXPECT_FALSE(main->testAttribute(Qt::WA_Moved)) << "the compositor places it, not we";

  // The compositor's own picture holds the window's dark background: at least
  // a fifth of the content's area in windowBackground (its cards cover most of
  // the rest; the desktop has none of that colour, and a window mapped but
  // never drawn, or never shown, leaves none).
  const QRgb background = NCPalette::windowBackground.qcolor().rgb();
  const int wanted = main->centralWidget()->width() * main->centralWidget()->height() / 5;
  QImage shot;
  int found = 0;
  std::string error;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    shot = test::compositorScreenshot(error);
    ASSERT_FALSE(shot.isNull()) << error;
    found = pixelsOf(shot, background);
    if (found >= wanted) break;
  }
  // The picture kept for people to look at: once weston's start-up fade is over.
  QTest::qWait(1500);
  shot = test::compositorScreenshot(error);
  ASSERT_FALSE(shot.isNull()) << error;
  found = pixelsOf(shot, background);
  const QString out = QStringLiteral(VEYRA_SCREENSHOT_DIR "/wayland-main.png");
  QDir().mkpath(QStringLiteral(VEYRA_SCREENSHOT_DIR));
  shot.save(out);
  EXPECT_GE(found, wanted) << "compositor screenshot " << out.toStdString();
}

// veyra-nc itself, told only that the session is Wayland (no QT_QPA_PLATFORM,
// no X display to fall back to): it runs on Qt's Wayland platform and its main
// window appears in the compositor's picture.
TEST_F(OnWayland, VeyraNCChoosesWaylandByItself) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString config = home.filePath(QStringLiteral("config/app.marovel.veyra"));
  QDir().mkpath(config);
  QFile defaults(config + QStringLiteral("/defaults.json"));
  ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
  defaults.write(R"({"nc.seenOnboarding": true, "nc.mode": "off"})");
  defaults.close();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  env.remove(QStringLiteral("DISPLAY"));
  env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
  env.insert(QStringLiteral("VEYRA_AUDIO_BACKEND"), QStringLiteral("simulated"));

  const QRgb background = NCPalette::windowBackground.qcolor().rgb();
  // Its main window is 420 × 560 points or more: a fifth of that much more
  // window colour than before, as above (start-up may take a while).
  const int wanted = 420 * 560 / 5;
  // The desktop before it starts, once a window of an earlier test has left it
  // (the compositor may still show one that closed a moment ago).
  std::string error;
  int before = 0;
  QElapsedTimer settling;
  settling.start();
  do {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    const QImage empty = test::compositorScreenshot(error);
    ASSERT_FALSE(empty.isNull()) << error;
    before = pixelsOf(empty, background);
  } while (before >= wanted / 10 && settling.elapsed() < 10000);

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(QStringLiteral(VEYRA_NC_EXE), {});
  ASSERT_TRUE(app.waitForStarted(10000));
  QImage shot;
  int found = 0;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 60000 && app.state() == QProcess::Running) {
    app.waitForFinished(300);
    shot = test::compositorScreenshot(error);
    ASSERT_FALSE(shot.isNull()) << error;
    found = pixelsOf(shot, background) - before;
    if (found >= wanted) break;
  }
  const bool running = app.state() == QProcess::Running;
  app.terminate();
  if (!app.waitForFinished(10000)) app.kill();
  ASSERT_TRUE(running) << "veyra-nc ended (exit code " << app.exitCode() << ")";
  const QString out = QStringLiteral(VEYRA_SCREENSHOT_DIR "/wayland-veyra-nc.png");
  QDir().mkpath(QStringLiteral(VEYRA_SCREENSHOT_DIR));
  shot.save(out);
  EXPECT_GE(found, wanted) << "compositor screenshot " << out.toStdString();
}

TEST_F(OnWayland, TheStatusPanelOpensWhereTheCompositorPutsIt) {
  QtMainRunLoop loop;
  NCStatusHUD hud(loop);
  hud.show(NCStatusHUDPhase::starting("loading the model…", false), std::nullopt);
  QWidget* panel = hud.panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 20000));
  EXPECT_FALSE(panel->testAttribute(Qt::WA_Moved)) << "the compositor places it, not we";
  hud.hide();
  EXPECT_FALSE(panel->isVisible());
}

}  // namespace
}  // namespace veyra::nc::testing
