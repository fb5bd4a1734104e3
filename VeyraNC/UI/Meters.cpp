// Display-only components for sound and status.
#include "VeyraNC/UI/Meters.h"

#include <QBoxLayout>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

// Turns level histories, waveform peaks, a status text and a progress angle into painted widgets.
// The bar geometry of the meter and the waveform comes from free functions that hold no state:
// paintEvent calls them with the current width, so nothing is cached and a resize needs no extra
// bookkeeping. Setters store the new value and schedule a repaint, and the status text also tells
// its layout when its ideal size changes. The activity indicator drives itself, through a timer
// that its show and hide events start and stop.
constexpr double kMeterHeight = 26;
constexpr double kWaveformHeight = 22;

void prepare(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
}

// Width of each of n bars sharing `width` with `gap` between them.
double barWidth(std::size_t n, double width, double gap) {
  // With no bars, n - 1 would wrap around in the unsigned type and the division would be by zero.
  if (n == 0) return 0;
  // n bars have n - 1 gaps between them: 4 bars in 120 with a gap of 2 are (120 - 6) / 4 = 28.5
  // wide. When the gaps alone exceed the width, the result is held at 0 rather than going
  // negative.
  return std::max(0.0, (width - gap * static_cast<double>(n - 1)) / static_cast<double>(n));
}

}  // namespace

double meterBarHeight(float levelDb) {
  const double d = levelDb;
  // The test d < 0 is false for NaN, which therefore takes the full-height branch. Levels under
  // -60, minus infinity included, are raised to -60 and give 0. A level of -30 gives 0.5 and so a
  // bar 13 high.
  const double f = d < 0 ? (std::max(d, -60.0) + 60.0) / 60.0 : 1.0;
  const double height = kMeterHeight * f;
  // The height test is the stricter of the two: 26 × 0.06 is 1.56, still under 1.6, so a bar
  // outgrows the stub only from a fraction of about 0.0615.
  return (height >= 1.6 && f >= 0.06) ? height : 1.6;
}

std::vector<QRectF> meterBarRects(const std::vector<float>& history, double width) {
  std::vector<QRectF> bars;
  bars.reserve(history.size());
  const double w = barWidth(history.size(), width, 2);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const double h = meterBarHeight(history[i]);
    // Each bar starts one width and one gap after the last, so 4 bars in 120 start at 0, 30.5, 61
    // and 91.5 and the last ends exactly at 120. y grows downwards, hence the top edge at 26 - h.
    bars.emplace_back(static_cast<double>(i) * (w + 2), kMeterHeight - h, w, h);
  }
  return bars;
}

