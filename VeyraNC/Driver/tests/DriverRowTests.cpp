// The driver row per state, on the offscreen platform with a driver on a
// virtual main actor.

#include "VeyraNC/Driver/NCDriverRow.h"

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Text.h"
#include "UiTestSupport.h"

#include "platform/concurrency/RunLoop.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProgressBar>
#include <QTest>
#include <cstdlib>

#include <fstream>
#include <system_error>

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using veyra::nc::NCButton;
using veyra::nc::NCDriver;
using veyra::nc::NCDriverRow;
using veyra::nc::NCModelStatus;
using State = NCDriver::State;
using Accessory = NCDriverRow::Accessory;
using veyra::nc::AudioHostStart;

namespace {

struct DriverRow : veyra::nc::test::UiTest {
  cc::VirtualRunLoop loop;
  bool companion = false;
  std::optional<std::string> installedVersion = "1.3";
  std::function<void()> onOpen;
  std::optional<veyra::nc::DriverInstallationSnapshot> snapshot;
  bool asksForAuthentication = false;
  std::function<AudioHostStart()> startHost;
  std::vector<std::string> manualCommand;
  std::string installRefusal;
  std::unique_ptr<NCDriver> driver;

  void SetUp() override {
    UiTest::SetUp();
    NCDriver::Collaborators c;
    c.package = NCDriver::EmbeddedPackage{"/r/VeyraAudio-driver.tar", "1.3"};
    c.companionPresent = [this] { return companion; };
    c.installedVersion = [this] { return installedVersion; };
    c.packageInstaller.openPackage = [this](const std::filesystem::path&) {
      if (onOpen) onOpen();
    };
    c.packageInstaller.installedSnapshot = [this] { return snapshot; };
    c.installerAsksForAuthentication = [this] { return asksForAuthentication; };
    c.startHostService = [this] { return startHost(); };
    c.manualInstallCommand = [this] { return manualCommand; };
    c.installRefusal = [this] { return installRefusal; };
    c.packageInstaller.sleep = [this](cc::Duration d) -> cc::Task<void> {
      co_await cc::sleepFor(loop, d);
    };
    c.sleep = c.packageInstaller.sleep;
    driver = std::make_unique<NCDriver>(loop, c);
  }
  void TearDown() override {
    driver->cancelInstall();
    loop.runUntilIdle();
    UiTest::TearDown();
  }

  static std::vector<QString> buttonLabels(const NCDriverRow& row) {
    std::vector<QString> labels;
    for (auto* button : row.accessoryView()->findChildren<NCButton*>())
      labels.push_back(button->label().text);
    return labels;
  }
};

TEST_F(DriverRow, TextAndAccessoryPerState) {
  struct Case {
    State state;
    QString text;
    Accessory accessory;
  };
  const Case cases[] = {
      {State::ready(), "Installed and working", Accessory::status},
      {State::missing(), "Required — call apps use it as the microphone", Accessory::install},
      // "Required" only where nothing is installed; an installed driver whose host does not
      // run is mended by starting the host, not by installing it again (before: "Install…",
      // root's files reinstalled behind a password to bring back a user's process).
      {State::missing(true), "Installed, but veyra-audio-host is not running", Accessory::start},
      {State::hostFailed("Installed, but veyra-audio-host did not start: no session"),
       "Installed, but veyra-audio-host did not start: no session", Accessory::start},
      {State::outdated(), "A newer version comes with this app", Accessory::update},
      // The system's authentication dialog is spoken of only while pkexec runs.
      {State::installing(State::Step::authenticating),
       "Confirm in the system's authentication dialog", Accessory::installing},
      {State::installing(), "Installing the driver…", Accessory::installing},
      {State::installing(State::Step::startingService), "Starting the driver's host service…",
       Accessory::installing},
      // How it came to work and which driver runs go into the help, not the line
      // (before: four lines of mechanism in place of "Installed and working").
      {State::ready("Started here."), "Installed and working", Accessory::status},
      {State::ready({}, "version 0.5.1 from the Veyra package (/usr/lib/veyra/Plug-Ins/HAL)"),
       "Installed and working", Accessory::status},
      {State::failed("It broke."), "It broke.", Accessory::install},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NCDriverRow::statusText(c.state), c.text);
    EXPECT_EQ(NCDriverRow::accessory(c.state), c.accessory);
  }
  // The help: what the driver is for, then for a ready driver how and which.
  const QString base =
      "Call apps pick “Veyra Audio” as their microphone, and this driver is what provides it. "
      "The system installer asks for an administrator password.";
  struct Help {
    State state;
    QString text;
  };
  const Help helps[] = {
      {State::ready(), base},
      {State::missing(true), base},
      {State::failed("It broke."), base},
      {State::ready("No user service manager runs, so Veyra NC started veyra-audio-host.",
                    "version 0.6 in /usr/local/lib/veyra/Plug-Ins/HAL"),
       base + " No user service manager runs, so Veyra NC started veyra-audio-host. In use: "
              "version 0.6 in /usr/local/lib/veyra/Plug-Ins/HAL."},
      {State::ready({}, "version 0.5.1 from the Veyra package (/usr/lib/veyra/Plug-Ins/HAL)"),
       base + " In use: version 0.5.1 from the Veyra package (/usr/lib/veyra/Plug-Ins/HAL)."},
  };
  for (const auto& h : helps) EXPECT_EQ(NCDriverRow::helpText(h.state), h.text);
}

