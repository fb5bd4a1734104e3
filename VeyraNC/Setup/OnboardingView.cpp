// The setup window's content, its steps and its redraw from the controller,
// the driver and the demo's lab. Main thread (Qt).

#include "VeyraNC/Setup/OnboardingView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "VeyraNC/Driver/NCDriverRow.h"
#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/MainWindow/MainWindowHolder.h"
#include "VeyraNC/MainWindow/ViewTexts.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/UI/CommandKeys.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/ShownRefresh.h"
#include "VeyraNC/UI/Text.h"

namespace veyra::nc {

namespace {

using Lab = TestLabController;
namespace av = platform::avfoundation;

// QString::fromStdString reads the bytes as UTF-8, so names with accents or dashes reach the
// widgets intact.
QString q(const std::string& s) { return QString::fromStdString(s); }
QString tx(std::string_view english) { return q(localized(english)); }

NCTextStyle footnoteStyle() { return {monoFont(11), 0.22, NCPalette::textFaint, false}; }
NCTextStyle titleStyle() { return {sansFont(20, FontWeight::semibold), -0.4, NCPalette::text}; }

// The function-local static is built on the first call, and later calls hand out the same const
// object. Back and Skip therefore share one style instance, as do the buttons that use
// secondaryStyle.
std::shared_ptr<const NCButtonStyle> quietStyle() {
  static const auto style = std::make_shared<const NCQuietButtonStyle>();
  return style;
}
std::shared_ptr<const NCButtonStyle> secondaryStyle() {
  static const auto style = std::make_shared<const NCSecondaryButtonStyle>();
  return style;
}

// The fields of the controller the setup shows or that decide what it shows;
// the levels that change ten times a second are left out.
bool setupReads(NCController::Field field) {
  using F = NCController::Field;
  // A field missing from this list falls to default and causes no redraw by itself. When refresh
  // starts to read another controller field, add it here too, or the window keeps showing the old
  // value until something else triggers a redraw.
  switch (field) {
    case F::runState:
    case F::inputDevices:
    case F::speakerDevices:
    case F::selectedInputID:
    case F::selectedSpeakerID:
    case F::incomingNCEnabled:
    case F::selectedEngineID:
    case F::mode:
    case F::environment:
    case F::estimatedSNR:
    case F::policy:
    case F::prewarmedEngineID:
    case F::prewarmingEngineID:
    case F::prewarmState: return true;
    default: return false;
  }
}

// The step's own column: leading-aligned, 14 apart.
QVBoxLayout* stepColumn(QWidget* page) {
  // Passing page to the constructor installs the layout on it, so widgets added through the
  // returned column become children of page and are freed with it.
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);
  return column;
}

// A title that wraps when it needs to (the step titles the layout lets grow).
NCWrappedText* grownTitle(std::string_view text) {
  return new NCWrappedText(tx(text), titleStyle());
}
NCText* title(std::string_view text) { return new NCText(tx(text), titleStyle()); }
NCWrappedText* body(std::string_view text) {
  return new NCWrappedText(tx(text), sansStyle(12.5, NCPalette::textSecondary));
}
NCWrappedText* footnote(std::string_view text) {
  return new NCWrappedText(tx(text), footnoteStyle());
}

// A small indeterminate progress indicator: a quarter arc turning once a
// second while it is on screen.
class Spinner final : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedSize(12, 12);
    turn_.setStartValue(0.0);
    turn_.setEndValue(360.0);
    turn_.setDuration(1000);
    // A loop count of -1 repeats until stop is called, so showEvent and hideEvent alone decide
    // when the timer runs. They fire when refresh shows or hides the preparation line that holds
    // the spinner, and no repaints are requested while the model is ready.
    turn_.setLoopCount(-1);
    QObject::connect(&turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }

 protected:
  void showEvent(QShowEvent*) override { turn_.start(); }
  void hideEvent(QHideEvent*) override { turn_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pulled in by 1 on each side because the 1.5 wide pen is centred on the outline and reaches
    // 0.75 beyond it. Without the inset the 12 by 12 widget would clip the ring.
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(NCPalette::trackFill.qcolor(), 1.5));
    painter.drawEllipse(circle);
    painter.setPen(QPen(NCPalette::textSecondary.qcolor(), 1.5, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
    // the negative sign makes the arc turn clockwise. At a turn of 90 start is -1440: the arc
    // begins at 1440 - 1440 = 0, three o'clock, and its span of -90 degrees takes it down to six
    // o'clock.
    const int start = static_cast<int>(-turn_.currentValue().toDouble() * 16);
    painter.drawArc(circle, 90 * 16 + start, -90 * 16);
  }

 private:
  QVariantAnimation turn_;
};

}  // namespace

