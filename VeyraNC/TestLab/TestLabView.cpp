// The Test Lab window's content and its redraw from the lab and the engine
// control. Main thread (Qt).

#include "VeyraNC/TestLab/TestLabView.h"

#include <QAction>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/TestLab/ReadingPassage.h"
#include "VeyraNC/TestLab/TestLabTexts.h"
#include "VeyraNC/TestLab/TestLabWidgets.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Marks.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/ShownRefresh.h"
#include "VeyraNC/UI/Text.h"

namespace veyra::nc {

namespace {

using Lab = TestLabController;

// fromStdString reads the bytes as UTF-8, which the texts need for characters such as "·" and "—".
QString q(const std::string& s) { return QString::fromStdString(s); }

NCTextStyle mono(double size, double tracking, NCColor color, bool upper = false) {
  return {monoFont(size), tracking, color, upper};
}

// A horizontal row of the cards with a 0.5-pt hairline along its top.
class LinedRow final : public QWidget {
 public:
  // With lined false the row draws nothing and serves only to give its contents margins and
  // spacing.
  LinedRow(bool lined, QMargins margins, int spacing, QWidget* parent = nullptr)
      : QWidget(parent), lined_(lined) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(margins);
    layout_->setSpacing(spacing);
  }
  QHBoxLayout* row() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!lined_) return;
    QPainter painter(this);
    // The height is in logical pixels: at a display scale of 2 it covers one physical pixel.
    painter.fillRect(QRectF(0, 0, width(), 0.5), NCPalette::hairline.qcolor());
  }

 private:
  bool lined_;
  QHBoxLayout* layout_;
};

}  // namespace

// The widgets are built first, then the change handlers are connected, and the menu and the first
// redraw come last, because refresh and rebuildModelMenu use the pointers in parts_ without
// checking them. playFlow_ is given lab_, so the class must declare lab_ before it: members are
// initialized in declaration order, whatever the order of this list.
TestLabView::TestLabView(platform::concurrency::RunLoop& mainLoop, TestLabEngineLink& link,
                         std::optional<std::filesystem::path> resources, QWidget* parent)
    : QWidget(parent),
      mainLoop_(mainLoop),
      link_(link),
      lab_(TestLabController::create(mainLoop, std::move(resources))),
      playFlow_(std::make_unique<TestLabPlayFlow>(mainLoop, link, lab_)) {
  // No style sheet background is wanted, as paintEvent fills the window itself.
  setAttribute(Qt::WA_StyledBackground, false);
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The layout holds the window at its size hint, so the window grows and shrinks by itself when
  // refresh shows or hides a row.
  column->setSizeConstraint(QLayout::SetFixedSize);

  auto* steps = new QWidget();
  auto* stepsLayout = new QVBoxLayout(steps);
  stepsLayout->setContentsMargins(16, 16, 16, 16);
  stepsLayout->setSpacing(0);
  stepsLayout->addWidget(new NCStepHeader(1, q(localized("Read this aloud"))));
  stepsLayout->addWidget(buildStepOne());
  stepsLayout->addSpacing(18);
  stepsLayout->addWidget(new NCStepHeader(2, q(localized("Add noise"))));
  stepsLayout->addWidget(buildStepTwo());
  stepsLayout->addSpacing(18);
  stepsLayout->addWidget(new NCStepHeader(3, q(localized("Pick a model and listen"))));
  stepsLayout->addWidget(buildStepThree());
  // The steps scroll only where the screen is too short for them; the transport
  // stays, and the Noisy/Cleaned control then leaves its card to stay beside it.
  auto* stepsArea = new NCScreenFitArea(steps, this);
  stepsArea->setFixedWidth(kWidth);
  parts_.stepsArea = stepsArea;
  column->addWidget(stepsArea);
  // Empty and hidden until liftComparison moves the comparison row into it. Its place between the
  // scrolling steps and the transport keeps that row in view while the steps scroll.
  liftedSlot_ = new QWidget();
  auto* lifted = new QVBoxLayout(liftedSlot_);
  lifted->setContentsMargins(0, 0, 0, 0);
  lifted->setSpacing(0);
  liftedSlot_->hide();
  column->addWidget(liftedSlot_);
  parts_.transport = buildTransport();
  column->addWidget(parts_.transport);
  // Moved once the layout that found the steps too tall is done.
  QObject::connect(
      stepsArea, &NCScreenFitArea::scrollingChanged, this,
      [this, stepsArea] { liftComparison(stepsArea->scrolls()); }, Qt::QueuedConnection);
  // The signal reports only later changes, so the state at the start is applied by hand. When the
  // steps do not scroll this does nothing, as the row already sits in its card.
  liftComparison(stepsArea->scrolls());

  // Redrawn only while on screen: a closed window follows the controller's ticks no more.
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  // Connected only after shownRefresh_ exists, since this handler and the next one both call
  // through it.
  labWatch_ = lab_->changed().connect([this] { shownRefresh_->requestNow(); });
  linkWatch_ = link_.changed().connect([this] {
    // A menu item's own handler may have caused this change: the menu is
    // rebuilt (deleting that item) only later, and only when its rows change.
    if (link_.visibleEngineOptions() != menuRows_)
      QMetaObject::invokeMethod(
          this, [this] { rebuildModelMenu(); }, Qt::QueuedConnection);
    shownRefresh_->requestNow();
  });
  // Calling this directly is fine here, as no menu item can be running its handler yet. It also
  // fills menuRows_, which the handler above compares with the current rows.
  rebuildModelMenu();
  refresh();
}

