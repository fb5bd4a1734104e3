// The voice-detection picker bound to the controller (main thread).
#include "VeyraNC/MainWindow/VoiceDetectionPicker.h"

#include <vector>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/MainWindow/ViewTexts.h"
#include "VeyraNC/UI/Controls.h"

namespace veyra::nc {

// The options keep the order of kVADAggressivenessAllCases. Both lambdas hold the raw controller
// pointer, so the controller must outlive the control. The level is read and written through the
// controller, which leaves no second copy here to keep in step.
NCSegmented<VADAggressiveness>* voiceDetectionPicker(NCController* controller, QWidget* parent) {
  std::vector<NCSegmented<VADAggressiveness>::Option> levels;
  for (const auto level : kVADAggressivenessAllCases)
    levels.push_back({level, QString::fromStdString(vadLevelTitle(level))});
  return new NCSegmented<VADAggressiveness>(
      levels,
      {[controller] { return controller->vadAggressiveness(); },
       [controller](VADAggressiveness v) { controller->setVADAggressiveness(v); }},
      false, parent);
}

}  // namespace veyra::nc