// The row of numbered step titles; only the current step is highlighted.
class OnboardingHeader final : public QWidget {
 public:
  explicit OnboardingHeader(QWidget* parent = nullptr) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setCurrent(OnboardingStep step) {
    current_ = step;
    update();
  }
  OnboardingStep current() const { return current_; }
  // The height of 40 is the 16 high badge with 12 above and below. paintEvent places badge and
  // label at y = 12 with height 16, so these numbers must change together.
  QSize sizeHint() const override { return {OnboardingView::kWidth, 12 + 16 + 12}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The row keeps 16 free at both ends and splits the rest into equal shares, one per step, with
    // the entry centred in its share. With four steps and a width of 432 a share is 100, and an
    // entry 70 wide for the step with raw value 1 starts at 16 + 100 + 15 = 131.
    const double inner = width() - 32.0;
    const double share = inner / static_cast<double>(kOnboardingStepAllCases.size());
    const NCTextStyle badgeText{monoFont(10, FontWeight::semibold), 0, NCPalette::onAccent};
    for (auto step : kOnboardingStepAllCases) {
      const bool current = step == current_;
      // Given a step, title picks the overload that yields the label's text, not the helper above
      // that takes a string and builds a widget.
      const QString label = q(title(step));
      const NCTextStyle titleText =
          sansStyle(11.5, current ? NCPalette::text : NCPalette::textTertiary);
      // Badge, gap and text width added up. The label's rectangle below subtracts the same 16 + 6
      // = 22 to get back to the text width, so a change to badge or gap has to be made in both
      // places.
      const double entryWidth = 16 + 6 + textWidth(titleText, label);
      const double x = 16 + share * rawValue(step) + (share - entryWidth) / 2;
      const QRectF badge(x, 12, 16, 16);
      painter.setPen(Qt::NoPen);
      painter.setBrush((current ? NCPalette::accent : NCPalette::controlBackground).qcolor());
      painter.drawEllipse(badge);
      // Raw values count from zero, the printed numbers from one.
      drawText(painter, badge, Qt::AlignCenter, QString::number(rawValue(step) + 1),
               badgeText.withColor(current ? NCPalette::onAccent : NCPalette::textTertiary));
      drawText(painter, QRectF(badge.right() + 6, 12, entryWidth - 22, 16),
               Qt::AlignLeft | Qt::AlignVCenter, label, titleText);
    }
    painter.fillRect(QRectF(0, height() - 0.5, width(), 0.5), NCPalette::hairline.qcolor());
  }

 private:
  OnboardingStep current_ = OnboardingStep::intro;
};