// The watches are cut before anything is stopped, so that changes caused by the stopping do not
// ask for a redraw of a view that is being destroyed.
TestLabView::~TestLabView() {
  labWatch_.disconnect();
  linkWatch_.disconnect();
  stopEverything();
}

// The wait goes first: left in place, it could start playback after the window has closed, as soon
// as noise cancellation runs. Cancelling ends only the wait; an engine start already requested is
// not taken back. Recording is stopped only in its own phase, whereas stopPlayback is called in
// every phase.
void TestLabView::stopEverything() {
  playFlow_->cancel();
  if (lab_->phase() == Lab::Phase::recording) lab_->stopRecording();
  lab_->stopPlayback();
}

// Closing a Qt widget hides it, and deletes it only when it is set up that way, so recording and
// playback are stopped here and not left to the destructor.
void TestLabView::closeEvent(QCloseEvent* event) {
  stopEverything();
  QWidget::closeEvent(event);
}

void TestLabView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), NCPalette::windowBackground.qcolor());
}

// ---- steps --------------------------------------------------------------------------

QWidget* TestLabView::buildStepOne() {
  auto* card = new NCCard();

  auto* passageRow = new LinedRow(false, QMargins(14, 13, 14, 13), 0);
  passageRow->row()->addWidget(new NCWrappedText(QString::fromUtf8(kReadingPassage),
                                                 sansStyle(13.5, NCPalette::textSecondary), {4.5}));
  card->addRow(passageRow);

  auto* recordRow = new LinedRow(true, QMargins(14, 11, 14, 11), 10);
  parts_.recordButton = new NCRecordButton([this] { toggleRecording(); });
  // Created empty, like the other changing texts of the steps; refresh fills them from the lab and
  // the link.
  parts_.elapsed = new NCText({}, mono(12, 0.24, NCPalette::textSecondary));
  recordRow->row()->addWidget(parts_.recordButton);
  recordRow->row()->addWidget(parts_.elapsed);
  recordRow->row()->addStretch(1);
  recordRow->row()->addWidget(
      new NCText(q(localized("or use a demo voice")), sansStyle(12, NCPalette::textTertiary)));
  // The control keeps to the lab's state through this pair: the first function reads the voice to
  // highlight, the second passes a click on to the lab. refresh calls sync so that changes made
  // elsewhere show as well.
  auto* demo = new NCSegmented<Lab::DemoVoice>(
      {{Lab::DemoVoice::male, q(title(Lab::DemoVoice::male))},
       {Lab::DemoVoice::female, q(title(Lab::DemoVoice::female))}},
      NCBinding<Lab::DemoVoice>{[this] { return demoVoiceSelection(); },
                                [this](Lab::DemoVoice v) { setDemoVoiceSelection(v); }},
      true);
  parts_.demoVoice = demo;
  recordRow->row()->addWidget(demo);
  card->addRow(recordRow);

  // This row and the hint row below take turns: refresh shows this one when the voice source has a
  // title, and the hint when it has none.
  auto* voiceLine = new LinedRow(true, QMargins(14, 10, 14, 10), 9);
  voiceLine->row()->addWidget(NCIcon::symbol("checkmark.circle.fill", 11, NCPalette::accent));
  parts_.voiceText = new NCText({}, sansStyle(12.5, NCPalette::textSecondary));
  voiceLine->row()->addWidget(parts_.voiceText);
  parts_.sourceWave = new NCWaveform({}, NCPalette::accentSoft);
  voiceLine->row()->addWidget(parts_.sourceWave, 1);
  parts_.voiceLine = voiceLine;
  card->addRow(voiceLine);

  auto* hint = new LinedRow(true, QMargins(14, 10, 14, 10), 9);
  hint->row()->addWidget(
      new NCText(q(localized("Record yourself or pick a demo voice to continue.")),
                 mono(11, 0.22, NCPalette::textFaint)));
  hint->row()->addStretch(1);
  parts_.hintLine = hint;
  card->addRow(hint);
  return card;
}

