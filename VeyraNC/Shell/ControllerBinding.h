#pragma once
// Binds the application's one NCController to the shell: the shell's view of
// the controller, the status panel as the controller's panel service and the
// application's NCDriver as its driver service. Main actor only.

#include <memory>

#include "VeyraNC/Driver/NCDriver.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/Shell/NCStatusHUD.h"
#include "VeyraNC/Shell/ShellController.h"

namespace veyra::nc {

// The shell's commands and the quit wait on the real controller.
class NCControllerShellBinding final : public NCShellController {
 public:
  explicit NCControllerShellBinding(std::shared_ptr<NCController> controller);
  RunState runState() const override;
  void start() override { controller_->start(); }
  void stop() override { controller_->stop(); }
  void cancelStart() override { controller_->cancelStart(); }
  void toggle() override { controller_->toggle(); }
  std::optional<std::string> prewarmingEngineID() const override {
    return controller_->prewarmingEngineID();
  }
  platform::concurrency::Task<void> waitForPrewarm(platform::concurrency::Duration limit) override {
    return controller_->waitForPrewarm(limit);
  }
  const std::shared_ptr<NCController>& controller() const { return controller_; }

 private:
  std::shared_ptr<NCController> controller_;
  Signal<NCController::Field>::ScopedConnection connection_;
};

// The floating status panel as the controller drives it.
class NCStatusHUDPanel final : public NCStatusPanel {
 public:
  explicit NCStatusHUDPanel(NCStatusHUD& hud) : hud_(hud) {}
  std::optional<std::string> latestStage() const override { return hud_.latestStage(); }
  void setLatestStage(std::optional<std::string> stage) override {
    hud_.setLatestStage(std::move(stage));
  }
  std::optional<NCStatusHUDPhase> phase() const override { return hud_.phase(); }
  void followRunState(const NCRunState& state, std::optional<std::string> stage, bool restarting,
                      std::function<void()> onCancel) override;
  void show(NCStatusHUDPhase phase, double hideDelaySeconds, bool keepOpen) override {
    hud_.show(phase, keepOpen ? std::nullopt : std::optional<double>(hideDelaySeconds));
  }

 private:
  NCStatusHUD& hud_;
};

// The application's one NCDriver as the controller's driver service: every
// device-list refresh of the controller recomputes the driver's state. The
// driver outlives the controller.
class NCDriverStatusAdapter final : public NCDriverStatus {
 public:
  explicit NCDriverStatusAdapter(NCDriver& driver) : driver_(driver) {}
  void refresh() override { driver_.refresh(); }

 private:
  NCDriver& driver_;
};

NCShellController::RunState shellRunState(const NCRunState& state);

}  // namespace veyra::nc
