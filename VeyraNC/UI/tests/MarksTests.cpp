// The dot and the icon: the square they ask of a layout, what they draw, and
// a colour change that repaints (a same colour does not).
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Marks.h"
#include "platform/foundation/Log.h"

namespace veyra::nc {
namespace {

using test::expectPixelNear;
using test::over;
using test::render;

// Puts dots and icons into layouts, renders them and checks their size, their pixels and how often
// they repaint. The repaint tests first let the initial paint happen, then attach a counter and
// change the colour, so only paints caused by the change are counted. Missing icons are checked
// from both sides: nothing is drawn, and the log names them.
class Marks : public test::UiTest {};

// Counts the paint events a widget gets.
class PaintCounter final : public QObject {
 public:
  // The filter sees the widget's events before the widget does.
  explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // Lets the event through, so the widget still paints while it is being counted.
    return false;
  }
};

TEST_F(Marks, DotTakesTheSquareOfItsDiameterAndFillsItsCircle) {
  const struct {
    double diameter;
    int side;
  } cases[] = {{8, 8}, {9, 9}, {8.5, 9}};
  // A fractional diameter takes the next whole pixel, so 8.5 gives a side of 9. The middle is cut
  // to a whole pixel, 8.5 / 2 = 4.25 to 4, and still lies inside the circle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diameter);
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    auto* dot = new NCDot(c.diameter, NCPalette::accent);
    layout->addWidget(dot);
    layout->addStretch(1);
    row.resize(200, 40);
    // Runs the layout at once, so the sizes can be checked without showing the row.
    layout->activate();
    EXPECT_EQ(dot->size(), QSize(c.side, c.side)) << "a layout neither stretches nor squeezes it";
    const QImage image = render(*dot);
    const int middle = static_cast<int>(c.diameter / 2);
    expectPixelNear(image, QPoint(middle, middle), over(NCPalette::accent));
    expectPixelNear(image, QPoint(0, 0), qRgb(0x12, 0x12, 0x15));  // outside the circle
  }
}

TEST_F(Marks, DotRepaintsOnlyForANewColour) {
  NCDot dot(8, NCPalette::indicatorOff);
  dot.show();
  // Delivers the first paint before the counter exists; otherwise it would be counted as a
  // repaint.
  QApplication::processEvents();
  PaintCounter counter(dot);
  dot.setColor(NCPalette::indicatorOff);
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  dot.setColor(NCSystemColor::green);
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 1);
  EXPECT_EQ(dot.color(), NCSystemColor::green);
  // Rendering makes the widget paint again, so it comes after the counts have been checked.
  expectPixelNear(render(dot), QPoint(4, 4), over(NCSystemColor::green));
}

TEST_F(Marks, IconTakesItsSquareAndDrawsItsIconOrSymbol) {
  struct Case {
    const char* name;
    bool symbol;
    double size;
    int side;
    bool draws;
  };
  // The side is the size rounded up, and a symbol's size is first multiplied by 1.3: 17.5 gives 18
  // for an icon, while 11 gives 14.3 and so 15 for a symbol. Missing ones still take their full
  // square, so a layout does not shift.
  const Case cases[] = {
      {"cpu", false, 13, 13, true},
      {"gauge", false, 17.5, 18, true},
      {"checkmark.circle.fill", true, 11, 15, true},  // 11 × 1.3 = 14.3
      {"no-such-icon", false, 13, 13, false},
      {"no.such.symbol", true, 11, 15, false},
  };
  // Must exist before the icons are made and drawn, to catch the messages about the two missing
  // ones.
  platform::foundation::ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    NCIcon* icon = c.symbol ? NCIcon::symbol(c.name, c.size, NCPalette::text)
                            : new NCIcon(c.name, c.size, NCPalette::text);
    layout->addWidget(icon);
    layout->addStretch(1);
    row.resize(200, 40);
    layout->activate();
    EXPECT_EQ(icon->size(), QSize(c.side, c.side));
    EXPECT_EQ(icon->sizeHint(), QSize(c.side, c.side));
    const QImage image = render(*icon);
    if (c.draws)
      EXPECT_GT(test::brightest(image, image.rect()), 0x80) << "white strokes on the dark ground";
    else
      EXPECT_EQ(test::brightest(image, image.rect()), 0x12) << "a missing icon draws nothing";
  }
  EXPECT_TRUE(logs.containsSubstring("no icon lucide-no-such-icon"));
  EXPECT_TRUE(logs.containsSubstring("no icon for symbol no.such.symbol"));
}

TEST_F(Marks, IconRepaintsOnlyForANewColour) {
  NCIcon icon("cpu", 13, NCPalette::textFaint);
  icon.show();
  QApplication::processEvents();
  // Rendered before the counter is attached, so this extra paint is not counted; it is the
  // reference for the brightness check at the end.
  const QImage faint = render(icon);
  PaintCounter counter(icon);
  icon.setColor(NCPalette::textFaint);
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  icon.setColor(NCPalette::text);
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 1);
  EXPECT_GT(test::brightest(render(icon), icon.rect()), test::brightest(faint, icon.rect()));
}

}  // namespace
}  // namespace veyra::nc
