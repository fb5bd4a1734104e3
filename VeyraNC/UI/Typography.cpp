// Fonts and text styles of the design system.
#include "VeyraNC/UI/Typography.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace veyra::nc {

namespace {

// Builds the fonts and named styles, and measures, cuts and draws single lines of text at
// fractional sizes. The measuring and drawing functions share one scheme: renderScale picks a
// factor k, qfont builds the font k times larger, and the result is divided by k or painted under
// a 1/k scale. Using the same k and the same styledText on both sides is what keeps a measured
// width equal to the drawn one, so change them together.
NCFont fontFor(std::string_view postScriptName, double size) {
  // Every name asked for here is one of the shipped faces.
  return NCFont{*fontFace(postScriptName), size};
}

}  // namespace

int NCFont::renderScale() const {
  for (int k : {1, 2, 4, 5, 10}) {
    const double scaled = size * k;
    if (std::abs(scaled - std::round(scaled)) < 1e-6) return k;
  }
  // A finer size is rounded by qfont at this factor: 12.34 becomes 123 pixels, drawn as 12.3.
  return 10;
}

QFont NCFont::qfont(int scale, double tracking) const {
  QFont font{QString::fromUtf8(face.family.data(), static_cast<qsizetype>(face.family.size()))};
  font.setWeight(static_cast<QFont::Weight>(face.qtWeight));
  font.setStyle(QFont::StyleNormal);
  // Qt rejects pixel sizes of zero or less, hence the floor of 1. A caller passing scale 1 for a
  // fractional size gets it rounded: 13.5 becomes 14.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size * scale))));
  font.setKerning(true);
  // Tracking grows with the font, so that scaling down restores it: −0.135 at scale 2 is set as
  // −0.27.
  if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking * scale);
  return font;
}

NCFont sansFont(double size, FontWeight weight) { return fontFor(fontFaceName(weight), size); }

// Only two mono faces are used, so medium falls back to the regular one.
NCFont monoFont(double size, FontWeight weight) {
  return fontFor(weight < FontWeight::semibold ? "GeistMono-Regular" : "GeistMono-SemiBold", size);
}

double sansTracking(double size) { return -0.01 * size; }

NCTextStyle textStyle(NCFont font, double tracking, NCColor color, bool upperCase) {
  return NCTextStyle{font, tracking, color, upperCase};
}

NCTextStyle sansStyle(double size, NCColor color, FontWeight weight) {
  return {sansFont(size, weight), sansTracking(size), color, false};
}

namespace NCTextStyles {

NCTextStyle rowTitle() { return {sansFont(13.5), sansTracking(13.5), NCPalette::text, false}; }
NCTextStyle value() {
  return {sansFont(13.5), sansTracking(13.5), NCPalette::textSecondary, false};
}
NCTextStyle keySub() { return {sansFont(11.5), 0, NCPalette::textTertiary, false}; }
NCTextStyle stepTitle() {
  return {sansFont(14, FontWeight::semibold), sansTracking(14), NCPalette::text, false};
}
NCTextStyle primaryButton() {
  return {sansFont(13, FontWeight::semibold), sansTracking(13), NCPalette::onAccent, false};
}
// −0.125 is what sansTracking gives for 12.5, written out.
NCTextStyle quietButton() { return {sansFont(12.5), -0.125, NCPalette::textSecondary, false}; }
NCTextStyle secondaryButton() {
  return {sansFont(12.5, FontWeight::medium), -0.125, NCPalette::text, false};
}
// The mini size keeps −0.125 although sansTracking(12) would give −0.12, so both sizes share one
// tracking.
NCTextStyle segment(bool selected, bool mini) {
  return {sansFont(mini ? 12 : 12.5, selected ? FontWeight::semibold : FontWeight::medium), -0.125,
          selected ? NCPalette::onAccent : NCPalette::textSecondary, false};
}
NCTextStyle iconButton() {
  return {sansFont(11, FontWeight::semibold), 0, NCPalette::textSecondary, false};
}
NCTextStyle stepNumber() { return {monoFont(11), 0.44, NCPalette::textFaint, false}; }
NCTextStyle modelStatus() { return {monoFont(10.5), 0.42, NCPalette::textTertiary, true}; }
NCTextStyle meterCaption() { return {monoFont(10), 0.6, NCPalette::textFaint, true}; }

// Filled by hand: a style added above appears here only when it gets its own entry. segment is
// listed once for each combination of its two flags.
std::vector<Entry> all() {
  return {
      {"rowTitle", rowTitle()},
      {"value", value()},
      {"keySub", keySub()},
      {"stepTitle", stepTitle()},
      {"primaryButton", primaryButton()},
      {"quietButton", quietButton()},
      {"secondaryButton", secondaryButton()},
      {"segment", segment(false, false)},
      {"segmentSelected", segment(true, false)},
      {"segmentMini", segment(false, true)},
      {"segmentMiniSelected", segment(true, true)},
      {"iconButton", iconButton()},
      {"stepNumber", stepNumber()},
      {"modelStatus", modelStatus()},
      {"meterCaption", meterCaption()},
  };
}

}  // namespace NCTextStyles

