// The setup window over a real controller in virtual time: its steps and
// bar, the driver gate per driver state with the install action and its
// errors, the microphone row, the model row, the demo step and its Play
// (which waits for this start's outcome and is dropped with its step or the
// window), finishing; and (under Xvfb) screenshots of every step.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>

#include <gtest/gtest.h>

#include <cstdlib>

#include "VeyraNC/Driver/DriverInstallation.h"
#include "VeyraNC/Driver/NCDriverRow.h"
#include "VeyraNC/EngineControl/tests/ControllerTestSupport.h"
#include "VeyraNC/Setup/OnboardingView.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/tests/UiTestSupport.h"

namespace veyra::nc::testing {
namespace {

namespace av = platform::avfoundation;
using Step = OnboardingStep;
using Lab = TestLabController;
using DriverKind = NCDriver::State::Kind;

// Runs the view against a real NCDriver whose surroundings are scripted. The collaborators capture
// the fixture and read its members when called, so a test can change the installer's behaviour,
// the installed version or the microphone permission after the driver and the view exist.
class OnboardingViewTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // Starts from an empty list, so that the check in TearDown counts only the warnings of this
    // test.
    test::qtWarnings().clear();
    NCDriver::Collaborators c;
    // The package carries 1.3. That is why setDriver reports 1.2 as installed to get an outdated
    // driver and 1.3 to get a current one.
    c.package = NCDriver::EmbeddedPackage{"/r/VeyraAudio-driver.tar", "1.3"};
    c.companionPresent = [this] { return companion_; };
    c.installedVersion = [this] { return installedVersion_; };
    // Three outcomes: throwing makes the installation fail, returning with nothing changed leaves
    // it in progress, and otherwise the companion and the 1.3 snapshot appear as after a
    // successful installation.
    c.packageInstaller.openPackage = [this](const std::filesystem::path&) {
      if (installerFails_) throw SystemInstallerLaunchError(126);
      if (installerHangs_) return;
      companion_ = true;
      snapshot_ = DriverInstallationSnapshot{"1.3", {}, 8};
    };
    c.packageInstaller.installedSnapshot = [this] { return snapshot_; };
    // The driver's waits run on the test's loop, so they pass when a test advances virtual time
    // and cost no real time.
    c.sleep = [this](cc::Duration d) -> cc::Task<void> { co_await cc::sleepFor(loop_, d); };
    // The package installer has a sleep of its own, which must follow the same virtual clock.
    c.packageInstaller.sleep = c.sleep;
    driver_ = std::make_unique<NCDriver>(loop_, c);
  }
  void TearDown() override {
    // The view goes first because it refers to the driver and watches the controller. The warnings
    // are checked after it is destroyed, so those raised by its destruction count too.
    view_.reset();
    discard();
    EXPECT_TRUE(test::qtWarnings().isEmpty()) << test::qtWarnings().join("\n").toStdString();
    ControllerTest::TearDown();
  }
  // Builds a new controller and a view over it, with the driver shared by the whole test. The
  // returned reference is valid until view_ is reset or open() is called again. Tests that open
  // several windows reset the view and discard the controller in between.
  OnboardingView& open() {
    auto c = make();
    OnboardingView::Environment environment;
    environment.openWindow = [this](const std::string& id) { opened_.push_back(id); };
    environment.micAuthorization = [this] { return micAuthorization_; };
    // The request is counted and its answer kept, not given, so a test decides when, from which
    // thread and with what result it arrives.
    environment.requestMicAuthorization = [this](std::function<void(bool)> answer) {
      ++micRequests_;
      pendingMicAnswer_ = std::move(answer);
    };
    // Copied here, so a test that wants another folder must set resources_ before open(). Left
    // empty, the view uses the application's folder.
    environment.resources = resources_;
    view_ = std::make_unique<OnboardingView>(loop_, c, *driver_, std::move(environment));
    // On screen: a hidden window does not follow its models.
    view_->show();
    QApplication::processEvents();
    return *view_;
  }
  // Moves virtual time and lets the window redraw.
  void advance(cc::Duration d) {
    pump(d);
    QApplication::processEvents();
  }
  void click(QAbstractButton* button) {
    // QAbstractButton::click() does nothing on a disabled button. The tests of the driver gate and
    // of the disabled Play rely on this.
    button->click();
    settle();
    QApplication::processEvents();
  }
  // Calls advance() on the view and not the bar's buttons, so it reaches every step even while the
  // driver gate disables Next. It moves one step at a time: from intro to ready it passes through
  // model and hear.
  void goTo(Step step) {
    while (view_->step() != step) view_->advance(rawValue(step) > rawValue(view_->step()) ? 1 : -1);
    QApplication::processEvents();
  }
  bool playing() const { return view_->lab().phase() == Lab::Phase::playing; }
  // Brings the driver into a state by changing what its collaborators report. Failed and
  // installing cannot be reported, so they are reached by a real install() whose package step
  // throws or changes nothing. The installer flags set here stay set afterwards; a caller that
  // goes on to another state clears them.
  void setDriver(DriverKind kind) {
    companion_ =
        kind != DriverKind::missing && kind != DriverKind::failed && kind != DriverKind::installing;
    // Missing: none installed (an installed one whose host is not running offers Start).
    installedVersion_ = kind == DriverKind::outdated  ? std::optional<std::string>("1.2")
                        : kind == DriverKind::missing ? std::nullopt
                                                      : std::optional<std::string>("1.3");
    // The driver reads the companion and the version again here, so both must be set before. For
    // failed and installing it also comes before install(), which then starts from a driver
    // without its companion.
    driver_->refresh();
    if (kind == DriverKind::failed) {
      installerFails_ = true;
      driver_->install();
      settle();
    } else if (kind == DriverKind::installing) {
      installerHangs_ = true;
      driver_->install();
      settle();
    }
    // Confirms that the scripted inputs really led to the state asked for, so that later
    // expectations rest on it.
    ASSERT_EQ(driver_->state().kind(), kind);
  }

