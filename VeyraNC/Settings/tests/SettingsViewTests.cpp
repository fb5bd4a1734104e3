// The settings window over a real controller in virtual time: the tab kept in
// the user defaults, what each pane's rows show and write, the restart notice,
// the Models pane's note and rows with the one-restart rule of "Use", About's
// texts, and (under Xvfb) a screenshot of each tab.
#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QDir>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/Settings/InterfaceLanguage.h"
#include "VeyraNC/Settings/SettingsPanes.h"
#include "VeyraNC/Settings/SettingsView.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/Settings/ShortcutRecorder.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/LoginItem.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Marks.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/tests/UiTestSupport.h"
#include "platform/foundation/Log.h"

namespace veyra::nc::testing {
namespace {

namespace fs = std::filesystem;

// Clicks the menu entry titled `title`; false when there is none.
bool choose(QMenu* menu, const QString& title) {
  for (QAction* action : menu->actions()) {
    if (action->text() == title) {
      action->trigger();
      return true;
    }
  }
  return false;
}

QStringList titles(QMenu* menu) {
  QStringList list;
  for (QAction* action : menu->actions()) list << (action->isSeparator() ? "—" : action->text());
  return list;
}

class SettingsViewTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    test::qtWarnings().clear();
    fs::create_directories(dir_.path() / "translations");
    for (const char* name : {"veyra-nc_en.qm", "veyra-nc_de.qm", "veyra-nc_Base.qm"})
      std::ofstream(dir_.path() / "translations" / name) << "qm";
    shortcuts_ = std::make_unique<NCGlobalShortcutService>(
        settings_->defaults(), NCGlobalShortcutEnvironment{false, std::nullopt});
    shortcuts_->registerDefault(kToggleShortcut, defaultToggleShortcut());
    loginItem_ =
        std::make_unique<NCLoginItem>(NCLoginItem::Actions{[this] { return registered_; },
                                                           [this]() -> std::optional<std::string> {
                                                             if (loginFailure_)
                                                               return loginFailure_;
                                                             registered_ = true;
                                                             return std::nullopt;
                                                           },
                                                           [this]() -> std::optional<std::string> {
                                                             registered_ = false;
                                                             return std::nullopt;
                                                           }});
  }
  void TearDown() override {
    window_.reset();
    discard();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
    ControllerTest::TearDown();
  }
  SettingsEnvironment environment() {
    SettingsEnvironment env;
    env.controller = controller_ ? controller_ : make();
    env.loginItem = loginItem_.get();
    env.shortcuts = shortcuts_.get();
    env.translations = dir_.path() / "translations";
    env.trayAvailable = [this] { return trayAvailable_; };
    env.shortcutsAvailable = [this] { return shortcutsAvailable_; };
    env.shortVersion = "1.2";
    env.build = "7";
    env.relaunch = [this](std::function<void(std::string)> onFailure) {
      ++relaunches_;
      if (relaunchFailure_) onFailure(*relaunchFailure_);
    };
    return env;
  }
  SettingsView& open() {
    window_.reset(makeSettingsWindow(environment()));
    window_->show();
    // Its frame is known once it shows; the height that leaves passes up
    // the nested layouts, a turn each.
    layoutsSettle();
    return *window_->findChild<SettingsView*>();
  }
  template <class Pane>
  Pane& pane(SettingsView& view) {
    auto* p = qobject_cast<Pane*>(view.pane());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  void advance(cc::Duration d) {
    pump(d);
    QApplication::processEvents();
  }
  void events() {
    settle();
    QApplication::processEvents();
  }
  // Nested layouts pass a change up one level per turn of the event loop.
  static void layoutsSettle() {
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
  }
  std::optional<std::string> stored(std::string_view key) const {
    return settings_->defaults()->stringForKey(key);
  }

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<NCGlobalShortcutService> shortcuts_;
  std::unique_ptr<NCLoginItem> loginItem_;
  bool registered_ = false;
  bool trayAvailable_ = true;
  bool shortcutsAvailable_ = true;
  std::optional<std::string> loginFailure_;
  int relaunches_ = 0;
  std::optional<std::string> relaunchFailure_;
};

// ---- window and tabs ----------------------------------------------------------------------

TEST_F(SettingsViewTest, TheTabIsKeptAndAnUnknownOneOpensGeneral) {
  auto& view = open();
  EXPECT_EQ(view.tab(), SettingsTab::general) << "nothing stored";
  EXPECT_EQ(window_->windowTitle(), "General — v1.2");
  EXPECT_EQ(view.width(), SettingsView::kWidth);
  EXPECT_NE(qobject_cast<GeneralSettings*>(view.pane()), nullptr);
  for (const auto tab : kSettingsTabAllCases) {
    auto* b = view.tabButton(tab);
    EXPECT_EQ(b->isSelected(), tab == SettingsTab::general);
    EXPECT_EQ(b->foreground(),
              tab == SettingsTab::general ? NCPalette::text : NCPalette::textSecondary);
    EXPECT_GE(b->width(), 72);
  }

  view.tabButton(SettingsTab::about)->click();
  EXPECT_EQ(stored(kSettingsTabKey), "about");
  EXPECT_EQ(window_->windowTitle(), "About — v1.2");
  EXPECT_NE(qobject_cast<AboutSettings*>(view.pane()), nullptr);
  EXPECT_EQ(view.width(), SettingsView::kWidth) << "the same width whatever the pane";
  QWidget* aboutPane = view.pane();
  view.tabButton(SettingsTab::about)->click();
  EXPECT_EQ(view.pane(), aboutPane) << "clicking the selected tab changes nothing";

  // Reopened (a relaunch reads the same store): About again.
  auto& again = open();
  EXPECT_EQ(again.tab(), SettingsTab::about);
  EXPECT_TRUE(again.tabButton(SettingsTab::about)->isSelected());

  for (const char* bogus : {"network", "About", ""}) {
    settings_->defaults()->setString(kSettingsTabKey, bogus);
    EXPECT_EQ(open().tab(), SettingsTab::general) << bogus;
  }
  settings_->defaults()->setInteger(kSettingsTabKey, 3);
  EXPECT_EQ(open().tab(), SettingsTab::general) << "not text";
}

TEST_F(SettingsViewTest, AFailedSaveShowsItsNoticeUnderThePaneUntilSavingWorksAgain) {
  platform::foundation::ScopedLogCapture logs;  // the store's error lines
  auto& view = open();
  EXPECT_FALSE(view.saveNotice()->isVisible()) << "nothing failed yet";
  const int height = window_->height();
  // A folder where the settings file goes: every write fails.
  const fs::path file = settings_->defaults()->filePath();
  fs::remove(file);
  fs::create_directories(file);
  view.tabButton(SettingsTab::models)->click();  // stores the tab
  QApplication::processEvents();
  ASSERT_TRUE(view.saveNotice()->isVisible()) << "a failed write was not shown";
  const QString text = view.saveNotice()->text();
  EXPECT_TRUE(text.startsWith("Settings are not being saved (")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(file.string()))) << text.toStdString();
  EXPECT_TRUE(text.endsWith("Changes last until Veyra NC quits.")) << text.toStdString();
  // Under the pane's box (a tall pane scrolls inside it).
  EXPECT_GE(view.saveNotice()->geometry().top(), view.paneScroller()->geometry().bottom());
  EXPECT_LE(view.saveNotice()->geometry().bottom(), window_->height());
  // Opened while the store cannot save: shown from the start.
  auto& reopened = open();
  EXPECT_TRUE(reopened.saveNotice()->isVisible());
  // Saving works again: the notice goes and the window is as tall as before.
  fs::remove(file);
  reopened.tabButton(SettingsTab::general)->click();
  QApplication::processEvents();
  EXPECT_FALSE(reopened.saveNotice()->isVisible());
  EXPECT_EQ(window_->height(), height);
}

