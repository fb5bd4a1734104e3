#pragma once

// The voice-detection picker: one segment per level, bound to the controller's
// voice-detection aggressiveness. The main window, the tray panel and the
// settings show it; it is no window, so any window may include it. Main
// thread only.

#include <QWidget>

#include "VeyraNC/EngineControl/EngineChoice.h"

namespace veyra::nc {

class NCController;
template <class T>
class NCSegmented;

NCSegmented<VADAggressiveness>* voiceDetectionPicker(NCController* controller,
                                                     QWidget* parent = nullptr);

}  // namespace veyra::nc