  // The defaults, companion present and 1.3 installed, are the values setDriver uses for ready, so
  // a test that says nothing about the driver gets an open gate.
  bool companion_ = true;
  std::optional<std::string> installedVersion_ = "1.3";
  // What the installer sees before an installation; a successful one replaces it with the 1.3
  // snapshot.
  std::optional<DriverInstallationSnapshot> snapshot_ = DriverInstallationSnapshot{"1.2", {}, 7};
  bool installerFails_ = false;
  bool installerHangs_ = false;
  av::AuthorizationStatus micAuthorization_ = av::AuthorizationStatus::authorized;
  int micRequests_ = 0;
  // Held beyond the request, so that it can be called after the view is gone.
  std::function<void(bool)> pendingMicAnswer_;
  std::optional<std::filesystem::path> resources_;
  // Declared before view_, so that it is destroyed after it: the view keeps a plain reference to
  // the driver.
  std::unique_ptr<NCDriver> driver_;
  std::unique_ptr<OnboardingView> view_;
  std::vector<std::string> opened_;
};

TEST_F(OnboardingViewTest, StepsBackNextSubtitleAndDone) {
  auto& v = open();
  const auto& p = v.parts();
  EXPECT_EQ(v.step(), Step::intro);
  EXPECT_EQ(v.subtitle(), "1 of 4");
  EXPECT_EQ(v.windowTitle(), "Set up Veyra NC — 1 of 4");
  EXPECT_TRUE(p.back->isHidden()) << "no Back on the first step";
  EXPECT_EQ(p.primary->text(), "Next");
  // isHidden() looks at the widget's own hidden state, while isVisible() would also depend on its
  // parents. The expectations on rows and buttons thus hold whatever page they sit on.
  EXPECT_FALSE(p.pages[0]->isHidden());
  EXPECT_TRUE(p.pages[1]->isHidden());

  click(p.primary);
  EXPECT_EQ(v.step(), Step::model);
  EXPECT_FALSE(p.back->isHidden());
  EXPECT_FALSE(p.pages[1]->isHidden());
  EXPECT_TRUE(p.pages[0]->isHidden()) << "one step on screen";
  click(p.back);
  EXPECT_EQ(v.step(), Step::intro) << "Back from model returns to intro";
  // Called directly, since Back is hidden on this step and offers no way to go below 0.
  v.advance(-1);
  EXPECT_EQ(v.step(), Step::intro) << "never before the first step";

  // Three presses lead from intro (0) to ready (3), where the same button turns into Done.
  for (int i = 0; i < 3; ++i) click(p.primary);
  EXPECT_EQ(v.step(), Step::ready);
  EXPECT_EQ(v.subtitle(), "4 of 4");
  EXPECT_EQ(p.primary->text(), "Done");
  EXPECT_EQ(p.compareKeys->text(), "Ctrl+Alt+T") << "the Test Lab's keys on this system";
  v.advance(+1);
  EXPECT_EQ(v.step(), Step::ready) << "never past the last step";
  // Reaching the last step is not finishing: nothing is opened or marked until Done is pressed.
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(controller_->settings().hasSeenOnboarding());

  v.show();
  click(p.primary);  // Done finishes instead of advancing
  EXPECT_TRUE(controller_->settings().hasSeenOnboarding());
  EXPECT_TRUE(v.isHidden()) << "the setup window closed";
  EXPECT_EQ(opened_, std::vector<std::string>{"main"}) << "setup completed: the main window";
}

