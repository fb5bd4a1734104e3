// Tests of the interactive controls.
#include <QBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VeyraNC/UI/Controls.h"

namespace veyra::nc {
namespace {

using test::brightest;
using test::expectPixelNear;
using test::over;
using test::render;

// Drives the controls with simulated mouse events and checks what they write, where their parts
// lie and which colours they draw. Bindings built from lambdas over local variables show whether a
// control wrote a value and whether it follows what the owner then holds. Animations are mostly
// moved to a chosen moment with setCurrentTime, so the results do not hang on real time. Drawn
// states are read from rendered images at points picked to miss the labels, or through the
// brightest pixel of an area.
class Controls : public test::UiTest {};

TEST_F(Controls, ToggleFlipsItsBindingAndSlidesIn180ms) {
  bool value = false;
  int writes = 0;
  // The binding is a getter and a setter over the locals, so the test can count writes and also
  // change the value behind the toggle's back.
  NCToggle toggle({[&] { return value; },
                   [&](bool v) {
                     value = v;
                     ++writes;
                   }});
  toggle.show();
  EXPECT_EQ(toggle.size(), QSize(40, 23));
  EXPECT_DOUBLE_EQ(toggle.knobX(), 2.5);

  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(value);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(toggle.shownValue());
  // The same animation object serves the later slides too, so this pointer is used to the end of
  // the test.
  QVariantAnimation* slide = toggle.transition();
  EXPECT_EQ(slide->duration(), 180);
  EXPECT_EQ(slide->state(), QAbstractAnimation::Running);
  // Ease-out: more than half way at half time, ending at the trailing edge.
  slide->setCurrentTime(90);
  // A linear slide would stand at 0.5 here. The range rules that out without fixing the exact
  // curve.
  EXPECT_GT(toggle.position(), 0.6);
  EXPECT_LT(toggle.position(), 0.95);
  EXPECT_GT(toggle.knobX(), 2.5);
  slide->setCurrentTime(180);
  // The knob's left edge at rest: width 40 less the 2.5 inset and the 18 knob gives 19.5.
  EXPECT_DOUBLE_EQ(toggle.knobX(), 40 - 2.5 - 18);

  // Set from elsewhere: the same slide back, in real time.
  value = false;
  // Changing the variable tells the toggle nothing; sync makes it read the getter again.
  toggle.sync();
  EXPECT_EQ(slide->state(), QAbstractAnimation::Running);
  // The slide starts from where the knob stood, so nothing has jumped yet.
  EXPECT_DOUBLE_EQ(toggle.position(), 1);
  QTRY_COMPARE_WITH_TIMEOUT(toggle.position(), 0.0, 5000);
  // Still one write: following a change from outside must not write it back to the owner.
  EXPECT_EQ(writes, 1);

  // Off and on colours, with the knob at its edges.
  const QImage off = render(toggle);
  // When off, the knob covers x from 2.5 to 20.5, so 11 is inside it and 30 is bare track. When
  // on, it covers 19.5 to 37.5, so 28 is knob and 8 is track.
  expectPixelNear(off, QPoint(11, 11), over(NCPalette::toggleOffKnob));
  expectPixelNear(off, QPoint(30, 11), over(NCPalette::toggleOffTrack));
  value = true;
  toggle.sync();
  slide->setCurrentTime(180);
  const QImage on = render(toggle);
  expectPixelNear(on, QPoint(28, 11), over(NCPalette::onAccent));
  expectPixelNear(on, QPoint(8, 11), over(NCPalette::accent));
}

TEST_F(Controls, ToggleShowsWhatTheBindingHolds) {
  // An owner that refuses the change: the switch stays put.
  NCToggle toggle({[] { return true; }, [](bool) {}});
  toggle.show();
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(toggle.shownValue());
  // The getter still returns true after the click, so there is no change to animate and no slide
  // may start.
  EXPECT_EQ(toggle.transition()->state(), QAbstractAnimation::Stopped);
  EXPECT_DOUBLE_EQ(toggle.position(), 1);
}

TEST_F(Controls, SegmentedSharesTheWidthAndWritesTheClickedValue) {
  int selection = 20;
  std::vector<int> writes;
  QWidget container;
  container.resize(300, 60);
  auto* layout = new QVBoxLayout(&container);
  layout->setContentsMargins(0, 0, 0, 0);
  // The values 10, 20 and 30 differ from the positions 0, 1 and 2, so mixing up a value and an
  // index would fail the checks.
  auto* picker = new NCSegmented<int>({{10, "Off"}, {20, "Balanced"}, {30, "Strict"}},
                                      {[&] { return selection; },
                                       [&](int v) {
                                         selection = v;
                                         writes.push_back(v);
                                       }});
  layout->addWidget(picker);
  container.show();
  // The geometry below depends on the layout having run at the container's width of 300, so the
  // test stops here if the window does not appear.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
  ASSERT_EQ(picker->width(), 300);

  const double w0 = picker->segmentRect(0).width();
  // An inset of 2 at each end and two gaps of 2 leave 292, or about 97.33 for each of three
  // segments. The last one therefore ends at 300 − 2 = 298.
  EXPECT_NEAR(w0, (300 - 4 - 4) / 3.0, 1e-9);
  EXPECT_DOUBLE_EQ(picker->segmentRect(1).width(), w0);
  EXPECT_DOUBLE_EQ(picker->segmentRect(2).width(), w0);
  EXPECT_DOUBLE_EQ(picker->segmentRect(0).left(), 2);
  EXPECT_DOUBLE_EQ(picker->segmentRect(2).right(), 298);
  EXPECT_EQ(picker->selectedIndex(), 1);

  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(2).center().toPoint());
  EXPECT_EQ(selection, 30);
  EXPECT_EQ(picker->selectedIndex(), 2);
  EXPECT_EQ(picker->transition()->duration(), 150);
  // Half of the 150 ms: the highlight must lie strictly between the old segment and the new one.
  picker->transition()->setCurrentTime(75);
  const QRectF moving = *picker->highlightRect();
  EXPECT_GT(moving.left(), picker->segmentRect(1).left());
  EXPECT_LT(moving.left(), picker->segmentRect(2).left());
  picker->transition()->setCurrentTime(150);
  EXPECT_EQ(*picker->highlightRect(), picker->segmentRect(2));

