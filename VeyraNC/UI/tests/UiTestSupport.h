// The base of the UI tests: a test fails when Qt warned during it.
#pragma once

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

#include "VeyraNC/UI/Palette.h"

namespace veyra::nc::test {

// Qt warnings (and worse) logged since the last clear.
QStringList& qtWarnings();

// Every UI test fails when Qt warned during it.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override { qtWarnings().clear(); }
  void TearDown() override {
    EXPECT_TRUE(qtWarnings().isEmpty()) << qtWarnings().join("\n").toStdString();
  }
};

// Counts the layout requests and paint events a widget receives while it is installed.
class LayoutAndPaintCounter : public QObject {
 public:
  explicit LayoutAndPaintCounter(QWidget& widget) : widget_(widget) {
    widget_.installEventFilter(this);
  }
  ~LayoutAndPaintCounter() override { widget_.removeEventFilter(this); }
  int layoutRequests = 0;
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++layoutRequests;
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }

 private:
  QWidget& widget_;
};

// The widget drawn at device pixel ratio 1 over an opaque background.
inline QImage render(QWidget& widget, QColor background = QColor(0x12, 0x12, 0x15)) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(background);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Largest of the red channel over a rectangle of the image.
inline int brightest(const QImage& image, QRect area) {
  int best = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      best = std::max(best, qRed(image.pixel(x, y)));
  return best;
}

// A palette colour composited over the test background.
inline QRgb over(NCColor c, QColor background = QColor(0x12, 0x12, 0x15)) {
  auto ch = [&](double v, int b) {
    return static_cast<int>(std::lround(v * 255 * c.opacity + b * (1 - c.opacity)));
  };
  return qRgb(ch(c.red, background.red()), ch(c.green, background.green()),
              ch(c.blue, background.blue()));
}

inline bool pixelNear(QRgb got, QRgb expected, int tolerance = 3) {
  return std::abs(qRed(got) - qRed(expected)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(expected)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(expected)) <= tolerance;
}

inline void expectPixelNear(const QImage& image, QPoint at, QRgb expected, int tolerance = 3) {
  const QRgb got = image.pixel(at);
  EXPECT_TRUE(pixelNear(got, expected, tolerance))
      << "at " << at.x() << "," << at.y() << ": got #" << std::hex << (got & 0xffffff)
      << ", expected #" << (expected & 0xffffff);
}

}  // namespace veyra::nc::test
