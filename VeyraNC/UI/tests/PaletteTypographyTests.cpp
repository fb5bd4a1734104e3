// Tests of the palette, shapes and text styles.
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <cmath>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {
namespace {

// Pins the design values of the interface: colours, text styles, font choice and the rounded
// shapes. Colours and styles are compared row by row with tables written out here, so a changed
// value in the palette or in a style fails until its row is changed too. The styles are then
// followed further, through the font scaled for drawing to the face Qt really matched, because Qt
// silently substitutes another font when one is missing. The last tests measure and draw text at
// fractional sizes and probe single points of the shapes' paths.
struct ColourCase {
  const char* name;
  NCColor colour;
  unsigned rgb;
  double opacity;
};

TEST(Palette, ValuesAreExact) {
  const ColourCase cases[] = {
      {"windowBackground", NCPalette::windowBackground, 0x121215, 1},
      {"toolbarBackground", NCPalette::toolbarBackground, 0x1A1A1E, 1},
      {"barBackground", NCPalette::barBackground, 0x101013, 1},
      {"cardBackground", NCPalette::cardBackground, 0x1B1B1F, 1},
      {"controlBackground", NCPalette::controlBackground, 0x212126, 1},
      {"controlPressedBackground", NCPalette::controlPressedBackground, 0x2A2A30, 1},
      {"wellBackground", NCPalette::wellBackground, 0x0E0E11, 1},
      {"hairline", NCPalette::hairline, 0xFFFFFF, 0.07},
      {"controlBorder", NCPalette::controlBorder, 0xFFFFFF, 0.11},
      {"text", NCPalette::text, 0xF2F2F4, 1},
      {"textSecondary", NCPalette::textSecondary, 0xF2F2F4, 0.62},
      {"textTertiary", NCPalette::textTertiary, 0xF2F2F4, 0.38},
      {"textFaint", NCPalette::textFaint, 0xF2F2F4, 0.20},
      {"accent", NCPalette::accent, 0xEDEDF0, 1},
      {"accentSoft", NCPalette::accentSoft, 0xEDEDF0, 0.36},
      {"onAccent", NCPalette::onAccent, 0x101013, 1},
      {"error", NCPalette::error, 0xFF4D4D, 1},
      {"toggleOffTrack", NCPalette::toggleOffTrack, 0xFFFFFF, 0.12},
      {"toggleOffKnob", NCPalette::toggleOffKnob, 0xC9C9CF, 1},
      {"indicatorOff", NCPalette::indicatorOff, 0xFFFFFF, 0.22},
      {"hoverFill", NCPalette::hoverFill, 0xFFFFFF, 0.09},
      {"trackFill", NCPalette::trackFill, 0xFFFFFF, 0.10},
      {"subtleFill", NCPalette::subtleFill, 0xFFFFFF, 0.05},
      {"panelBackground", NCPalette::panelBackground, 0x1A1A1E, 0.86},
      {"system green", NCSystemColor::green, 0x30D158, 1},
      {"system orange", NCSystemColor::orange, 0xFF9F0A, 1},
      {"system gray", NCSystemColor::gray, 0x98989D, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channels are cut out of 0xRRGGBB and scaled to 0..1: 0x1A1A1E has red 0x1A = 26, so 26 /
    // 255.
    EXPECT_DOUBLE_EQ(c.colour.red, ((c.rgb >> 16) & 0xff) / 255.0);
    EXPECT_DOUBLE_EQ(c.colour.green, ((c.rgb >> 8) & 0xff) / 255.0);
    EXPECT_DOUBLE_EQ(c.colour.blue, (c.rgb & 0xff) / 255.0);
    EXPECT_DOUBLE_EQ(c.colour.opacity, c.opacity);
    const QColor q = c.colour.qcolor();
    // rgb() puts an alpha of 0xff in the top byte whatever the opacity is; the mask removes it
    // before the comparison.
    EXPECT_EQ(q.rgb() & 0xffffff, c.rgb);
    // QColor keeps alpha in 16 bits, so 0.07 is stored as 4587 / 65535 and comes back slightly
    // off, by less than one step.
    EXPECT_NEAR(q.alphaF(), c.opacity, 1.0 / 65535);
  }
  // Same value, separate names.
  EXPECT_EQ(NCPalette::barBackground, NCPalette::onAccent);
}

// One expected text style. The face is a PostScript name, which tells the weights of a family
// apart, and the tracking is an absolute amount added per character, not a share of the size.
struct StyleCase {
  const char* name;
  NCTextStyle style;
  const char* face;
  double size;
  double tracking;
  NCColor colour;
  bool upper;
};

class TextStyles : public test::UiTest {};

// The whole table: face (resolved, not a fallback), size, tracking, colour, case.
TEST_F(TextStyles, TableResolvesEveryFace) {
  // Most sans styles with tracking use -0.01 of their size, as 13.5 gives -0.135. The mini segment
  // is an exception: it is set at 12 but keeps the -0.125 of the 12.5 segment. The key sub line
  // and the icon button have none.
  const StyleCase cases[] = {
      {"row title", NCTextStyles::rowTitle(), "Geist-Regular", 13.5, -0.135, NCPalette::text,
       false},
      {"value", NCTextStyles::value(), "Geist-Regular", 13.5, -0.135, NCPalette::textSecondary,
       false},
      {"key sub", NCTextStyles::keySub(), "Geist-Regular", 11.5, 0, NCPalette::textTertiary, false},
      {"step title", NCTextStyles::stepTitle(), "Geist-SemiBold", 14, -0.14, NCPalette::text,
       false},
      {"primary", NCTextStyles::primaryButton(), "Geist-SemiBold", 13, -0.13, NCPalette::onAccent,
       false},
      {"quiet", NCTextStyles::quietButton(), "Geist-Regular", 12.5, -0.125,
       NCPalette::textSecondary, false},
      {"secondary", NCTextStyles::secondaryButton(), "Geist-Medium", 12.5, -0.125, NCPalette::text,
       false},
      {"segment", NCTextStyles::segment(false, false), "Geist-Medium", 12.5, -0.125,
       NCPalette::textSecondary, false},
      {"segment selected", NCTextStyles::segment(true, false), "Geist-SemiBold", 12.5, -0.125,
       NCPalette::onAccent, false},
      {"mini segment", NCTextStyles::segment(false, true), "Geist-Medium", 12, -0.125,
       NCPalette::textSecondary, false},
      {"icon button", NCTextStyles::iconButton(), "Geist-SemiBold", 11, 0, NCPalette::textSecondary,
       false},
      {"step number", NCTextStyles::stepNumber(), "GeistMono-Regular", 11, 0.44,
       NCPalette::textFaint, false},
      {"model status", NCTextStyles::modelStatus(), "GeistMono-Regular", 10.5, 0.42,
       NCPalette::textTertiary, true},
      {"meter caption", NCTextStyles::meterCaption(), "GeistMono-Regular", 10, 0.6,
       NCPalette::textFaint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.font.face.postScriptName, c.face);
    EXPECT_DOUBLE_EQ(c.style.font.size, c.size);
    EXPECT_DOUBLE_EQ(c.style.tracking, c.tracking);
    EXPECT_EQ(c.style.color, c.colour);
    EXPECT_EQ(c.style.upperCase, c.upper);
  }
  // Every style the components use resolves to its own face.
  for (const auto& entry : NCTextStyles::all()) {
    SCOPED_TRACE(std::string(entry.name));
    const NCFont& font = entry.style.font;
    // The font is built at its drawing scale, where a fractional size becomes whole: 13.5 at scale
    // 2 is asked for as 27 px.
    const QFont q = font.qfont(font.renderScale(), entry.style.tracking);
    // QFontInfo describes the font that was matched, whereas QFont would only repeat the request
    // and hide a fallback.
    const QFontInfo info(q);
    EXPECT_EQ(info.family().toStdString(), font.face.family);
    EXPECT_EQ(info.styleName().toStdString(), font.face.styleName);
    EXPECT_EQ(resolvedPostScriptName(q).toStdString(), font.face.postScriptName);
    // The pixel size belongs to the scaled font, so the expected size is multiplied by the same
    // scale.
    EXPECT_EQ(info.pixelSize(), std::lround(font.size * font.renderScale()));
  }
}

TEST_F(TextStyles, FontHelpersPickFacesByWeight) {
  // Weights collapse onto the few faces there are. In mono, semibold and above give SemiBold and
  // medium already falls back to Regular; in sans, light gives Regular and heavy gives SemiBold.
  EXPECT_EQ(monoFont(10, FontWeight::bold).face.postScriptName, "GeistMono-SemiBold");
  EXPECT_EQ(monoFont(10, FontWeight::semibold).face.postScriptName, "GeistMono-SemiBold");
  EXPECT_EQ(monoFont(10, FontWeight::medium).face.postScriptName, "GeistMono-Regular");
  EXPECT_EQ(monoFont(10, FontWeight{0.1}).face.postScriptName, "GeistMono-Regular");
  EXPECT_EQ(sansFont(13.5, FontWeight::light).face.postScriptName, "Geist-Regular");
  EXPECT_EQ(sansFont(13, FontWeight::heavy).face.postScriptName, "Geist-SemiBold");
  EXPECT_DOUBLE_EQ(sansTracking(13.5), -0.135);
}

// Fractional sizes keep their size: 11.5-pt text is wider than 11 and
// narrower than 12 (Qt alone would set it at 12).
TEST_F(TextStyles, FractionalSizesAreDrawnAtTheirSize) {
  const QString sample = QStringLiteral("Noise cancellation 0123456789");
  auto widthAt = [&](double size) { return textWidth(NCTextStyle{sansFont(size), 0}, sample); };
  const double w11 = widthAt(11), w115 = widthAt(11.5), w12 = widthAt(12);
  // Being merely between the two widths would not be enough: 11.5 has to land in the middle 40
  // percent of the span from 11 to 12, which rules out a size rounded either way.
  EXPECT_GT(w115, w11 + 0.3 * (w12 - w11));
  EXPECT_LT(w115, w12 - 0.3 * (w12 - w11));
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // argument at the comma inside the braces.
  EXPECT_EQ((NCFont{*fontFace("Geist-Regular"), 13.5}.renderScale()), 2);
  EXPECT_EQ((NCFont{*fontFace("Geist-Regular"), 13}.renderScale()), 1);

  // Drawn ink is as wide as the measured advance, not as wide as 12 px text.
  QImage image(400, 30, QImage::Format_ARGB32);
  // On black, the red value of a pixel directly shows how much of the light text colour covers it.
  image.fill(Qt::black);
  {
    QPainter painter(&image);
    drawText(painter, QRectF(0, 0, 400, 30), Qt::AlignLeft | Qt::AlignVCenter, sample,
             NCTextStyle{sansFont(11.5), 0, NCPalette::text});
  }
  // Ends up as the rightmost column with ink. The threshold of 60 ignores the faintest antialiased
  // edges.
  int right = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qRed(image.pixel(x, y)) > 60) right = std::max(right, x);
  // The last glyph's ink may stop a little before its advance, so the lower bound leaves 3 px
  // below the width at size 11.
  EXPECT_GT(right, w11 - 3);
  EXPECT_LT(right, w12 - 1);

  // Tracking adds its amount after every character (Qt keeps letter
  // spacing in 1/64 px, at the drawing scale).
  const NCTextStyle plain{sansFont(13.5), 0};
  const NCTextStyle tracked{sansFont(13.5), -0.135};
  // The sample has 29 characters, so the widths should differ by 29 * 0.135 = 3.915. Rounding to
  // 1/64 px is off by at most 1/128 px per character, which allows about 0.23 in total.
  EXPECT_NEAR(textWidth(plain, sample) - textWidth(tracked, sample), 0.135 * sample.size(),
              sample.size() / 128.0);
  EXPECT_EQ(styledText(NCTextStyles::modelStatus(), "Ready"), "READY");
}

TEST(Shapes, ContinuousCornersStayInsideTheRectangle) {
  const QRectF rect(0, 0, 100, 40);
  const QPainterPath card = continuousRoundedRect(rect, 10);
  EXPECT_EQ(card.boundingRect(), rect);
  // With a plain arc of radius 10, centred on (10, 10), this point would be 12.7 away and so
  // outside, while (5, 5) below would be 7.1 away and inside.
  EXPECT_FALSE(card.contains(QPointF(1, 1)));    // the corner is cut
  EXPECT_TRUE(card.contains(QPointF(50, 0.5)));  // the edge is straight
  EXPECT_TRUE(card.contains(QPointF(5, 5)));
  // A radius beyond half the side becomes a capsule end.
  const QPainterPath pill = continuousRoundedRect(QRectF(0, 0, 40, 23), 50);
  // Half of the shorter side is 11.5, far less than the 50 asked for. The shape must still fill
  // its rectangle exactly, without shrinking or overshooting.
  EXPECT_EQ(pill.boundingRect(), QRectF(0, 0, 40, 23));
  EXPECT_TRUE(pill.contains(QPointF(11.5, 11.5)));
  EXPECT_FALSE(pill.contains(QPointF(1, 1)));
}

}  // namespace
}  // namespace veyra::nc
