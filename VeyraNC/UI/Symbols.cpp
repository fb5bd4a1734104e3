// Symbols drawn with the Lucide icons shipped in the resource folder.
#include "VeyraNC/UI/Symbols.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <memory>
#include <set>
#include <string>

#include "platform/foundation/Log.h"

namespace veyra::nc {

// Turns system symbol names into icon drawings in one colour. drawSymbol looks the name up in the
// table, derives a square and a stroke width, and hands over to drawLucideIcon, which rewrites
// colour and stroke in the SVG text and renders the result. The SVG text is read once per name and
// kept in a function-local cache, and two function-local sets remember which failures were already
// logged. A failed lookup or load makes the draw functions return false before anything is
// painted.
const std::vector<NCSymbolMapping>& symbolTable() {
  static const std::vector<NCSymbolMapping> table{
      {"info.circle", "info"},
      {"chevron.up.chevron.down", "chevrons-up-down"},
      {"questionmark", "question-mark"},
      {"mic.fill", "mic"},
      {"speaker.wave.2.fill", "volume-2"},
      {"checkmark.circle.fill", "circle-check"},
  };
  return table;
}

// A linear scan in which the first match wins. The returned view points at a string literal of the
// table, so it stays valid after the call.
std::optional<std::string_view> lucideNameForSymbol(std::string_view systemName) {
  for (const auto& entry : symbolTable())
    if (entry.systemName == systemName) return entry.lucideName;
  return std::nullopt;
}

std::optional<std::filesystem::path> lucideIconFile(std::string_view lucideName) {
  const auto resources = applicationResources();
  if (!resources) return std::nullopt;
  return resources->url("lucide-" + std::string(lucideName), "svg");
}

namespace {

const platform::foundation::Logger& iconLog() {
  static const platform::foundation::Logger log("app.marovel.veyra", "icons");
  return log;
}

// The icon's text, read once per name; empty when missing.
const QByteArray& iconSource(std::string_view lucideName) {
  static QHash<QString, QByteArray> cache;
  const QString key =
      QString::fromUtf8(lucideName.data(), static_cast<qsizetype>(lucideName.size()));
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  QByteArray source;
  if (const auto file = lucideIconFile(lucideName)) {
    QFile f(QString::fromStdString(file->string()));
    if (f.open(QIODevice::ReadOnly)) source = f.readAll();
  }
  // A failed read is cached as an empty array too, so a file added later is not picked up while
  // the program runs. The reference points into the hash and may dangle after a later insertion,
  // so use it before asking for another icon.
  return *cache.insert(key, source);
}

}  // namespace

bool drawLucideIcon(QPainter& painter, const QRectF& rect, std::string_view lucideName,
                    NCColor color, double strokeWidth) {
  static std::set<std::string, std::less<>> reported;
  const QByteArray& source = iconSource(lucideName);
  QByteArray xml = source;
  // HexRgb carries no alpha, so the colour's opacity is applied through the painter further down.
  xml.replace("currentColor", color.qcolor().name(QColor::HexRgb).toLatin1());
  // Matches this exact text only: an icon file that writes its stroke width differently keeps its
  // own.
  xml.replace("stroke-width=\"2\"",
              QByteArray("stroke-width=\"") + QByteArray::number(strokeWidth) + "\"");
  QSvgRenderer renderer;
  if (source.isEmpty() || !renderer.load(xml)) {
    // insert reports true only the first time, so a widget that repaints constantly logs a missing
    // icon once.
    if (reported.insert(std::string(lucideName)).second)
      iconLog().errorf("VeyraNC: no icon lucide-%.*s", static_cast<int>(lucideName.size()),
                       lucideName.data());
    return false;
  }
  painter.save();
  // Multiplied rather than set, so a fade already on the painter is kept: 0.5 on the painter and
  // 0.4 in the colour give 0.2.
  painter.setOpacity(painter.opacity() * color.opacity);
  renderer.render(&painter, rect);
  painter.restore();
  return true;
}

double symbolSide(double pointSize) { return pointSize * 1.3; }

bool drawSymbol(QPainter& painter, QPointF center, std::string_view systemName, double pointSize,
                FontWeight weight, NCColor color) {
  const auto lucide = lucideNameForSymbol(systemName);
  if (!lucide) {
    static std::set<std::string, std::less<>> reported;
    if (reported.insert(std::string(systemName)).second)
      iconLog().errorf("VeyraNC: no icon for symbol %.*s", static_cast<int>(systemName.size()),
                       systemName.data());
    return false;
  }
  const double side = symbolSide(pointSize);
  // Heavier weights draw heavier strokes, as the symbol font's weights do.
  const double stroke =
      weight >= FontWeight::semibold ? 2.5 : (weight <= FontWeight::light ? 1.5 : 2.0);
  return drawLucideIcon(painter, QRectF(center.x() - side / 2, center.y() - side / 2, side, side),
                        *lucide, color, stroke);
}

}  // namespace veyra::nc