TEST_F(OnboardingViewTest, SkipOnAnyStepFinishesAndTheCloseButtonDoesNothing) {
  for (auto step : kOnboardingStepAllCases) {
    // The settings outlive each round, so the flag and the opened windows are reset. Otherwise the
    // expectations below could pass on what the previous step's Skip left behind.
    settings_->setHasSeenOnboarding(false);
    opened_.clear();
    auto& v = open();
    v.show();
    goTo(step);
    // QWidget::close() returns false when the close event is ignored, so this covers the same path
    // as the title bar's button.
    EXPECT_FALSE(v.close()) << "the close button cannot close the setup";
    EXPECT_TRUE(v.isVisible());
    EXPECT_FALSE(v.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(v.windowFlags() & Qt::WindowMaximizeButtonHint);
    click(v.parts().skip);
    EXPECT_TRUE(settings_->hasSeenOnboarding()) << rawValue(step);
    EXPECT_TRUE(v.isHidden());
    EXPECT_EQ(opened_, std::vector<std::string>{"main"});
    view_.reset();
    discard();
  }
  // Finishing with no window on screen still completes and shows the main window.
  settings_->setHasSeenOnboarding(false);
  opened_.clear();
  auto& v = open();
  v.finish();
  EXPECT_TRUE(settings_->hasSeenOnboarding());
  EXPECT_EQ(opened_, std::vector<std::string>{"main"});
}

// Crosses every driver state with every step. The gate must depend on the driver alone, so each
// state gives the same hint, Skip and Next on all four steps.
TEST_F(OnboardingViewTest, DriverGatePerDriverStateOnEveryStep) {
  struct Case {
    DriverKind driver;
    bool blocks;
  };
  const Case cases[] = {{DriverKind::ready, false},
                        {DriverKind::outdated, false},
                        {DriverKind::missing, true},
                        {DriverKind::installing, true},
                        {DriverKind::failed, false}};  // never a dead end
  for (const auto& c : cases) {
    // setDriver only raises these flags; left over from the installing case, the hang would keep
    // the failed case from failing.
    installerFails_ = installerHangs_ = false;
    // Done before the window opens, so the view has to pick up a state that already exists and
    // cannot wait for a change.
    setDriver(c.driver);
    auto& v = open();
    const auto& p = v.parts();
    for (auto step : kOnboardingStepAllCases) {
      goTo(step);
      EXPECT_EQ(v.driverGateBlocks(), c.blocks);
      EXPECT_EQ(p.driverHint->isHidden(), !c.blocks) << static_cast<int>(c.driver);
      EXPECT_EQ(p.skip->isEnabled(), !c.blocks);
      EXPECT_EQ(p.primary->isEnabled(), !c.blocks);
      EXPECT_TRUE(p.back->isEnabled()) << "Back is never disabled";
    }
    // The loop above ended on ready, so Back must lead to hear. The press of Next that follows
    // then stays on hear when the gate blocks and returns to ready when it doesn't.
    click(p.back);
    EXPECT_EQ(v.step(), Step::hear) << "Back works while the gate blocks";
    click(p.primary);
    EXPECT_EQ(v.step(), c.blocks ? Step::hear : Step::ready);
    // Ends the installation left hanging by the installing case, because the driver lives on into
    // the next round.
    driver_->cancelInstall();
    settle();
    view_.reset();
    discard();
  }
}

// Follows one user through a missing driver, a failed installation and a successful second try,
// all in the same window, so the row, the hint and the bar must each follow the driver's changes.
TEST_F(OnboardingViewTest, TheDriverRowInstallsFromTheFirstStepShowsItsErrorAndFreesTheSetup) {
  setDriver(DriverKind::missing);
  auto& v = open();
  const auto& p = v.parts();
  // Shows first that the gate also holds on a step without the driver row.
  goTo(Step::hear);
  ASSERT_TRUE(v.driverGateBlocks());
  goTo(Step::intro);  // Back leads to the step with the driver row
  ASSERT_EQ(p.driverRow->shownAccessory(), NCDriverRow::Accessory::install);
  auto* install = p.driverRow->accessoryView()->findChild<NCButton*>();
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->label().text, "Install…");

  installerFails_ = true;
  click(install);
  // The failure comes out of the driver's asynchronous installation, so the loop gets time to
  // deliver it before the state is read.
  advance(1s);
  ASSERT_EQ(driver_->state().kind(), DriverKind::failed);
  EXPECT_FALSE(p.driverRow->key()->sub()->text().isEmpty());
  // Compared with the driver's own message and not a fixed text, so the wording may change without
  // breaking this test.
  EXPECT_EQ(p.driverRow->key()->sub()->text().toStdString(), driver_->state().message())
      << "the installer's failure is shown in the row";
  EXPECT_TRUE(p.driverHint->isHidden());
  EXPECT_TRUE(p.primary->isEnabled()) << "after a failure the setup goes on without the driver";
  EXPECT_TRUE(p.skip->isEnabled());

  installerFails_ = false;  // the user tries again, and the installer succeeds
  // Looked up again and not reused, since the accessory may have been replaced while the state
  // went through installing and failed.
  install = p.driverRow->accessoryView()->findChild<NCButton*>();
  ASSERT_NE(install, nullptr) << "installing is offered again after a failure";
  click(install);
  // Virtual time for the waits the driver makes while it looks for the finished installation. No
  // button is pressed after this, so the gate has to open from the driver's change alone.
  advance(15s);
  EXPECT_EQ(driver_->state().kind(), DriverKind::ready) << driver_->state().message();
  EXPECT_TRUE(p.driverHint->isHidden()) << "the gate clears without user action";
  EXPECT_TRUE(p.primary->isEnabled());
  EXPECT_TRUE(p.skip->isEnabled());
}