NCMeter::NCMeter(std::vector<float> history, bool soft, QWidget* parent)
    : QWidget(parent), history_(std::move(history)), soft_(soft) {
  // The bars are computed for exactly this height, so the widget may stretch only sideways.
  setFixedHeight(static_cast<int>(kMeterHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NCMeter::setHistory(std::vector<float> history) {
  // A leg that hears nothing keeps the same history tick after tick: nothing to redraw.
  // (Compared bit for bit: a history of NaN levels is the same history too.)
  const auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  // The four-iterator form also compares lengths, so a history that merely grew counts as changed.
  // The comparison has to come before the move, which empties the argument.
  if (std::equal(history.begin(), history.end(), history_.begin(), history_.end(), same)) return;
  history_ = std::move(history);
  update();
}

void NCMeter::setSoft(bool soft) {
  if (soft == soft_) return;
  soft_ = soft;
  update();
}

// Read at paint time and not stored, so setSoft only has to repaint.
NCColor NCMeter::barColor() const { return soft_ ? NCPalette::accentSoft : NCPalette::accent; }

void NCMeter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  const NCColor color = barColor();
  for (const QRectF& bar : meterBarRects(history_, width()))
    fillPath(painter, continuousRoundedRect(bar, 1), color);
}

NCMeterLabel::NCMeterLabel(const QString& leading, const QString& trailing, QWidget* parent)
    : QWidget(parent),
      leading_(new NCText(leading, NCTextStyles::meterCaption(), this)),
      trailing_(new NCText(trailing, NCTextStyles::meterCaption(), this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 6, 0, 3);
  layout->addWidget(leading_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(trailing_, 0, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

std::vector<NCWaveformBar> waveformBars(const std::vector<float>& peaks, double width) {
  const bool placeholder = peaks.empty();
  // The 48 zeros run through the same loop as real peaks and come out as 2-high stubs.
  const std::vector<float> values =
      placeholder ? std::vector<float>(kWaveformPlaceholderBars, 0.0f) : peaks;
  std::vector<NCWaveformBar> bars;
  bars.reserve(values.size());
  const double w = barWidth(values.size(), width, 1.5);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN and infinities become 0 here, before the arithmetic, so they cannot reach the
    // rectangles.
    const double peak = std::isfinite(values[i]) ? values[i] : 0.0;
    // A peak of 0.5 gives 11, placed 5.5 from the top. Zero and negative peaks fall back to 2.
    // There is no upper limit: a peak of 1.2 gives 26.4 and starts at -2.2.
    const double h = std::max(kWaveformHeight * peak, 2.0);
    bars.push_back(
        {QRectF(static_cast<double>(i) * (w + 1.5), (kWaveformHeight - h) / 2, w, h), placeholder});
  }
  return bars;
}

NCWaveform::NCWaveform(std::vector<float> peaks, NCColor tint, QWidget* parent)
    : QWidget(parent), peaks_(std::move(peaks)), tint_(tint) {
  setFixedHeight(static_cast<int>(kWaveformHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NCWaveform::setPeaks(std::vector<float> peaks) {
  peaks_ = std::move(peaks);
  update();
}

void NCWaveform::setTint(NCColor tint) {
  tint_ = tint;
  update();
}

void NCWaveform::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  // Peaks above 1 are not clamped: their bars run past the frame. Only the
  // part that can show is drawn (ends far enough out to keep them square).
  const QRectF visible = QRectF(rect()).adjusted(0, -4, 0, 4);
  for (const NCWaveformBar& bar : waveformBars(peaks_, width())) {
    const QRectF shown = bar.rect.intersected(
        QRectF(bar.rect.left(), visible.top(), bar.rect.width(), visible.height()));
    fillPath(painter, continuousRoundedRect(shown, 1),
             bar.placeholder ? NCPalette::controlBorder : tint_);
  }
}

NCModelStatus::NCModelStatus(const QString& text, bool showsDot, QWidget* parent)
    : QWidget(parent), text_(text), showsDot_(showsDot) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void NCModelStatus::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  // The size policy is Fixed, so the layout follows sizeHint and must be told that it changed.
  updateGeometry();
  update();
}

void NCModelStatus::setShowsDot(bool showsDot) {
  if (showsDot == showsDot_) return;
  showsDot_ = showsDot;
  updateGeometry();
  update();
}

QSize NCModelStatus::sizeHint() const {
  const NCTextStyle style = NCTextStyles::modelStatus();
  const double width = textX() + textWidth(style, text_);
  // Rounded up, since a whole-pixel size below the measured width would cut the end of the text.
  // The height never drops below the 5 of the dot.
  return {static_cast<int>(std::ceil(width)),
          static_cast<int>(std::ceil(std::max(5.0, textMetrics(style).height)))};
}

void NCModelStatus::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  if (showsDot_) {
    QPainterPath dot;
    // Centred vertically: in a widget 13 high the dot starts at 4. It fills 0 to 5 across, and
    // textX leaves another 5 before the text.
    dot.addEllipse(QRectF(0, (height() - 5) / 2.0, 5, 5));
    fillPath(painter, dot, NCPalette::accent);
  }
  drawText(painter, QRectF(textX(), 0, width() - textX(), height()),
           Qt::AlignLeft | Qt::AlignVCenter, text_, NCTextStyles::modelStatus());
}

// --- NCActivityIndicator -----------------------------------------------------------

NCActivityIndicator::NCActivityIndicator(QWidget* parent)
    : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
  timer_->setInterval(40);  // 25 steps of 14.4 degrees: one turn a second
  connect(timer_, &QTimer::timeout, this, [this] {
    // Qt counts angles counter-clockwise, so stepping down by 14 turns the arc clockwise, from 90
    // (the top) to 76. Adding 360 first keeps the left side of % from going negative: 10 becomes
    // 356.
    angle_ = (angle_ + 360 - 14) % 360;
    update();
  });
}

bool NCActivityIndicator::isAnimating() const { return timer_->isActive(); }

// The timer runs only between a show and a hide event. The angle is kept in between, so the arc
// resumes where it stopped.
void NCActivityIndicator::showEvent(QShowEvent*) { timer_->start(); }

void NCActivityIndicator::hideEvent(QHideEvent*) { timer_->stop(); }

void NCActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A 2-wide pen reaches 1 to each side of its line. Insetting by 2 keeps the stroke inside the
  // 16-wide widget, from 1 to 15.
  const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
  QPen pen(NCPalette::textFaint.qcolor(), 2);
  painter.setPen(pen);
  painter.drawEllipse(ring);
  pen.setColor(NCPalette::textSecondary.qcolor());
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // drawArc takes sixteenths of a degree, so the quarter span is 1440. It is drawn after the full
  // ring to lie over it.
  painter.drawArc(ring, angle_ * 16, 90 * 16);
}

}  // namespace veyra::nc
