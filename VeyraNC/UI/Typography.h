#pragma once

// Fonts and text styles. Sizes are points, 1 pt = 1 logical pixel. Qt sets
// every font at a whole pixel size, so a fractional size (13.5, 11.5 …) is
// set at a multiple that is whole and drawn scaled down: the text has the
// advance and ink of the true size instead of a rounded one.

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <string_view>
#include <vector>

#include "VeyraNC/UI/Fonts.h"
#include "VeyraNC/UI/Palette.h"

class QPainter;

namespace veyra::nc {

// A shipped face at a size in points.
struct NCFont {
  FontFace face;
  double size = 13;

  // The whole factor the font is set at and drawn scaled down by: 1 for a
  // whole size, 2 for 13.5 and so on (at most 10; finer sizes round at ×10).
  int renderScale() const;
  // The Qt font at size × scale pixels (rounded), with `tracking` points of
  // extra space after every character, also × scale.
  QFont qfont(int scale, double tracking = 0) const;
};

// The sans face fontFaceName gives for the weight.
NCFont sansFont(double size, FontWeight weight = FontWeight::regular);
// "GeistMono-SemiBold" at semibold or heavier, else "GeistMono-Regular".
NCFont monoFont(double size, FontWeight weight = FontWeight::regular);

// A text style of the design system: font, tracking (points per character),
// colour and case.
struct NCTextStyle {
  NCFont font;
  double tracking = 0;
  NCColor color = NCPalette::text;
  bool upperCase = false;

  NCTextStyle withColor(NCColor c) const {
    NCTextStyle s = *this;
    s.color = c;
    return s;
  }
};

// Sans text carries −1 % of its size as tracking.
double sansTracking(double size);

// A style from its parts: the views' shorthand for the styles they name once.
NCTextStyle textStyle(NCFont font, double tracking, NCColor color, bool upperCase = false);
// Sans text at a size and weight with its usual tracking (sansTracking), in `color`.
NCTextStyle sansStyle(double size, NCColor color, FontWeight weight = FontWeight::regular);

namespace NCTextStyles {

NCTextStyle rowTitle();                         // sans 13.5 regular, −0.135, text
NCTextStyle value();                            // sans 13.5 regular, −0.135, textSecondary
NCTextStyle keySub();                           // sans 11.5 regular, no tracking, textTertiary
NCTextStyle stepTitle();                        // sans 14 semibold, −0.14, text
NCTextStyle primaryButton();                    // sans 13 semibold, −0.13, onAccent
NCTextStyle quietButton();                      // sans 12.5 regular, −0.125, textSecondary
NCTextStyle secondaryButton();                  // sans 12.5 medium, −0.125, text
NCTextStyle segment(bool selected, bool mini);  // sans 12.5 (12 mini) semibold/medium, −0.125
NCTextStyle iconButton();                       // sans 11 semibold, no tracking, textSecondary
NCTextStyle stepNumber();                       // mono 11 regular, +0.44, textFaint
NCTextStyle modelStatus();   // mono 10.5 regular, +0.42, textTertiary, upper case
NCTextStyle meterCaption();  // mono 10 regular, +0.6, textFaint, upper case

// Every style above by name, for checks over the whole table.
struct Entry {
  std::string_view name;
  NCTextStyle style;
};
std::vector<Entry> all();

}  // namespace NCTextStyles

// The text as the style shows it (upper-cased where the style says so).
QString styledText(const NCTextStyle& style, const QString& text);

// Metrics of a style at its true size, in points.
struct NCTextMetrics {
  double ascent = 0, descent = 0, height = 0;
};
NCTextMetrics textMetrics(const NCTextStyle& style);
// The advance of `text` (styled) including tracking, in points.
double textWidth(const NCTextStyle& style, const QString& text);
// One line of `text` that fits `width`, cut at the end with an ellipsis when
// it does not.
QString elidedText(const NCTextStyle& style, const QString& text, double width);

// Draws one line of `text` in `rect` with the alignment, at the style's true
// size, colour and tracking; cut with an ellipsis when `elide` and too wide.
void drawText(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text,
              const NCTextStyle& style, bool elide = false);
// Draws `text` with its baseline starting at `origin`.
void drawTextAtBaseline(QPainter& painter, QPointF origin, const QString& text,
                        const NCTextStyle& style);

}  // namespace veyra::nc