// Members are initialised in the order the header declares them, whatever the order written here.
// environment_ has to be declared before lab_, which reads its resources, and controller_ and lab_
// before demo_, which receives both. The body then builds the widgets, subscribes to the models
// and draws once.
OnboardingView::OnboardingView(platform::concurrency::RunLoop& mainLoop,
                               std::shared_ptr<NCController> controller, NCDriver& driver,
                               Environment environment, QWidget* parent)
    : QWidget(parent),
      mainLoop_(mainLoop),
      controller_(std::move(controller)),
      driver_(driver),
      environment_(std::move(environment)),
      lab_(TestLabController::create(mainLoop, environment_.resources)),
      demo_(std::make_unique<SetupDemoPlayback>(mainLoop, controller_, lab_)) {
  // Fills in the platform's own permission calls where the caller supplied none. refreshMicStatus
  // and requestMicAccess call these functions without checking them, so both must be set before
  // the view is shown.
  if (!environment_.micAuthorization)
    environment_.micAuthorization = [] { return av::authorizationStatus(av::MediaType::audio); };
  if (!environment_.requestMicAuthorization)
    environment_.requestMicAuthorization = [](std::function<void(bool)> answer) {
      av::requestAccess(av::MediaType::audio, answer);
    };
  // Window flags apply when the view is a window of its own; embedded in a parent it leaves them
  // alone. CustomizeWindowHint switches off the default title bar buttons, so the ones wanted have
  // to be named.
  if (!parent) {
    // Only a close button: no minimise, no zoom.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setObjectName(QStringLiteral("onboarding"));
  }
  QPalette pal = palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  pal.setColor(QPalette::WindowText, NCPalette::text.qcolor());
  setPalette(pal);
  setFixedWidth(kWidth);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Ties the widget's size to the layout's size hint. Hidden pages take no room in the layout, so
  // the window's height follows the step that refresh makes visible.
  column->setSizeConstraint(QLayout::SetFixedSize);
  parts_.header = new OnboardingHeader();
  parts_.header->setFixedWidth(kWidth);
  column->addWidget(parts_.header);
  // The steps scroll only where the screen is too short for them; header and bar stay.
  auto* steps = new QWidget();
  auto* stepsColumn = new QVBoxLayout(steps);
  stepsColumn->setContentsMargins(0, 0, 0, 0);
  stepsColumn->setSpacing(0);
  // The index of a page must equal the raw value of its step, because refresh looks pages up with
  // rawValue(step). The builders also store in parts_ the widgets that refresh updates, so they
  // must run before the first refresh.
  parts_.pages[0] = buildIntro();
  parts_.pages[1] = buildModel();
  parts_.pages[2] = buildHear();
  parts_.pages[3] = buildReady();
  for (QWidget* page : parts_.pages) stepsColumn->addWidget(page);
  auto* stepsArea = new NCScreenFitArea(steps, this);
  stepsArea->setFixedWidth(kWidth);
  parts_.stepsArea = stepsArea;
  column->addWidget(stepsArea);
  parts_.bar = buildBar();
  column->addWidget(parts_.bar);

  // Redrawn only while on screen: a hidden window follows its models no more.
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  // The returned id is kept for the destructor, which needs it to remove the observer again.
  // driver_ is a reference, so the driver has to outlive this view.
  driverObserver_ = driver_.addObserver([this] { shownRefresh_->requestNow(); });
  controllerWatch_ = controller_->changed().connect([this](NCController::Field field) {
    if (!setupReads(field)) return;
    // fillDeviceMenus clears the menus, and clearing a QMenu deletes the actions it owns. If
    // picking a device led straight to a change of the device list, a direct refill would destroy
    // the action whose handler is still on the stack. The queued call runs after that handler has
    // returned, and is dropped if the view is gone by then.
    if (field == NCController::Field::inputDevices ||
        field == NCController::Field::speakerDevices) {
      // A menu item's own handler may be running: refill later.
      QMetaObject::invokeMethod(
          this, [this] { fillDeviceMenus(); }, Qt::QueuedConnection);
    }
    shownRefresh_->requestNow();
  });
  labWatch_ = lab_->changed().connect([this] { shownRefresh_->requestNow(); });
  fillDeviceMenus();
  // The first draw is made directly, before the window is shown. Until it runs, none of the pages
  // has been hidden and the texts created empty are still blank.
  refresh();
}

OnboardingView::~OnboardingView() {
  // The callbacks capture this, so they are unhooked before any member is destroyed. Stopping the
  // demo comes last: changes it causes in the lab or the controller then no longer ask this view
  // to redraw.
  driver_.removeObserver(driverObserver_);
  controllerWatch_.disconnect();
  labWatch_.disconnect();
  demo_->stopAll();
}

// ---- steps ------------------------------------------------------------------------