// Upper-casing can change the length ("ß" becomes "SS"), so text has to be measured and cut after
// this step, not before.
QString styledText(const NCTextStyle& style, const QString& text) {
  return style.upperCase ? text.toUpper() : text;
}

// The metrics come from the enlarged font and are divided back to points: a height of 36 at k = 2
// is reported as 18.
NCTextMetrics textMetrics(const NCTextStyle& style) {
  const int k = style.font.renderScale();
  const QFontMetricsF m(style.font.qfont(k, style.tracking));
  return {m.ascent() / k, m.descent() / k, m.height() / k};
}

double textWidth(const NCTextStyle& style, const QString& text) {
  const int k = style.font.renderScale();
  const QFontMetricsF m(style.font.qfont(k, style.tracking));
  return m.horizontalAdvance(styledText(style, text)) / k;
}

// The limit is enlarged instead of the result being reduced, since the cut is made with the
// enlarged font: 50 points at k = 2 allow 100 pixels. A negative width counts as zero. The
// returned string already has the style's case applied.
QString elidedText(const NCTextStyle& style, const QString& text, double width) {
  const int k = style.font.renderScale();
  const QFontMetricsF m(style.font.qfont(k, style.tracking));
  return m.elidedText(styledText(style, text), Qt::ElideRight, std::max(0.0, width) * k);
}

void drawText(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text,
              const NCTextStyle& style, bool elide) {
  const int k = style.font.renderScale();
  const QFont font = style.font.qfont(k, style.tracking);
  QString shown = styledText(style, text);
  // Cut before the painter is scaled, against the same enlarged width that the rectangle gets
  // below.
  if (elide) shown = QFontMetricsF(font).elidedText(shown, Qt::ElideRight, rect.width() * k);
  painter.save();
  painter.scale(1.0 / k, 1.0 / k);
  painter.setFont(font);
  painter.setPen(style.color.qcolor());
  // Enlarging the rectangle cancels the painter's scale: at k = 2 a corner at (10, 4) is passed as
  // (20, 8) and lands on (10, 4) again. TextSingleLine turns line breaks into spaces.
  painter.drawText(QRectF(rect.topLeft() * k, rect.size() * k),
                   static_cast<int>(alignment) | Qt::TextSingleLine, shown);
  painter.restore();
}

void drawTextAtBaseline(QPainter& painter, QPointF origin, const QString& text,
                        const NCTextStyle& style) {
  const int k = style.font.renderScale();
  painter.save();
  painter.scale(1.0 / k, 1.0 / k);
  painter.setFont(style.font.qfont(k, style.tracking));
  painter.setPen(style.color.qcolor());
  // The origin is multiplied by k for the same reason as the rectangle in drawText; no width is
  // given here, so nothing is cut or aligned.
  painter.drawText(origin * k, styledText(style, text));
  painter.restore();
}

}  // namespace veyra::nc
