// NCText: one line of text in a design-system style, cut with an ellipsis when
// too long; NCWrappedText: text wrapped onto the lines its width needs.
#include "VeyraNC/UI/Text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace veyra::nc {

NCText::NCText(const QString& text, const NCTextStyle& style, QWidget* parent)
    : QWidget(parent), text_(text), style_(style) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void NCText::setText(const QString& text) {
  if (text == text_) return;
  // A new text of the same size (a level or a clock ticking in mono digits)
  // only repaints; the window is laid out again only when the size changes.
  const QSize before = sizeHint();
  text_ = text;
  naturalWidth_.reset();
  setAccessibleName(text);
  if (sizeHint() != before) updateGeometry();
  update();
}

void NCText::setStyle(const NCTextStyle& style) {
  style_ = style;
  naturalWidth_.reset();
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

double NCText::naturalWidth() const {
  if (!naturalWidth_) naturalWidth_ = textWidth(style_, text_);
  return *naturalWidth_;
}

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

// ---- NCWrappedText ----------------------------------------------------------------

namespace {

// Lays `text` out in lines of `width` from the top, and draws it with its
// first line at `origin` when given a painter. Answers the number of lines and
// their height.
std::pair<int, double> layOut(const QString& text, const NCTextStyle& style,
                              const NCWrapping& wrapping, double width, QPainter* painter = nullptr,
                              QPointF origin = {}) {
  if (text.isEmpty()) return {0, 0};
  const QFont font = style.font.qfont(1, style.tracking);
  QTextLayout layout(styledText(style, text), font);
  if (wrapping.breaksLongWords) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
  }
  const double fontHeight = QFontMetricsF(font).height();
  layout.beginLayout();
  double y = 0;
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1.0, width));
    if (lines > 0) y += wrapping.lineSpacing;
    line.setPosition(QPointF(0, y));
    y += wrapping.wholePixelLines ? line.height() : fontHeight;
    ++lines;
  }
  layout.endLayout();
  if (painter) {
    painter->setPen(style.color.qcolor());
    layout.draw(painter, origin);
  }
  return {lines, y};
}

}  // namespace

NCWrappedText::NCWrappedText(const QString& text, const NCTextStyle& style, NCWrapping wrapping,
                             QWidget* parent)
    : QWidget(parent), text_(text), style_(style), wrapping_(wrapping) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void NCWrappedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

int NCWrappedText::lineCount() const {
  const QMargins m = contentsMargins();
  return layOut(text_, style_, wrapping_, width() - m.left() - m.right()).first;
}

int NCWrappedText::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const double h = layOut(text_, style_, wrapping_, width - m.left() - m.right()).second;
  return static_cast<int>(std::ceil(h)) + m.top() + m.bottom();
}

QSize NCWrappedText::sizeHint() const {
  const int w = width() > 0 ? width() : 400;
  return {w, heightForWidth(w)};
}

QSize NCWrappedText::minimumSizeHint() const { return {40, heightForWidth(std::max(width(), 40))}; }

void NCWrappedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QMargins m = contentsMargins();
  layOut(text_, style_, wrapping_, width() - m.left() - m.right(), &painter,
         QPointF(m.left(), m.top()));
}

}  // namespace veyra::nc
