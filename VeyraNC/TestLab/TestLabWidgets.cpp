// Small widgets of the Test Lab window. Main thread (Qt).

#include "VeyraNC/TestLab/TestLabWidgets.h"

#include <QPainter>

#include <cmath>

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Shapes.h"

namespace veyra::nc {

namespace {
// Draws the Test Lab's Record button and its fixed progress bar from the shared palette, text
// styles and shapes. The button has the secondary style paint its frame with an empty label, then
// adds its own dot and word on top. sizeHint and paintEvent spell out the same spacing separately,
// so a change to one needs the other.
void antialias(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
}
}  // namespace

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
  // The same word costs no relayout or repaint. A new one changes the preferred width, so it needs
  // updateGeometry as well as update.
  if (word == text()) return;
  setText(word);
  updateGeometry();
  update();
}

QSize NCRecordButton::sizeHint() const {
  const auto style = NCTextStyles::secondaryButton();
  // 8 for the dot, 7 for the gap, 10 of padding at each end: a word 40 wide gives 75.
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