QWidget* TestLabView::buildStepTwo() {
  auto* card = new NCCard();
  parts_.noiseRow = new NCMenuRow(
      q(localized("Noise")), std::nullopt,
      q(localized("Real recordings mixed under your voice: keyboards, pets, offices, transit.")),
      q(title(lab_->noise())), true);
  // The kind is captured by value because the loop variable is gone by the time an item is chosen.
  // Passing this as the context ends the connection together with the view.
  for (auto kind : Lab::kNoiseKindAllCases)
    parts_.noiseRow->menu()->addAction(q(title(kind)), this, [this, kind] { chooseNoise(kind); });
  card->addRow(parts_.noiseRow);

  auto* amount = new NCSegmented<Lab::NoiseLevel>(
      {{Lab::NoiseLevel::light, q(localized("Light"))},
       {Lab::NoiseLevel::medium, q(localized("Medium"))},
       {Lab::NoiseLevel::heavy, q(localized("Heavy"))}},
      NCBinding<Lab::NoiseLevel>{[this] { return lab_->noiseLevel(); },
                                 [this](Lab::NoiseLevel l) { lab_->setNoiseLevel(l); }});
  parts_.amount = amount;
  parts_.amountRow = new NCStackRow(
      q(localized("Amount")),
      q(localized("Signal-to-noise ratio relative to your own loudness: Light +15 dB, Medium +5 "
                  "dB, Heavy 0 dB.")),
      {amount});
  card->addRow(parts_.amountRow);

  auto* mixRow = new LinedRow(false, QMargins(14, 0, 14, 11), 10);
  auto* mixWave = new NCWaveform({}, NCPalette::accentSoft);
  // refresh finds the waveform by this name inside mixRow, so both places must use the same
  // string; otherwise findChild returns null.
  mixWave->setObjectName("mixWave");
  mixRow->row()->addWidget(mixWave, 1);
  parts_.snrText = new NCText({}, mono(10.5, 0.525, NCPalette::textTertiary));
  mixRow->row()->addWidget(parts_.snrText);
  parts_.mixRow = mixRow;
  card->addRow(mixRow);
  return card;
}

