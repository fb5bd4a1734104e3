// Tests of the meters and meter bars.
#include <QApplication>
#include <QHBoxLayout>
#include <QTest>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Text.h"

namespace veyra::nc {
namespace {

using test::expectPixelNear;
using test::over;
using test::render;

// Checks the meters, the waveform, the model status and the meter label, partly by numbers and
// partly by pixels. The bar functions are called directly with a list of values and a width, and
// the widgets are then drawn into an image that is read at points taken from those same
// rectangles, which holds the painting to the geometry. Tests that count events first show the
// widget and wait until its window is exposed, so that the first layout and paint are not counted.
// They run the event loop before reading the counts, because Qt delivers updates and layout
// requests from there.
TEST(MeterBars, HeightFollowsTheLevelTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Height is linear from -60 dB to 0 dB over 26 px: -30 gives 26 * 30 / 60 = 13. Near the bottom
  // a floor of 1.6 px takes over, since -57 would give only 1.3 while -56 still gives 1.73. Levels
  // above 0 stay at 26, and NaN counts as a full bar, not as silence.
  const struct {
    float db;
    double height;
  } cases[] = {
      {-96, 1.6}, {-60, 1.6}, {-57, 1.6}, {-56, 26.0 * 4 / 60},
      {-30, 13},  {-6, 23.4}, {0, 26},    {3, 26},
      {1000, 26}, {nan, 26},  {inf, 26},  {-inf, 1.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_NEAR(meterBarHeight(c.db), c.height, 1e-5);
    EXPECT_LE(meterBarHeight(c.db), 26.0);
  }
  EXPECT_NEAR(meterBarHeight(-56), 1.73, 0.01);
}

TEST(MeterBars, ShareTheWidthAnchoredAtTheBottom) {
  const std::vector<float> history{-96, -30, 0, 3};
  const auto bars = meterBarRects(history, 100);
  ASSERT_EQ(bars.size(), 4u);
  // Three gaps of 2 px leave 94 px for four bars, 23.5 px each. They start at 0, 25.5, 51 and
  // 76.5, and the last one ends exactly at 100.
  const double width = (100 - 3 * 2) / 4.0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_DOUBLE_EQ(bars[i].width(), width);
    EXPECT_DOUBLE_EQ(bars[i].left(), static_cast<double>(i) * (width + 2));
    EXPECT_DOUBLE_EQ(bars[i].bottom(), 26);
  }
  EXPECT_DOUBLE_EQ(bars[1].height(), 13);
  EXPECT_TRUE(meterBarRects({}, 100).empty());
  // More bars than room: none gets a negative width.
  for (const QRectF& bar : meterBarRects(std::vector<float>(80, 0.0f), 100))
    EXPECT_GE(bar.width(), 0);
}

class Meters : public test::UiTest {};

TEST_F(Meters, MeterDrawsAccentOrSoftBars) {
  NCMeter meter(std::vector<float>(20, 0.0f), false);
  // Twenty bars share 220 - 19 * 2 = 182 px, 9.1 px each, so x = 5 lies inside the first bar, and
  // at 0 dB that bar covers row 13.
  meter.resize(220, 26);
  EXPECT_EQ(meter.height(), 26);
  expectPixelNear(render(meter), QPoint(5, 13), over(NCPalette::accent));
  meter.setSoft(true);
  meter.setHistory({-96, -30, 0, 3});
  const QImage soft = render(meter);
  for (const QRectF& bar : meterBarRects(meter.history(), meter.width())) {
    // Row 25 is the one to read because the -96 dB bar is only 1.6 px tall: it spans 24.4 to 26
    // and covers no other row completely.
    const QPoint inside(static_cast<int>(bar.center().x()), 25);
    expectPixelNear(soft, inside, over(NCPalette::accentSoft));
  }
  // An empty history draws nothing and keeps its height.
  NCMeter empty;
  empty.resize(100, 26);
  EXPECT_EQ(empty.sizeHint().height(), 26);
  const QImage blank = render(empty);
  // 0x12 is the red value of the window background, so nothing lighter than the background was
  // drawn.
  EXPECT_EQ(test::brightest(blank, blank.rect()), 0x12);
}

// The main window hands each meter its history at every tick of the controller; a leg that
// hears nothing (or is off) hands the same one again and again.
TEST_F(Meters, MeterRepaintsOnlyForANewHistory) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NCMeter meter(std::vector<float>(20, -96.0f), false);
  meter.resize(220, 26);
  meter.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  test::LayoutAndPaintCounter events(meter);
  // Steps build on each other: each history is compared with the one set just before it. Going
  // from 20 to 19 equal values counts as new. The last step needs a comparison that treats NaN as
  // equal to NaN, because a plain == on the floats would call the same history new at every tick.
  const struct {
    std::vector<float> history;
    bool repaints;
  } steps[] = {
      {std::vector<float>(20, -96.0f), false}, {std::vector<float>(20, -30.0f), true},
      {std::vector<float>(20, -30.0f), false}, {std::vector<float>(19, -30.0f), true},
      {std::vector<float>(19, nan), true},     {std::vector<float>(19, nan), false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const int paints = events.paints;
    meter.setHistory(steps[i].history);
    QApplication::processEvents();
    EXPECT_EQ(events.paints > paints, steps[i].repaints);
    EXPECT_EQ(meter.history().size(), steps[i].history.size());
  }
}

TEST_F(Meters, WaveformBarsAndPlaceholders) {
  std::vector<float> peaks(40, 0.25f);
  peaks[3] = 0.5f;
  peaks[4] = 0.0f;
  peaks[5] = std::numeric_limits<float>::quiet_NaN();
  // A peak is scaled by the 22 px height and centred on y = 11, so 0.5 gives 11 px. Zero and NaN
  // fall back to the 2 px minimum.
  const auto bars = waveformBars(peaks, 300);
  ASSERT_EQ(bars.size(), 40u);
  EXPECT_DOUBLE_EQ(bars[3].rect.height(), 11);
  EXPECT_DOUBLE_EQ(bars[3].rect.center().y(), 11);
  EXPECT_DOUBLE_EQ(bars[4].rect.height(), 2);
  EXPECT_DOUBLE_EQ(bars[5].rect.height(), 2);
  // A silent peak looks as low as a placeholder but is still data, so it must not take the
  // placeholder colour.
  EXPECT_FALSE(bars[4].placeholder);
  EXPECT_DOUBLE_EQ(bars[1].rect.left() - bars[0].rect.right(), 1.5);
  EXPECT_DOUBLE_EQ(bars.back().rect.right(), 300);

  const auto empty = waveformBars({}, 300);
  ASSERT_EQ(empty.size(), 48u);
  for (const auto& bar : empty) {
    EXPECT_TRUE(bar.placeholder);
    EXPECT_DOUBLE_EQ(bar.rect.height(), 2);
    EXPECT_DOUBLE_EQ(bar.rect.center().y(), 11);
  }

  // Drawn: tint for peaks, controlBorder (never the tint) for the placeholders.
  NCWaveform waveform({}, NCSystemColor::green);
  waveform.resize(300, 22);
  EXPECT_EQ(waveform.height(), 22);
  const QImage placeholder = render(waveform);
  // With 48 bars and gaps of 1.5 px each bar is 4.78 px wide, which puts the centre of bar 10 at x
  // = 65. A placeholder spans y 10 to 12, so row 10 is fully covered.
  const QPoint mid(static_cast<int>(empty[10].rect.center().x()), 10);
  expectPixelNear(placeholder, mid, over(NCPalette::controlBorder));
  // Again 48 bars, so the spot read above still falls on bar 10 and only the colour differs.
  waveform.setPeaks(std::vector<float>(48, 0.5f));
  expectPixelNear(render(waveform), mid, over(NCSystemColor::green));
}

TEST_F(Meters, OutOfRangeValuesDrawWithinTheFrame) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only finite values are scaled: 1e30 keeps its enormous height, while infinity, unlike in the
  // meter, drops to the 2 px minimum together with the negative values and NaN.
  const std::vector<float> wild{1e30f, -5.0f, inf, -inf, nan, 3.0f};
  const auto bars = waveformBars(wild, 120);
  EXPECT_GT(bars[0].rect.height(), 1e20);  // not clamped
  EXPECT_DOUBLE_EQ(bars[1].rect.height(), 2);
  EXPECT_DOUBLE_EQ(bars[2].rect.height(), 2);
  EXPECT_DOUBLE_EQ(bars[3].rect.height(), 2);
  EXPECT_DOUBLE_EQ(bars[4].rect.height(), 2);
  NCWaveform waveform(wild, NCPalette::accent);
  waveform.resize(120, 22);
  const QImage drawn = render(waveform);
  // The huge bar fills its column top to bottom, square at both ends.
  const int x0 = static_cast<int>(bars[0].rect.center().x());
  expectPixelNear(drawn, QPoint(x0, 0), over(NCPalette::accent));
  expectPixelNear(drawn, QPoint(x0, 21), over(NCPalette::accent));

