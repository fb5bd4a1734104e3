// Small marks of the design system: the dot and the icon (main thread).
#include "VeyraNC/UI/Marks.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "VeyraNC/UI/Shapes.h"

namespace veyra::nc {

// ---- NCDot ------------------------------------------------------------------------

NCDot::NCDot(double diameter, NCColor color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NCDot::setColor(NCColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

QSize NCDot::sizeHint() const {
  const int side = static_cast<int>(std::ceil(diameter_));
  return {side, side};
}

void NCDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, diameter_, diameter_));
  fillPath(painter, circle, color_);
}

}  // namespace veyra::nc
