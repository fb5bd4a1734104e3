// NCText: one line of text in a design-system style, cut with an ellipsis when too long.
#include "VeyraNC/UI/Text.h"

#include <QPainter>

#include <cmath>

namespace veyra::nc {

NCText::NCText(const QString& text, const NCTextStyle& style, QWidget* parent)
    : QWidget(parent), text_(text), style_(style) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void NCText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void NCText::setStyle(const NCTextStyle& style) {
  style_ = style;
  updateGeometry();
  update();
}

void NCText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void NCText::setElided(bool elided) {
  elided_ = elided;
  updateGeometry();
  update();
}

QString NCText::shownText() const {
  return elided_ ? elidedText(style_, text_, width()) : styledText(style_, text_);
}

double NCText::naturalWidth() const { return textWidth(style_, text_); }

QSize NCText::sizeHint() const {
  return {static_cast<int>(std::ceil(naturalWidth())),
          static_cast<int>(std::ceil(textMetrics(style_).height))};
}

QSize NCText::minimumSizeHint() const {
  const QSize hint = sizeHint();
  return elided_ ? QSize(0, hint.height()) : hint;
}

void NCText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  drawText(painter, QRectF(rect()), alignment_, text_, style_, elided_);
}

}  // namespace veyra::nc