TEST_F(DriverRow, ShowsEachStateWithItsControls) {
  installedVersion = std::nullopt;
  driver->refresh();
  NCDriverRow row(*driver, true);
  row.resize(480, 56);
  EXPECT_TRUE(row.isFirst());
  EXPECT_EQ(row.key()->title()->text(), "Veyra Audio driver");
  ASSERT_NE(row.key()->help(), nullptr);

  // Missing: "Install…" only.
  EXPECT_EQ(row.key()->sub()->text(), "Required — call apps use it as the microphone");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
  EXPECT_TRUE(row.accessoryView()->findChildren<NCModelStatus*>().isEmpty());

  // Installed, but its host does not publish it: not "Required", and "Start", not "Install…".
  installedVersion = "1.3";
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "Installed, but veyra-audio-host is not running");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Start"});

  // Current: the OK status with its dot, no button.
  companion = true;
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "Installed and working");
  EXPECT_TRUE(buttonLabels(row).empty());
  const auto statuses = row.accessoryView()->findChildren<NCModelStatus*>();
  ASSERT_EQ(statuses.size(), 1);
  EXPECT_EQ(statuses[0]->text(), "OK");
  EXPECT_TRUE(statuses[0]->showsDot());
  const QImage image = veyra::nc::test::render(row);
  EXPECT_FALSE(image.isNull());

  // Older driver in place: "Update…".
  installedVersion = "1.2";
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "A newer version comes with this app");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Update…"});
}

TEST_F(DriverRow, InstallCancelAndFailureFromTheButtons) {
  installedVersion = std::nullopt;  // nothing installed yet
  driver->refresh();
  NCDriverRow row(*driver, false);
  row.resize(480, 56);
  auto buttons = row.accessoryView()->findChildren<NCButton*>();
  ASSERT_EQ(buttons.size(), 1);
  buttons[0]->click();  // Install…
  EXPECT_EQ(driver->state(), State::installing());
  EXPECT_EQ(row.shownAccessory(), Accessory::installing);
  // The design system's turning ring, not a platform progress bar (drawn by
  // Fusion as a blue 16-pt square).
  EXPECT_TRUE(row.accessoryView()->findChildren<QProgressBar*>().isEmpty());
  const auto indicators = row.accessoryView()->findChildren<veyra::nc::NCActivityIndicator*>();
  ASSERT_EQ(indicators.size(), 1);
  row.show();
  EXPECT_TRUE(indicators[0]->isAnimating());
  const int startAngle = indicators[0]->angle();
  EXPECT_TRUE(QTest::qWaitFor([&] { return indicators[0]->angle() != startAngle; }, 2000));
  const QImage ring = indicators[0]->grab().toImage();
  int blue = 0, drawn = 0;
  for (int y = 0; y < ring.height(); ++y)
    for (int x = 0; x < ring.width(); ++x) {
      const QColor c = ring.pixelColor(x, y);
      if (c.alpha() > 0 && c.lightness() > 40) ++drawn;
      if (c.blue() > c.red() + 60) ++blue;
    }
  EXPECT_GT(drawn, 10) << "the ring is drawn";
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    row.grab().save(QString::fromUtf8(dir) + "/driver-row-installing.png");
  EXPECT_EQ(blue, 0) << "no blue in the design system's greys";
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Cancel"});
  loop.advance(2s);

  // Cancel keeps the installing look until the task has ended.
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  EXPECT_EQ(row.shownAccessory(), Accessory::installing);
  loop.runUntilIdle();
  EXPECT_FALSE(driver->installTask());
  EXPECT_EQ(row.key()->sub()->text(), "Required — call apps use it as the microphone");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});

  // A failed installation shows its text and offers "Install…" again.
  onOpen = [] { throw veyra::nc::SystemInstallerLaunchError(126); };
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(row.key()->sub()->text(),
            "The authentication dialog was dismissed, so the driver was not installed. Choose "
            "Install… to try again.");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
}

