// The small interactive controls of the design system.
#include "VeyraNC/UI/Controls.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Symbols.h"

namespace veyra::nc {

// Draws and drives the design system's buttons, switch and segmented control on plain Qt widgets.
// Button styles measure and paint a label, and the button widget only passes them its bounds and
// state, so a style's size and paint must use the same padding. The switch and the segmented
// control keep a value between 0 and 1 that an animation moves, and paint positions, colours and
// opacities from it. The switch treats its binding as the truth and reads it back after a write,
// while the segmented control shows what it is told through showSelection and only reports clicks.
QEasingCurve easeOut() {
  // The standard ease-out timing curve: cubic Bézier (0, 0) (0.58, 1).
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  return curve;
}

// Blends each channel, opacity included, in a straight line: t 0 gives the first colour and 1 the
// second. t is not clamped, so callers keep it in that range.
NCColor mix(NCColor from, NCColor to, double t) {
  auto lerp = [t](double a, double b) { return a + (b - a) * t; };
  return {lerp(from.red, to.red), lerp(from.green, to.green), lerp(from.blue, to.blue),
          lerp(from.opacity, to.opacity)};
}

namespace {

void prepare(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Rounds up so that text is not cut off, but first takes away a tiny amount, so a size of
// 40.0000000001 from floating-point error stays 40 instead of becoming 41. A real fraction such as
// 40.2 still gives 41.
QSize ceilSize(QSizeF s) {
  return {static_cast<int>(std::ceil(s.width() - 1e-9)),
          static_cast<int>(std::ceil(s.height() - 1e-9))};
}

// A label's size in a text style: the text, or the symbol at the style's size.
QSizeF labelSize(const NCButtonLabel& label, const NCTextStyle& style) {
  // A symbol wins over the text when both are set, and is measured as a square. paintLabel makes
  // the same choice; if the two differed, a button would be sized for one and paint the other.
  if (!label.symbol.empty()) {
    const double side = symbolSide(style.font.size);
    return {side, side};
  }
  return {textWidth(style, label.text), textMetrics(style).height};
}

void paintLabel(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
                const NCTextStyle& style, FontWeight symbolWeight) {
  if (!label.symbol.empty()) {
    drawSymbol(painter, bounds.center(), label.symbol, style.font.size, symbolWeight, style.color);
    return;
  }
  drawText(painter, bounds, Qt::AlignCenter, label.text, style);
}

}  // namespace

// --- NCIconButtonStyle ---------------------------------------------------------

QSizeF NCIconButtonStyle::size(const NCButtonLabel&) const { return {22, 22}; }

void NCIconButtonStyle::paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
                              NCButtonState state) const {
  // The circle keeps its 22 points and is centred, even if the button is given larger bounds.
  const QRectF circle(bounds.center() - QPointF(11, 11), QSizeF(22, 22));
  QPainterPath path;
  path.addEllipse(circle);
  fillPath(painter, path,
           state.pressed ? NCPalette::controlPressedBackground : NCPalette::controlBackground);
  painter.save();
  painter.setClipPath(path);
  paintLabel(painter, circle, label, NCTextStyles::iconButton(), FontWeight::semibold);
  painter.restore();
  // Drawn after the clip is lifted, so the circle's clip does not cut into the border's edge.
  strokeInnerCircle(painter, circle, NCPalette::controlBorder);
}

// --- NCQuietButtonStyle --------------------------------------------------------

QSizeF NCQuietButtonStyle::size(const NCButtonLabel& label) const {
  // The extra 12 by 10 is the padding that paint takes off again: 6 at each side, 5 above and
  // below.
  return labelSize(label, NCTextStyles::quietButton()) + QSizeF(12, 10);
}

void NCQuietButtonStyle::paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
                               NCButtonState state) const {
  painter.save();
  // Set inside save and restore, so the dimming does not leak into later drawing.
  painter.setOpacity(state.enabled ? 1.0 : 0.4);
  const NCTextStyle style = NCTextStyles::quietButton().withColor(
      state.pressed ? NCPalette::text : NCPalette::textSecondary);
  paintLabel(painter, bounds.adjusted(6, 5, -6, -5), label, style, FontWeight::regular);
  painter.restore();
}

// --- NCSecondaryButtonStyle ----------------------------------------------------