TEST_F(OnboardingViewTest, MicrophoneRowByPermission) {
  struct Case {
    av::AuthorizationStatus system;
    const char* sub;
    bool granted;
  };
  // The last row is a number without an enumerator; it takes the return after the switch in
  // micStatusFor and must read like a permission not yet asked for.
  const Case cases[] = {
      {av::AuthorizationStatus::authorized, "Granted", true},
      {av::AuthorizationStatus::restricted, "Denied — enable it in the system settings › Privacy",
       false},
      {av::AuthorizationStatus::denied, "Denied — enable it in the system settings › Privacy",
       false},
      {av::AuthorizationStatus::notDetermined, "Required — the system will ask once", false},
      {static_cast<av::AuthorizationStatus>(42), "Required — the system will ask once", false},
  };
  for (const auto& c : cases) {
    // Set before open(), because the view may read the permission as soon as it is shown.
    micAuthorization_ = c.system;
    auto& v = open();
    v.show();  // the status is read each time the content is shown
    QApplication::processEvents();
    const auto& p = v.parts();
    EXPECT_EQ(p.micKey->sub()->text(), QString::fromUtf8(c.sub));
    EXPECT_EQ(p.micGranted->isHidden(), !c.granted);
    EXPECT_EQ(p.allowButton->isHidden(), c.granted) << "Allow… offered unless granted";
    if (c.granted) {
      EXPECT_EQ(p.micGranted->text(), "OK");
    }
    view_.reset();
    discard();
  }

  // Granting in the prompt switches the row without reopening the window; the
  // answer may come from any thread and lands on the main actor.
  micAuthorization_ = av::AuthorizationStatus::notDetermined;
  auto& v = open();
  v.show();
  click(v.parts().allowButton);
  // Fatal on purpose: without a request pendingMicAnswer_ is empty, and calling it below would
  // throw.
  ASSERT_EQ(micRequests_, 1);
  // The join guarantees that the answer has been given before the next line, so a status still
  // unknown there shows it was passed on to the main loop and not applied on the other thread.
  std::thread([answer = pendingMicAnswer_] { answer(true); }).join();
  EXPECT_EQ(v.micStatus(), MicStatus::unknown) << "not before the main actor runs";
  settle();
  QApplication::processEvents();
  // micAuthorization_ still says notDetermined, so granted can only come from the answer itself.
  EXPECT_EQ(v.micStatus(), MicStatus::granted);
  EXPECT_EQ(v.parts().micKey->sub()->text(), "Granted");
  EXPECT_TRUE(v.parts().allowButton->isHidden());
  // An answer arriving after the window is gone does nothing.
  auto late = pendingMicAnswer_;
  // The copy keeps the callback alive without its view. The call covers the callback running late,
  // and the settle after it covers whatever the callback posted to the loop.
  view_.reset();
  late(false);
  settle();

  // On this system the platform's own answer is "granted".
  OnboardingView::Environment platformDefaults;
  // An Environment with nothing set makes the view use its defaults, here for reading the
  // permission.
  OnboardingView real(loop_, controller_, *driver_, platformDefaults);
  real.show();
  EXPECT_EQ(real.micStatus(), MicStatus::granted);
}