QWidget* TestLabView::buildStepThree() {
  auto* card = new NCCard();
  // The value starts empty and the menu without items: refresh sets the first and rebuildModelMenu
  // the second, so this row must exist before either runs.
  parts_.modelRow = new NCMenuRow(q(localized("Model")), std::nullopt,
                                  q(localized("The same catalogue as the main window. Switch and "
                                              "replay to compare on your own voice.")),
                                  {}, true);
  card->addRow(parts_.modelRow);

  auto* preparation = new LinedRow(true, QMargins(14, 11, 14, 11), 11);
  preparation->row()->addWidget(new NCDot(9, NCPalette::accent));
  auto* texts = new QWidget();
  auto* textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->setSpacing(3);
  parts_.optimizingText = new NCText({}, sansStyle(12.5, NCPalette::text));
  // The tier and the loading stage vary in length while the window's width is fixed, so both lines
  // are elided.
  parts_.optimizingText->setElided(true);
  parts_.preparationText = new NCText({}, mono(10, 0.5, NCPalette::textTertiary, true));
  parts_.preparationText->setElided(true);
  textColumn->addWidget(parts_.optimizingText);
  textColumn->addWidget(parts_.preparationText);
  preparation->row()->addWidget(texts, 1);
  preparation->row()->addWidget(new NCWorkBar());
  // Shown only while testLabPreparationStatus has something to say, that is, during a prewarm or
  // while noise cancellation is starting.
  parts_.preparationLine = preparation;
  card->addRow(preparation);

  auto* sentenceRow = new LinedRow(true, QMargins(14, 11, 14, 11), 0);
  parts_.sentence = new NCWrappedText({}, sansStyle(12, NCPalette::textTertiary), {4});
  sentenceRow->row()->addWidget(parts_.sentence);
  card->addRow(sentenceRow);

  // The toggle and the Noisy/Cleaned control get copies of this one binding, so both read and
  // write the same engine flag: Noisy writes false and Cleaned writes true. The view keeps no copy
  // of the flag.
  NCBinding<bool> cleanup{[this] { return link_.incomingNCEnabled(); },
                          [this](bool on) { link_.setIncomingNCEnabled(on); }};
  parts_.cleanupToggle = new NCToggle(cleanup);
  card->addRow(new NCRow(
      false, {new NCKey(q(localized("Noise cancellation")), std::nullopt,
                        q(localized("Off plays the noisy mix untouched — the “before” side of the "
                                    "comparison."))),
              parts_.cleanupToggle}));

  auto* comparisonRow = new LinedRow(true, QMargins(14, 11, 14, 11), 10);
  auto* comparison = new NCSegmented<bool>(
      {{false, q(localized("Noisy"))}, {true, q(localized("Cleaned"))}}, cleanup, true);
  parts_.comparison = comparison;
  comparisonRow->row()->addWidget(comparison);
  auto* wave = new NCWaveform({}, NCPalette::accentSoft);
  // Looked up by name in refresh, from the view itself, because the row holding it changes its
  // parent.
  wave->setObjectName("comparisonWave");
  comparisonRow->row()->addWidget(wave, 1);
  parts_.comparisonRow = comparisonRow;
  // Its place in the card, which it leaves while the steps scroll.
  cardSlot_ = new QWidget();
  auto* slot = new QVBoxLayout(cardSlot_);
  slot->setContentsMargins(0, 0, 0, 0);
  slot->setSpacing(0);
  slot->addWidget(comparisonRow);
  card->addRow(cardSlot_);

  // Hidden unless the lab reports a problem, for example the missing speakers set by
  // TestLabPlayFlow.
  auto* problemRow = new LinedRow(false, QMargins(14, 0, 14, 11), 0);
  parts_.problem = new NCWrappedText({}, sansStyle(11.5, NCPalette::error));
  problemRow->row()->addWidget(parts_.problem);
  problemRow->setObjectName("problemRow");
  card->addRow(problemRow);
  return card;
}

QWidget* TestLabView::buildTransport() {
  auto* bar = new NCBottomBar();
  bar->setFixedWidth(kWidth);
  auto* row = bar->row();
  parts_.playButton = new NCPrimaryButton(q(localized("Play")), [this] { togglePlayback(); });
  // setGraphicsEffect hands the effect to the button, which deletes it; playDimming_ is only a
  // pointer for refresh to set the opacity through, and must not be deleted here.
  playDimming_ = new QGraphicsOpacityEffect(parts_.playButton);
  playDimming_->setOpacity(1.0);
  parts_.playButton->setGraphicsEffect(playDimming_);
  row->addWidget(parts_.playButton);
  parts_.timeText = new NCText({}, mono(11, 0.22, NCPalette::textFaint));
  row->addWidget(parts_.timeText);
  row->addStretch(1);
  parts_.stateDot = new NCDot(8, NCPalette::indicatorOff);
  row->addWidget(parts_.stateDot);
  row->addSpacing(8 - 12);
  parts_.stateText = new NCText({}, sansStyle(12.5, NCPalette::textSecondary));
  row->addWidget(parts_.stateText);
  return bar;
}