// ---- General ---------------------------------------------------------------------------

TEST_F(SettingsViewTest, GeneralRowsWriteTheirKeys) {
  std::vector<NCSettings::ActivationPolicy> policies;
  settings_->setActivationPolicyHandler(
      [&](NCSettings::ActivationPolicy p) { policies.push_back(p); });
  auto& general = pane<GeneralSettings>(open());

  general.startOnLaunchToggle()->click();
  EXPECT_TRUE(settings_->defaults()->boolForKey("nc.startOnLaunch"));
  general.hideFromTaskBarToggle()->click();
  EXPECT_TRUE(settings_->defaults()->boolForKey("nc.hideDockIcon"));
  ASSERT_FALSE(policies.empty());
  EXPECT_EQ(policies.back(), NCSettings::ActivationPolicy::accessory) << "applied at once";
  general.hideFromTaskBarToggle()->click();
  EXPECT_EQ(policies.back(), NCSettings::ActivationPolicy::regular);

  // Login item: registered through the item; a failure shows its text and the switch springs back.
  EXPECT_TRUE(general.loginError()->isHidden());
  general.loginToggle()->click();
  EXPECT_TRUE(registered_);
  EXPECT_TRUE(general.loginToggle()->shownValue());
  general.loginToggle()->click();
  loginFailure_ = "Could not write the autostart entry: Permission denied";
  general.loginToggle()->click();
  QApplication::processEvents();
  EXPECT_FALSE(registered_);
  EXPECT_FALSE(general.loginToggle()->shownValue());
  EXPECT_FALSE(general.loginError()->isHidden());
  EXPECT_EQ(general.loginError()->text(), "Could not write the autostart entry: Permission denied");
  loginFailure_.reset();
  general.loginToggle()->click();
  EXPECT_TRUE(general.loginError()->isHidden()) << "gone after the next successful change";
  settings_->setActivationPolicyHandler({});

  EXPECT_TRUE(general.noTrayNote()->isHidden());
  EXPECT_FALSE(general.trayAppNote()->isHidden()) << "a tray holds the icon: a tray app";

  // The Test Lab row names the Linux key equivalent.
  EXPECT_EQ(general.testLabKeys()->text(), "Ctrl+Alt+T");
}