QSizeF NCSecondaryButtonStyle::size(const NCButtonLabel& label) const {
  // 20 by 10 of padding, matching the 10 and 5 that paint takes off each edge.
  return labelSize(label, NCTextStyles::secondaryButton()) + QSizeF(20, 10);
}

void NCSecondaryButtonStyle::paint(QPainter& painter, const QRectF& bounds,
                                   const NCButtonLabel& label, NCButtonState state) const {
  const QPainterPath shape = continuousRoundedRect(bounds, 7);
  fillPath(painter, shape,
           state.pressed ? NCPalette::controlPressedBackground : NCPalette::controlBackground);
  painter.save();
  painter.setClipPath(shape);
  paintLabel(painter, bounds.adjusted(10, 5, -10, -5), label, NCTextStyles::secondaryButton(),
             FontWeight::medium);
  painter.restore();
  // The border comes last, on top of the fill and the label and outside the clip.
  strokeInnerBorder(painter, bounds, 7, NCPalette::controlBorder);
}

// --- NCButton --------------------------------------------------------------------

NCButton::NCButton(NCButtonLabel label, std::shared_ptr<const NCButtonStyle> style, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), style_(std::move(style)) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A button with only a symbol has no text to announce, so the symbol's name stands in.
  setAccessibleName(label_.text.isEmpty() ? QString::fromStdString(label_.symbol) : label_.text);
}

void NCButton::setLabel(NCButtonLabel label) {
  label_ = std::move(label);
  // The size hint depends on the label, so the layout has to be told before the repaint.
  updateGeometry();
  update();
}

QSize NCButton::sizeHint() const { return ceilSize(style_->size(label_)); }

void NCButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  style_->paint(painter, QRectF(rect()), label_, {isDown(), isEnabled()});
}

// --- NCPrimaryButton -------------------------------------------------------------

NCPrimaryButton::NCPrimaryButton(const QString& title, std::function<void()> action,
                                 QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(title);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // An empty action is allowed: the click then does nothing, where calling it would throw.
    if (isEnabled() && action_) action_();
  });
}

QSize NCPrimaryButton::sizeHint() const {
  const NCTextStyle style = NCTextStyles::primaryButton();
  // 40 and 16 are twice the insets of 20 and 8 that paintEvent leaves around the title.
  return ceilSize(QSizeF(textWidth(style, text()) + 40, textMetrics(style).height + 16));
}

void NCPrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  painter.setOpacity(isEnabled() ? 1.0 : 0.4);
  const QRectF bounds(rect());
  fillPath(painter, continuousRoundedRect(bounds, 8), NCPalette::accent);
  drawText(painter, bounds.adjusted(20, 8, -20, -8), Qt::AlignCenter, text(),
           NCTextStyles::primaryButton());
}

// --- NCToggle ----------------------------------------------------------------------

NCToggle::NCToggle(NCBinding<bool> isOn, QWidget* parent)
    : QAbstractButton(parent), binding_(std::move(isOn)) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("switch"));
  // The first value is taken over directly, so a switch that starts on does not slide there when
  // it appears.
  shown_ = binding_.get();
  position_ = shown_ ? 1 : 0;
  animation_.setDuration(kDurationMs);
  animation_.setEasingCurve(easeOut());
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    position_ = v.toDouble();
    update();
  });
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Inverts the owner's current value, not the one shown, which may be out of date. Reading it
    // back in sync means that if the owner turns the write down, the knob stays where it is.
    binding_.set(!binding_.get());
    sync();
  });
}

// Whoever changes the value elsewhere has to call this, since nothing here watches the binding.
void NCToggle::sync() {
  const bool value = binding_.get();
  // Without this, repeated calls with the same value would restart a slide that is under way.
  if (value == shown_) return;
  shown_ = value;
  animation_.stop();
  // Starts from where the knob is now. If it is switched back at 0.4, it slides from 0.4 to 0
  // instead of jumping to 1 first.
  animation_.setStartValue(position_);
  animation_.setEndValue(value ? 1.0 : 0.0);
  animation_.start();
}

// Runs from 2.5 to 19.5: the track's 40 less the knob's 18 and a 2.5 margin at each end leaves 17
// of travel.
double NCToggle::knobX() const { return 2.5 + position_ * (40.0 - 18.0 - 5.0); }

QSize NCToggle::sizeHint() const { return {40, 23}; }

void NCToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  const QRectF track(0, 0, 40, 23);
  fillPath(painter, capsule(track), mix(NCPalette::toggleOffTrack, NCPalette::accent, position_));
  QPainterPath knob;
  knob.addEllipse(QRectF(knobX(), (23 - 18) / 2.0, 18, 18));
  fillPath(painter, knob, mix(NCPalette::toggleOffKnob, NCPalette::onAccent, position_));
}

// --- NCSegmented ---------------------------------------------------------------

NCSegmentedBase::NCSegmentedBase(QStringList labels, bool mini, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)), mini_(mini) {
  // The mini form keeps its natural width; the other stretches to fill the row.
  setSizePolicy(mini_ ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
  animation_.setDuration(kDurationMs);
  animation_.setEasingCurve(easeOut());
  // The animation always runs from 0 to 1. What it moves is decided by the previous and selected
  // segments when painting.
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    update();
  });
}

double NCSegmentedBase::labelWidth(int index) const {
  // Selected labels are semibold, others medium: size by the wider.
  const QString& label = labels_[index];
  return std::max(textWidth(NCTextStyles::segment(true, mini_), label),
                  textWidth(NCTextStyles::segment(false, mini_), label));
}

double NCSegmentedBase::contentHeight() const {
  return std::ceil(textMetrics(NCTextStyles::segment(true, mini_)).height) + 2 * (mini_ ? 4 : 5);
}

QRectF NCSegmentedBase::segmentRect(int index) const {
  const int n = count();
  const double height = contentHeight();
  const double top = (this->height() - height) / 2;
  if (!mini_) {
    // Takes off the 2-point margins at both ends and the 2-point gaps, then shares the rest
    // equally. At width 300 with three segments, 292 remain, each gets 97.33, and the second
    // starts at 101.33. The lower bounds guard against no segments and against a width smaller
    // than the margins.
    const double inner = width() - 4 - 2.0 * std::max(0, n - 1);
    const double each = std::max(0.0, inner / std::max(1, n));
    return {2 + index * (each + 2), top, each, height};
  }
  double x = 2;
  // Mini segments are as wide as their labels plus 24, so each start is the sum of those before
  // it. With labels of 30 and 40, the second starts at 2 + 30 + 24 + 2 = 58.
  for (int i = 0; i < index; ++i) x += labelWidth(i) + 24 + 2;
  return {x, top, labelWidth(index) + 24, height};
}

QSize NCSegmentedBase::sizeHint() const {
  double width = 4 + 2.0 * std::max(0, count() - 1);
  // The mini padding of 24 must equal the one in segmentRect, or the last segment would not end at
  // the margin. Labels of 30 and 40 need 4 + 2 + 54 + 64 = 124.
  for (int i = 0; i < count(); ++i) width += labelWidth(i) + (mini_ ? 24 : 16);
  return {static_cast<int>(std::ceil(width)), static_cast<int>(contentHeight() + 4)};
}

QSize NCSegmentedBase::minimumSizeHint() const {
  // Mini segments do not shrink. The stretching form may give up its padding but not its label
  // widths.
  if (mini_) return sizeHint();
  double width = 4 + 2.0 * std::max(0, count() - 1);
  for (int i = 0; i < count(); ++i) width += labelWidth(i);
  return {static_cast<int>(std::ceil(width)), sizeHint().height()};
}

void NCSegmentedBase::showSelection(std::optional<int> index) {
  if (!initialised_) {
    // The first selection is shown as it is, without a transition.
    initialised_ = true;
    selected_ = index;
    progress_ = 1;
    update();
    return;
  }
  // Showing the same selection again must not restart the transition, so owners may call this on
  // each refresh.
  if (index == selected_) return;
  // The old selection is kept as the starting point: the highlight slides away from it and its
  // label fades back. It is not cleared afterwards, which does no harm, since at progress 1 it no
  // longer counts.
  previous_ = selected_;
  selected_ = index;
  progress_ = 0;
  animation_.stop();
  animation_.start();
  update();
}

// Nothing is highlighted when no segment is or was selected, or once the fade towards no selection
// has ended. Right after the first selection there is no previous segment, so the highlight simply
// sits on the selected one.
std::optional<QRectF> NCSegmentedBase::highlightRect() const {
  if (!selected_ && !previous_) return std::nullopt;
  if (selected_ && previous_) {
    const QRectF a = segmentRect(*previous_), b = segmentRect(*selected_);
    auto lerp = [this](double x, double y) { return x + (y - x) * progress_; };
    return QRectF(lerp(a.x(), b.x()), lerp(a.y(), b.y()), lerp(a.width(), b.width()),
                  lerp(a.height(), b.height()));
  }
  if (selected_) return segmentRect(*selected_);
  // Fading out towards no selection.
  if (progress_ >= 1) return std::nullopt;
  return segmentRect(*previous_);
}