  // The already-selected segment writes the same value again; nothing moves.
  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(2).center().toPoint());
  // One write from each click on the third segment. The owner sees the repeat, but no animation
  // runs because the highlight is already there.
  EXPECT_EQ(writes, (std::vector<int>{30, 30}));
  EXPECT_EQ(picker->transition()->state(), QAbstractAnimation::Stopped);

  // A press on one segment released on another is no click.
  QTest::mousePress(picker, Qt::LeftButton, {}, picker->segmentRect(0).center().toPoint());
  QTest::mouseRelease(picker, Qt::LeftButton, {}, picker->segmentRect(1).center().toPoint());
  // The count is unchanged after a press and a release on different segments.
  EXPECT_EQ(writes.size(), 2u);
}

TEST_F(Controls, SegmentedSelectionMatchingNoneHighlightsNothing) {
  NCSegmented<QString> picker({{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}},
                              NCBinding<QString>::owning("zzz"));
  picker.resize(300, picker.sizeHint().height());
  EXPECT_EQ(picker.selectedIndex(), std::nullopt);
  // Moves to the end of the transition, so that the absence of a highlight is not just an early
  // moment of an animation.
  picker.transition()->setCurrentTime(150);
  EXPECT_EQ(picker.highlightRect(), std::nullopt);
  // No accent fill anywhere: everything stays as dark as the well and labels.
  const QImage image = render(picker);
  int accentPixels = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (test::pixelNear(image.pixel(x, y), over(NCPalette::accent), 8)) ++accentPixels;
  EXPECT_EQ(accentPixels, 0);
}

