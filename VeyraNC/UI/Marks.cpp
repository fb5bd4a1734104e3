// Small marks of the design system: the dot and the icon (main thread).
#include "VeyraNC/UI/Marks.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Symbols.h"

namespace veyra::nc {

// ---- NCDot ------------------------------------------------------------------------

NCDot::NCDot(double diameter, NCColor color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), color_(color) {
  // A fixed policy makes layouts keep the dot at its sizeHint instead of stretching it.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NCDot::setColor(NCColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

QSize NCDot::sizeHint() const {
  // Rounded up so that a fractional diameter is not clipped: 7.5 asks for 8 pixels.
  const int side = static_cast<int>(std::ceil(diameter_));
  return {side, side};
}

void NCDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  // Uses the exact diameter from the top left corner, so a 7.5 dot in an 8-pixel widget leaves
  // half a pixel free at the right and bottom.
  circle.addEllipse(QRectF(0, 0, diameter_, diameter_));
  fillPath(painter, circle, color_);
}

// ---- NCIcon -----------------------------------------------------------------------

NCIcon::NCIcon(std::string lucideName, double size, NCColor color, QWidget* parent)
    : NCIcon(std::move(lucideName), false, size, color, parent) {}

// The parent owns the new icon; without a parent, the caller must delete it.
NCIcon* NCIcon::symbol(std::string systemName, double pointSize, NCColor color, QWidget* parent) {
  return new NCIcon(std::move(systemName), true, pointSize, color, parent);
}

NCIcon::NCIcon(std::string name, bool isSymbol, double size, NCColor color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), isSymbol_(isSymbol), size_(size), color_(color) {
  // side() reads isSymbol_ and size_, which the initialiser list has already set.
  const int side = static_cast<int>(std::ceil(this->side()));
  setFixedSize(side, side);
  // Clicks pass through to the widget underneath, so an icon placed on a button does not block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// For a symbol, size_ is a point size that symbolSide turns into a box side; otherwise it is the
// side itself.
double NCIcon::side() const { return isSymbol_ ? symbolSide(size_) : size_; }

void NCIcon::setColor(NCColor color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

QSize NCIcon::sizeHint() const {
  const int side = static_cast<int>(std::ceil(this->side()));
  return {side, side};
}

void NCIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isSymbol_) {
    drawSymbol(painter, QRectF(rect()).center(), name_, size_, FontWeight::regular, color_);
    return;
  }
  // Centres the exact size in the rounded-up widget: 14.5 in 15 pixels starts at 0.25.
  const QRectF square((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  drawLucideIcon(painter, square, name_, color_);
}

}  // namespace veyra::nc