QWidget* OnboardingView::buildIntro() {
  // The page starts without a parent; the constructor hands it to the view's layout, which takes
  // ownership. The other builders work the same way.
  auto* page = new QWidget();
  auto* column = stepColumn(page);
  column->addWidget(grownTitle("Veyra removes noise from your microphone."));
  column->addWidget(
      body("It sits between your microphone and your call app. Everything is processed on this "
           "computer — no cloud, no account, no audio leaves the device."));

  auto* about = new NCCard();
  // The leading flag is true for the first row of a card and false for the rows below it. Keep to
  // this when rows are added or reordered.
  about->addRow(new NCRow(
      true, {new NCKey(tx("Cleans your voice in real time"),
                       tx("Keyboards, cafés, fans, street, people talking in the room."))}));
  about->addRow(new NCRow(
      false, {new NCKey(tx("Works with any app"),
                        tx("Pick “Veyra Audio” as the microphone in Zoom, Meet, Slack, Teams."))}));
  about->addRow(new NCRow(
      false, {new NCKey(tx("Local and private"),
                        tx("Models ship inside the app; nothing is downloaded or uploaded."))}));
  column->addWidget(about);

  auto* access = new NCCard();
  parts_.micKey = new NCKey(tx("Microphone access"), q(micStatusText(micStatus_)));
  // The OK mark and the Allow button share one row. refresh shows the mark when access is granted
  // and the button in the other states, so the two are not seen together.
  parts_.micGranted = new NCModelStatus(tx("OK"), true);
  parts_.allowButton =
      new NCButton(NCButtonLabel::ofText(tx("Allow") + QStringLiteral("…")), secondaryStyle());
  connect(parts_.allowButton, &QAbstractButton::clicked, this, [this] { requestMicAccess(); });
  access->addRow(new NCRow(true, {parts_.micKey, parts_.micGranted, parts_.allowButton}));
  parts_.driverRow = new NCDriverRow(driver_, false);
  access->addRow(parts_.driverRow);
  column->addWidget(access);
  return page;
}

QWidget* OnboardingView::buildModel() {
  auto* page = new QWidget();
  auto* column = stepColumn(page);
  column->addWidget(title("Getting the model ready."));
  column->addWidget(
      body("Veyra picked a model that fits this computer. It ships inside the app, so nothing is "
           "downloaded — but the first run compiles it for your hardware, and that is cached from "
           "then on."));
  auto* card = new NCCard();
  // Created empty; refresh fills in the tier and the reason for the choice from the controller.
  parts_.modelKey = new NCKey(QString(), QString());
  parts_.modelReady = new NCModelStatus(tx("Ready"), true);
  // Spinner and text sit in a widget of their own so that refresh can hide them as one, in
  // exchange for the Ready mark.
  auto* preparation = new QWidget();
  auto* line = new QHBoxLayout(preparation);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  line->addWidget(new Spinner());
  parts_.preparationText = new NCText({}, footnoteStyle());
  line->addWidget(parts_.preparationText);
  parts_.preparationLine = preparation;
  card->addRow(new NCRow(true, {parts_.modelKey, parts_.modelReady, preparation}));
  column->addWidget(card);
  column->addWidget(footnote(
      "You can change this any time — Settings › Models lists every model with a note on when "
      "to pick it."));
  return page;
}

QWidget* OnboardingView::buildHear() {
  auto* page = new QWidget();
  auto* column = stepColumn(page);
  column->addWidget(title("Hear it before your next call."));
  column->addWidget(
      body("A demo voice with café noise mixed in. Toggle cancellation and replay to hear the "
           "difference on the same clip."));

  auto* devices = new NCCard();
  parts_.microphoneRow = new NCMenuRow(tx("Microphone"), std::nullopt,
                                       tx("The microphone Veyra listens to."), {}, true);
  parts_.speakersRow =
      new NCMenuRow(tx("Speakers"), std::nullopt,
                    tx("Where you hear the other side — and where this demo plays."), {}, false);
  // Filled as they open, so they always list the current devices.
  connect(parts_.microphoneRow->menu(), &QMenu::aboutToShow, this, [this] { fillDeviceMenus(); });
  connect(parts_.speakersRow->menu(), &QMenu::aboutToShow, this, [this] { fillDeviceMenus(); });
  devices->addRow(parts_.microphoneRow);
  devices->addRow(parts_.speakersRow);
  column->addWidget(devices);

  auto* demo = new NCCard();
  // The view keeps no copy of the chosen voice. The getter derives it from the lab's source and
  // the setter passes it to the lab; sync in refresh then brings the control in line when the
  // source changes elsewhere.
  auto* voice = new NCSegmented<Lab::DemoVoice>(
      {{Lab::DemoVoice::male, tx("Male")}, {Lab::DemoVoice::female, tx("Female")}},
      NCBinding<Lab::DemoVoice>{[this] { return demoVoiceSelection(); },
                                [this](Lab::DemoVoice v) { setDemoVoiceSelection(v); }});
  voice->setFixedWidth(130);
  parts_.demoVoice = voice;
  demo->addRow(new NCRow(true, {new NCKey(tx("Demo voice")), voice}));
  // Bound to the controller's own setting, not to a copy for the demo: what the user switches here
  // stays switched after the setup is left.
  parts_.cleanupToggle =
      new NCToggle(NCBinding<bool>{[this] { return controller_->incomingNCEnabled(); },
                                   [this](bool on) { controller_->setIncomingNCEnabled(on); }});
  demo->addRow(new NCRow(false, {new NCKey(tx("Noise cancellation")), parts_.cleanupToggle}));
  parts_.playButton = new NCButton(NCButtonLabel::ofText(tx("Play")), secondaryStyle());
  connect(parts_.playButton, &QAbstractButton::clicked, this, [this] { toggleDemoPlayback(); });
  // The expanding spacer takes the free width and pushes the waveform to the row's right edge.
  auto* spacer = new QWidget();
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  parts_.mixWave = new NCWaveform({}, NCPalette::accentSoft);
  parts_.mixWave->setFixedWidth(140);
  demo->addRow(new NCRow(false, {parts_.playButton, spacer, parts_.mixWave}));
  column->addWidget(demo);

  parts_.problem = new NCWrappedText({}, sansStyle(11.5, NCPalette::error));
  column->addWidget(parts_.problem);
  column->addWidget(footnote(
      "The full Test Lab (your own voice, nine noises, every model) lives behind the ? button."));
  return page;
}

