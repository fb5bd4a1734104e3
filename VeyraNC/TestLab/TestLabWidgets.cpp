// Small widgets of the Test Lab window. Main thread (Qt).

#include "VeyraNC/TestLab/TestLabWidgets.h"

#include <QPainter>
#include <QTextLayout>

#include <cmath>

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Shapes.h"

namespace veyra::nc {

namespace {
void antialias(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
}
}  // namespace

// ---- NCTextBlock ----------------------------------------------------------------

NCTextBlock::NCTextBlock(const QString& text, NCTextStyle style, double lineSpacing,
                         QWidget* parent)
    : QWidget(parent), text_(text), style_(std::move(style)), lineSpacing_(lineSpacing) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void NCTextBlock::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

int NCTextBlock::lineCount(int width) const {
  if (text_.isEmpty() || width <= 0) return 0;
  QTextLayout layout(styledText(style_, text_), style_.font.qfont(1, style_.tracking));
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines;
}

int NCTextBlock::heightForWidth(int width) const {
  const int lines = lineCount(width);
  if (lines == 0) return 0;
  const double lineHeight = QFontMetricsF(style_.font.qfont(1, style_.tracking)).height();
  return static_cast<int>(std::ceil(lines * lineHeight + (lines - 1) * lineSpacing_));
}

QSize NCTextBlock::sizeHint() const {
  const int w = width() > 0 ? width() : 400;
  return {w, heightForWidth(w)};
}

QSize NCTextBlock::minimumSizeHint() const {
  return {40, heightForWidth(width() > 0 ? width() : 400)};
}

void NCTextBlock::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  antialias(painter);
  QTextLayout layout(styledText(style_, text_), style_.font.qfont(1, style_.tracking));
  const double lineHeight = QFontMetricsF(layout.font()).height();
  layout.beginLayout();
  double y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width());
    line.setPosition(QPointF(0, y));
    y += lineHeight + lineSpacing_;
  }
  layout.endLayout();
  painter.setPen(style_.color.qcolor());
  layout.draw(&painter, QPointF(0, 0));
}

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
  antialias(painter);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, diameter_, diameter_));
  fillPath(painter, circle, color_);
}

// ---- NCRecordButton ----------------------------------------------------------------

NCRecordButton::NCRecordButton(std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void NCRecordButton::setWord(const QString& word) {
  if (word == text()) return;
  setText(word);
  updateGeometry();
  update();
}

QSize NCRecordButton::sizeHint() const {
  const auto style = NCTextStyles::secondaryButton();
  return {static_cast<int>(std::ceil(textWidth(style, text()) + 8 + 7 + 20)),
          static_cast<int>(std::ceil(textMetrics(style).height + 10))};
}

void NCRecordButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  antialias(painter);
  const QRectF bounds(rect());
  NCSecondaryButtonStyle().paint(painter, bounds, NCButtonLabel::ofText({}),
                                 {isDown(), isEnabled()});
  QPainterPath dot;
  dot.addEllipse(QRectF(10, bounds.center().y() - 4, 8, 8));
  fillPath(painter, dot, NCPalette::error);
  drawText(painter, bounds.adjusted(10 + 8 + 7, 5, -10, -5), Qt::AlignLeft | Qt::AlignVCenter,
           text(), NCTextStyles::secondaryButton());
}

// ---- NCWorkBar -----------------------------------------------------------------------

NCWorkBar::NCWorkBar(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NCWorkBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  antialias(painter);
  fillPath(painter, capsule(QRectF(0, 0, 96, 3)), NCPalette::trackFill);
  fillPath(painter, capsule(QRectF(0, 0, 34, 3)), NCPalette::accent);
}

}  // namespace veyra::nc
