// Tests of the settings-list rows and cards.
#include <QApplication>
#include <QHelpEvent>
#include <QLayout>
#include <QMenu>
#include <QTest>
#include <QToolTip>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Rows.h"

namespace veyra::nc {
namespace {

using test::brightest;
using test::render;

// Builds the rows, cards, labels and badges of the settings list and checks where their parts
// land, what text they show and what they paint. Positions are read from the child widgets once a
// layout has run, and faint details such as dividers are read from rendered pixels as lightness
// above the 0x12 background. Other tests act as the user or the main window does: they click a
// row's menu, send a tooltip event or set the same value again and count the layout requests. The
// last test changes the look of the whole application's popups and puts it back at its end.
class Rows : public test::UiTest {};

// How far a row's top pixel line is lighter than the background at x.
int dividerAt(const QImage& image, int x) { return qRed(image.pixel(x, 0)) - 0x12; }

TEST_F(Rows, CardRowsAreAtLeast44WithDividersBelowTheFirst) {
  // The leading flag says whether the row is the first of its card; only a first row goes without
  // a divider.
  auto* first = new NCRow(true, {new NCKey("Microphone"), new NCValue("MacBook Pro Microphone")});
  auto* second =
      new NCRow(false, {new NCKey("Start on launch"), new NCToggle(NCBinding<bool>::owning(true))});
  auto* stack =
      new NCStackRow("Voice detection", QString("Mutes the gaps between phrases."),
                     {new NCSegmented<int>({{0, "Off"}, {1, "On"}}, NCBinding<int>::owning(0))});
  NCCard card({first, second, stack});
  card.resize(420, card.sizeHint().height());
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));

  EXPECT_EQ(first->height(), 44);
  EXPECT_EQ(second->height(), 44);
  EXPECT_EQ(first->width(), 420);
  // The second row starts exactly where the first ends, so the divider is painted inside the row
  // and takes no space between the two.
  EXPECT_EQ(second->y(), 44);

  // No line above the first row; a hairline above the next, across the
  // whole row including its 14-pt paddings; the stacked row always has one.
  const QImage top = render(*first);
  const QImage next = render(*second);
  const QImage stacked = render(*stack);
  // 0 and 419 are the outermost columns, 7 and 412 lie within the side paddings, and 210 is the
  // middle.
  for (int x : {0, 7, 210, 412, 419}) {
    EXPECT_EQ(dividerAt(top, x), 0) << x;
    // White at 0.07 over 0x12 adds about 17 to a fully covered pixel. Asking for only 4 leaves
    // room for a line thinner than one pixel.
    EXPECT_GE(dividerAt(next, x), 4) << x;
    EXPECT_GE(dividerAt(stacked, x), 4) << x;
  }
  // Children sit 14 pt in from the sides and are vertically centred.
  const QWidget* key = first->findChild<NCKey*>();
  EXPECT_EQ(key->x(), 14);
  // QRect::center() works in whole pixels and rounds, hence the tolerance of 1.
  EXPECT_NEAR(key->geometry().center().y(), 22, 1);
  const QWidget* value = first->findChild<NCValue*>();
  EXPECT_EQ(value->geometry().right() + 1, 420 - 14);
}

TEST_F(Rows, KeySubLineSits1ptBelowTheTitle) {
  NCKey plain("Output leveling");
  NCKey withSub("Output leveling", QString("Keeps your voice at one loudness"));
  plain.show();
  withSub.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&withSub));
  plain.adjustSize();
  withSub.adjustSize();
  EXPECT_EQ(plain.height(), plain.title()->height());
  ASSERT_NE(withSub.sub(), nullptr);
  // QRect::bottom() is the title's last row: the first + 1 steps just past it, and the second is
  // the 1 pt gap.
  EXPECT_EQ(withSub.sub()->y(), withSub.title()->geometry().bottom() + 1 + 1);
  EXPECT_EQ(withSub.height(), withSub.sub()->geometry().bottom() + 1);
}

TEST_F(Rows, ValuesAreCutAt210AndSitAgainstTheTrailingEdge) {
  const QString longName =
      "An extremely long external USB audio interface name that goes on and on";
  NCRow row(true, {new NCKey("Microphone"), new NCValue(longName)});
  row.resize(600, 44);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  auto* value = row.findChild<NCValue*>();
  EXPECT_EQ(value->width(), NCValue::kMaxWidth);
  // 0x2026 is the ellipsis character, which shows that the text was shortened and not merely
  // clipped.
  EXPECT_TRUE(value->shownText().endsWith(QChar(0x2026)));
  EXPECT_LT(value->shownText().size(), longName.size());

  NCRow shortRow(true, {new NCKey("Microphone"), new NCValue("USB")});
  shortRow.resize(600, 44);
  shortRow.show();
  auto* shortValue = shortRow.findChild<NCValue*>();
  EXPECT_EQ(shortValue->shownText(), "USB");
  EXPECT_EQ(shortValue->geometry().right() + 1, 600 - 14);
  const QImage image = render(shortRow);
  // Matching geometry alone would not show that the text is drawn at the right end of its widget,
  // so this looks for ink in the last 6 px before the padding, x 580 to 585.
  EXPECT_GT(brightest(image, QRect(600 - 14 - 6, 10, 6, 24)), 0x40);  // ink at the trailing edge
}