// Without a system tray the task-bar switch is off limits, and a note under it
// says why; the tray-app sentence, not true there, is not shown beside it.
TEST_F(SettingsViewTest, WithoutATrayTheTaskBarSwitchSaysWhyItIsUnavailable) {
  trayAvailable_ = false;
  auto& general = pane<GeneralSettings>(open());
  EXPECT_FALSE(general.hideFromTaskBarToggle()->isEnabled());
  general.hideFromTaskBarToggle()->click();
  EXPECT_FALSE(settings_->hideDockIcon());
  ASSERT_FALSE(general.noTrayNote()->isHidden());
  const QString note = static_cast<NCWrappedText*>(general.noTrayNote())->text();
  EXPECT_TRUE(note.contains("no system tray")) << note.toStdString();
  EXPECT_TRUE(note.contains("stays in the task bar")) << note.toStdString();
  EXPECT_TRUE(general.trayAppNote()->isHidden()) << "no tray app without a tray";
}
TEST_F(SettingsViewTest, LanguageMenuAndTheRestartNotice) {
  auto& general = pane<GeneralSettings>(open());
  NCMenuRow* row = general.languageRow();
  EXPECT_EQ(row->button()->valueText()->text(), "System");
  EXPECT_EQ(titles(row->menu()), (QStringList{"System", "—", "Deutsch", "English"}))
      << "German before English, Base never listed";
  EXPECT_TRUE(general.restartNotice()->isHidden());

  ASSERT_TRUE(choose(row->menu(), "Deutsch"));
  EXPECT_EQ(stored("nc.language"), "de");
  EXPECT_EQ(settings_->defaults()->stringArrayForKey("AppleLanguages"),
            (std::vector<std::string>{"de"}));
  EXPECT_EQ(row->button()->valueText()->text(), "Deutsch");
  EXPECT_FALSE(general.restartNotice()->isHidden());

  ASSERT_TRUE(choose(row->menu(), "System"));
  EXPECT_FALSE(settings_->defaults()->contains("nc.language"));
  EXPECT_FALSE(settings_->defaults()->contains("AppleLanguages"));
  EXPECT_TRUE(general.restartNotice()->isHidden()) << "launched with the system's choice";
}

