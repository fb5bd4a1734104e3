// Windows that fit their screen, on Qt's offscreen platform with a stand-in
// free area: a tall body scrolls inside a window exactly as tall as the free
// area with its action bar in view, a short one shows whole, and the window
// follows its content both ways; the frame kept inside the area.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

#include "SystemTestSupport.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/System/WindowHelpers.h"

namespace veyra::nc::test {
namespace {

class ScreenFit : public SystemTest {};

// A window as the application's are: a body in the fitting area over a bar.
struct FittedWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QWidget* body = new QWidget;
  QVBoxLayout* rows = new QVBoxLayout(body);
  NCScreenFitArea* area = nullptr;
  QPushButton* button = nullptr;

  explicit FittedWindow(int rowsOf40) {
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (int i = 0; i < rowsOf40; ++i) addRow();
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    area = new NCScreenFitArea(body, window.get());
    area->setFixedWidth(300);
    column->addWidget(area);
    button = new QPushButton(QStringLiteral("Play"));
    button->setFixedHeight(50);
    column->addWidget(button);
  }
  QLabel* addRow() {
    auto* row = new QLabel(QStringLiteral("row"));
    row->setFixedHeight(40);
    rows->addWidget(row);
    return row;
  }
  void show() {
    NCScreenFitArea::fitWindow(*window);
    window->show();
    settle();
  }
  static void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
  }
};

TEST_F(ScreenFit, ATallBodyScrollsInAWindowAsTallAsTheFreeAreaWithItsBarInView) {
  const ScopedFreeAreaForTesting screen(QRect(0, 0, 800, 500));
  FittedWindow w(30);  // 1,200 px of rows
  w.show();
  EXPECT_EQ(w.window->frameGeometry().height(), 500);
  EXPECT_TRUE(QRect(0, 0, 800, 500).contains(w.window->frameGeometry()));
  EXPECT_GT(w.area->verticalScrollBar()->maximum(), 0) << "the body scrolls";
  const QRect bar(w.button->mapTo(w.window.get(), QPoint()), w.button->size());
  EXPECT_TRUE(w.window->rect().contains(bar)) << "the action bar in view";
}

TEST_F(ScreenFit, AShortBodyShowsWholeAndTheWindowFollowsItBothWays) {
  const ScopedFreeAreaForTesting screen(QRect(0, 0, 800, 500));
  FittedWindow w(5);
  w.show();
  EXPECT_EQ(w.window->height(), 5 * 40 + 50) << "its content's height";
  EXPECT_EQ(w.area->verticalScrollBar()->maximum(), 0);

  // A row more: the window grows with it.
  QLabel* extra = w.addRow();
  w.settle();
  EXPECT_EQ(w.window->height(), 6 * 40 + 50);
  // Many more: it stops at the free area and scrolls.
  for (int i = 0; i < 20; ++i) w.addRow();
  w.settle();
  EXPECT_EQ(w.window->frameGeometry().height(), 500) << "its frame as tall as the free area";
  EXPECT_GT(w.area->verticalScrollBar()->maximum(), 0);
  // Hidden again: back to its content's height, nothing scrolls.
  for (QLabel* row : w.body->findChildren<QLabel*>())
    if (row != extra) row->hide();
  w.settle();
  EXPECT_EQ(w.window->height(), 40 + 50);
  EXPECT_EQ(w.area->verticalScrollBar()->maximum(), 0);
}

// However short the screen, the area keeps kMinimumHeight (120 px) of its body
// in view, the window then reaching past the free area; a body shorter than
// that shows whole and is not stretched.
TEST_F(ScreenFit, TheAreaNeverGetsShorterThanItsFloor) {
  ASSERT_EQ(NCScreenFitArea::kMinimumHeight, 120);
  constexpr int kFills = -1;  // the frame exactly as tall as the free area
  struct Case {
    int freeHeight, rows, areaHeight;
    bool scrolls;
  };
  const Case cases[] = {
      {500, 30, kFills, true},  // room enough: the free area less the bar
      {150, 30, 120, true},     // under 100 px would be left: the floor
      {100, 30, 120, true},     // under 50 px would be left: the floor
      {100, 2, 80, false},      // a short body whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.freeHeight) + " px free, " + std::to_string(c.rows) + " rows");
    const ScopedFreeAreaForTesting screen(QRect(0, 0, 800, c.freeHeight));
    FittedWindow w(c.rows);
    w.show();
    if (c.areaHeight == kFills) {
      EXPECT_EQ(w.window->frameGeometry().height(), c.freeHeight);
      EXPECT_GT(w.area->height(), NCScreenFitArea::kMinimumHeight);
    } else {
      EXPECT_EQ(w.area->height(), c.areaHeight);
    }
    EXPECT_EQ(w.area->verticalScrollBar()->maximum() > 0, c.scrolls);
    EXPECT_EQ(w.area->scrolls(), c.scrolls);
    EXPECT_EQ(w.window->height(), w.area->height() + 50) << "the bar under it whole";
  }
}

// A window that grows past the bottom of the free area moves up into it.
TEST_F(ScreenFit, AWindowThatGrowsIsKeptInsideTheFreeArea) {
  const ScopedFreeAreaForTesting screen(QRect(0, 20, 800, 480));
  FittedWindow w(5);
  w.window->move(100, 300);
  w.show();
  for (int i = 0; i < 6; ++i) w.addRow();
  w.settle();
  EXPECT_TRUE(QRect(0, 20, 800, 480).contains(w.window->frameGeometry()))
      << w.window->frameGeometry().y() << " + " << w.window->frameGeometry().height();
}

TEST(ScreenFitPlacement, AFrameIsMovedInsideTheAreaAsLittleAsItCan) {
  const QRect area(0, 32, 1366, 736);
  struct Row {
    QRect frame, kept;
  };
  const Row rows[] = {
      {{100, 100, 400, 300}, {100, 100, 400, 300}},  // inside: unchanged
      {{100, 600, 400, 300}, {100, 468, 400, 300}},  // below: up
      {{100, 0, 400, 300}, {100, 32, 400, 300}},     // under the dock: down
      {{1200, 50, 400, 300}, {966, 50, 400, 300}},   // off the right: left
      {{-50, 50, 400, 300}, {0, 50, 400, 300}},      // off the left: right
      {{100, 600, 400, 900}, {100, 32, 400, 900}},   // taller than the area: its top at the top
  };
  for (const auto& row : rows) EXPECT_EQ(NCScreenFitArea::keptInside(row.frame, area), row.kept);
}

TEST(ScreenFitPlacement, WhereTheCompositorPlacesWindowsTheOutputLessItsAllowanceIsFree) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  {
    const ScopedWindowPlacementForTesting compositor(true);
    EXPECT_EQ(NCScreenFitArea::freeArea(*screen).height(),
              std::min(screen->availableGeometry().height(),
                       screen->geometry().height() - NCScreenFitArea::kCompositorAllowance));
  }
  const ScopedWindowPlacementForTesting windowManager(false);
  EXPECT_EQ(NCScreenFitArea::freeArea(*screen), screen->availableGeometry());
}

}  // namespace
}  // namespace veyra::nc::test
