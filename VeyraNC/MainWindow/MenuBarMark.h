#pragma once

// The tray mark: a microphone, or with incoming clean-up on a half microphone
// and a half speaker, green while their leg runs and gray otherwise (main thread).

#include <QIcon>
#include <QImage>

#include "VeyraNC/MainWindow/ViewTexts.h"

namespace veyra::nc {

// The 16 × 14-pt mark at a device pixel ratio (16 × 14 pixels at 1, 32 × 28 at 2).
QImage menuBarMarkImage(const MenuBarMarkFlags& flags, qreal devicePixelRatio);
// The mark at the primary screen's device pixel ratio (2 without a screen).
QIcon menuBarMarkIcon(const MenuBarMarkFlags& flags);

}  // namespace veyra::nc
