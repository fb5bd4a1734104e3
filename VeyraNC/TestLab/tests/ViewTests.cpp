// The Test Lab window on Qt's offscreen platform with a stand-in engine
// control: what each step shows in each state, its controls, and closing it.

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "FakeEngineLink.h"
#include "VeyraAudioPipeline/PipelineEngine.h"
#include "UiTestSupport.h"
#include "VeyraNC/EngineControl/EngineCatalogue.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/TestLab/TestLabTexts.h"
#include "VeyraNC/TestLab/TestLabView.h"
#include "VeyraNC/TestLab/TestLabWidgets.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Marks.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Text.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/tests/ServerFixture.h"
#include "platform/concurrency/RunLoop.h"

namespace veyra::nc {
namespace {

namespace ca = platform::coreaudio;
using namespace std::chrono_literals;
using Lab = TestLabController;

// Builds a real view over a simulated audio server, a hand-driven run loop and a fake engine link,
// then clicks its controls and reads back what they show. Time stands still until a test advances
// it: the server's clock moves the audio and the loop's clock moves the view's timers, so tests
// that record or play advance both in step. Changes to the link's plain fields reach the view once
// the test emits the link's signal, and some menu changes also need Qt's event loop to run. The
// view holds references to the loop and the link, so it has to go before them.
class TestLabViewTest : public test::UiTest {
 protected:
  void SetUp() override {
    test::UiTest::SetUp();
    // The simulated device is added before the view exists, so the view finds it from the start.
    device = server.sim().addDevice(ca::testing::speakers("Veyra Audio (simulated)"));
    view = std::make_unique<TestLabView>(loop, link);
    view->show();
  }
  void TearDown() override {
    // The view goes first, while the server, loop and link it uses are still alive.
    view.reset();
    test::UiTest::TearDown();
  }
  const TestLabView::Parts& parts() const { return view->parts(); }
  // Marks separators and widget actions with "§", so that a section header cannot be mistaken for
  // a model row of the same text.
  std::vector<QString> menuTitles(QMenu* menu) {
    std::vector<QString> titles;
    for (QAction* a : menu->actions())
      titles.push_back(a->isSeparator() || qobject_cast<QWidgetAction*>(a) ? "§" + a->text()
                                                                           : a->text());
    return titles;
  }
  // A property that cannot be read counts as not running.
  bool deviceRunning() {
    return ca::readUInt32Property(device,
                                  ca::globalAddress(ca::kAudioDevicePropertyDeviceIsRunning))
               .value_or(0) != 0;
  }

