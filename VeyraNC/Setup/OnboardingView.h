#pragma once

// The setup window: four steps (what it does, the model, hear it, ready)
// under a header of numbered step titles, over a bar with Back, Skip and
// Next/Done. Finishing or skipping marks setup as completed, closes the
// window and shows the main window. While the virtual-device driver is
// missing, being installed or failed, Skip and Next/Done are disabled on every
// step; the first step's driver row installs it and shows its errors. The
// window's close button does nothing. Main thread (Qt).

#include <QPointer>
#include <QWidget>

class QScrollArea;

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN  // moc reads no coroutine headers
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/Support/Signal.h"
#include "VeyraNC/Setup/SetupDemoPlayback.h"
#include "VeyraNC/Setup/SetupSteps.h"
#include "platform/concurrency/RunLoop.h"
#endif

namespace veyra::nc {

class NCButton;
class NCDriverRow;
class NCMenuRow;
class NCModelStatus;
class NCPrimaryButton;
class NCSegmentedBase;
class NCText;
class NCToggle;
class NCWaveform;
class NCWrappedText;
class NCKey;
class NCShownRefresh;
class OnboardingHeader;

class OnboardingView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 432;

  // What the view needs of the application around it.
  struct Environment {
    // Opens a window scene by identifier ("main", "onboarding", …).
    std::function<void(const std::string&)> openWindow;
    // The hint of the global shortcut "veyranc.toggle"; nothing shows none.
    std::function<QWidget*()> makeShortcutHint;
    // The microphone permission; the platform's by default.
    std::function<platform::avfoundation::AuthorizationStatus()> micAuthorization;
    // Asks for it; the answer may arrive on any thread.
    std::function<void(std::function<void(bool)>)> requestMicAuthorization;
    // Where the demo clips are; nothing: the application's resource folder.
    std::optional<std::filesystem::path> resources;
  };

  OnboardingView(platform::concurrency::RunLoop& mainLoop, std::shared_ptr<NCController> controller,
                 NCDriver& driver, Environment environment, QWidget* parent = nullptr);
  ~OnboardingView() override;

  // ---- state and operations ---------------------------------------------------
  OnboardingStep step() const { return step_; }
  MicStatus micStatus() const { return micStatus_; }
  TestLabController& lab() const { return *lab_; }
  SetupDemoPlayback& demoPlayback() { return *demo_; }
  // "1 of 4" …; the window title is "Set up Veyra NC — " and this.
  QString subtitle() const;
  bool driverGateBlocks() const;

  void refreshMicStatus();
  void requestMicAccess();
  // Moves one step back (−1) or on (+1), never past the first or last.
  void advance(int delta);
  // Marks setup as completed, closes the window, shows the main window.
  void finish();
  // The demo's Play/Stop.
  void toggleDemoPlayback();
  TestLabController::DemoVoice demoVoiceSelection() const;
  void setDemoVoiceSelection(TestLabController::DemoVoice voice);

  // ---- what is on screen (tests) ------------------------------------------------
  struct Parts {
    OnboardingHeader* header = nullptr;
    QWidget* pages[4] = {};
    // intro
    NCKey* micKey = nullptr;
    NCModelStatus* micGranted = nullptr;
    NCButton* allowButton = nullptr;
    NCDriverRow* driverRow = nullptr;
    // model
    NCKey* modelKey = nullptr;
    NCModelStatus* modelReady = nullptr;
    QWidget* preparationLine = nullptr;
    NCText* preparationText = nullptr;
    // hear
    NCMenuRow* microphoneRow = nullptr;
    NCMenuRow* speakersRow = nullptr;
    NCSegmentedBase* demoVoice = nullptr;
    NCToggle* cleanupToggle = nullptr;
    NCButton* playButton = nullptr;
    NCWaveform* mixWave = nullptr;
    NCWrappedText* problem = nullptr;
    // ready
    QWidget* shortcutHint = nullptr;
    NCText* compareKeys = nullptr;
    // The steps scroll here when the screen is too short for them.
    QScrollArea* stepsArea = nullptr;
    // bar
    QWidget* bar = nullptr;
    NCButton* back = nullptr;
    NCWrappedText* driverHint = nullptr;
    NCButton* skip = nullptr;
    NCPrimaryButton* primary = nullptr;
  };
  const Parts& parts() const { return parts_; }
  // The device menus' items, refilled from the controller's lists.
  void fillDeviceMenus();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* buildIntro();
  QWidget* buildModel();
  QWidget* buildHear();
  QWidget* buildReady();
  QWidget* buildBar();
  void enterHear();
  void refresh();

  platform::concurrency::RunLoop& mainLoop_;
  std::shared_ptr<NCController> controller_;
  NCDriver& driver_;
  Environment environment_;
  std::shared_ptr<TestLabController> lab_;
  std::unique_ptr<SetupDemoPlayback> demo_;
  OnboardingStep step_ = OnboardingStep::intro;
  MicStatus micStatus_ = MicStatus::unknown;
  bool finishing_ = false;
  Parts parts_;
  NCShownRefresh* shownRefresh_ = nullptr;
  NCDriver::ObserverId driverObserver_ = 0;
  Signal<NCController::Field>::ScopedConnection controllerWatch_;
  Signal<>::ScopedConnection labWatch_;
};

}  // namespace veyra::nc