TEST_F(Controls, MiniSegmentsHugTheirLabels) {
  NCSegmented<int> picker({{1, "32 ms"}, {2, "256 ms"}}, NCBinding<int>::owning(1), true);
  const QSize hint = picker.sizeHint();
  // Segment positions follow from the widget's width, so it is given the size it asks for, as a
  // layout would with the fixed policy checked below.
  picker.resize(hint);
  const QRectF a = picker.segmentRect(0), b = picker.segmentRect(1);
  EXPECT_DOUBLE_EQ(a.left(), 2);
  EXPECT_DOUBLE_EQ(b.left(), a.right() + 2);
  // The hint is in whole pixels while label widths may be fractional, hence the tolerance of one
  // pixel.
  EXPECT_NEAR(b.right() + 2, hint.width(), 1.0);
  // The longer label gets the wider segment, unlike the full-size control, which shares its width
  // equally.
  EXPECT_GT(b.width(), a.width());
  EXPECT_EQ(picker.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

TEST_F(Controls, DisabledPrimaryButtonDrawsAt40PercentAndIgnoresClicks) {
  int calls = 0;
  QWidget container;
  auto* layout = new QHBoxLayout(&container);
  auto* button = new NCPrimaryButton("Continue", [&] { ++calls; });
  layout->addWidget(button);
  container.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  // Near the left edge, in the fill and clear of the centred label.
  const QPoint inside(6, button->height() / 2);
  expectPixelNear(render(*button), inside, over(NCPalette::accent));

  // Disabling the container also disables the button inside it. Neither a mouse click nor a click
  // made from code may then reach the callback.
  container.setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton);
  button->click();
  EXPECT_EQ(calls, 1);
  expectPixelNear(render(*button), inside, over(NCPalette::accent.opacityOf(0.4)));
}

TEST_F(Controls, PressedStatesShowOnlyWhileHeld) {
  NCButton quiet(NCButtonLabel::ofText("Skip"), std::make_shared<NCQuietButtonStyle>());
  NCButton secondary(NCButtonLabel::ofText("Reinstall"),
                     std::make_shared<NCSecondaryButtonStyle>());
  NCButton icon(NCButtonLabel::ofSymbol("questionmark"), std::make_shared<NCIconButtonStyle>());
  for (NCButton* b : {&quiet, &secondary, &icon}) {
    b->resize(b->sizeHint());
    b->show();
  }
  EXPECT_EQ(icon.size(), QSize(22, 22));
  int clicks = 0;
  QObject::connect(&quiet, &QAbstractButton::clicked, [&] { ++clicks; });

  // Quiet: text colour while held, textSecondary otherwise.
  const int idleText = brightest(render(quiet), quiet.rect());
  // The text is the lightest thing drawn, so the brightest pixel stands for its colour. While held
  // it must reach at least 242 − 4 = 238, and the idle text must be more than 40 below it.
  QTest::mousePress(&quiet, Qt::LeftButton);
  const int heldText = brightest(render(quiet), quiet.rect());
  QTest::mouseRelease(&quiet, Qt::LeftButton);
  EXPECT_EQ(brightest(render(quiet), quiet.rect()), idleText);
  EXPECT_GE(heldText, 0xF2 - 4);
  EXPECT_LT(idleText, heldText - 40);
  EXPECT_EQ(clicks, 1);
  // The padding is part of the hit area.
  QTest::mouseClick(&quiet, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(clicks, 2);

  // Secondary and icon: the pressed fill only while held.
  const QPoint secondaryPad(4, secondary.height() / 2);
  // A point in the padding left of the label, so the background colour is compared and not a
  // glyph.
  expectPixelNear(render(secondary), secondaryPad, over(NCPalette::controlBackground));
  QTest::mousePress(&secondary, Qt::LeftButton);
  expectPixelNear(render(secondary), secondaryPad, over(NCPalette::controlPressedBackground));
  QTest::mouseRelease(&secondary, Qt::LeftButton);
  expectPixelNear(render(secondary), secondaryPad, over(NCPalette::controlBackground));

  const QPoint iconPad(5, 11);
  expectPixelNear(render(icon), iconPad, over(NCPalette::controlBackground));
  QTest::mousePress(&icon, Qt::LeftButton);
  expectPixelNear(render(icon), iconPad, over(NCPalette::controlPressedBackground));
  QTest::mouseRelease(&icon, Qt::LeftButton);
  // The icon is drawn (the question mark's strokes).
  EXPECT_GT(brightest(render(icon), QRect(7, 7, 8, 8)), 0x60);
}

TEST_F(Controls, DisabledQuietButtonAt40PercentAndNoHoverLooks) {
  NCButton quiet(NCButtonLabel::ofText("Skip"), std::make_shared<NCQuietButtonStyle>());
  NCButton secondary(NCButtonLabel::ofText("Reinstall"),
                     std::make_shared<NCSecondaryButtonStyle>());
  quiet.resize(quiet.sizeHint());
  secondary.resize(secondary.sizeHint());
  quiet.show();
  secondary.show();
  const int enabled = brightest(render(quiet), quiet.rect());
  quiet.setEnabled(false);
  const int disabled = brightest(render(quiet), quiet.rect());
  const int bg = 0x12;
  // Opacity scales the distance from the background, not the brightness itself. An enabled peak of
  // 118 would have to fall to 18 + 0.4 × 100 = 58, give or take 4.
  EXPECT_NEAR(disabled - bg, 0.4 * (enabled - bg), 4);

  // Hover changes nothing: no hover look of their own.
  const QImage before = render(secondary);
  QTest::mouseMove(&secondary, secondary.rect().center());
  // The whole image must match, so any change at all under the pointer fails.
  EXPECT_EQ(render(secondary), before);
}

TEST_F(Controls, StepperGlyphDrawsItsChevrons) {
  NCStepperGlyph glyph;
  EXPECT_EQ(glyph.size(), QSize(22, 22));
  const QImage image = render(glyph);
  // The first point lies in the fill beside the chevrons; the area below covers the strokes, which
  // must be clearly lighter.
  expectPixelNear(image, QPoint(3, 11), over(NCPalette::controlBackground));
  EXPECT_GT(brightest(image, QRect(7, 5, 8, 12)), 0x60);
}

}  // namespace
}  // namespace veyra::nc
