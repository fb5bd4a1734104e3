// The tray mark's pixels at 1× and 2× for every combination of its three flags.
#include <gtest/gtest.h>

#include "VeyraNC/MainWindow/MenuBarMark.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/tests/UiTestSupport.h"

namespace veyra::nc {
namespace {

// Pixels of the image (x in [from, to)) whose unpremultiplied colour is close to `color`.
int pixelsNear(const QImage& image, int from, int to, NCColor color) {
  const QColor want = color.qcolor();
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = from; x < to; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 160) continue;
      if (std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40 &&
          std::abs(c.blue() - want.blue()) < 40)
        ++n;
    }
  return n;
}

class MenuBarMarkTest : public test::UiTest {};

TEST_F(MenuBarMarkTest, SizeAndColoursOfEveryFlagCombination) {
  const NCColor green = NCSystemColor::green, gray = NCSystemColor::gray;
  for (const qreal dpr : {1.0, 2.0}) {
    for (int bits = 0; bits < 8; ++bits) {
      const MenuBarMarkFlags flags{bool(bits & 1), bool(bits & 2), bool(bits & 4)};
      SCOPED_TRACE(::testing::Message()
                   << "dpr " << dpr << " mic " << flags.micActive << " enabled "
                   << flags.incomingEnabled << " incoming " << flags.incomingActive);
      const QImage image = menuBarMarkImage(flags, dpr).convertToFormat(QImage::Format_ARGB32);
      ASSERT_EQ(image.size(), QSize(16, 14) * dpr);
      const int w = image.width(), mid = image.width() / 2;
      const int minimum = dpr == 1 ? 2 : 6;  // a half symbol's ink
      if (!flags.incomingEnabled) {
        // One whole microphone, in one colour.
        const NCColor on = flags.micActive ? green : gray, off = flags.micActive ? gray : green;
        EXPECT_GE(pixelsNear(image, 0, mid, on), minimum);
        EXPECT_GE(pixelsNear(image, mid, w, on), minimum) << "the whole microphone, both halves";
        EXPECT_EQ(pixelsNear(image, 0, w, off), 0);
        // incomingActive has no effect without incoming clean-up.
        const auto other = menuBarMarkImage({flags.micActive, false, !flags.incomingActive}, dpr)
                               .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image, other);
      } else {
        const NCColor left = flags.micActive ? green : gray;
        const NCColor right = flags.incomingActive ? green : gray;
        EXPECT_GE(pixelsNear(image, 0, mid, left), minimum);
        EXPECT_EQ(pixelsNear(image, 0, mid, left == green ? gray : green), 0);
        EXPECT_GE(pixelsNear(image, mid, w, right), minimum);
        EXPECT_EQ(pixelsNear(image, mid, w, right == green ? gray : green), 0);
      }
    }
  }
  // Halves differ: the half microphone and the half speaker are two shapes.
  const auto both = menuBarMarkImage({true, true, true}, 1);
  const auto whole = menuBarMarkImage({true, false, false}, 1);
  EXPECT_NE(both, whole);
  // Bad ratios fall back to 2× instead of drawing nothing.
  EXPECT_EQ(menuBarMarkImage({}, std::nan("")).size(), QSize(32, 28));
  EXPECT_EQ(menuBarMarkImage({}, 0).size(), QSize(32, 28));
}

}  // namespace
}  // namespace veyra::nc