// Moves the one comparison row between its card and the slot above the transport, so there is
// never a second control to keep in step. Asking for the place it already has returns at once, so
// repeated signals do no harm.
void TestLabView::liftComparison(bool lift) {
  if (comparisonLifted() == lift) return;
  // The cast holds because buildStepThree, which sets comparisonRow, creates it as a LinedRow; a
  // change of type there has to be made here too.
  auto* row = static_cast<LinedRow*>(parts_.comparisonRow);
  QWidget* from = lift ? cardSlot_ : liftedSlot_;
  QWidget* to = lift ? liftedSlot_ : cardSlot_;
  // removeWidget takes the row out of the old layout but leaves its parent alone. The parent
  // changes in addWidget below, and that is what comparisonLifted goes by.
  from->layout()->removeWidget(row);
  // Lifted, it lines up with the transport's Play; in the card, with the card's rows.
  row->row()->setContentsMargins(lift ? QMargins(16, 11, 16, 11) : QMargins(14, 11, 14, 11));
  to->layout()->addWidget(row);
  // Qt hides a widget when its parent changes, so the row has to be shown again. The slot left
  // empty is hidden so that it takes no room.
  row->show();
  to->show();
  from->hide();
}

bool TestLabView::comparisonLifted() const {
  // The row's parent is the only record of where it is, so no separate flag can disagree with it.
  // Before buildStepThree has set the pointer the answer is false.
  return parts_.comparisonRow && parts_.comparisonRow->parentWidget() == liftedSlot_;
}

void TestLabView::rebuildModelMenu() {
  QMenu* menu = parts_.modelRow->menu();
  // Clearing deletes the actions the menu owns, so this must not run inside the handler of one of
  // them.
  menu->clear();
  // Kept as the list the menu was built from: the link's change handler compares against it, so an
  // unrelated change does not rebuild the menu.
  menuRows_ = link_.visibleEngineOptions();
  for (const auto& [section, rows] : testLabModelMenu(menuRows_)) {
    // testLabModelMenu also returns sections without rows; skipping them avoids a header with
    // nothing under it.
    if (rows.empty()) continue;
    addMenuSectionHeader(*menu, q(std::string(rawValue(section))));
    for (const auto& row : rows) {
      // The handler captures its own copy of the row, because the list being looped over is a
      // temporary that ends with the loop, long before an item is chosen.
      QAction* action =
          menu->addAction(q(row.installed ? row.tier : notInstalledMenuText(row.tier)), this,
                          [this, row] { pickModel(row); });
      action->setEnabled(row.installed);  // listed, dimmed, never picked
    }
  }
}

// ---- redraw -------------------------------------------------------------------------

