#pragma once

// The Test Lab window's content: three numbered steps (read aloud or pick a
// demo voice, add noise, pick a model and listen) over a transport bar that
// plays the noisy mix into "Veyra Audio"; on a screen too short for them the
// steps scroll, and the transport and the Noisy/Cleaned control stay in view.
// It owns its TestLabController for its whole life and redraws from it and
// from the engine control. Closing it stops recording, playback and a pending
// Play. Main thread (Qt).

#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

#include "VeyraNC/Support/Signal.h"
#include "VeyraNC/TestLab/TestLabController.h"
#include "VeyraNC/TestLab/TestLabEngineLink.h"
#include "VeyraNC/TestLab/TestLabPlayFlow.h"
#include "platform/concurrency/RunLoop.h"

class QLabel;
class QGraphicsOpacityEffect;
class QScrollArea;

namespace veyra::nc {

class NCCard;
class NCMenuRow;
class NCPrimaryButton;
class NCText;
class NCToggle;
class NCWaveform;
class NCSegmentedBase;
class NCStackRow;
class NCWrappedText;
class NCRecordButton;
class NCDot;
class NCShownRefresh;

class TestLabView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 452;

  TestLabView(platform::concurrency::RunLoop& mainLoop, TestLabEngineLink& link,
              std::optional<std::filesystem::path> resources = std::nullopt,
              QWidget* parent = nullptr);
  ~TestLabView() override;

  TestLabController& lab() const { return *lab_; }
  TestLabPlayFlow& playFlow() { return *playFlow_; }

  // ---- actions and bindings ----------------------------------------------------
  QString subtitle() const;
  void toggleRecording();
  void togglePlayback();
  TestLabController::DemoVoice demoVoiceSelection() const;
  void setDemoVoiceSelection(TestLabController::DemoVoice voice);
  void chooseNoise(TestLabController::NoiseKind kind);
  void pickModel(const EngineOption& row);
  // Everything that is still going stops: a recording, a playback, a wait
  // for noise cancellation. The window's close does this.
  void stopEverything();

  // ---- what is on screen (tests) -------------------------------------------------
  struct Parts {
    NCRecordButton* recordButton = nullptr;
    NCText* elapsed = nullptr;
    NCSegmentedBase* demoVoice = nullptr;
    QWidget* voiceLine = nullptr;
    NCText* voiceText = nullptr;
    NCWaveform* sourceWave = nullptr;
    QWidget* hintLine = nullptr;
    NCMenuRow* noiseRow = nullptr;
    NCStackRow* amountRow = nullptr;
    NCSegmentedBase* amount = nullptr;
    QWidget* mixRow = nullptr;
    NCText* snrText = nullptr;
    NCMenuRow* modelRow = nullptr;
    QWidget* preparationLine = nullptr;
    NCText* optimizingText = nullptr;
    NCText* preparationText = nullptr;
    NCWrappedText* sentence = nullptr;
    NCToggle* cleanupToggle = nullptr;
    NCSegmentedBase* comparison = nullptr;
    // The Noisy/Cleaned row: in the step's card, or, while the steps scroll,
    // lifted out of them to just above the transport.
    QWidget* comparisonRow = nullptr;
    NCWrappedText* problem = nullptr;
    // The steps scroll here when the screen is too short for them.
    QScrollArea* stepsArea = nullptr;
    QWidget* transport = nullptr;
    NCPrimaryButton* playButton = nullptr;
    NCText* timeText = nullptr;
    NCDot* stateDot = nullptr;
    NCText* stateText = nullptr;
  };
  const Parts& parts() const { return parts_; }
  // Whether the Noisy/Cleaned row is out of its card, above the transport.
  bool comparisonLifted() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* buildStepOne();
  QWidget* buildStepTwo();
  QWidget* buildStepThree();
  QWidget* buildTransport();
  void refresh();
  void rebuildModelMenu();
  // Moves the Noisy/Cleaned row out of its card to above the transport, or back.
  void liftComparison(bool lift);

  platform::concurrency::RunLoop& mainLoop_;
  TestLabEngineLink& link_;
  std::shared_ptr<TestLabController> lab_;
  std::unique_ptr<TestLabPlayFlow> playFlow_;
  Parts parts_;
  QWidget* cardSlot_ = nullptr;
  QWidget* liftedSlot_ = nullptr;
  std::vector<EngineOption> menuRows_;  // what the model menu lists
  QGraphicsOpacityEffect* playDimming_ = nullptr;
  NCShownRefresh* shownRefresh_ = nullptr;
  Signal<>::ScopedConnection labWatch_;
  Signal<>::ScopedConnection linkWatch_;
};

}  // namespace veyra::nc