QWidget* OnboardingView::buildReady() {
  auto* page = new QWidget();
  auto* column = stepColumn(page);
  column->addWidget(title("You're set."));
  column->addWidget(
      body("In your call app, choose “Veyra Audio” as the microphone. Veyra stays between it and "
           "your real mic."));
  auto* card = new NCCard();
  card->addRow(
      new NCRow(true, {new NCKey(tx("In Zoom, Meet, Slack, Teams"), tx("Microphone → Veyra Audio")),
                       new NCModelStatus(tx("Do once"), true)}));
  auto* toggleRow = new NCRow(false, {new NCKey(tx("Start / stop cancellation"))});
  // Two checks, because the factory itself may be unset and may also return null. In both cases
  // the row is still added, just without a hint.
  if (environment_.makeShortcutHint) {
    parts_.shortcutHint = environment_.makeShortcutHint();
    if (parts_.shortcutHint) toggleRow->addWidget(parts_.shortcutHint);
  }
  card->addRow(toggleRow);
  // The Test Lab command's keys as this system writes them.
  parts_.compareKeys = new NCText(shortcutText(testLabKeys()), footnoteStyle());
  card->addRow(new NCRow(false, {new NCKey(tx("Compare models any time")), parts_.compareKeys}));
  column->addWidget(card);
  return page;
}

QWidget* OnboardingView::buildBar() {
  auto* bar = new NCBottomBar();
  bar->setFixedWidth(kWidth);
  auto* row = bar->row();
  parts_.back = new NCButton(NCButtonLabel::ofText(tx("Back")), quietStyle());
  connect(parts_.back, &QAbstractButton::clicked, this, [this] { advance(-1); });
  row->addWidget(parts_.back);
  // Wraps onto a second line rather than being cut where Back leaves little room.
  parts_.driverHint =
      new NCWrappedText(tx("Install the Veyra Audio driver to continue"), footnoteStyle());
  row->addWidget(parts_.driverHint, 1);
  // Takes up the free width while the driver hint is hidden, so that Skip and Next stay at the
  // right edge.
  row->addStretch(0);
  parts_.skip = new NCButton(NCButtonLabel::ofText(tx("Skip")), quietStyle());
  connect(parts_.skip, &QAbstractButton::clicked, this, [this] { finish(); });
  row->addWidget(parts_.skip);
  // One button does both jobs. The step is read at the moment of the click, with the same test
  // refresh uses to choose between "Next" and "Done"; keep the two in agreement.
  parts_.primary = new NCPrimaryButton(tx("Next"), [this] {
    if (step_ == OnboardingStep::ready)
      finish();
    else
      advance(+1);
  });
  row->addWidget(parts_.primary);
  return bar;
}