// The row speaks of the system's authentication dialog only while pkexec runs.
TEST_F(DriverRow, SpeaksOfTheAuthenticationDialogOnlyWhilePkexecRuns) {
  installedVersion = std::nullopt;  // nothing installed: Install…
  driver->refresh();
  NCDriverRow row(*driver, false);
  for (const bool pkexec : {true, false}) {
    SCOPED_TRACE(pkexec ? "through pkexec" : "directly");
    asksForAuthentication = pkexec;
    QString whileRunning;
    onOpen = [&] {
      QCoreApplication::processEvents();
      whileRunning = row.key()->sub()->text();
      snapshot = veyra::nc::DriverInstallationSnapshot{"1.3", {}, pkexec ? 1u : 2u};
    };
    startHost = [&] {
      EXPECT_EQ(row.key()->sub()->text(), "Starting the driver's host service…");
      companion = true;
      return AudioHostStart{AudioHostStart::How::serviceManager, true};
    };
    row.accessoryView()->findChildren<NCButton*>()[0]->click();
    loop.runUntilIdle();
    EXPECT_EQ(whileRunning,
              pkexec ? "Confirm in the system's authentication dialog" : "Installing the driver…");
    EXPECT_EQ(row.key()->sub()->text(), "Installed and working");
    EXPECT_FALSE(row.key()->sub()->isHidden());
    EXPECT_TRUE(row.detail()->isHidden()) << "a plain state stays on its one line";
    companion = false;
    driver->refresh();
  }

  // pkexec has ended while the bundle is still awaited: no dialog is spoken of any more.
  asksForAuthentication = true;
  snapshot.reset();
  onOpen = [] {};
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.advance(1s);
  EXPECT_EQ(driver->state().kind(), State::Kind::installing);
  EXPECT_EQ(row.key()->sub()->text(), "Installing the driver…");
}

