#pragma once

// Shapes of the design system: rounded rectangles with continuous corners
// (approximated by one cubic per corner that starts further along the edge
// than a circular arc would) and 0.5-pt borders drawn inside the shape.

#include <QPainterPath>
#include <QRectF>

#include "VeyraNC/UI/Palette.h"

class QPainter;

namespace veyra::nc {

inline constexpr double kBorderWidth = 0.5;

// A rounded rectangle with continuous corners of `radius`. When the corner
// curve does not fit (a capsule), the corners become circular arcs of at most
// half the shorter side.
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);
// The capsule of `rect`: ends of half its height.
QPainterPath capsule(const QRectF& rect);

void fillPath(QPainter& painter, const QPainterPath& path, NCColor color);
// The 0.5-pt border of a rounded rectangle, drawn inside its edge (inset by
// half the line width): butt caps, miter joins, miter limit 10.
void strokeInnerBorder(QPainter& painter, const QRectF& rect, double radius, NCColor color);
// The same for a circle inscribed in `rect`.
void strokeInnerCircle(QPainter& painter, const QRectF& rect, NCColor color);

}  // namespace veyra::nc