TEST_F(Rows, MenuRowKeepsItsGlyphWithALongValue) {
  NCMenuRow row(
      "Model", QString("Chosen for this computer"), QString("Which model cleans your voice."),
      "A very long model description that cannot possibly fit in the value column", false);
  int chosen = 0;
  row.menu()->addAction("First", [&] { chosen = 1; });
  row.resize(452, row.sizeHint().height());
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  NCMenuButton* button = row.button();
  EXPECT_LE(button->valueText()->width(), NCValue::kMaxWidth);
  EXPECT_TRUE(button->valueText()->shownText().endsWith(QChar(0x2026)));
  // The glyph's own position is relative to the button, so it is mapped into the row before it is
  // compared with the row's padding.
  const QRect glyph(button->glyph()->mapTo(&row, QPoint(0, 0)), button->glyph()->size());
  EXPECT_EQ(glyph.size(), QSize(22, 22));
  EXPECT_EQ(glyph.right() + 1, 452 - 14);
  // right() is the last column inside the value, so the - 1 leaves exactly the empty columns
  // between value and glyph, 12 of them.
  EXPECT_EQ(button->glyph()->x() - button->valueText()->geometry().right() - 1, 12);
  EXPECT_EQ(row.key()->x(), 14);
  EXPECT_NE(row.key()->help(), nullptr);

  // A click opens the menu without a nested event loop.
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_VERIFY(row.menu()->isVisible());
  // trigger() runs the action but does not close the menu as a real click would, so it is hidden
  // by hand.
  row.menu()->actions().first()->trigger();
  row.menu()->hide();
  EXPECT_EQ(chosen, 1);
}

TEST_F(Rows, MenuRowSetToItsOwnValueAgainLaysNothingOut) {
  NCMenuRow row("Microphone", std::nullopt, std::nullopt, "Studio Mic", true);
  row.resize(452, row.sizeHint().height());
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  // Attached only after the window is exposed, so the requests of the first layout are not
  // counted.
  test::LayoutAndPaintCounter events(row);
  row.setValue("Studio Mic");
  QApplication::processEvents();
  EXPECT_EQ(events.layoutRequests, 0) << "the main window sets it at every tick";
  // Taken before the longer value is set: the button's value has to grow with its text, which
  // takes a new layout of the row.
  const int before = row.button()->valueText()->width();
  row.setValue("Built-in Microphone");
  QApplication::processEvents();
  EXPECT_GE(events.layoutRequests, 1);
  EXPECT_GT(row.button()->valueText()->width(), before);
  EXPECT_EQ(row.button()->valueText()->shownText(), "Built-in Microphone");
}

TEST_F(Rows, StepHeaderPadsTheNumberAndSharesTheBaseline) {
  NCStepHeader header(3, "Install the driver");
  header.resize(360, header.sizeHint().height());
  // Single digits get a leading zero, so 3 becomes 03, while 12 is left as it is.
  EXPECT_EQ(header.numberText(), "03");
  EXPECT_EQ(NCStepHeader(12, "x").numberText(), "12");
  const QImage image = render(header);
  // The number's ink is at the trailing end, above the baseline.
  const double numberWidth = textWidth(NCTextStyles::stepNumber(), "03");
  // The number ends 4 pt before the trailing edge, so its left side follows from its measured
  // width.
  const int left = static_cast<int>(360 - 4 - numberWidth);
  const int baseline = static_cast<int>(header.baseline());
  EXPECT_GT(brightest(image, QRect(left, 0, static_cast<int>(numberWidth), baseline)), 0x20);
  // A strip 30 px wide that ends 10 px before the number has to be pure background, so neither the
  // title nor the number reaches into it.
  EXPECT_EQ(brightest(image, QRect(left - 40, 0, 30, header.height())), 0x12);
  // No letter of this title goes below the baseline, so the space from 3 px under it down to the
  // bottom must be empty.
  EXPECT_EQ(brightest(image, QRect(0, baseline + 3, 360, header.height() - baseline - 3)), 0x12);
  EXPECT_GE(header.height() - baseline, 8);
}