// Every installer or service failure in words, with the fixing command where
// there is one; and the host started here when no service manager could.
TEST_F(DriverRow, EachFailureInWordsAndTheDirectStart) {
  const std::vector<std::string> viaPkexec{"/usr/bin/pkexec",
                                           "--disable-internal-agent",
                                           "/opt/v/veyra-driver-install",
                                           "--",
                                           "/r/VeyraAudio-driver.tar",
                                           "/r/m.json"};
  char pattern[] = "/tmp/veyra-driver-row-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path log = std::filesystem::path(pattern) / "veyra-audio-host.log";
  std::ofstream(log) << "veyra-audio-host: started\nveyra-audio-host: no PipeWire session "
                        "(Host is down)\n";
  const auto hostStart = [&log](AudioHostStart::How how, bool managerRuns) {
    AudioHostStart s;
    s.how = how;
    s.managerRuns = managerRuns;
    s.command = {"/usr/local/bin/veyra-audio-host"};
    s.log = log;
    if (how == AudioHostStart::How::notStarted)
      s.error = "/usr/local/bin/veyra-audio-host: No such file or directory";
    if (managerRuns)
      s.managerError = "systemctl --user enable --now veyra-audio-host.service exited with 1";
    return s;
  };
  using How = AudioHostStart::How;
  struct Case {
    const char* name;
    std::function<void()> open;          // the installer run
    std::optional<AudioHostStart> host;  // after a successful one
    bool devicePublished;
    State::Kind kind;
    QString text;
  };
  const std::vector<Case> cases = {
      {"pkexec dismissed",
       [&] { throw veyra::nc::SystemInstallerLaunchError(126, "", viaPkexec); },
       {},
       false,
       State::Kind::failed,
       "The authentication dialog was dismissed, so the driver was not installed. Choose "
       "Install… to try again."},
      {"pkexec without an authentication agent",
       [&] {
         throw veyra::nc::SystemInstallerLaunchError(
             127, "Error executing command as another user: No authentication agent found.\n",
             viaPkexec);
       },
       {},
       false,
       State::Kind::failed,
       "No authentication agent runs on this desktop, so the system cannot ask for the "
       "administrator password. Start your desktop's authentication agent (polkit) and choose "
       "Install… again, or install in a terminal: /usr/bin/pkexec /opt/v/veyra-driver-install -- "
       "/r/VeyraAudio-driver.tar /r/m.json"},
      {"pkexec not authorised",
       [&] {
         throw veyra::nc::SystemInstallerLaunchError(
             127, "Error executing command as another user: Not authorized\n", viaPkexec);
       },
       {},
       false,
       State::Kind::failed,
       "The system did not authorise the installation (exit code 127): Error executing command "
       "as another user: Not authorized. The driver was not installed."},
      {"pkexec missing",
       [] {
         throw std::system_error(ENOENT, std::generic_category(),
                                 "The installer could not be started (/usr/bin/pkexec)");
       },
       {},
       false,
       State::Kind::failed,
       "pkexec is not installed, so the system cannot ask for the administrator password. "
       "Install it with: sudo apt install pkexec"},
      {"installer refused the package",
       [] {
         throw veyra::nc::SystemInstallerLaunchError(
             65,
             "veyra-driver-install: refused: /r/VeyraAudio-driver.tar does not match the "
             "sha256 in /r/m.json\n");
       },
       {},
       false,
       State::Kind::failed,
       "The installer refused the driver package (exit code 65): veyra-driver-install: refused: "
       "/r/VeyraAudio-driver.tar does not match the sha256 in /r/m.json. Download Veyra NC "
       "again."},
      {"installer took no package of the caller's",
       [] {
         throw veyra::nc::SystemInstallerLaunchError(
             78,
             "veyra-driver-install: refused: untrusted package: /home/ann/b is owned by uid "
             "1000, not by root. Through pkexec only a package that belongs to root, in folders "
             "only root can change, is installed\n",
             {"/usr/bin/pkexec", "--disable-internal-agent", "/usr/bin/veyra-driver-install", "--",
              "/home/ann/b/VeyraAudio-driver.tar", "/home/ann/b/m.json"});
       },
       {},
       false,
       State::Kind::failed,
       "The system installer takes only a driver package that belongs to root, in folders only "
       "root can change; /home/ann/b/VeyraAudio-driver.tar is not one (exit code 78): "
       "veyra-driver-install: refused: untrusted package: /home/ann/b is owned by uid 1000, not "
       "by root. Through pkexec only a package that belongs to root, in folders only root can "
       "change, is installed. Install Veyra NC from its Debian package, or this driver in a "
       "terminal with sudo."},
      {"installer could not write",
       [] {
         throw veyra::nc::SystemInstallerLaunchError(
             73, "veyra-driver-install: failed: cannot write /p/x: No space left on device\n");
       },
       {},
       false,
       State::Kind::failed,
       "The installer could not put the driver in place (exit code 73): veyra-driver-install: "
       "failed: cannot write /p/x: No space left on device."},
      {"service manager missing, host not startable",
       {},
       hostStart(How::notStarted, false),
       false,
       State::Kind::failed,
       "The driver is installed, but no user service manager runs and veyra-audio-host could "
       "not be started: /usr/local/bin/veyra-audio-host: No such file or directory. Start it "
       "with: setsid -f /usr/local/bin/veyra-audio-host"},
      {"service failed to start",
       {},
       hostStart(How::direct, false),
       false,
       State::Kind::failed,
       QString::fromStdString("No user service manager runs; Veyra NC started veyra-audio-host, "
                              "but “Veyra Audio” did not appear: veyra-audio-host: no PipeWire "
                              "session (Host is down). Its log: " +
                              log.string())},
      {"the unit the service manager would start refused",
       {},
       [&] {
         auto s = hostStart(How::notStarted, true);
         s.unitRefusal = s.error =
             "/usr/local/lib is writable by its group staff: an administrator can run `chmod g-w "
             "/usr/local/lib`";
         s.managerError.clear();
         return s;
       }(),
       false,
       State::Kind::failed,
       "The driver is installed, but veyra-audio-host.service was not started, as /usr/local/lib "
       "is writable by its group staff: an administrator can run `chmod g-w /usr/local/lib`"},
      {"service manager started it, no device",
       {},
       hostStart(How::serviceManager, true),
       false,
       State::Kind::failed,
       "The driver is installed, but its host service did not publish “Veyra Audio”. See why "
       "with: journalctl --user -u veyra-audio-host.service"},
      {"no service manager: started here",
       {},
       hostStart(How::direct, false),
       true,
       State::Kind::ready,
       "No user service manager runs, so Veyra NC started veyra-audio-host; it keeps running "
       "after Veyra NC quits."},
      {"service manager failed: started here",
       {},
       hostStart(How::direct, true),
       true,
       State::Kind::ready,
       "The service manager could not start the driver's host, so Veyra NC started "
       "veyra-audio-host."},
  };
  NCDriverRow row(*driver, false);
  unsigned copy = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From no driver (Install…): through a moment with the device, as a failure stays while
    // the driver is missing.
    companion = true;
    driver->refresh();
    companion = false;
    installedVersion = std::nullopt;
    driver->refresh();
    ASSERT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
    onOpen = c.open ? c.open : [&] {
      snapshot = veyra::nc::DriverInstallationSnapshot{"1.3", {}, ++copy};
      installedVersion = "1.3";
    };
    int starts = 0;
    startHost = [&] {
      ++starts;
      if (c.devicePublished) companion = true;
      return *c.host;
    };
    row.accessoryView()->findChildren<NCButton*>()[0]->click();
    loop.advance(11s);  // past the 20 pauses of 0.5 s the device is awaited
    EXPECT_EQ(starts, c.host ? 1 : 0);
    EXPECT_EQ(driver->state().kind(), c.kind);
    // After the installer's failure Install… is offered again; after its host's, Start.
    EXPECT_EQ(buttonLabels(row), c.kind == State::Kind::ready ? std::vector<QString>{}
                                 : c.host                     ? std::vector<QString>{"Start"}
                                                              : std::vector<QString>{"Install…"});
    if (c.kind == State::Kind::ready) {
      // Working: the line says so, how the host was started is in the help.
      EXPECT_EQ(row.key()->sub()->text(), "Installed and working");
      EXPECT_FALSE(row.key()->sub()->isHidden());
      EXPECT_TRUE(row.detail()->isHidden());
      EXPECT_TRUE(NCDriverRow::helpText(driver->state()).endsWith(c.text));
      continue;
    }
    EXPECT_EQ(row.key()->sub()->text(), c.text);
    // Shown whole, wrapped: the command at the end is never cut off.
    EXPECT_EQ(row.detail()->text(), c.text);
    EXPECT_FALSE(row.detail()->isHidden());
    EXPECT_TRUE(row.key()->sub()->isHidden());
  }
  // The note stays while the device does.
  driver->refresh();
  EXPECT_TRUE(NCDriverRow::helpText(driver->state()).endsWith(cases.back().text));
  std::filesystem::remove_all(pattern);
}