// Takes the model row through the three results of modelPreparationText: the fallback text without
// a message, the published message, and nothing once the prepared engine is current.
TEST_F(OnboardingViewTest, ModelRowShowsTheTierReasonAndPreparation) {
  // Set before open(), which creates the controller, so that the first preparation already fails.
  loads_->prewarm.fails = true;  // nothing prepared, no preparation message left
  auto& v = open();
  advance(200ms);
  goTo(Step::model);
  const auto& p = v.parts();
  const auto& effective = controller_->effectiveEngine();
  EXPECT_EQ(p.modelKey->title()->text().toStdString(), effective.tier) << "the tier, not the label";
  // Guards the line above: were tier and label equal, showing the wrong one would go unnoticed.
  EXPECT_NE(effective.tier, effective.label);
  EXPECT_EQ(p.modelKey->sub()->text().toStdString(), controller_->resolvedChoice().reason);
  // These two conditions together select "Optimizing…"; if either failed, the text below would
  // test another case.
  ASSERT_FALSE(controller_->isPrewarmedEngineCurrent());
  ASSERT_FALSE(controller_->prewarmState());
  EXPECT_FALSE(p.preparationLine->isHidden());
  EXPECT_EQ(p.preparationText->text(), "Optimizing…");
  EXPECT_TRUE(p.modelReady->isHidden());

  loads_->prewarm.fails = false;
  controller_->setMode(NCMode::quietest);  // stopped: prewarms the newly effective engine
  settle();
  QApplication::processEvents();
  // Checked before time moves on, while the preparation is still under way and its message is
  // published.
  ASSERT_TRUE(controller_->prewarmState());
  EXPECT_EQ(p.preparationText->text().toStdString(), *controller_->prewarmState());
  // Read from the controller again, since the change of mode may have chosen another engine.
  EXPECT_EQ(p.modelKey->title()->text().toStdString(), controller_->effectiveEngine().tier);
  advance(200ms);
  ASSERT_TRUE(controller_->isPrewarmedEngineCurrent());
  EXPECT_FALSE(p.modelReady->isHidden()) << "Ready once the prepared engine is the one to run";
  EXPECT_EQ(p.modelReady->text(), "Ready");
  EXPECT_TRUE(p.modelReady->showsDot());
  EXPECT_TRUE(p.preparationLine->isHidden());
}