// ---- redraw ---------------------------------------------------------------------------

void OnboardingView::fillDeviceMenus() {
  // Rebuilds one menu from scratch, so devices that have gone disappear and repeated calls add no
  // duplicates. An empty device list leaves an empty menu.
  auto fill = [this](NCMenuRow* row, const std::vector<veyra::pipeline::AudioDeviceInfo>& devices,
                     bool input) {
    QMenu* menu = row->menu();
    menu->clear();
    for (const auto& device : devices) {
      // Copied, because the action runs long after this loop and must not refer to an element of
      // the controller's device list, which may have changed by then.
      const auto id = device.id;
      menu->addAction(q(device.name), this, [this, id, input] {
        if (input)
          controller_->setSelectedInputID(id);
        else
          controller_->setSelectedSpeakerID(id);
      });
    }
  };
  fill(parts_.microphoneRow, controller_->inputDevices(), true);
  fill(parts_.speakersRow, controller_->speakerDevices(), false);
}

// Brings every step's widgets up to date from step_, micStatus_, the driver, the controller and
// the lab, including pages that are hidden, so changing step needs no separate loading. It can be
// called at any time on the main thread once the widgets exist.
void OnboardingView::refresh() {
  // Worked out once and used for the hint, Skip and the primary button, so they agree. The step
  // plays no part in it: a blocking driver state holds the user on any step, while Back stays
  // usable.
  const bool blocks = driverGateBlocks();
  setWindowTitle(tx("Set up Veyra NC") + QStringLiteral(" — ") + subtitle());
  parts_.header->setCurrent(step_);
  for (auto step : kOnboardingStepAllCases) parts_.pages[rawValue(step)]->setVisible(step == step_);

  // intro
  parts_.micKey->sub()->setText(q(micStatusText(micStatus_)));
  parts_.micGranted->setVisible(micStatus_ == MicStatus::granted);
  parts_.allowButton->setVisible(micStatus_ != MicStatus::granted);

  // model
  const EngineOption& effective = controller_->effectiveEngine();
  parts_.modelKey->title()->setText(q(effective.tier));
  parts_.modelKey->sub()->setText(q(controller_->resolvedChoice().reason));
  // An empty optional means that nothing is left to prepare. The Ready mark then replaces the
  // spinner line; otherwise the line shows the returned text.
  const auto preparation =
      modelPreparationText(controller_->isPrewarmedEngineCurrent(), controller_->prewarmState());
  parts_.modelReady->setVisible(!preparation);
  parts_.preparationLine->setVisible(preparation.has_value());
  parts_.preparationText->setText(preparation ? q(*preparation) : QString());

  // hear
  parts_.microphoneRow->setValue(
      q(deviceName(controller_->selectedInputID(), controller_->inputDevices())));
  parts_.speakersRow->setValue(
      q(deviceName(controller_->selectedSpeakerID(), controller_->speakerDevices())));
  // The cast is unchecked, so parts_.demoVoice must keep pointing to the exact NCSegmented type
  // that buildHear creates.
  static_cast<NCSegmented<Lab::DemoVoice>*>(parts_.demoVoice)->sync();
  parts_.cleanupToggle->sync();
  const bool playing = lab_->phase() == Lab::Phase::playing;
  parts_.playButton->setLabel(NCButtonLabel::ofText(tx(playing ? "Stop" : "Play")));
  // Playback counts as well as a recording, so that Stop stays available even if the clip is empty
  // while something plays. With no clip and nothing playing the button is greyed out.
  parts_.playButton->setEnabled(!lab_->recorded().empty() || playing);
  parts_.mixWave->setPeaks(lab_->mixPeaks());
  parts_.problem->setVisible(lab_->problem().has_value());
  parts_.problem->setText(lab_->problem() ? q(*lab_->problem()) : QString());

  // bar
  parts_.back->setVisible(step_ != OnboardingStep::intro);
  parts_.driverHint->setVisible(blocks);
  parts_.skip->setEnabled(!blocks);
  parts_.primary->setEnabled(!blocks);
  parts_.primary->setText(tx(step_ == OnboardingStep::ready ? "Done" : "Next"));
  // The new text can change the button's preferred width, and this makes the layout ask for it
  // again.
  parts_.primary->updateGeometry();
  update();
}

