// The application's one fixed dark palette.
#include "VeyraNC/UI/Palette.h"

#include <QColor>

namespace veyra::nc {

QColor NCColor::qcolor() const {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                          static_cast<float>(blue), static_cast<float>(opacity));
}

}  // namespace veyra::nc
