/*
 * Adapts the application's controller to the engine interface that the Test Lab works against.
 * Most calls are forwarded as they are; the run state is translated into the Test Lab's own
 * enumeration, and the picked engine is looked up among the visible rows. The constructor
 * subscribes to the controller's changes, filters them by field and emits a signal without
 * arguments, so a listener has to read the values back through the getters. Sharing ownership of
 * the controller keeps it alive as long as the link.
 */
#pragma once

// The Test Lab's view of the application's NCController: reads and writes go
// straight to the controller, and every change of a field the Test Lab
// depends on is passed on. Main actor only.

#include <memory>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/TestLab/TestLabEngineLink.h"

namespace veyra::nc {

class NCControllerTestLabLink final : public TestLabEngineLink {
 public:
  explicit NCControllerTestLabLink(std::shared_ptr<NCController> controller);

  TestLabRunState runState() const override;
  void start() override { controller_->start(); }
  std::optional<std::string> loadingStage() const override { return controller_->loadingStage(); }
  std::optional<std::string> prewarmState() const override { return controller_->prewarmState(); }
  std::vector<EngineOption> visibleEngineOptions() const override {
    return controller_->visibleEngineOptions();
  }
  EngineOption effectiveEngineOption() const override { return controller_->effectiveEngine(); }
  NCMode mode() const override { return controller_->mode(); }
  // Empty when the selected ID is not among the visible rows, whereas effectiveEngineOption()
  // returns an option in every case.
  std::optional<EngineOption> pickedEngineOption() const override;
  void setSelectedEngineID(const std::string& engineID) override {
    controller_->setSelectedEngineID(engineID);
  }
  std::vector<veyra::pipeline::AudioDeviceInfo> speakerDevices() const override {
    return controller_->speakerDevices();
  }
  std::optional<std::uint32_t> selectedSpeakerID() const override {
    return controller_->selectedSpeakerID();
  }
  std::optional<std::uint32_t> selectedInputID() const override {
    return controller_->selectedInputID();
  }
  bool incomingNCEnabled() const override { return controller_->incomingNCEnabled(); }
  void setIncomingNCEnabled(bool enabled) override { controller_->setIncomingNCEnabled(enabled); }
  Signal<>& changed() override { return changed_; }

  const std::shared_ptr<NCController>& controller() const { return controller_; }

 private:
  std::shared_ptr<NCController> controller_;
  Signal<> changed_;
  // Declared last, so it is destroyed first: the connection handle goes while changed_, which its
  // callback emits, still exists. Keep it below both members.
  Signal<NCController::Field>::ScopedConnection forward_;
};

}  // namespace veyra::nc
