// veyra-testlab-screens: walks the Test Lab window through its steps on the
// simulated audio server (manual clock) with a stand-in engine control and
// saves a screenshot of each, as the window system shows it, for people to
// look at. Exits 0 when every step drew without a Qt warning, else 1.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "FakeEngineLink.h"
#include "VeyraNC/TestLab/ClipDecoder.h"
#include "VeyraNC/TestLab/TestLabView.h"
#include "VeyraNC/UI/Fonts.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/SimulatedDevices.h"
#include "platform/concurrency/RunLoop.h"

using namespace veyra::nc;
using namespace std::chrono_literals;
namespace ca = platform::coreaudio;

namespace {

// Holds what went wrong from any step, including Qt's own messages; main turns a non-empty list
// into exit code 1. As a function static it is built on first use.
QStringList& problems() {
  static QStringList list;
  return list;
}

// Debug and info messages are only printed; warnings and anything graver also fail the run.
void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "Qt: %s\n", message.toLocal8Bit().constData());
  if (type != QtDebugMsg && type != QtInfoMsg) problems().push_back(message);
}

// Lets Qt handle events for a stretch of real time, so the window can lay out and repaint. The
// simulated audio and the virtual loop stand still meanwhile; run() below moves those.
void settle(int milliseconds) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QString outDir = "screenshots";
  // Stops one short of the end because the option needs a value: a trailing --out-dir is ignored,
  // and if it is given twice the last one wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") outDir = QString::fromLocal8Bit(argv[i + 1]);
  std::string runtime;
  // Qt warns when this variable is missing, and a warning fails the run, so a temporary folder is
  // supplied before the application object exists.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    char pattern[] = "/tmp/veyra-testlab-XXXXXX";
    if (const char* dir = mkdtemp(pattern)) {
      // Copied because mkdtemp returns a pointer into the local pattern array, while the path is
      // needed again for the clean-up at the end.
      runtime = dir;
      qputenv("XDG_RUNTIME_DIR", runtime.c_str());
    }
  }
  // Installed before QApplication so that warnings from its start-up are counted too.
  qInstallMessageHandler(recordMessage);
  QApplication app(argc, argv);
  registerBundledFonts();
  QDir().mkpath(outDir);

  auto server = ca::AudioServer::create({ca::ClockMode::manual});
  // The earlier server is kept and put back after the block below, by which time the view, link
  // and loop have been destroyed.
  auto previous = ca::AudioServer::setCurrent(server);
  {
    // A microphone that speaks the female demo voice, and the virtual device.
    ca::SimulatedDeviceConfig mic;
    mic.name = "Desk Microphone";
    mic.inputChannels = {1};
    // If the bundle or the voice cannot be loaded, the microphone is still added, just without
    // this source.
    if (auto bundle = applicationResources())
      if (auto voice =
              veyra::nc::testlab::decodeAudioFile(bundle->bundlePath() / "voice_female.m4a"))
        mic.source = ca::ScriptedSource{veyra::nc::testlab::downmixToMono(*voice), true};
    const auto micID = server->simulated().addDevice(mic);
    ca::SimulatedDeviceConfig out;
    out.name = "Veyra Audio (simulated)";
    out.outputChannels = {2};
    server->simulated().addDevice(out);

    platform::concurrency::VirtualRunLoop loop;
    test::FakeEngineLink link;
    link.input = micID;
    link.effectiveID = "dfn-cpu";
    // Advances audio and loop together in 10 ms steps, the server first, so loop work sees audio
    // that has already arrived. run(2.4) makes 240 steps.
    auto run = [&](double seconds) {
      for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
        server->advance(10ms);
        loop.advance(10ms);
      }
    };

    TestLabView view(loop, link);
    view.show();
    QElapsedTimer waited;
    waited.start();
    // Waits up to 10 s of real time for the window system to show the window, since the pictures
    // are taken from the screen. A timeout is recorded, but the steps still run.
    while (!(view.windowHandle() && view.windowHandle()->isExposed()) && waited.elapsed() < 10000)
      settle(50);
    if (!view.windowHandle() || !view.windowHandle()->isExposed())
      problems().push_back("the window was never shown");

    int shots = 0;
    // Runs the step, refits the window, gives it 300 ms to repaint, then grabs it from the screen.
    // Files are numbered in call order, so the first is testlab-1-fresh.png. The steps build on
    // one another, so moving one changes the later pictures.
    auto shoot = [&](const char* name, const std::function<void()>& step) {
      step();
      view.adjustSize();
      settle(300);
      const QPixmap shot = view.screen()->grabWindow(view.winId());
      const QString file =
          QDir(outDir).filePath(QString("testlab-%1-%2.png").arg(++shots).arg(name));
      if (shot.isNull() || !shot.save(file)) problems().push_back("could not save " + file);
      std::printf("testlab: %s %dx%d (%s)\n", file.toLocal8Bit().constData(), shot.width(),
                  shot.height(), view.windowTitle().toLocal8Bit().constData());
    };

    shoot("fresh", [] {});
    shoot("recording", [&] {
      view.toggleRecording();
      run(2.4);
    });
    shoot("recorded", [&] { view.toggleRecording(); });
    shoot("demo-voice", [&] {
      view.setDemoVoiceSelection(TestLabController::DemoVoice::male);
      view.chooseNoise(TestLabController::NoiseKind::airport);
      view.lab().setNoiseLevel(TestLabController::NoiseLevel::heavy);
    });
    shoot("no-noise", [&] { view.chooseNoise(TestLabController::NoiseKind::none); });
    // State and stage are both written before the single signal, so the view never draws one
    // without the other.
    shoot("preparing", [&] {
      view.chooseNoise(TestLabController::NoiseKind::cafe);
      link.state = TestLabRunState::starting;
      link.stage = "loading the model…";
      link.signal.emit();
    });
    // The stage is cleared before setState emits, and cancellation is running by the time Play is
    // pressed, so there is nothing to wait for.
    shoot("playing", [&] {
      link.stage.reset();
      link.setState(TestLabRunState::running);
      view.togglePlayback();
      run(3.25);
    });
    shoot("playing-noisy", [&] { link.setIncomingNCEnabled(false); });
    // The first toggle stops the playback left from the earlier steps; the second presses Play
    // with no speaker selected, which brings up the message.
    shoot("no-speakers", [&] {
      view.togglePlayback();
      link.speaker.reset();
      link.signal.emit();
      view.togglePlayback();
    });
    view.close();
  }
  ca::AudioServer::setCurrent(previous);
  for (const QString& p : problems())
    std::fprintf(stderr, "testlab: %s\n", p.toLocal8Bit().constData());
  // Set only when the folder was made here, so a runtime folder from the environment is never
  // deleted. Errors go into ec and do not affect the exit code.
  if (!runtime.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
  return problems().isEmpty() ? 0 : 1;
}