// Fills the background by hand, since a plain child widget does not paint its palette's window
// colour by itself.
void OnboardingView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), NCPalette::windowBackground.qcolor());
}

// ---- operations -------------------------------------------------------------------------

QString OnboardingView::subtitle() const { return q(onboardingSubtitle(step_)); }

bool OnboardingView::driverGateBlocks() const {
  // The qualified name is needed: inside the class the bare name finds this member, which takes no
  // argument, and hides the free function.
  return veyra::nc::driverGateBlocks(driver_.state().kind());
}

// Reads the permission anew instead of relying on the last answer. showEvent calls it, so a change
// made while the window was hidden appears when it is shown again.
void OnboardingView::refreshMicStatus() {
  micStatus_ = micStatusFor(environment_.micAuthorization());
  refresh();
}

void OnboardingView::requestMicAccess() {
  // The answer may come after the view is gone. The QPointer turns null in that case, and the
  // loop's address is copied so that the callback need not reach through this on another thread.
  // The loop itself must still exist when the answer arrives.
  QPointer<OnboardingView> self(this);
  platform::concurrency::RunLoop* loop = &mainLoop_;
  environment_.requestMicAuthorization([self, loop](bool granted) {
    // Any thread: only hand the answer to the main actor.
    loop->post([self, granted] {
      // Tested here, on the main loop where the view lives, so it cannot be destroyed between the
      // test and the use.
      if (!self) return;
      self->micStatus_ = granted ? MicStatus::granted : MicStatus::denied;
      self->refresh();
    });
  });
}

void OnboardingView::advance(int delta) {
  // A playing demo stops and a pending Play is dropped with the step.
  demo_->stopAll();
  const OnboardingStep next = advanced(step_, delta);
  // Compared because advanced may return the same step. The hear step is thus prepared on a real
  // arrival, whether by Next from the model step or by Back from the last one.
  const bool changed = next != step_;
  step_ = next;
  if (changed && step_ == OnboardingStep::hear) enterHear();
  refresh();
}

void OnboardingView::enterHear() {
  if (!lab_->recorded().empty()) return;  // the voice of an earlier visit stays
  // The page's text promises a voice with café noise, so these defaults and that text belong
  // together.
  lab_->setNoise(Lab::NoiseKind::cafe);
  lab_->useDemoVoice(Lab::DemoVoice::male);
}

// Reached from Skip on any step and from Done on the last. The seen flag is stored first, because
// the main window is given its value below.
void OnboardingView::finish() {
  demo_->stopAll();
  controller_->settings().setHasSeenOnboarding(true);
  // close delivers the close event before it returns, so the flag needs to be set just around this
  // call for closeEvent to let it through. window() is the view itself when it stands alone, or
  // else the window that contains it.
  finishing_ = true;
  if (QWidget* host = window()) host->close();
  finishing_ = false;
  // Works on a local copy, so an unset function is replaced by one that does nothing and the main
  // window receives something it can call.
  std::function<void(const std::string&)> openWindow = environment_.openWindow;
  if (!openWindow) openWindow = [](const std::string&) {};
  NCMainWindow::shared().show(openWindow, controller_->settings().hasSeenOnboarding());
}

void OnboardingView::toggleDemoPlayback() { demo_->toggle(); }

TestLabController::DemoVoice OnboardingView::demoVoiceSelection() const {
  return demoVoiceShown(lab_->source());
}

void OnboardingView::setDemoVoiceSelection(TestLabController::DemoVoice voice) {
  lab_->useDemoVoice(voice);
}

// ---- window ---------------------------------------------------------------------------------

void OnboardingView::closeEvent(QCloseEvent* event) {
  // Only Skip and Done leave the setup.
  if (!finishing_) {
    // An ignored close event makes close return false and leaves the window on screen.
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

// Besides the permission this redraws the whole view directly, which makes up for model changes
// that went undrawn while it was hidden.
void OnboardingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshMicStatus();
}

// Closing through finish also ends up here, after finish has already stopped the demo, so stopAll
// has to cope with being called when nothing is playing.
void OnboardingView::hideEvent(QHideEvent* event) {
  // Nothing of the demo outlives the window on screen: no playback, no wait.
  demo_->stopAll();
  QWidget::hideEvent(event);
}

}  // namespace veyra::nc