  // Members are destroyed in reverse order, so the server outlives the link, the loop and the
  // view. Keep the view last.
  ca::testing::ScopedServer server;
  platform::concurrency::VirtualRunLoop loop;
  test::FakeEngineLink link;
  ca::AudioObjectID device = 0;
  std::unique_ptr<TestLabView> view;
};

TEST_F(TestLabViewTest, AFreshWindowAsksForATakeWithCafeteriaAtMedium) {
  EXPECT_EQ(view->width(), 452);
  EXPECT_EQ(view->subtitle(), "STEP 1 OF 3");
  EXPECT_EQ(view->windowTitle(), "Test Lab — STEP 1 OF 3");
  EXPECT_EQ(parts().recordButton->text(), "Record");
  EXPECT_FALSE(parts().elapsed->isVisible());
  // The control shows Male although no demo voice has been loaded yet; the hint line, not this
  // control, tells that a take is missing.
  EXPECT_EQ(parts().demoVoice->selectedIndex(), 0);  // Male
  EXPECT_TRUE(parts().hintLine->isVisible());
  EXPECT_FALSE(parts().voiceLine->isVisible());
  EXPECT_EQ(parts().noiseRow->button()->valueText()->text(), "Cafeteria");
  EXPECT_TRUE(parts().amountRow->isVisible());
  EXPECT_TRUE(parts().mixRow->isVisible());
  EXPECT_EQ(parts().amount->selectedIndex(), 1);  // Medium
  EXPECT_EQ(parts().snrText->text(), "SNR ≈ 5 dB");
  EXPECT_EQ(parts().playButton->text(), "Play");
  // Play stays disabled until there is a take.
  EXPECT_FALSE(parts().playButton->isEnabled());
  EXPECT_EQ(parts().timeText->text(), "");
  EXPECT_EQ(parts().stateText->text(), "Idle");
  EXPECT_FALSE(parts().problem->isVisible());
  EXPECT_FALSE(parts().preparationLine->isVisible());
}

TEST_F(TestLabViewTest, ADemoVoiceFillsTheVoiceLineAndNoneHidesTheAmount) {
  view->setDemoVoiceSelection(Lab::DemoVoice::female);
  EXPECT_EQ(view->subtitle(), "STEP 3 OF 3");
  EXPECT_TRUE(parts().voiceLine->isVisible());
  EXPECT_FALSE(parts().hintLine->isVisible());
  // The length is read from the lab, so the test does not depend on how long the demo voice is.
  EXPECT_EQ(parts().voiceText->text(), QString::fromStdString(testLabVoiceLine(
                                           "Demo — Female", view->lab().recordedSeconds())));
  EXPECT_EQ(parts().demoVoice->selectedIndex(), 1);
  EXPECT_TRUE(parts().elapsed->isVisible());
  EXPECT_TRUE(parts().playButton->isEnabled());
  EXPECT_EQ(parts().stateText->text(), "Ready");

  // The noise menu: ten kinds, "None" first; None hides amount and mix.
  const auto titles = menuTitles(parts().noiseRow->menu());
  ASSERT_EQ(titles.size(), 10u);
  EXPECT_EQ(titles.front(), "None");
  EXPECT_EQ(titles.back(), "Metro ride");
  // Triggering the action runs the same handler as a click, without opening the menu. Index 0 is
  // "None", as checked above.
  parts().noiseRow->menu()->actions().front()->trigger();
  EXPECT_EQ(view->lab().noise(), Lab::NoiseKind::none);
  EXPECT_FALSE(parts().amountRow->isVisible());
  EXPECT_FALSE(parts().mixRow->isVisible());
  parts().noiseRow->menu()->actions()[3]->trigger();  // Barking dog
  EXPECT_TRUE(parts().amountRow->isVisible());
  EXPECT_EQ(parts().noiseRow->button()->valueText()->text(), "Barking dog");
}

TEST_F(TestLabViewTest, WithARecordingAsTakeTheDemoControlStillShowsMale) {
  auto mic = ca::testing::microphone("Desk Mic");
  // A quiet sine that the scripted microphone repeats, so the recording does not run out of input
  // however long it lasts.
  std::vector<float> hum(4800);
  for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = 0.3f * std::sin(0.05f * i);
  mic.source = ca::ScriptedSource{hum, true};
  // The input has to be set before recording starts, since this is the microphone the recording
  // uses.
  link.input = server.sim().addDevice(mic);
  view->toggleRecording();
  EXPECT_EQ(parts().recordButton->text(), "Stop");
  // 150 steps of 10 ms make 1.5 seconds of recording. Small steps let the server's audio and the
  // loop's timers interleave as they would in real time.
  for (int i = 0; i < 150; ++i) {
    server->advance(10ms);
    loop.advance(10ms);
  }
  EXPECT_TRUE(parts().elapsed->isVisible());
  EXPECT_EQ(parts().elapsed->style().color, NCPalette::error);
  EXPECT_EQ(parts().stateText->text(), "Recording");
  EXPECT_FALSE(parts().playButton->isEnabled());
  // The same call stops the recording, and the finished take replaces the error colour with the
  // secondary one.
  view->toggleRecording();
  EXPECT_EQ(parts().elapsed->style().color, NCPalette::textSecondary);
  // Only the 14 characters before the length are compared, so the exact duration does not matter.
  EXPECT_EQ(parts().voiceText->text().left(14), "My recording ·");
  EXPECT_EQ(parts().demoVoice->selectedIndex(), 0);
  EXPECT_EQ(view->demoVoiceSelection(), Lab::DemoVoice::male);
}

TEST_F(TestLabViewTest, TheModelMenuListsTheVisibleCatalogueBySection) {
  const auto titles = menuTitles(parts().modelRow->menu());
  // The expected list is built from the link's catalogue with the menu's own rules: Neural Engine
  // section first, hidden rows left out, and rows that are not installed written with their note.
  std::vector<QString> expected;
  for (auto section : {EngineSection::ane, EngineSection::cpu}) {
    expected.push_back("§" + QString::fromStdString(std::string(rawValue(section))));
    for (const auto& row : link.catalogue)
      if (row.section == section && !row.hidden)
        expected.push_back(
            QString::fromStdString(row.installed ? row.tier : notInstalledMenuText(row.tier)));
  }
  EXPECT_EQ(titles, expected);

  // Picking writes the selection only; the value names the effective engine.
  const QString before = parts().modelRow->button()->valueText()->text();
  QAction* lightest = nullptr;
  for (QAction* a : parts().modelRow->menu()->actions())
    if (a->text() == "Lightest") lightest = a;
  ASSERT_NE(lightest, nullptr);
  lightest->trigger();
  EXPECT_EQ(link.selectedEngineID, "fe-tiny");
  // The pick has been written to the link, but the effective engine has not changed, so the row's
  // value must stay as it was.
  EXPECT_EQ(parts().modelRow->button()->valueText()->text(), before);
  link.effectiveID = "fe-tiny";  // manual mode: the pick is in effect
  link.signal.emit();
  EXPECT_EQ(parts().modelRow->button()->valueText()->text(), "Lightest · 48 kHz");
  EXPECT_TRUE(parts().sentence->text().contains("on Studio Monitors, cleaned by Lightest."));

  // In Auto the row names Auto and the tier of the model it runs; a pick from
  // the menu leaves both and is named apart, by its tier, in the sentence.
  link.modeValue = NCMode::auto_;
  // The effective engine now differs from the pick, which is still "fe-tiny" from the click above.
  // That difference is what makes the sentence name the pick apart.
  link.effectiveID = "fe-small";
  link.signal.emit();
  EXPECT_EQ(parts().modelRow->button()->valueText()->text(), "Auto · Light");
  EXPECT_TRUE(parts().sentence->text().contains(
      "cleaned by Light, chosen by Auto. Your pick, Lightest, runs once the mode is Manual."))
      << parts().sentence->text().toStdString();
  QAction* proven = nullptr;
  for (QAction* a : parts().modelRow->menu()->actions())
    if (a->text() == "Balanced · proven" && a->isEnabled()) proven = a;
  ASSERT_NE(proven, nullptr);
  proven->trigger();
  EXPECT_EQ(parts().modelRow->button()->valueText()->text(), "Auto · Light");
  // The expected tier is looked up from the ID the click wrote, so the test checks that the
  // sentence and the stored selection agree.
  EXPECT_TRUE(parts().sentence->text().contains(
      "Your pick, " +
      QString::fromStdString(engineOption(link.catalogue, link.selectedEngineID).tier)))
      << parts().sentence->text().toStdString();
  // Back to Manual, so that the catalogue checks below do not depend on the Auto texts.
  link.modeValue = NCMode::manual;
  link.effectiveID = "fe-tiny";
  link.signal.emit();

  // A catalogue whose rows change is listed anew once the event loop runs.
  link.catalogue.erase(link.catalogue.begin());
  link.signal.emit();
  // The menu is rebuilt from the event loop, not inside the signal, so reading it before this call
  // would still show the old rows.
  QCoreApplication::processEvents();
  EXPECT_EQ(menuTitles(parts().modelRow->menu()).size(), titles.size() - 1);

  // The headers show their section's name (Qt's own sections drew as bare
  // lines), and a section with no row offered has none: without a Neural
  // Engine only the CPU rows are listed, each tier once.
  // Every model counted installed: this is about the sections, not availability.
  link.catalogue =
      engineCatalogue([](const veyra::pipeline::PipelineEngine&) { return true; }, false);
  link.signal.emit();
  QCoreApplication::processEvents();
  // Fetched again after the rebuild, so that no check reads a menu from before it.
  QMenu* menu = parts().modelRow->menu();
  const auto cpuOnly = menuTitles(menu);
  ASSERT_FALSE(cpuOnly.empty());
  EXPECT_EQ(cpuOnly.front(), "§CPU");
  EXPECT_EQ(std::count(cpuOnly.begin(), cpuOnly.end(), QString("Balanced")), 1);
  EXPECT_EQ(std::count_if(cpuOnly.begin(), cpuOnly.end(),
                          [](const QString& t) { return t.startsWith("§"); }),
            1);
  // The header label counts as visible only once the menu itself is on screen, so it has to be
  // opened and exposed first.
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  auto* header = menu->findChild<QLabel*>("menuSectionHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->isVisible());
  EXPECT_EQ(header->text(), "CPU");
  EXPECT_FALSE(menu->actions().front()->isEnabled()) << "a header is not a choice";
  // A picture is saved only when this environment variable names a directory; ordinary runs write
  // nothing.
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    menu->grab().save(QString::fromUtf8(dir) + "/testlab-model-menu.png");
  menu->hide();
}

// A row whose model is not installed stays in the menu, dimmed (disabled), one line
// saying so; picking it does nothing.
TEST_F(TestLabViewTest, AModelThatIsNotInstalledIsListedDimmedAndCannotBePicked) {
  // Copied out of the row, because the next statement replaces the catalogue the row lives in.
  const auto tiny = *engineOption(link.catalogue, "fe-tiny").engine;
  // Everything but this one engine counts as installed, so a single row changes and the others
  // serve as the control.
  link.catalogue =
      engineCatalogue([&](const veyra::pipeline::PipelineEngine& e) { return !(e == tiny); });
  link.signal.emit();
  QCoreApplication::processEvents();
  int installed = 0;
  QAction* lightest = nullptr;
  for (QAction* a : parts().modelRow->menu()->actions()) {
    if (a->isSeparator()) continue;
    if (a->text() == "Lightest — not installed")
      lightest = a;
    else if (a->isEnabled())
      ++installed;
  }
  ASSERT_NE(lightest, nullptr);
  EXPECT_FALSE(lightest->isEnabled());
  EXPECT_GT(installed, 0);
  // Qt ignores a trigger on a disabled action, so the selection must still be empty afterwards.
  lightest->trigger();
  EXPECT_EQ(link.selectedEngineID, "");
}

TEST_F(TestLabViewTest, PreparationLineProblemLineAndTheCleanUpSwitches) {
  link.prewarm = "Prewarming DFN Standard (CPU)…";
  link.signal.emit();
  EXPECT_TRUE(parts().preparationLine->isVisible());
  // The line is shown in capitals. The first 29 characters end at "(CPU)", which leaves out the
  // ellipsis and the one-time note.
  EXPECT_EQ(parts().preparationText->shownText().left(29), "PREWARMING DFN STANDARD (CPU)");
  link.prewarm.reset();
  // Running with no prewarm has no preparation text, so the whole line must disappear.
  link.state = TestLabRunState::running;
  link.signal.emit();
  EXPECT_FALSE(parts().preparationLine->isVisible());

  // The toggle and Noisy/Cleaned write the same setting.
  EXPECT_EQ(parts().comparison->selectedIndex(), 1);
  // One click on the toggle has to travel through the link and come back to the other control: the
  // setting turns off and the comparison moves from Cleaned (1) to Noisy (0) without the test
  // emitting anything.
  parts().cleanupToggle->click();
  EXPECT_FALSE(link.incoming);
  EXPECT_EQ(parts().comparison->selectedIndex(), 0);

  // Play with no speakers: the problem shows in step 3, nothing plays.
  view->setDemoVoiceSelection(Lab::DemoVoice::male);
  // The speakers vanish after the take is loaded, so Play is still enabled and the refusal has to
  // come from the click itself.
  link.speaker.reset();
  link.signal.emit();
  parts().playButton->click();
  EXPECT_TRUE(parts().problem->isVisible());
  EXPECT_EQ(parts().problem->text(), QString::fromStdString(testLabNoSpeakersProblem()));
  // The phase never reached playing, otherwise the label would read "Playing · no speakers".
  EXPECT_EQ(parts().stateText->text(), "Ready");
}

// Where the steps fit the screen, Noisy/Cleaned is a row of step 3's card, as
// the card lays its rows out; where they scroll, it leaves the card for just
// above the transport, so that Play and it are in view together; and it goes
// back once there is room again.
TEST_F(TestLabViewTest, NoisyCleanedStaysInItsCardWhereTheStepsFitElseAbovePlay) {
  // The fixture's view was laid out before the free area was set, so this test drops it and builds
  // its own below.
  view.reset();
  // Climbs the parent chain, because the row may sit several layouts deep inside the card.
  auto inCard = [](QWidget* row) {
    for (QWidget* p = row->parentWidget(); p; p = p->parentWidget())
      if (qobject_cast<NCCard*>(p)) return true;
    return false;
  };
  // One round is not always enough: a layout pass can post further events, and moving the row to
  // another parent asks for a new layout.
  auto turn = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  std::unique_ptr<ScopedFreeAreaForTesting> screen =
      std::make_unique<ScopedFreeAreaForTesting>(QRect(0, 0, 1920, 1200));
  // Declared after the screen override, so the window is destroyed while the override still holds.
  TestLabView lab(loop, link);
  lab.show();
  turn();
  QWidget* row = lab.parts().comparisonRow;
  EXPECT_FALSE(lab.comparisonLifted());
  EXPECT_TRUE(inCard(row));
  // A scroll range of zero means that all the steps fit.
  EXPECT_EQ(lab.parts().stepsArea->verticalScrollBar()->maximum(), 0);

  // The short screen comes first and the tall one second, so the second round checks the way back
  // into the card and not just the starting state.
  for (const int height : {600, 1200}) {
    SCOPED_TRACE(std::to_string(height) + " px free");
    // The old override ends before the new one begins. Assigning directly would construct the new
    // one while the old one still exists.
    screen.reset();
    screen = std::make_unique<ScopedFreeAreaForTesting>(QRect(0, 0, 1920, height));
    NCScreenFitArea::fitWindow(lab);
    turn();
    // The limit merely separates the two heights tried here: 600 scrolls and 1200 does not.
    const bool scrolls = height < 1000;
    EXPECT_EQ(lab.comparisonLifted(), scrolls);
    EXPECT_EQ(inCard(row), !scrolls);
    EXPECT_EQ(lab.parts().stepsArea->verticalScrollBar()->maximum() > 0, scrolls);
    // Both rectangles are mapped to the window, because the row's parent changes when it is lifted
    // and its own coordinates would not be comparable.
    const QRect transport(lab.parts().transport->mapTo(&lab, QPoint()),
                          lab.parts().transport->size());
    const QRect shown(row->mapTo(&lab, QPoint()), row->size());
    if (scrolls) {
      // QRect's bottom is the last row inside it: top 500 and height 40 give 539, so one is added
      // to reach the next widget's top, 540.
      EXPECT_EQ(shown.bottom() + 1, transport.top()) << "right above the transport";
    }
    EXPECT_TRUE(lab.rect().contains(shown));
    EXPECT_TRUE(row->isVisible());
  }
}

TEST_F(TestLabViewTest, PlayingShowsStopThePositionAndTheCleanUpAndClosingStopsEverything) {
  // The engine already runs, so Play starts at once instead of waiting for it.
  link.state = TestLabRunState::running;
  view->setDemoVoiceSelection(Lab::DemoVoice::male);
  parts().playButton->click();
  ASSERT_EQ(view->lab().phase(), Lab::Phase::playing);
  EXPECT_EQ(view->subtitle(), "PLAYING");
  EXPECT_EQ(parts().playButton->text(), "Stop");
  EXPECT_EQ(parts().stateText->text(), "Playing · cleaned");
  EXPECT_EQ(parts().stateDot->color(), NCSystemColor::green);
  // 120 steps of 10 ms make 1.2 seconds, which the clock cuts to "0:01".
  for (int i = 0; i < 120; ++i) {
    server->advance(10ms);
    loop.advance(10ms);
  }
  EXPECT_EQ(parts().timeText->text().left(7), "0:01 / ");
  // Switched through the link, not by a control: the label must follow, and the playback must go
  // on.
  link.setIncomingNCEnabled(false);
  EXPECT_EQ(parts().stateText->text(), "Playing · noisy");
  EXPECT_TRUE(deviceRunning());

  view->close();
  // Closing keeps the take, so the phase returns to ready and not to idle, and the position goes
  // back to zero.
  EXPECT_EQ(view->lab().phase(), Lab::Phase::readyToPlay);
  EXPECT_FALSE(deviceRunning());
  EXPECT_EQ(parts().timeText->text().left(7), "0:00 / ");
  EXPECT_EQ(parts().stateDot->color(), NCPalette::indicatorOff);
}

TEST_F(TestLabViewTest, ClosingDuringAWaitPlaysNothingLater) {
  // The fake engine stops at starting when asked to run, which holds the play flow in its wait
  // until the test moves the state on.
  link.onStart = [this] { link.setState(TestLabRunState::starting); };
  view->setDemoVoiceSelection(Lab::DemoVoice::male);
  parts().playButton->click();
  EXPECT_TRUE(view->playFlow().isWaiting());
  view->close();
  EXPECT_FALSE(view->playFlow().isWaiting());
  // The engine becomes ready after the window was closed. A wait that was still alive would start
  // playing here.
  link.setState(TestLabRunState::running);
  EXPECT_EQ(view->lab().phase(), Lab::Phase::readyToPlay);
  // A window released while waiting is just as quiet.
  view->show();
  parts().playButton->click();
  // This time the view is destroyed in the middle of the wait. The state changes that follow must
  // find no listener left, or they would call into a deleted view.
  view.reset();
  link.setState(TestLabRunState::starting);
  link.setState(TestLabRunState::running);
  EXPECT_FALSE(deviceRunning());
}

}  // namespace
}  // namespace veyra::nc