TEST_F(SettingsViewTest, RestartNoticeFollowsTheLaunchLanguage) {
  settings_->defaults()->setString("nc.language", "de");
  settings_ = std::make_unique<NCSettings>(settings_->defaults());  // launched in German
  auto& general = pane<GeneralSettings>(open());
  EXPECT_EQ(general.languageRow()->button()->valueText()->text(), "Deutsch");
  EXPECT_TRUE(general.restartNotice()->isHidden());
  ASSERT_TRUE(choose(general.languageRow()->menu(), "System"));
  EXPECT_FALSE(general.restartNotice()->isHidden()) << "none against the launch's de";
  ASSERT_TRUE(choose(general.languageRow()->menu(), "English"));
  EXPECT_FALSE(general.restartNotice()->isHidden());
  ASSERT_TRUE(choose(general.languageRow()->menu(), "Deutsch"));
  EXPECT_TRUE(general.restartNotice()->isHidden()) << "the launch language again";

  // "Restart now" asks for the relaunch; a failure stays on screen.
  ASSERT_TRUE(choose(general.languageRow()->menu(), "English"));
  relaunchFailure_ = "Could not start a new Veyra NC: No such file or directory";
  general.restartButton()->click();
  EXPECT_EQ(relaunches_, 1);
  EXPECT_FALSE(general.restartError()->isHidden());
  EXPECT_EQ(general.restartError()->text(), QString::fromStdString(*relaunchFailure_));
  relaunchFailure_.reset();
  general.restartButton()->click();
  EXPECT_EQ(relaunches_, 2);
  EXPECT_TRUE(general.restartError()->isHidden());
}

