#pragma once
// The shell's parts as services of the application's one NCController: the
// status panel as its panel service and the application's NCDriver as its
// driver service. Main actor only.

#include <memory>

#include "VeyraNC/Driver/NCDriver.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/Shell/NCStatusHUD.h"

namespace veyra::nc {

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
  platform::concurrency::Task<NCHostOutlook> hostOutlook() override;
  void startHost() override { driver_.startInstalledHost(); }
  std::string hostFailureText() const override { return driver_.hostFailureText(); }
  bool offersHostStart() const override;

 private:
  NCDriver& driver_;
};

}  // namespace veyra::nc