std::optional<int> NCSegmentedBase::segmentAt(QPointF point) const {
  for (int i = 0; i < count(); ++i) {
    const QRectF r = segmentRect(i);
    // Only the horizontal position picks a segment; any height inside the widget counts, margins
    // above and below included. The right edge is excluded, and a point in the gap between two
    // segments hits none.
    if (point.x() >= r.left() && point.x() < r.right() && point.y() >= 0 && point.y() < height())
      return i;
  }
  return std::nullopt;
}

void NCSegmentedBase::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = segmentAt(event->position());
}

void NCSegmentedBase::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const auto released = segmentAt(event->position());
  // Taken and cleared in one step, so a later release without a press of its own cannot use an old
  // one.
  const auto pressed = std::exchange(pressed_, std::nullopt);
  // A click counts only when pressed and released over the same segment, so dragging away cancels
  // it. Both being empty is ruled out by the first test. The highlight does not move here; it
  // waits for showSelection.
  if (released && released == pressed) activate(*released);
}

void NCSegmentedBase::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  const QRectF bounds(rect());
  const QPainterPath track = continuousRoundedRect(bounds, 8);
  fillPath(painter, track, NCPalette::wellBackground);
  painter.save();
  painter.setClipPath(track);
  if (const auto highlight = highlightRect()) {
    // Appearing from no selection or fading towards none, the highlight
    // fades; between two segments it moves.
    double opacity = 1;
    // With only one end present the highlight cannot slide, so it fades in where it will stay, or
    // out where it was. The very first selection has progress 1 and is therefore fully opaque at
    // once.
    if (!previous_) opacity = progress_;
    if (!selected_) opacity = 1 - progress_;
    painter.save();
    painter.setOpacity(opacity);
    fillPath(painter, continuousRoundedRect(*highlight, 6), NCPalette::accent);
    painter.restore();
  }
  for (int i = 0; i < count(); ++i) {
    // How far the label has turned into its selected form. At progress 0.3 the new segment's label
    // is drawn at 0.7 in the normal style and 0.3 in the selected one, and the old segment's the
    // other way round. Other labels stay at 0 and are drawn once.
    double selectedAmount = 0;
    if (selected_ == i) selectedAmount = progress_;
    if (previous_ == i) selectedAmount = 1 - progress_;
    const QRectF r = segmentRect(i);
    // Takes off half of the 24 points of padding on each side, which leaves exactly the width
    // measured for the label.
    const QRectF labelBox = mini_ ? r.adjusted(12, 0, -12, 0) : r;
    if (selectedAmount < 1) {
      painter.save();
      painter.setOpacity(1 - selectedAmount);
      drawText(painter, labelBox, Qt::AlignCenter, labels_[i], NCTextStyles::segment(false, mini_),
               true);
      painter.restore();
    }
    if (selectedAmount > 0) {
      painter.save();
      painter.setOpacity(selectedAmount);
      drawText(painter, labelBox, Qt::AlignCenter, labels_[i], NCTextStyles::segment(true, mini_),
               true);
      painter.restore();
    }
  }
  painter.restore();
  // Drawn last and outside the clip, so that neither the highlight nor the clip's edge covers it.
  strokeInnerBorder(painter, bounds, 8, NCPalette::hairline);
}

// --- NCStepperGlyph -------------------------------------------------------------

NCStepperGlyph::NCStepperGlyph(QWidget* parent) : QWidget(parent) {
  setFixedSize(22, 22);
  // Only decoration: clicks pass through to the widget underneath, which handles them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NCStepperGlyph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  const QRectF bounds(0, 0, 22, 22);
  fillPath(painter, continuousRoundedRect(bounds, 6), NCPalette::controlBackground);
  strokeInnerBorder(painter, bounds, 6, NCPalette::controlBorder);
  drawSymbol(painter, bounds.center(), "chevron.up.chevron.down", 8, FontWeight::semibold,
             NCPalette::textSecondary);
}

}  // namespace veyra::nc
