#pragma once

// Symbols: the system symbol names the views use, drawn with the Lucide
// icons shipped in the application's resource folder as "lucide-<name>.svg".
// Icons are stroked outlines drawn in one colour.

#include <QRectF>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "VeyraNC/UI/Fonts.h"
#include "VeyraNC/UI/Palette.h"

class QPainter;

namespace veyra::nc {

struct NCSymbolMapping {
  std::string_view systemName;  // "info.circle"
  std::string_view lucideName;  // "info"
};

// Every system symbol the views name, with its Lucide icon.
const std::vector<NCSymbolMapping>& symbolTable();
// The Lucide icon for a system symbol; nothing for a name not in the table.
std::optional<std::string_view> lucideNameForSymbol(std::string_view systemName);

// "lucide-<name>.svg" in the application's resource folder, when present.
std::optional<std::filesystem::path> lucideIconFile(std::string_view lucideName);

// Draws a Lucide icon scaled to fit `rect` in `color`; `strokeWidth` in the
// icon's own 24-unit grid. Answers false (and draws nothing) for an icon that
// is missing or unreadable; that is logged once per name.
bool drawLucideIcon(QPainter& painter, const QRectF& rect, std::string_view lucideName,
                    NCColor color, double strokeWidth = 2.0);

// The square a symbol at a font size takes (as the platform's symbol images
// size themselves from the font).
double symbolSide(double pointSize);
// Draws a system symbol centred on `center` at a font size and weight.
bool drawSymbol(QPainter& painter, QPointF center, std::string_view systemName, double pointSize,
                FontWeight weight, NCColor color);

}  // namespace veyra::nc
