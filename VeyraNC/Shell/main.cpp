// veyra-nc: the application's entry. One instance per user; the main actor is
// Qt's event loop; the audio server runs on PipeWire when a session answers,
// else on the simulated devices.
#include <QApplication>
#include <QIcon>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "VeyraAudio/DriverFolders.h"
#include "VeyraAudioHost/ServiceNames.h"
#include "VeyraNC/Driver/ApplicationDriver.h"
#include "VeyraNC/EngineControl/NCControllerDependencies.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/EngineControl/NCWake.h"
#include "VeyraNC/MainWindow/MainWindowView.h"
#include "VeyraNC/Settings/InterfaceLanguage.h"
#include "VeyraNC/Settings/SettingsView.h"
#include "VeyraNC/Setup/OnboardingView.h"
#include "VeyraNC/Shell/ControllerServices.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/QuitSignals.h"
#include "VeyraNC/Shell/NCAppDelegate.h"
#include "VeyraNC/Shell/NCApplication.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/Shell/QtMainRunLoop.h"
#include "VeyraNC/System/RelaunchHandOver.h"
#include "VeyraNC/System/AppIdentity.h"
#include "VeyraNC/System/SingleInstance.h"
#include "VeyraNC/System/UpdateCheck.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/TestLab/NCControllerTestLabLink.h"
#include "VeyraNC/TestLab/TestLabView.h"
#include "VeyraNC/UI/Fonts.h"
#include "VeyraNC/UI/Rows.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/coreaudio/Bootstrap.h"
#include "platform/coreaudio/pipewire/PipeWireDevices.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/System.h"