TEST_F(SettingsViewTest, ShortcutRecorderRecordsClearsAndCancels) {
  auto& general = pane<GeneralSettings>(open());
  NCShortcutRecorder* recorder = general.shortcutRecorder();
  EXPECT_EQ(recorder->shownText(), "Ctrl+Alt+N");
  QTest::mouseClick(recorder, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_TRUE(recorder->isRecording());
  QTest::keyClick(recorder, Qt::Key_K);  // no modifier: not taken
  EXPECT_TRUE(recorder->isRecording());
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(shortcuts_->shortcut(kToggleShortcut),
            (NCShortcut{Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier}));
  EXPECT_EQ(recorder->shownText(), "Ctrl+Shift+K");

  QTest::mouseClick(recorder, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::keyClick(recorder, Qt::Key_Escape);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(recorder->shownText(), "Ctrl+Shift+K") << "Escape keeps the shortcut";

  const QRect clear = recorder->clearButtonRect();
  ASSERT_FALSE(clear.isEmpty());
  QTest::mouseClick(recorder, Qt::LeftButton, {}, clear.center());
  EXPECT_EQ(shortcuts_->shortcut(kToggleShortcut), std::nullopt);
  EXPECT_EQ(recorder->shownText(), "Record Shortcut");
  EXPECT_EQ(general.testLabKeys()->text(), "Ctrl+Alt+T") << "unaffected";
}

// Where no global shortcut can work (no X11 display, no portal) the row says so
// instead of offering keys that would do nothing; where the compositor places
// the windows (Wayland) the task-bar switch is off limits and says why.
TEST_F(SettingsViewTest, WhatCannotWorkOnThisDesktopSaysSo) {
  shortcutsAvailable_ = false;
  ScopedWindowPlacementForTesting wayland(true);
  auto& general = pane<GeneralSettings>(open());

  NCShortcutRecorder* recorder = general.shortcutRecorder();
  EXPECT_TRUE(recorder->isUnavailable());
  EXPECT_EQ(recorder->shownText(), "Not available");
  EXPECT_TRUE(recorder->clearButtonRect().isEmpty());
  QTest::mouseClick(recorder, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_FALSE(recorder->isRecording()) << "no recording of keys that cannot fire";
  ASSERT_FALSE(general.shortcutNote()->isHidden());
  EXPECT_EQ(general.shortcutNote()->text(),
            "Global shortcuts do not work on this desktop (no X11 display), so none is offered.");
  EXPECT_EQ(shortcuts_->shortcut(kToggleShortcut), defaultToggleShortcut()) << "choice kept";

  EXPECT_FALSE(general.hideFromTaskBarToggle()->isEnabled());
  general.hideFromTaskBarToggle()->click();
  EXPECT_FALSE(settings_->hideDockIcon());
  ASSERT_FALSE(general.compositorTaskBarNote()->isHidden());
  EXPECT_TRUE(general.compositorTaskBarNote()->text().contains("Wayland"));
  EXPECT_TRUE(general.noTrayNote()->isHidden()) << "one reason at a time";

  // Once shortcuts can work (the portal answered late), the row offers them again.
  shortcutsAvailable_ = true;
  general.refresh();
  EXPECT_FALSE(recorder->isUnavailable());
  EXPECT_EQ(recorder->shownText(), "Ctrl+Alt+N");
}

// ---- Audio -----------------------------------------------------------------------------

TEST_F(SettingsViewTest, AudioRowsAndTheVoiceModelRow) {
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  settings_->defaults()->setString(kSettingsTabKey, "audio");
  auto c = make();
  c->setSelectedSpeakerID(std::nullopt);
  auto& audio = pane<AudioSettings>(open());
  EXPECT_EQ(audio.microphoneRow()->button()->valueText()->text(), "Built-in Microphone");
  EXPECT_EQ(audio.speakersRow()->button()->valueText()->text(), "None");
  for (const QString& name : titles(audio.microphoneRow()->menu()))
    EXPECT_FALSE(name.contains("Veyra")) << "the virtual devices are never listed";

  ASSERT_TRUE(choose(audio.microphoneRow()->menu(), "USB Mic"));
  events();
  EXPECT_EQ(c->selectedInputID(), usb);
  EXPECT_EQ(audio.microphoneRow()->button()->valueText()->text(), "USB Mic");

  audio.incomingToggle()->click();
  EXPECT_TRUE(c->incomingNCEnabled());
  EXPECT_TRUE(settings_->defaults()->boolForKey("nc.incoming"));
  const bool leveling = c->dynamicsEnabled();
  audio.levelingToggle()->click();
  EXPECT_EQ(c->dynamicsEnabled(), !leveling);

  c->setVADVariant(veyra::pipeline::PipelineVADModelVariant::silero256ms);
  events();
  EXPECT_FALSE(audio.vadEngineRow()->isHidden());
  EXPECT_EQ(audio.vadEngineRow()->button()->valueText()->text(), "Silero · 256 ms");
  auto* picker = audio.voiceDetection();
  // The rows keep their heights and the window follows the engine row in and
  // out (before, the window kept its height and squashed the Voice detection
  // row, or left the engine row's room empty, until the tab was switched).
  QWidget* vadRow = picker;
  while (vadRow && !qobject_cast<NCStackRow*>(vadRow)) vadRow = vadRow->parentWidget();
  ASSERT_NE(vadRow, nullptr);
  QScrollArea* scroller = window_->findChild<SettingsView*>()->paneScroller();
  const int rowHeight = vadRow->height();
  const int withEngineRow = window_->height();
  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(0).center().toPoint());
  events();
  layoutsSettle();
  EXPECT_EQ(c->vadAggressiveness(), VADAggressiveness::off);
  EXPECT_TRUE(audio.vadEngineRow()->isHidden()) << "no voice model row at Off";
  EXPECT_EQ(vadRow->height(), rowHeight);
  EXPECT_EQ(window_->height(), withEngineRow - audio.vadEngineRow()->height());
  EXPECT_EQ(scroller->height(), audio.height()) << "no empty room below";
  QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(3).center().toPoint());
  events();
  layoutsSettle();
  EXPECT_EQ(c->vadAggressiveness(), VADAggressiveness::strict);
  EXPECT_FALSE(audio.vadEngineRow()->isHidden());
  EXPECT_EQ(audio.vadEngineRow()->button()->valueText()->text(), "Silero · 256 ms")
      << "the variant chosen before";
  EXPECT_EQ(vadRow->height(), rowHeight) << "the Voice detection row is not squashed";
  EXPECT_EQ(window_->height(), withEngineRow);
  EXPECT_EQ(scroller->height(), audio.height());

  // While running: TenVAD restarts the outgoing leg once; the same microphone restarts nothing.
  c->start();
  advance(300ms);
  ASSERT_TRUE(c->runState().isRunning());
  auto generation = c->outgoingGeneration();
  ASSERT_TRUE(choose(audio.vadEngineRow()->menu(), "TenVAD"));
  events();
  EXPECT_EQ(c->vadVariant(), veyra::pipeline::PipelineVADModelVariant::tenVad);
  EXPECT_EQ(c->outgoingGeneration(), generation + 1);
  advance(300ms);
  generation = c->outgoingGeneration();
  ASSERT_TRUE(choose(audio.microphoneRow()->menu(), "USB Mic"));
  events();
  EXPECT_EQ(c->outgoingGeneration(), generation);
}

// ---- Models ----------------------------------------------------------------------------

// The Models pane fits a screen too short for it: the window takes the
// screen's free height and no more (no window manager frames it here), and
// the pane scrolls to its last row. A short pane shows whole, with no scroll
// bar, and the window shrinks back to it. The free area is 560 px here; the
// Xvfb test of the shell checks a real 768-px screen with a title bar and a dock.
TEST_F(SettingsViewTest, ATallPaneScrollsInsideAWindowThatFitsTheScreen) {
  const ScopedFreeAreaForTesting shortScreen(QRect(0, 0, 800, 560));
  settings_->defaults()->setString(kSettingsTabKey, "models");
  auto& view = open();
  auto& models = pane<ModelSettings>(view);
  EXPECT_EQ(window_->frameGeometry().height(), 560);
  EXPECT_TRUE(QRect(0, 0, 800, 560).contains(window_->frameGeometry()));
  QScrollArea* scroller = view.paneScroller();
  ASSERT_GT(scroller->verticalScrollBar()->maximum(), 0) << "the pane is taller than its box";
  EXPECT_GT(models.height(), scroller->height());
  // The last row can be brought into view.
  QWidget* last = models.rows().back().use;
  ASSERT_NE(last, nullptr);
  scroller->ensureWidgetVisible(last);
  QApplication::processEvents();
  const QRect inViewport(last->mapTo(scroller->viewport(), QPoint(0, 0)), last->size());
  EXPECT_TRUE(scroller->viewport()->rect().contains(inViewport));

  view.tabButton(SettingsTab::about)->click();
  layoutsSettle();
  EXPECT_EQ(view.paneScroller()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view.paneScroller()->height(), view.pane()->height());
  EXPECT_LT(window_->height(), 400) << "back to the short pane's height";
}

TEST_F(SettingsViewTest, ModelsNoteRowsAndUseRestartsOnce) {
  settings_->defaults()->setString(kSettingsTabKey, "models");
  auto c = make();  // Auto here runs "fe-small" (no Neural Engine, on mains)
  auto& models = pane<ModelSettings>(open());
  const auto& effective = c->effectiveEngine();
  EXPECT_EQ(models.resolutionNoteText().toStdString(),
            effective.tier + " — " + c->resolvedChoice().reason + ".");
  EXPECT_EQ(models.rows().size(), c->visibleEngineOptions().size());
  int withStatus = 0;
  for (const auto& r : models.rows()) {
    if (!r.status->isHidden()) {
      ++withStatus;
      EXPECT_EQ(r.option.id, effective.id);
      EXPECT_EQ(r.icon->color(), NCPalette::accent);
    } else {
      EXPECT_EQ(r.icon->color(), NCPalette::textFaint);
      EXPECT_FALSE(r.use->isHidden());
    }
    EXPECT_TRUE(r.warning->isHidden());
  }
  EXPECT_EQ(withStatus, 1);

  // "Use" on another row while running: manual, no segment lit, one restart.
  c->start();
  advance(300ms);
  ASSERT_TRUE(c->runState().isRunning());
  const auto generation = c->outgoingGeneration();
  platform::foundation::ScopedLogCapture log;
  models.row("fe-base")->use->click();
  events();
  EXPECT_EQ(c->mode(), NCMode::manual);
  EXPECT_EQ(c->selectedEngineID(), "fe-base");
  EXPECT_EQ(settings_->defaults()->stringForKey("nc.mode"), "manual");
  EXPECT_EQ(settings_->defaults()->stringForKey("nc.engine"), "fe-base");
  EXPECT_EQ(c->outgoingGeneration(), generation + 1) << "one restart for engine and mode";
  EXPECT_EQ(models.modePicker()->selectedIndex(), std::nullopt);
  const auto baseTier = c->engineOption("fe-base").tier;
  EXPECT_EQ(models.resolutionNoteText().toStdString(),
            "Manual — using " + baseTier + ". Pick a mode above to hand the choice back to Veyra.");
  EXPECT_FALSE(models.row("fe-base")->status->isHidden());
  advance(300ms);

  // "Use" on the engine already in effect restarts nothing.
  const auto again = c->outgoingGeneration();
  c->setMode(NCMode::auto_);
  advance(300ms);
  const auto afterAuto = c->outgoingGeneration();
  EXPECT_EQ(afterAuto, again + 1) << "back to fe-small";
  models.row("fe-small")->use->click();
  events();
  EXPECT_EQ(c->mode(), NCMode::manual);
  EXPECT_EQ(c->outgoingGeneration(), afterAuto) << "the engine in effect did not change";
  c->stop();
  events();

  // Stopped: "Selected" until the preparation of the new engine ends, then "Active".
  loads_->prewarm.delay = 2s;
  models.row("fe-tiny")->use->click();
  events();
  EXPECT_EQ(models.row("fe-tiny")->status->text(), "Selected");
  advance(3s);
  loop_.advance(3s);
  events();
  EXPECT_EQ(models.row("fe-tiny")->status->text(), "Active");
}

TEST_F(SettingsViewTest, ADemotedManualChoiceShowsItsWarningAndUseAnyway) {
  // Auto runs "fe-small" here; two failures 60 s apart set it aside for the next rung.
  settings_->defaults()->setString(kSettingsTabKey, "models");
  settings_->setEngineID("fe-small");
  settings_->setVADAggressiveness(VADAggressiveness::off);
  auto c = make();
  loop_.advance(901s);
  settle();
  c->start();
  pump(300ms);
  ASSERT_TRUE(c->runState().isRunning());
  auto& models = pane<ModelSettings>(open());
  for (int failure = 0; failure < 2; ++failure) {
    loads_->engines.back()->beforeProcess = [] { throw std::runtime_error("kaput"); };
    pump(300ms);
    loop_.advance(60s);
    settle();
  }
  ASSERT_TRUE(c->policy().demoted.contains("fe-small"));
  c->setMode(NCMode::manual);  // the manual choice is the engine that was set aside
  events();
  ASSERT_TRUE(c->demotedManualChoice().has_value());
  const auto smallTier = c->engineOption("fe-small").tier;
  const auto replacement = c->effectiveEngine();
  EXPECT_EQ(models.resolutionNoteText().toStdString(),
            "Manual — " + smallTier + " kept failing on this computer this session, so " +
                replacement.tier + " runs instead.");
  const auto* small = models.row("fe-small");
  EXPECT_FALSE(small->warning->isHidden());
  EXPECT_FALSE(small->useAnyway->isHidden());
  EXPECT_TRUE(small->use->isHidden());
  EXPECT_FALSE(models.row(replacement.id)->status->isHidden());

  small->useAnyway->click();
  events();
  EXPECT_FALSE(c->policy().demoted.contains("fe-small"));
  EXPECT_TRUE(small->warning->isHidden());
  EXPECT_FALSE(small->status->isHidden());
  EXPECT_EQ(
      models.resolutionNoteText().toStdString(),
      "Manual — using " + smallTier + ". Pick a mode above to hand the choice back to Veyra.");
}

// Models that are not installed (DPDFNet and TenVAD marked missing): their rows stay
// listed, dimmed, with one line saying so and nothing to press, in a card of their
// own under "Not installed", after the installed ones under "Installed"; the footnote
// advises only installed tiers. The voice-model menu lists TenVAD disabled, and a
// stored TenVAD shows the Silero model that runs instead. (Before, both kinds stood
// under "Installed" and the footnote recommended Balanced and Strongest.)
TEST_F(SettingsViewTest, ModelsThatAreNotInstalledAreListedDimmedWithTheirLine) {
  missingModels_ = {"dpdfnet2-ane", "dpdfnet2-cpu", "dpdfnet4-ane", "dpdfnet4-cpu", "dpdfnet8"};
  missingVADModels_ = {veyra::pipeline::PipelineVADModelVariant::tenVad};
  settings_->setVADVariant(veyra::pipeline::PipelineVADModelVariant::tenVad);
  settings_->defaults()->setString(kSettingsTabKey, "models");
  auto c = make();
  auto& models = pane<ModelSettings>(open());
  for (const auto& r : models.rows()) {
    SCOPED_TRACE(r.option.id);
    const bool missing = missingModels_.contains(r.option.id);
    EXPECT_EQ(r.option.installed, !missing);
    EXPECT_EQ(r.tier->style().color, missing ? NCPalette::textFaint : NCPalette::text);
    EXPECT_EQ(r.detail->text().toStdString(), missing ? notInstalledText() : r.option.detail);
    if (missing) {
      EXPECT_TRUE(r.use->isHidden());
      EXPECT_TRUE(r.useAnyway->isHidden());
      EXPECT_TRUE(r.status->isHidden());
    }
  }
  // Two cards, installed rows first, each under its heading.
  ASSERT_FALSE(models.rows().empty());
  QWidget* installedCard = models.rows().front().row->parentWidget();
  QWidget* missingCard = models.rows().back().row->parentWidget();
  ASSERT_NE(installedCard, missingCard);
  bool seenMissing = false;
  for (const auto& r : models.rows()) {
    SCOPED_TRACE(r.option.id);
    seenMissing = seenMissing || !r.option.installed;
    EXPECT_EQ(r.option.installed, !seenMissing) << "installed rows come first";
    EXPECT_EQ(r.row->parentWidget(), r.option.installed ? installedCard : missingCard);
  }
  QStringList headings;
  for (auto* label : models.findChildren<NCText*>())
    if (label->text().compare("Installed", Qt::CaseInsensitive) == 0 ||
        label->text().compare("Not installed", Qt::CaseInsensitive) == 0)
      headings << label->text();
  EXPECT_EQ(headings.size(), 2) << headings.join(", ").toStdString();
  EXPECT_LT(installedCard->y(), missingCard->y());
  const std::string footnote = models.footnoteText().toStdString();
  EXPECT_EQ(footnote, modelsFootnote(c->visibleEngineOptions()));
  EXPECT_NE(footnote.find("Light when you are on battery."), std::string::npos) << footnote;
  EXPECT_EQ(footnote.find("Strongest"), std::string::npos) << footnote;
  EXPECT_EQ(footnote.find("Balanced"), std::string::npos) << footnote;
  EXPECT_NE(footnote.find("Installed models ship inside the app — nothing is downloaded."),
            std::string::npos)
      << footnote;
  // Quietest runs the strongest installed engine and says why.
  c->setMode(NCMode::quietest);
  events();
  EXPECT_EQ(c->effectiveEngine().id, "dfn-cpu");
  EXPECT_EQ(models.resolutionNoteText().toStdString(),
            c->effectiveEngine().tier +
                " — strongest model installed here — DPDFNet8 is not "
                "installed.");
  EXPECT_TRUE(models.row("dpdfnet8")->status->isHidden());

  window_.reset();
  settings_->defaults()->setString(kSettingsTabKey, "audio");
  auto& audio = pane<AudioSettings>(open());
  EXPECT_EQ(audio.vadEngineRow()->button()->valueText()->text(), "Silero · 32 ms");
  QAction* ten = nullptr;
  for (QAction* action : audio.vadEngineRow()->menu()->actions()) {
    if (action->text() == "TenVAD — not installed")
      ten = action;
    else
      EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
  }
  ASSERT_NE(ten, nullptr);
  EXPECT_FALSE(ten->isEnabled());
  ASSERT_TRUE(choose(audio.vadEngineRow()->menu(), "Silero · 256 ms"));
  events();
  EXPECT_EQ(c->vadVariant(), veyra::pipeline::PipelineVADModelVariant::silero256ms);
}

// ---- About -----------------------------------------------------------------------------

TEST_F(SettingsViewTest, AboutTexts) {
  settings_->defaults()->setString(kSettingsTabKey, "about");
  auto& about = pane<AboutSettings>(open());
  EXPECT_EQ(about.values(), (std::vector<QString>{"v1.2 (7)", "Sonarel", "Lucide · ISC"}));
  EXPECT_EQ(about.note()->text(),
            "Everything runs on this computer. No audio, telemetry or account data leaves the "
            "device.");
  auto env = environment();
  env.shortVersion = "";
  env.build = "";
  AboutSettings bare(env);
  EXPECT_EQ(bare.values().front(), "v0.0 (0)");
}

// Screenshots of each tab for people to look at (run under Xvfb with
// VEYRA_SCREENSHOT_DIR set; skipped otherwise).
TEST_F(SettingsViewTest, Screenshots) {
  const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "VEYRA_SCREENSHOT_DIR not set";
  QDir().mkpath(dir);
  settings_->setLanguage(std::string("de"));  // the restart notice shows on General
  auto c = make();
  c->start();
  advance(300ms);
  auto& view = open();
  for (const auto tab : kSettingsTabAllCases) {
    view.selectTab(tab);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString path =
        QString("%1/settings-%2.png").arg(dir, QString::fromLatin1(rawValue(tab).data()));
    EXPECT_TRUE(window_->grab().save(path)) << path.toStdString();
  }
}

}  // namespace
}  // namespace veyra::nc::testing
