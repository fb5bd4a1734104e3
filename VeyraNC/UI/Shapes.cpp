// Shapes of the design system.
#include "VeyraNC/UI/Shapes.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace veyra::nc {

namespace {

// One corner curve: it leaves the edge 1.28 r from the corner and its control
// points sit 0.373 r from it, so the curvature grows gradually instead of
// jumping at the tangent points as a circular arc's does.
constexpr double kReach = 1.28;
constexpr double kControl = 0.373;
// A circular quarter arc as a cubic.
constexpr double kCircleControl = 1.0 - 0.5522847498;

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  const QRectF r = rect.normalized();
  const double half = std::min(r.width(), r.height()) / 2;
  radius = std::clamp(radius, 0.0, half);
  if (radius <= 0) {
    path.addRect(r);
    return path;
  }
  double a = radius * kReach, b = radius * kControl;
  if (a > half) {
    a = radius;
    b = radius * kCircleControl;
  }
  const double l = r.left(), t = r.top(), rt = r.right(), bt = r.bottom();
  path.moveTo(l + a, t);
  path.lineTo(rt - a, t);
  path.cubicTo(rt - b, t, rt, t + b, rt, t + a);
  path.lineTo(rt, bt - a);
  path.cubicTo(rt, bt - b, rt - b, bt, rt - a, bt);
  path.lineTo(l + a, bt);
  path.cubicTo(l + b, bt, l, bt - b, l, bt - a);
  path.lineTo(l, t + a);
  path.cubicTo(l, t + b, l + b, t, l + a, t);
  path.closeSubpath();
  return path;
}

QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  const double radius = std::min(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void fillPath(QPainter& painter, const QPainterPath& path, NCColor color) {
  painter.fillPath(path, color.qcolor());
}

namespace {

QPen borderPen(NCColor color) {
  QPen pen(color.qcolor());
  pen.setWidthF(kBorderWidth);
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  pen.setMiterLimit(10);
  return pen;
}

}  // namespace

void strokeInnerBorder(QPainter& painter, const QRectF& rect, double radius, NCColor color) {
  const double inset = kBorderWidth / 2;
  painter.save();
  painter.setPen(borderPen(color));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(continuousRoundedRect(rect.adjusted(inset, inset, -inset, -inset),
                                         std::max(0.0, radius - inset)));
  painter.restore();
}

void strokeInnerCircle(QPainter& painter, const QRectF& rect, NCColor color) {
  const double inset = kBorderWidth / 2;
  painter.save();
  painter.setPen(borderPen(color));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(rect.adjusted(inset, inset, -inset, -inset));
  painter.restore();
}

}  // namespace veyra::nc