namespace {

namespace cc = platform::concurrency;
namespace ca = platform::coreaudio;
namespace pf = platform::foundation;
using namespace veyra::nc;

// How long an ending process waits for a model preparation still running on the
// worker pool. A quit from the interface has already waited for it (up to a minute);
// SIGTERM has not, and the session's logout should not wait long.
constexpr std::chrono::seconds kWorkerPoolWaitAtExit{10};

// Waits, running what comes back to the main loop, until the worker pool holds no
// job: a job's result resumes its task on the main loop, which must still be there.
// False when the limit passed first.
bool waitForWorkerPool(QtMainRunLoop& mainLoop, std::chrono::steady_clock::duration limit) {
  cc::WorkerPool& pool = cc::WorkerPool::shared();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    mainLoop.drain();
    if (pool.idle()) {
      // A job posts its result before it ends: run that, which may post another job.
      mainLoop.drain();
      if (pool.idle()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A model load's large temporaries go back to the system once freed: the legs' engines would
  // otherwise leave the process several megabytes larger than what they keep.
  pf::mapLargeAllocationsApart(128 * 1024);
  // SIGTERM (the session's logout, a service manager) ends the main loop at once, whatever
  // window is open and whatever is being prepared; the legs then stop and the devices are let
  // go below, and the process ends with success.
  NCQuitSignals quitSignals;
  // In a Wayland session, Qt's own Wayland platform (X11 through XWayland
  // only when that fails); the choice is not handed on to child processes.
  const auto platform = preferredQtPlatform(
      [](const char* name) { return qEnvironmentVariable(name).toStdString(); });
  if (platform) qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
  QApplication app(argc, argv);
  if (platform) qunsetenv("QT_QPA_PLATFORM");
  QApplication::setApplicationName(QStringLiteral("Veyra NC"));
  QApplication::setDesktopFileName(QString::fromLatin1(kBundleIdentifier));
  QApplication::setQuitOnLastWindowClosed(false);  // it lives on in the tray
  applyDarkPopupLook();                            // tooltips and every menu, the tray's too
  pf::setMainBundleIdentifier(std::string(kBundleIdentifier));
  // Every window carries the application's icon (the desktop entry's too).
  if (const auto resources = applicationResources()) {
    if (const auto icon = resources->url(kBundleIdentifier, "svg"))
      QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
  }
  const pf::Logger log(kLogSubsystem, "pipeline");

  // The interface language chosen in the settings applies from launch to quit.
  installInterfaceTranslator(NCSettings::shared().language(), bundledTranslationsFolder());

  NCSingleInstance instance(QString::fromLatin1(kBundleIdentifier));
  QStringList arguments = QCoreApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();
  if (takeTakeOverFlag(arguments)) {
    // Relaunched: the running instance lets go of legs, shortcut and socket first.
    const auto answer = askToTakeOver(instance.socketPath(), std::chrono::seconds(20));
    log.noticef("relaunched: the running instance %s",
                answer == TakeOverAnswer::released  ? "handed over"
                : answer == TakeOverAnswer::refused ? "refused to hand over"
                                                    : "was gone");
  }
  if (!instance.claim()) {
    log.notice("another instance is running: asked it to show its main window");
    return 0;
  }

  QtMainRunLoop mainLoop;
  NCStatusHUD::installShared(mainLoop);
  NCController* controller = nullptr;
  NCAppDelegate delegate(mainLoop, NCStatusHUD::shared(), [&controller] { return controller; });
  delegate.applicationWillFinishLaunching();

  // The installed driver's folders: the installer's and the package's, or only the one
  // VEYRA_DRIVER_FOLDER names, as for veyra-audio-host (which a host started here inherits).
  std::filesystem::path driverFolder = veyra::identity::kLocalDriverFolder;
  std::filesystem::path packagedDriverFolder = veyra::identity::kPackagedDriverFolder;
  if (const char* named = std::getenv("VEYRA_DRIVER_FOLDER"); named != nullptr && *named != 0) {
    driverFolder = named;
    packagedDriverFolder.clear();
  }
  std::vector<std::filesystem::path> driverFolders{driverFolder};
  if (!packagedDriverFolder.empty()) driverFolders.push_back(packagedDriverFolder);

  ca::AudioServerBootstrap bootstrap;
  bootstrap.kinds = {ca::pipewireBackendKind()};
  bootstrap.clientBundleID = veyra::identity::kApplicationBundleID;
  bootstrap.driverService = veyra::audiohost::driverServiceNames();
  // The in-process plug-in host (simulated devices) runs the driver the host service
  // would: the higher version of the installer's and the package's.
  if (const auto choice = veyra::driver::chooseDriverFolder(driverFolders))
    bootstrap.driverFolder = choice->folder;
  std::shared_ptr<ca::AudioServer> server;
  try {
    server = ca::bootstrapAudioServer(bootstrap);
    log.noticef("audio server on the %s backend", ca::chooseDeviceBackendKind(bootstrap).c_str());
  } catch (const std::exception& e) {
    log.errorf("audio server did not start: %s", e.what());
  }

  // The one driver status of the process. The installer (and its pkexec
  // dialog) runs on a thread of its own while the main loop waits; never
  // released, so a quit does not wait for an installation (it is abandoned).
  auto* installerThread = new cc::WorkerPool(1, "VeyraNC.DriverInstaller");
  ApplicationDriverSetup driverSetup;
  if (const auto resources = applicationResources())
    driverSetup.resources = resources->bundlePath();
  driverSetup.plugInFolder = driverFolder;
  driverSetup.packagedPlugInFolder = packagedDriverFolder;
  driverSetup.installer = installerBesideExecutable();
  driverSetup.audioHostBeside = audioHostBesideExecutable();
  driverSetup.blockingExecutor = installerThread;
  // A quitting process starts no host: the gate closes when a quit signal comes
  // in, before the quit is logged, and when the main loop ends.
  const auto hostStarts = std::make_shared<HostStartGate>([] { return NCQuitSignals::received(); });
  driverSetup.hostStarts = hostStarts;
  NCDriver driver(mainLoop, applicationDriverCollaborators(mainLoop, driverSetup));
  // An installed driver whose host no service manager started (none runs in
  // every session): started here, as after an installation.
  driver.startInstalledHost();

  NCSettings& settings = NCSettings::shared();
  NCGlobalShortcutService& shortcuts = NCGlobalShortcutService::shared();
  NCControllerDependencies dependencies;
  dependencies.mainLoop = &mainLoop;
  dependencies.settings = &settings;
  dependencies.statusPanel = std::make_shared<NCStatusHUDPanel>(NCStatusHUD::shared());
  // The service lives for the process; the controller only borrows it.
  dependencies.shortcuts =
      std::shared_ptr<NCGlobalShortcuts>(&shortcuts, [](NCGlobalShortcuts*) {});
  dependencies.driver = std::make_shared<NCDriverStatusAdapter>(driver);
  dependencies.wake = makeSystemWakeSource(mainLoop);
  const std::shared_ptr<NCController> ncController = NCController::create(std::move(dependencies));
  controller = ncController.get();
  NCControllerTestLabLink testLabLink(ncController);

  // The updater starts with the application; no feed URL built in: its command stays disabled.
  std::unique_ptr<NCUpdater> updater = NCUpdater::forThisApplication(mainLoop);

  NCApplication::Options options;
  options.updater = updater.get();
  options.controller = controller;
  options.ncController = ncController;
  options.settings = &settings;
  options.statusHUD = &NCStatusHUD::shared();
  options.delegate = &delegate;
  // On X11 an embedded icon or a StatusNotifierItem, on Wayland a
  // StatusNotifierItem only: Qt's tray reports unavailable without a host, and
  // the windows then stay in the task bar.
  options.trayIcon = QGuiApplication::platformName() == QLatin1String("xcb") ||
                     QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  NCApplication* application = nullptr;
  NCRelaunch* relauncher = nullptr;
  const auto openWindow = [&application](const std::string& id) {
    if (application) application->openWindow(QString::fromStdString(id));
  };
  options.makeSceneContent = [&](const QString& id) -> QWidget* {
    if (id == window_id::main) {
      return new MainWindowContent(
          ncController, driver,
          {openWindow, std::string(VEYRA_FEEDBACK_URL), &makeToggleShortcutHint});
    }
    if (id == window_id::testLab) return new TestLabView(mainLoop, testLabLink);
    if (id == window_id::onboarding) {
      return new OnboardingView(mainLoop, ncController, driver,
                                {openWindow, [] { return makeToggleShortcutHint(nullptr); }});
    }
    if (id == window_id::settings) {
      SettingsEnvironment environment;
      environment.controller = ncController;
      environment.relaunch = [&relauncher](std::function<void(std::string)> onFailure) {
        if (relauncher) relauncher->relaunch(std::move(onFailure));
      };
      return makeSettingsWindow(std::move(environment));
    }
    return nullptr;
  };
  NCApplication shell(options);
  application = &shell;
  settings.setActivationPolicyHandler(
      [&shell](NCSettings::ActivationPolicy p) { shell.applyActivationPolicy(p); });
  instance.onActivationRequest([&shell] { shell.showMainWindow(); });
  // "Restart now" in the settings: quit only once the new instance has taken over.
  NCRelaunch::Options relaunchOptions;
  relaunchOptions.arguments = arguments;
  relaunchOptions.release = [&ncController, &shortcuts, &instance] {
    ncController->stop();
    shortcuts.releaseGrabs();
    instance.stopListening();
  };
  relaunchOptions.quit = [&shell] { shell.requestQuit(); };
  NCRelaunch relaunch(relaunchOptions);
  relauncher = &relaunch;
  instance.onTakeOverRequest([&relaunch] { return relaunch.takeOver(); });

  quitSignals.listen([&hostStarts] { hostStarts->close(); });
  shell.launch();
  delegate.applicationDidFinishLaunching(
      settings, [&shell](NCSettings::ActivationPolicy p) { shell.applyActivationPolicy(p); });

  const int result = QApplication::exec();
  hostStarts->close();
  settings.setActivationPolicyHandler({});
  ncController->stop();
  // A preparation SIGTERM cut short is still running on the worker pool and resumes on
  // the main loop when it ends: the loop, the controller and the libraries it calls
  // must outlive it. Past the limit it is abandoned (its prepared copy carries no
  // completion mark, so the next launch prepares it again) and the process ends here
  // rather than tear down under it.
  if (!waitForWorkerPool(mainLoop, kWorkerPoolWaitAtExit)) {
    log.notice("quitting with a model preparation still running: it is made again next launch");
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}