  NCMeter meter({1e30f, inf, -inf, nan, -1e30f}, false);
  meter.resize(100, 26);
  const QImage levels = render(meter);
  // Unlike the waveform's rectangles, the meter's are limited in the geometry itself, so even 1e30
  // may not rise above y = 0.
  for (const QRectF& bar : meterBarRects(meter.history(), 100)) {
    EXPECT_GE(bar.top(), 0);
    EXPECT_DOUBLE_EQ(bar.bottom(), 26);
  }
  EXPECT_EQ(levels.size(), QSize(100, 26));
}

TEST_F(Meters, ModelStatusIsUpperCaseWithAnOptionalDot) {
  NCModelStatus withDot("Ready", true);
  NCModelStatus plain("Ready", false);
  // Nothing lays these widgets out, so they get their size by hand; the pixel checks below depend
  // on their height.
  withDot.resize(withDot.sizeHint());
  plain.resize(plain.sizeHint());
  EXPECT_DOUBLE_EQ(plain.textX(), 0);
  EXPECT_DOUBLE_EQ(withDot.textX(), 10);
  EXPECT_EQ(withDot.sizeHint().width() - plain.sizeHint().width(), 10);
  EXPECT_NEAR(plain.sizeHint().width(), textWidth(NCTextStyles::modelStatus(), "READY"), 1);
  EXPECT_NEAR(textWidth(NCTextStyles::modelStatus(), "ready"),
              textWidth(NCTextStyles::modelStatus(), "READY"), 1e-9);
  const QImage dot = render(withDot);
  expectPixelNear(dot, QPoint(2, withDot.height() / 2), over(NCPalette::accent));
  const QImage none = render(plain);
  EXPECT_FALSE(test::pixelNear(none.pixel(2, plain.height() / 2), over(NCPalette::accent)));
}

// The main window sets the model status at every tick of the controller: the
// same status again neither lays the window out nor repaints it.
TEST_F(Meters, ModelStatusSetAgainUnchangedAsksForNothing) {
  QWidget parent;
  auto* row = new QHBoxLayout(&parent);
  auto* status = new NCModelStatus("Ready", true, &parent);
  row->addWidget(status);
  // The stretch takes the spare width, so the status stays at its size hint and a changed hint
  // shows up in its width.
  row->addStretch(1);
  parent.resize(300, 40);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  test::LayoutAndPaintCounter parentEvents(parent), statusEvents(*status);
  status->setText("Ready");
  status->setShowsDot(true);
  QApplication::processEvents();
  EXPECT_EQ(parentEvents.layoutRequests, 0);
  EXPECT_EQ(statusEvents.paints, 0);

  const int withDot = status->width();
  status->setShowsDot(false);
  QApplication::processEvents();
  // The counts run on through the test: one request for the dot, then a second for the longer
  // text.
  EXPECT_EQ(parentEvents.layoutRequests, 1);
  EXPECT_EQ(status->width(), withDot - 10) << "laid out again without the dot";
  status->setText("Loading model");
  QApplication::processEvents();
  EXPECT_EQ(parentEvents.layoutRequests, 2);
  EXPECT_EQ(status->width(), status->sizeHint().width());
  EXPECT_GT(status->width(), withDot);
}

TEST_F(Meters, MeterLabelKeepsLeadingAtTheLeadingEdge) {
  NCMeterLabel label("Raw", "");
  label.resize(200, label.sizeHint().height());
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
  EXPECT_EQ(label.leading()->x(), 0);
  EXPECT_EQ(label.leading()->y(), 6);
  // QRect::bottom() is the last row inside the rectangle, hence the extra - 1; what remains is 3
  // px of space below the text, against 6 above.
  EXPECT_EQ(label.height() - label.leading()->geometry().bottom() - 1, 3);
  EXPECT_EQ(label.leading()->shownText(), "RAW");
  NCMeterLabel both("Raw", "-12 dB");
  both.resize(200, both.sizeHint().height());
  both.show();
  EXPECT_EQ(both.trailing()->geometry().right() + 1, 200);
}

}  // namespace
}  // namespace veyra::nc