TEST_F(Rows, SectionLabelIsAnUpperCaseCaptionInsetAboveItsCard) {
  // The label comes back without a parent, so the test has to delete it itself.
  std::unique_ptr<QWidget> label(sectionLabel("Devices"));
  auto* text = label->findChild<NCText*>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->shownText(), "DEVICES");
  EXPECT_EQ(text->style().color, NCPalette::textTertiary);
  label->resize(400, label->sizeHint().height());
  // The label is never shown, and Qt puts off the layout of a hidden widget; without this call the
  // geometry read below would not be settled.
  label->layout()->activate();
  // 4 pt in from both sides, 8 pt above whatever follows.
  EXPECT_EQ(text->geometry(), QRect(4, 0, 392, label->height() - 8));
  EXPECT_EQ(text->height(), static_cast<int>(std::ceil(textMetrics(text->style()).height)));
}

TEST_F(Rows, HelpBadgeShowsItsTipAnywhereOnTheSquare) {
  const QString tip = "Lower values keep more background.";
  NCHelpBadge badge(tip);
  badge.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&badge));
  EXPECT_EQ(badge.size(), QSize(18, 18));
  EXPECT_EQ(badge.accessibleName(), tip);
  for (QPoint corner : {QPoint(0, 0), QPoint(17, 17), QPoint(17, 0)}) {
    // Qt sends a tooltip event to the widget under the pointer, here a child of the badge. The
    // corners are where a child smaller than the 18 px square would leave gaps.
    QWidget* target = badge.childAt(corner);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->toolTip(), tip);
  }
  QWidget* target = badge.childAt(QPoint(1, 1));
  QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), target->mapToGlobal(QPoint(1, 1)));
  // Sending the event directly opens the tip at once, without waiting for the hover delay.
  QApplication::sendEvent(target, &event);
  EXPECT_EQ(QToolTip::text(), tip);
  QToolTip::hideText();
  badge.setText("Changed");
  EXPECT_EQ(badge.childAt(QPoint(9, 9))->toolTip(), "Changed");
  // The info glyph is drawn, faint.
  const int ink = brightest(render(badge), badge.rect());
  EXPECT_GT(ink, 0x20);
  // For scale, the faint text colour over the background comes to about 0x3F, and the next
  // stronger one, textTertiary, to about 0x67, which would already be too bright.
  EXPECT_LT(ink, 0x60);
}

}  // namespace
}  // namespace veyra::nc

namespace veyra::nc {
namespace {

// Average lightness (0–255) of an image's middle row, away from its border.
int middleLightness(const QImage& image) {
  int sum = 0, n = 0;
  // Three columns are skipped on each side; an image 10 px wide is averaged over x 3 to 6.
  for (int x = 3; x < image.width() - 3; ++x, ++n)
    sum += image.pixelColor(x, image.height() / 2).lightness();
  // An image of 6 px or less has no columns left to average. It counts as white, so the darkness
  // checks fail on it instead of passing by accident.
  return n ? sum / n : 255;
}

// Every tooltip and every menu of the application is dark, a plain QMenu (as
// the tray's right-click menu is) included; before, both came out light
// (Fusion's default palette). 80 of 255: the windows' panel colour is about 27.
TEST_F(Rows, TooltipsAndEveryMenuAreDark) {
  // The style sheet and the tooltip palette belong to the whole application and would carry over
  // into later tests, so both are kept here and restored at the end.
  const QString sheetBefore = qApp->styleSheet();
  const QPalette tipsBefore = QToolTip::palette();
  applyDarkPopupLook();

  QMenu menu;
  menu.addAction(QStringLiteral("Quit Veyra NC"));
  menu.addAction(QStringLiteral("Start noise cancellation"));
  // popup() returns at once, whereas exec() would block here until the menu was closed.
  menu.popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  EXPECT_LT(middleLightness(menu.grab().toImage()), 80);
  // Pictures are written only when this variable names a directory; the checks do not depend on
  // it.
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    menu.grab().save(QString::fromUtf8(dir) + "/plain-menu.png");
  menu.hide();

  QWidget anchor;
  anchor.setGeometry(50, 50, 100, 40);
  anchor.show();
  QToolTip::showText(anchor.mapToGlobal(QPoint(10, 10)), QStringLiteral("A tip"), &anchor);
  QWidget* tip = nullptr;
  // QToolTip gives no access to its window, so the tip is looked for among the top-level widgets
  // by class name until it is visible.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    return tip != nullptr;
  }));
  EXPECT_LT(middleLightness(tip->grab().toImage()), 80);
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    tip->grab().save(QString::fromUtf8(dir) + "/tooltip.png");
  // A dark background alone could leave dark text on it, so the text colour has to be light as
  // well.
  EXPECT_GT(tip->palette().color(QPalette::ToolTipText).lightness(), 200);
  QToolTip::hideText();

  qApp->setStyleSheet(sheetBefore);
  QToolTip::setPalette(tipsBefore);
}

}  // namespace
}  // namespace veyra::nc
