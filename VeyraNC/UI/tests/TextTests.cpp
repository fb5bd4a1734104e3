// Wrapped text: its height follows its width with its line spacing, its rule
// for a line's height and its contents margins; what it draws stays inside
// that height; a word too long for a line breaks only when asked; a new text
// lays its parent out again. One line of text: a new text of the same size
// repaints without laying its window out again, one of another size does.
#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Text.h"

namespace veyra::nc {
namespace {

using test::render;

class WrappedText : public test::UiTest {};

const QString kText = QStringLiteral(
    "The quick brown fox jumps over the lazy dog while the band plays on and the night goes by.");

// Sans 12 is set at 12 px, whose font height (15.61 px) is not whole: the two
// rules for a line's height give different heights.
NCTextStyle sans12() { return sansStyle(12, NCPalette::text); }
double fontHeight() { return QFontMetricsF(sans12().font.qfont(1, sans12().tracking)).height(); }

// The lowest row of the image with text ink on it (-1: none).
int lowestInk(const QImage& image) {
  for (int y = image.height() - 1; y >= 0; --y)
    for (int x = 0; x < image.width(); ++x)
      if (qRed(image.pixel(x, y)) > 0x50) return y;
  return -1;
}

TEST_F(WrappedText, HeightFollowsTheWidthWithItsLineSpacingAndLineHeights) {
  ASSERT_NE(fontHeight(), std::ceil(fontHeight())) << "the cases need a fractional font height";
  const struct {
    NCWrapping wrapping;
    double lineHeight;
  } cases[] = {
      {{}, fontHeight()},
      {{.lineSpacing = 4.5}, fontHeight()},
      {{.lineSpacing = 3, .wholePixelLines = true}, std::ceil(fontHeight())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapping.lineSpacing + (c.wrapping.wholePixelLines ? 100 : 0));
    NCWrappedText text(kText, sans12(), c.wrapping);
    int previousLines = 0;
    for (const int width : {900, 300, 150, 80}) {
      SCOPED_TRACE(width);
      text.resize(width, 10);
      const int lines = text.lineCount();
      EXPECT_GT(lines, previousLines) << "a narrower width wraps onto more lines";
      previousLines = lines;
      const double expected = lines * c.lineHeight + (lines - 1) * c.wrapping.lineSpacing;
      EXPECT_EQ(text.heightForWidth(width), static_cast<int>(std::ceil(expected)));
    }
    EXPECT_GE(previousLines, 5) << "80 px holds a word or two per line";
  }

  // Contents margins go around the text: the text wraps in what they leave.
  NCWrappedText plain(kText, sans12(), {.lineSpacing = 2});
  NCWrappedText padded(kText, sans12(), {.lineSpacing = 2});
  padded.setContentsMargins(4, 7, 6, 3);
  for (const int width : {300, 150}) {
    plain.resize(width - 10, 10);
    padded.resize(width, 10);
    EXPECT_EQ(padded.lineCount(), plain.lineCount()) << width;
    EXPECT_EQ(padded.heightForWidth(width), plain.heightForWidth(width - 10) + 10) << width;
  }
  // No text: no lines, only the margins.
  padded.setText({});
  EXPECT_EQ(padded.lineCount(), 0);
  EXPECT_EQ(padded.heightForWidth(300), 10);
}

TEST_F(WrappedText, WhatItDrawsEndsInItsLastLine) {
  // Drawn with more room than it asks for: the ink of its last line ends
  // within the height it asked for, and no higher than one line above it.
  for (const NCWrapping wrapping :
       {NCWrapping{.lineSpacing = 4.5}, NCWrapping{.lineSpacing = 3, .wholePixelLines = true}}) {
    NCWrappedText text(kText, sans12(), wrapping);
    const int height = text.heightForWidth(150);
    text.resize(150, height + 30);
    ASSERT_GE(text.lineCount(), 4);
    const int ink = lowestInk(render(text));
    EXPECT_LT(ink, height) << wrapping.lineSpacing;
    EXPECT_GT(ink, height - fontHeight()) << wrapping.lineSpacing;
  }
}

TEST_F(WrappedText, AWordTooLongForALineBreaksOnlyWhenAsked) {
  const QString word = QStringLiteral("Antidisestablishmentarianism");
  NCWrappedText runsOver(word, sans12());
  NCWrappedText breaks(word, sans12(), {.breaksLongWords = true});
  runsOver.resize(60, 10);
  breaks.resize(60, 10);
  EXPECT_EQ(runsOver.lineCount(), 1);
  EXPECT_GE(breaks.lineCount(), 3);
  EXPECT_GT(breaks.heightForWidth(60), runsOver.heightForWidth(60));
}

TEST_F(WrappedText, ANewTextLaysItsParentOutAgain) {
  QWidget parent;
  auto* column = new QVBoxLayout(&parent);
  column->setContentsMargins(0, 0, 0, 0);
  auto* text = new NCWrappedText(QStringLiteral("Short."), sans12(), {.lineSpacing = 4});
  column->addWidget(text);
  column->addStretch(1);
  parent.resize(160, 400);
  parent.show();
  QApplication::processEvents();
  const int oneLine = text->height();
  EXPECT_EQ(oneLine, text->heightForWidth(160));
  text->setText(kText);
  QApplication::processEvents();
  EXPECT_GT(text->height(), 3 * oneLine);
  EXPECT_EQ(text->height(), text->heightForWidth(160));
}

class Text : public test::UiTest {};

TEST_F(Text, ANewTextOfTheSameSizeRepaintsWithoutLayingTheParentOutAgain) {
  QWidget parent;
  auto* row = new QHBoxLayout(&parent);
  row->setContentsMargins(0, 0, 0, 0);
  // Mono digits: a level that changes keeps its width until its digit count changes.
  auto* level = new NCText(QStringLiteral("-42 dBFS"),
                           textStyle(monoFont(11), 0.22, NCPalette::textFaint), &parent);
  row->addWidget(level);
  row->addStretch(1);
  parent.resize(300, 40);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  const int twoDigits = level->width();
  ASSERT_EQ(twoDigits, static_cast<int>(std::ceil(level->naturalWidth())));

  test::LayoutAndPaintCounter parentEvents(parent), levelEvents(*level);
  level->setText(QStringLiteral("-38 dBFS"));
  QApplication::processEvents();
  EXPECT_EQ(parentEvents.layoutRequests, 0) << "same size: no layout of the window";
  EXPECT_GE(levelEvents.paints, 1) << "the new text is drawn";
  EXPECT_EQ(level->width(), twoDigits);

  // Another size is laid out at its own width, wider and then narrower again.
  for (const QString& text : {QStringLiteral("-138 dBFS"), QStringLiteral("-8 dBFS")}) {
    SCOPED_TRACE(text.toStdString());
    const int requests = parentEvents.layoutRequests;
    level->setText(text);
    QApplication::processEvents();
    EXPECT_GT(parentEvents.layoutRequests, requests);
    EXPECT_EQ(level->width(), static_cast<int>(std::ceil(textWidth(level->style(), text))));
  }
  EXPECT_LT(level->width(), twoDigits);
}

}  // namespace
}  // namespace veyra::nc