TEST_F(OnboardingViewTest, HearStepLoadsTheMaleVoiceOnceAndOffersTheDevices) {
  // Added before open(), so the device is there when the controller and the menus are first
  // filled. The returned ID is what choosing the item must select.
  const auto usb = addMicrophone("USB Mic", "usb-mic");
  auto& v = open();
  const auto& p = v.parts();
  goTo(Step::hear);
  // Entering the step sets up the lab by itself: no control has been touched yet.
  EXPECT_EQ(v.lab().source(), Lab::VoiceSource::demo(Lab::DemoVoice::male));
  EXPECT_EQ(v.lab().noise(), Lab::NoiseKind::cafe);
  EXPECT_EQ(v.lab().noiseLevel(), Lab::NoiseLevel::medium);
  EXPECT_EQ(p.demoVoice->selectedIndex(), 0);
  EXPECT_FALSE(v.lab().mixPeaks().empty());
  EXPECT_TRUE(p.playButton->isEnabled());
  EXPECT_EQ(p.playButton->label().text, "Play");

  // Chosen so that the way to ready and back can tell the cases apart: if entering the step loaded
  // the male voice every time, the female one would be lost.
  v.setDemoVoiceSelection(Lab::DemoVoice::female);
  QApplication::processEvents();
  EXPECT_EQ(p.demoVoice->selectedIndex(), 1);
  goTo(Step::ready);
  goTo(Step::hear);
  EXPECT_EQ(v.lab().source(), Lab::VoiceSource::demo(Lab::DemoVoice::female))
      << "a voice chosen earlier stays";

  // Devices: one item per device; choosing one sets the controller's selection.
  QStringList items;
  for (auto* a : p.microphoneRow->menu()->actions()) items << a->text();
  EXPECT_TRUE(items.contains("USB Mic") && items.contains("Built-in Microphone"))
      << items.join(",").toStdString();
  // Triggering the action is what a choice in the open menu does, without needing a popup on
  // screen.
  for (auto* a : p.microphoneRow->menu()->actions())
    if (a->text() == "USB Mic") a->trigger();
  settle();
  QApplication::processEvents();
  EXPECT_EQ(controller_->selectedInputID(), usb);
  EXPECT_EQ(p.microphoneRow->button()->valueText()->text(), "USB Mic");
  // A selection that matches no listed device must not leave the old name "USB Mic" standing.
  controller_->setSelectedInputID(987654);  // no such device
  settle();
  QApplication::processEvents();
  EXPECT_EQ(p.microphoneRow->button()->valueText()->text(), "None");

  // The switch is the incoming clean-up setting.
  const bool before = controller_->incomingNCEnabled();
  // Compared with the value before the click, so the test does not depend on the setting's
  // default.
  click(p.cleanupToggle);
  EXPECT_EQ(controller_->incomingNCEnabled(), !before);
}

TEST_F(OnboardingViewTest, AMissingDemoVoiceShowsTheProblemAndKeepsPlayDisabled) {
  // Must precede open(), which copies the path. The folder exists but holds no clips, so loading
  // the voice fails and not the search for the folder.
  resources_ = dir_ / "empty-resources";
  std::filesystem::create_directories(*resources_);
  auto& v = open();
  const auto& p = v.parts();
  goTo(Step::hear);
  EXPECT_EQ(v.lab().source(), Lab::VoiceSource::none());
  // With no source the kind is not demo, so demoVoiceShown falls back to male and the control
  // still has a selected segment.
  EXPECT_EQ(v.demoVoiceSelection(), Lab::DemoVoice::male) << "Male when no demo voice is loaded";
  EXPECT_EQ(p.demoVoice->selectedIndex(), 0);
  ASSERT_TRUE(v.lab().problem());
  EXPECT_FALSE(p.problem->isHidden());
  EXPECT_EQ(p.problem->text().toStdString(), *v.lab().problem());
  EXPECT_FALSE(p.playButton->isEnabled());
  // Were the button enabled, the press would start noise cancellation for a mix that does not
  // exist.
  click(p.playButton);
  EXPECT_FALSE(controller_->runState().isStarting()) << "a disabled Play starts nothing";
}

