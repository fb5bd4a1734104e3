// A view redraws from its model only while it is on screen: hidden or
// minimised it only remembers a change, and redraws once as it shows again.

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "UiTestSupport.h"
#include "VeyraNC/UI/ShownRefresh.h"

namespace veyra::nc::test {
namespace {

class ShownRefresh : public UiTest {};

TEST_F(ShownRefresh, AViewRedrawsOnlyWhileOnScreenAndOnceAsItShowsAgain) {
  QWidget window;
  auto* view = new QWidget(&window);
  (new QVBoxLayout(&window))->addWidget(view);
  int redraws = 0;
  auto* refresh = new NCShownRefresh(*view, [&] { ++redraws; });
  const auto turns = [] {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  };

  // Never shown: changes only mark it.
  for (int i = 0; i < 10; ++i) refresh->request();
  refresh->requestNow();
  turns();
  EXPECT_EQ(redraws, 0);
  EXPECT_TRUE(refresh->isStale());

  // Shown: one redraw as it shows, then one per turn however many changes.
  window.show();
  EXPECT_EQ(redraws, 1) << "redrawn before its window maps";
  EXPECT_FALSE(refresh->isStale());
  for (int i = 0; i < 10; ++i) refresh->request();
  turns();
  EXPECT_EQ(redraws, 2);
  refresh->requestNow();
  EXPECT_EQ(redraws, 3);

  // Hidden (a closed window): nothing, however long, until it shows again.
  window.hide();
  for (int i = 0; i < 100; ++i) refresh->request();
  turns();
  EXPECT_EQ(redraws, 3);
  window.show();
  EXPECT_EQ(redraws, 4);
  window.show();  // shown already: nothing new to draw
  EXPECT_EQ(redraws, 4);

  // Minimised: the same; restored, one redraw.
  window.showMinimized();
  turns();
  for (int i = 0; i < 10; ++i) refresh->request();
  turns();
  EXPECT_EQ(redraws, 4);
  window.showNormal();
  turns();
  EXPECT_EQ(redraws, 5);

  // A change queued while shown that finds the view hidden waits for it too.
  refresh->request();
  window.hide();
  turns();
  EXPECT_EQ(redraws, 5);
  EXPECT_TRUE(refresh->isStale());
}

}  // namespace
}  // namespace veyra::nc::test