// An installed driver whose host has ended (killed, or never started where no
// service manager runs): the row offers Start, which starts the host with no
// installer and no password, shows the start, and reads "Installed and
// working" once the device is there. A start that brings no device within its
// 10 s leaves the host's failure and Start again.
TEST_F(DriverRow, StartBringsAnInstalledDriversHostBackWithoutTheInstaller) {
  asksForAuthentication = true;  // the plug-in folder is root's: installing would ask
  int opened = 0;
  onOpen = [&] { ++opened; };
  int starts = 0;
  bool publishes = true;
  startHost = [&] {
    ++starts;
    if (publishes) loop.postAfter(1s, [this] { companion = true; });
    AudioHostStart start;
    start.how = AudioHostStart::How::direct;
    start.command = {"/usr/bin/veyra-audio-host"};
    return start;
  };
  driver->refresh();
  NCDriverRow row(*driver, false);
  ASSERT_EQ(buttonLabels(row), std::vector<QString>{"Start"});
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(row.key()->sub()->text(), "Starting the driver's host service…");
  EXPECT_EQ(row.shownAccessory(), Accessory::installing);
  loop.advance(1s);
  EXPECT_EQ(row.key()->sub()->text(), "Installed and working");
  EXPECT_FALSE(driver->installTask());
  EXPECT_EQ(starts, 1);

  // It ends again, and this time its host never publishes the device.
  companion = false;
  publishes = false;
  driver->refresh();
  ASSERT_EQ(buttonLabels(row), std::vector<QString>{"Start"});
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.advance(9500ms);
  EXPECT_EQ(row.shownAccessory(), Accessory::installing) << "10 s are given";
  loop.advance(500ms);
  EXPECT_EQ(driver->state(), State::hostFailed("Installed, but veyra-audio-host did not start"));
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Start"});
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(opened, 0) << "the installer (and its password dialog) ran";
}