TEST_F(OnboardingViewTest, PlayWithCancellationRunningPlaysAtOnceAndStopStops) {
  auto& v = open();
  v.show();
  controller_->start();
  // Lets the start complete, so that the press below finds the controller running.
  advance(300ms);
  ASSERT_TRUE(controller_->runState().isRunning());
  goTo(Step::hear);
  const auto& p = v.parts();
  click(p.playButton);
  // toggle() makes its first check itself, before any timer is set; with the controller running
  // that check already plays, so no virtual time has to pass.
  EXPECT_TRUE(playing()) << "no wait while running";
  EXPECT_EQ(p.playButton->label().text, "Stop");
  click(p.playButton);
  EXPECT_FALSE(playing());
  EXPECT_EQ(p.playButton->label().text, "Play");

  click(p.playButton);
  ASSERT_TRUE(playing());
  // Playback has to end here, since the mix being played was made from the other voice.
  v.setDemoVoiceSelection(Lab::DemoVoice::female);  // switching the voice stops playback
  EXPECT_FALSE(playing());
  EXPECT_EQ(v.lab().source(), Lab::VoiceSource::demo(Lab::DemoVoice::female));

  click(p.playButton);
  ASSERT_TRUE(playing());
  click(p.primary);  // the next step stops the demo
  EXPECT_EQ(v.step(), Step::ready);
  EXPECT_FALSE(playing());
  goTo(Step::hear);
  click(p.playButton);
  ASSERT_TRUE(playing());
  v.hide();  // the window's content disappearing stops it too
  EXPECT_FALSE(playing());
}

TEST_F(OnboardingViewTest, PlayStartsCancellationAndPlaysOnceItRuns) {
  auto& v = open();
  // Makes the engine take 2 s to load, long enough to look at the wait several times before it
  // ends.
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
  goTo(Step::hear);
  click(v.parts().playButton);
  EXPECT_TRUE(controller_->runState().isStarting());
  EXPECT_TRUE(v.demoPlayback().isWaiting());
  EXPECT_FALSE(playing());
  // The label follows playback and not the wait, and a second press would begin a new wait instead
  // of cancelling this one.
  EXPECT_EQ(v.parts().playButton->label().text, "Play") << "Play while waiting";
  advance(1s);
  EXPECT_FALSE(playing());
  // 2.5 s in all: the load ends at about 2 s and the next 200 ms check finds the controller
  // running and starts the demo.
  advance(1500ms);
  ASSERT_TRUE(controller_->runState().isRunning());
  EXPECT_TRUE(playing()) << "plays once the run state is running";
  EXPECT_FALSE(v.demoPlayback().isWaiting());
  advance(1s);
  EXPECT_TRUE(controller_->runState().isRunning()) << "cancellation keeps running after the demo";
}

// Tests how a failure is matched to its start. toggle() notes the start token and sets the last
// seen run state to -1; each change of the run state then records the current token. A failure
// ends the wait only if its token is at least the noted one.
TEST_F(OnboardingViewTest, AFailedStartPlaysNothingAndAStaleFailureIsNotThisStartsOutcome) {
  auto& v = open();
  goTo(Step::hear);
  loads_->scripts[Engine::Kind::fastEnhancer].fails = true;
  click(v.parts().playButton);
  advance(1s);
  ASSERT_TRUE(controller_->runState().isFailed());
  EXPECT_FALSE(playing());
  EXPECT_FALSE(v.demoPlayback().isWaiting()) << "this start failed: the wait ends";
  // With checks 200 ms apart, one second allows about six. A number near 900 would mean that the
  // wait ran to its limit instead of noticing the failure.
  EXPECT_LT(v.demoPlayback().checks(), 10);
  EXPECT_EQ(v.parts().playButton->label().text, "Play");

  // The failure is still showing; the next start succeeds (after a while).
  loads_->scripts[Engine::Kind::fastEnhancer] = {1s, false};
  click(v.parts().playButton);
  EXPECT_TRUE(v.demoPlayback().isWaiting())
      << "the failure on display belongs to the earlier start: keep waiting";
  // Covers the 1 s load and the check that follows it.
  advance(1500ms);
  ASSERT_TRUE(controller_->runState().isRunning());
  EXPECT_TRUE(playing()) << "Play starts cancellation and then plays";

  // Failed again, and this start fails too: the wait ends at this start's failure,
  // not after 180 s, and nothing plays.
  click(v.parts().playButton);  // Stop
  controller_->stop();
  settle();
  loads_->scripts[Engine::Kind::fastEnhancer] = {50ms, true};
  // Started past the demo, so the failure on display comes from a start no press has waited for.
  controller_->start();
  advance(300ms);
  ASSERT_TRUE(controller_->runState().isFailed());
  click(v.parts().playButton);
  // The load fails after 50 ms and the first timer check comes at 200 ms, so both checks see a
  // failed state. Only the token recorded in between shows that the second one belongs to this
  // press.
  advance(300ms);  // failed -> starting -> failed, all between two checks
  EXPECT_FALSE(v.demoPlayback().isWaiting());
  EXPECT_FALSE(playing());
}