void TestLabView::refresh() {
  // The phase is read once, so that the recording and playing parts of one redraw agree with each
  // other.
  const auto phase = lab_->phase();
  const bool recording = phase == Lab::Phase::recording;
  const bool hasTake = !lab_->recorded().empty();

  setWindowTitle(q(localized("Test Lab")) + QStringLiteral(" — ") + subtitle());

  // Step 1.
  parts_.recordButton->setWord(q(localized(recording ? "Stop" : "Record")));
  // The time stays after recording ends, as the length of the take, and is hidden only when there
  // is neither a recording in progress nor a take.
  parts_.elapsed->setVisible(recording || hasTake);
  parts_.elapsed->setText(q(testLabSeconds(lab_->recordedSeconds())));
  auto elapsedStyle = parts_.elapsed->style();
  parts_.elapsed->setStyle(
      elapsedStyle.withColor(recording ? NCPalette::error : NCPalette::textSecondary));
  // The cast must name the same template argument as the control made in buildStepOne, since
  // static_cast does not check it. The same goes for the amount and comparison controls below.
  static_cast<NCSegmented<Lab::DemoVoice>*>(parts_.demoVoice)->sync();
  const auto sourceTitle = lab_->source().title();
  parts_.voiceLine->setVisible(sourceTitle.has_value());
  parts_.hintLine->setVisible(!sourceTitle.has_value());
  // With no title the old text is left as it is, because its row has just been hidden.
  if (sourceTitle)
    parts_.voiceText->setText(q(testLabVoiceLine(*sourceTitle, lab_->recordedSeconds())));
  parts_.sourceWave->setPeaks(lab_->sourcePeaks());

  // Step 2.
  parts_.noiseRow->setValue(q(title(lab_->noise())));
  // Without noise there is no ratio to choose and no mix to show, so both rows go; their contents
  // are still updated and are right when the rows return.
  const bool noisy = lab_->noise() != Lab::NoiseKind::none;
  parts_.amountRow->setVisible(noisy);
  parts_.mixRow->setVisible(noisy);
  static_cast<NCSegmented<Lab::NoiseLevel>*>(parts_.amount)->sync();
  parts_.mixRow->findChild<NCWaveform*>("mixWave")->setPeaks(lab_->mixPeaks());
  parts_.snrText->setText(q(testLabSNRCaption(lab_->noiseLevel())));

  // Step 3.
  const auto effective = link_.effectiveEngineOption();
  const auto mode = link_.mode();
  parts_.modelRow->setValue(q(testLabModelValue(effective, mode)));
  // An empty status hides the line. For example, a starting engine with neither a prewarm text nor
  // a loading stage gives "loading", and once it runs the line disappears.
  const auto status =
      testLabPreparationStatus(link_.prewarmState(), link_.runState(), link_.loadingStage());
  parts_.preparationLine->setVisible(status.has_value());
  parts_.optimizingText->setText(q(testLabOptimizingLine(effective)));
  parts_.preparationText->setText(status ? q(*status) : QString());
  parts_.sentence->setText(
      q(testLabPlaybackSentence(link_.speakerDevices(), link_.selectedSpeakerID(), effective, mode,
                                link_.pickedEngineOption())));
  parts_.cleanupToggle->sync();
  static_cast<NCSegmented<bool>*>(parts_.comparison)->sync();
  // The search starts at the view, because the row may be in the card or in the lifted slot. It
  // shows the same peaks as step 2, whichever side of the comparison is chosen.
  findChild<NCWaveform*>("comparisonWave")->setPeaks(lab_->mixPeaks());
  const auto problem = lab_->problem();
  findChild<QWidget*>("problemRow")->setVisible(problem.has_value());
  parts_.problem->setText(problem ? q(*problem) : QString());

  // Transport.
  const bool playing = phase == Lab::Phase::playing;
  parts_.playButton->setText(q(localized(playing ? "Stop" : "Play")));
  // "Play" and "Stop" differ in width, so the layout is told to ask for the button's size again.
  parts_.playButton->updateGeometry();
  // The second condition keeps the button usable during any playback, so that it can be stopped.
  parts_.playButton->setEnabled(hasTake || playing);
  playDimming_->setOpacity(hasTake ? 1.0 : 0.4);
  parts_.timeText->setText(q(testLabTimeDisplay(lab_->playedSeconds(), lab_->totalSeconds())));
  // The dot follows the phase alone: when playing without reachable speakers it is green too, and
  // only the text beside it tells the difference.
  parts_.stateDot->setColor(playing ? NCSystemColor::green : NCPalette::indicatorOff);
  parts_.stateText->setText(
      q(testLabStateLabel(phase, link_.incomingNCEnabled(), speakersReachable(link_))));
  update();
}

// ---- actions ------------------------------------------------------------------------

QString TestLabView::subtitle() const {
  // refresh appends this to the window title, giving for instance "Test Lab — STEP 1 OF 3" before
  // there is a take.
  return q(testLabSubtitle(lab_->phase(), !lab_->recorded().empty()));
}

void TestLabView::toggleRecording() {
  // In every phase but recording the button asks for a new recording. The selected input may be
  // none and is passed on as it is.
  if (lab_->phase() == Lab::Phase::recording)
    lab_->stopRecording();
  else
    lab_->startRecording(link_.selectedInputID());
}

// Play may not sound at once: the flow can first wait for noise cancellation to run. The button
// still reads "Play" meanwhile, and another press drops that wait and begins a new one with a
// fresh deadline.
void TestLabView::togglePlayback() { playFlow_->togglePlayback(); }

TestLabController::DemoVoice TestLabView::demoVoiceSelection() const {
  const auto& source = lab_->source();
  // The control needs some value, so Male is highlighted when the source is not a demo voice, such
  // as the user's own recording. This only affects the display and selects nothing in the lab.
  return source.kind == Lab::VoiceSource::Kind::demo ? source.voice : Lab::DemoVoice::male;
}

void TestLabView::setDemoVoiceSelection(TestLabController::DemoVoice voice) {
  lab_->useDemoVoice(voice);
}

// The row's value is not set here; refresh reads it back from the lab.
void TestLabView::chooseNoise(TestLabController::NoiseKind kind) { lab_->setNoise(kind); }

// Outside Manual mode this stores the pick without changing the engine in effect, and the playback
// sentence then names the two apart. The row belongs to the menu item's handler, one more reason
// why that item must outlive this call.
void TestLabView::pickModel(const EngineOption& row) { link_.setSelectedEngineID(row.id); }

}  // namespace veyra::nc
