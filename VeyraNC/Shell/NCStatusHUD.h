#pragma once
// The floating status panel: a small frameless panel near the bottom of the
// screen under the pointer that says what noise cancellation is doing while
// the main window is not in front (starting and its stage, running, failed,
// finishing a model preparation before quitting). It never takes the keyboard
// focus, neither when shown nor when clicked. Its two timers (the delayed
// starting display and the auto-hide) run on the main loop's clock, so tests
// drive them in virtual time. Main actor only.

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeyraNC/EngineControl/NCControllerServices.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {

// The panel's two lines for a phase.
QString statusHUDTitle(const NCStatusHUDPhase& phase);
QString statusHUDDetail(const NCStatusHUDPhase& phase);

// The panel's content: indicator, title and detail, and a Cancel button in the
// starting phase.
class NCStatusHUDView final : public QWidget {
  Q_OBJECT
 public:
  explicit NCStatusHUDView(QWidget* parent = nullptr);
  void setPhase(const NCStatusHUDPhase& phase, std::function<void()> cancel);
  const NCStatusHUDPhase& phase() const { return phase_; }
  QString titleText() const;
  QString detailText() const;
  QAbstractButton* cancelButton() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  NCStatusHUDPhase phase_;
  std::function<void()> cancelAction_;
  class Indicator* indicator_ = nullptr;
  class NCText* title_ = nullptr;
  class NCText* detail_ = nullptr;
  class NCButton* cancel_ = nullptr;
};

class NCStatusHUD {
 public:
  using RunState = NCRunState::Kind;
  // Delays on the main loop's clock.
  static constexpr double kStartingDisplayDelaySeconds = 0.8;
  static constexpr double kRunningAutoHideSeconds = 1.6;
  static constexpr double kFailedAutoHideSeconds = 5.0;
  // The panel's bottom edge sits this far above the bottom of the visible screen area.
  static constexpr int kBottomMargin = 96;

  explicit NCStatusHUD(platform::concurrency::RunLoop& mainLoop);
  ~NCStatusHUD();
  NCStatusHUD(const NCStatusHUD&) = delete;
  NCStatusHUD& operator=(const NCStatusHUD&) = delete;

  // The process's panel on the application's main loop (installShared first).
  static NCStatusHUD& shared();
  static void installShared(platform::concurrency::RunLoop& mainLoop);

  // Whether the main window exists and is the active window; the panel stays
  // away while it is.
  void setMainWindowIsKey(std::function<bool()> query) { mainWindowIsKey_ = std::move(query); }

  // Called on every change of the run state; `message` is the failure text.
  void followRunState(RunState state, const std::string& message, std::optional<std::string> stage,
                      bool restarting, std::function<void()> onCancel);
  // Shows `phase`; hides it again after `autoHideAfter` seconds when given.
  void show(const NCStatusHUDPhase& phase, std::optional<double> autoHideAfter);
  void hide();

  const std::optional<NCStatusHUDPhase>& phase() const { return phase_; }
  const std::optional<std::string>& latestStage() const { return latestStage_; }
  void setLatestStage(std::optional<std::string> stage) { latestStage_ = std::move(stage); }
  // The panel window once shown the first time; nothing before.
  QWidget* panel() const { return panel_; }
  bool isVisible() const;
  bool hasPendingShow() const;
  bool hasPendingHide() const;

 private:
  void cancelPendingShow();
  void positionPanel();

  platform::concurrency::RunLoop& loop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  QPointer<QWidget> panel_;
  NCStatusHUDView* view_ = nullptr;
  platform::concurrency::TimerHandle hideTask_;
  platform::concurrency::TimerHandle pendingShow_;
  std::function<void()> onCancel_;
  std::optional<NCStatusHUDPhase> phase_;
  std::optional<std::string> latestStage_;
  std::function<bool()> mainWindowIsKey_;
};

}  // namespace veyra::nc