// A build run from its tree, whose package pkexec would not take: the
// installer is not started, and the row gives the command that installs this
// build's driver, with a button that copies it.
TEST_F(DriverRow, ABuildsDriverIsInstalledByTheCommandTheRowCopies) {
  manualCommand = {"sudo", "/home/ann/veyra/build/bin/veyra-driver-install", "--",
                   "/home/ann/veyra/build/bin/VeyraNC.bundle/VeyraAudio-driver.tar",
                   "/home/ann/veyra/build/bin/VeyraNC.bundle/VeyraAudio-driver.manifest.json"};
  const QString command =
      "sudo /home/ann/veyra/build/bin/veyra-driver-install -- "
      "/home/ann/veyra/build/bin/VeyraNC.bundle/VeyraAudio-driver.tar "
      "/home/ann/veyra/build/bin/VeyraNC.bundle/VeyraAudio-driver.manifest.json";
  int opened = 0;
  onOpen = [&] { ++opened; };
  installedVersion = std::nullopt;
  driver->refresh();
  NCDriverRow row(*driver, false);
  row.accessoryView()->findChildren<NCButton*>()[0]->click();  // Install…
  loop.runUntilIdle();
  EXPECT_EQ(opened, 0) << "the installer (and pkexec) started";
  EXPECT_FALSE(driver->installTask());
  EXPECT_EQ(driver->state().kind(), State::Kind::failed);
  EXPECT_EQ(row.detail()->text(),
            "This copy of Veyra NC runs from a build folder, so the system's password dialog "
            "does not install its driver. Install it in a terminal: " +
                command);
  EXPECT_EQ(row.shownAccessory(), Accessory::copyCommand);
  ASSERT_EQ(buttonLabels(row), std::vector<QString>{"Copy Command"});
  QGuiApplication::clipboard()->clear();
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), command);

  // Once the command has run the device is there and the row says so.
  companion = true;
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "Installed and working");

  // An installed application (no such command): the installer runs.
  manualCommand.clear();
  companion = false;
  driver->refresh();
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(opened, 1);
}

// On a layout the installer would refuse as root (Debian's root:staff 2775
// /usr/local), Install… names the folder and its mend in one sentence and
// offers no command: neither the sudo command nor pkexec, which the
// installer would refuse with exit 77. Before, the row said the copy runs
// from a build folder and offered that sudo command.
TEST_F(DriverRow, AFolderTheInstallerWouldRefuseIsNamedWithItsMendAndNoCommand) {
  manualCommand = {"sudo", "/b/veyra-driver-install", "--", "/r/p.tar", "/r/m.json"};
  installRefusal =
      "/usr/local is writable by its group staff: an administrator can run `chmod g-w "
      "/usr/local`";
  int opened = 0;
  onOpen = [&] { ++opened; };
  installedVersion = std::nullopt;
  driver->refresh();
  NCDriverRow row(*driver, false);
  row.accessoryView()->findChildren<NCButton*>()[0]->click();  // Install…
  loop.runUntilIdle();
  EXPECT_EQ(opened, 0) << "the installer ran";
  EXPECT_EQ(row.detail()->text(), QString::fromStdString(installRefusal));
  EXPECT_TRUE(row.detail()->isVisible() || !row.isVisible());
  EXPECT_EQ(row.shownAccessory(), Accessory::install);
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
  // Pressed again, still refused: nothing runs.
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(opened, 0);
  // Mended by the administrator: Install… is this build's command again.
  installRefusal.clear();
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(row.shownAccessory(), Accessory::copyCommand);
}

}  // namespace