// Each way of leaving must cancel the wait but not the start it was waiting for: noise
// cancellation comes up, and no demo plays into it.
TEST_F(OnboardingViewTest, AWaitingPlayIsDroppedWithItsStepAndWithTheWindow) {
  struct Leave {
    const char* how;
    std::function<void(OnboardingView&)> leave;
  };
  const Leave ways[] = {
      {"next step", [](OnboardingView& v) { v.advance(+1); }},
      {"previous step", [](OnboardingView& v) { v.advance(-1); }},
      {"window hidden", [](OnboardingView& v) { v.hide(); }},
      {"finish", [](OnboardingView& v) { v.finish(); }},
  };
  for (const auto& way : ways) {
    // The finish case marks setup as completed, and the settings are shared by all rounds.
    settings_->setHasSeenOnboarding(false);
    auto& v = open();
    v.show();
    loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
    goTo(Step::hear);
    click(v.parts().playButton);
    ASSERT_TRUE(v.demoPlayback().isWaiting()) << way.how;
    way.leave(v);
    EXPECT_FALSE(v.demoPlayback().isWaiting()) << way.how;
    // Longer than the 2 s load, so a wait that had survived would have found the controller
    // running and played.
    advance(3s);
    // Fatal, because without a running controller the silence checked below would prove nothing.
    ASSERT_TRUE(controller_->runState().isRunning()) << "the start itself goes on";
    EXPECT_FALSE(playing()) << "no demo after leaving: " << way.how;
    // Stronger than not playing: no device player exists, so the demo was not started and stopped
    // in between.
    EXPECT_EQ(v.lab().devicePlayer(), nullptr) << way.how;
    view_.reset();
    discard();
  }
  // The view going away with a wait pending leaves nothing behind either.
  auto& v = open();
  loads_->scripts[Engine::Kind::fastEnhancer].delay = 2s;
  goTo(Step::hear);
  click(v.parts().playButton);
  // The timer's callback points into the playback object, so its destructor has to cancel the
  // timer; advancing the loop afterwards would run a callback that was left behind.
  view_.reset();
  advance(3s);
  // The fixture still holds the controller, so its start completes without the view.
  EXPECT_TRUE(controller_->runState().isRunning());
}

// Screenshots of every step for people to look at (run under Xvfb with
// VEYRA_SCREENSHOT_DIR set; skipped otherwise).
TEST_F(OnboardingViewTest, Screenshots) {
  const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "VEYRA_SCREENSHOT_DIR not set";
  QDir().mkpath(dir);
  auto shoot = [&](const char* name) {
    view_->show();
    view_->raise();
    // Showing a window and laying it out can post further events, so one pass may not be enough
    // for a finished picture.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString path = QString("%1/setup-%2.png").arg(dir, name);
    EXPECT_TRUE(view_->grab().save(path)) << path.toStdString();
  };
  setDriver(DriverKind::missing);
  micAuthorization_ = av::AuthorizationStatus::notDetermined;
  open();
  shoot("1-intro-driver-missing");
  micAuthorization_ = av::AuthorizationStatus::authorized;
  // The changed permission is not announced to the view; it has to be asked to read it again.
  view_->refreshMicStatus();
  companion_ = true;
  driver_->refresh();
  shoot("1-intro");
  view_->advance(+1);
  // Taken before virtual time moves on, to catch the model while it is being prepared; the next
  // picture comes 500 ms later.
  shoot("2-model-preparing");
  advance(500ms);
  shoot("2-model-ready");
  view_->advance(+1);
  // Running before the press, so toggleDemoPlayback() plays at once and the picture shows the demo
  // and not the wait.
  controller_->start();
  advance(300ms);
  view_->toggleDemoPlayback();
  advance(500ms);
  shoot("3-hear-playing");
  view_->advance(+1);
  shoot("4-ready");
}

}  // namespace
}  // namespace veyra::nc::testing
