// The main window's content, its channel strips and footer, and the holder that
// keeps the one main window (main thread).
#include "VeyraNC/MainWindow/MainWindowView.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include "VeyraNC/Driver/NCDriverRow.h"
#include "VeyraNC/MainWindow/MenuBarPanel.h"
#include "VeyraNC/MainWindow/VoiceDetectionPicker.h"
#include "VeyraNC/System/ScreenFit.h"
#include "VeyraNC/UI/CommandKeys.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Marks.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/ShownRefresh.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

// Builds the main window's widgets once and then keeps them current from snapshots. The
// constructor of MainWindowContent creates the widgets; refresh() takes one snapshot of the
// controller and the driver's state and writes it into them, with HeroView passing each leg's part
// down to its ChannelStrip. Input goes the other way: controls call the controller or a callback
// in Environment, and the result returns as a change signal that requests the next refresh.
// MainWindowFrame wraps the content in a top-level window, hands itself to the NCMainWindow holder
// and turns closing into hiding.
QString q(const std::string& s) { return QString::fromStdString(s); }

// A label that wraps, in a design-system style (fonts at whole sizes only).
QLabel* wrappingLabel(const NCTextStyle& s, NCColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setFont(s.font.qfont(1, s.tracking));
  QPalette p = label->palette();
  // The text colour comes from the `color` argument through the palette; a colour inside the style
  // `s` is not read here, so callers pass both.
  p.setColor(QPalette::WindowText, color.qcolor());
  label->setPalette(p);
  // Selectable with the mouse, so that a failure text or a notice can be copied.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// A wrapping label's text is set only when it changes: setting it again lays
// out and repaints the whole label.
void setLabelText(QLabel& label, const QString& text) {
  if (label.text() != text) label.setText(text);
}

class FilledWidget : public QWidget {
 public:
  FilledWidget(NCColor color, QWidget* parent) : QWidget(parent), color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_.qcolor()); }

 private:
  NCColor color_;
};

// The 120 × 3 loading bar: a track with a 44-wide accent capsule at its leading end.
class LoadingBar final : public QWidget {
 public:
  // The size is fixed whether or not the bar is shown, so the card around it keeps its height when
  // loading starts or ends.
  explicit LoadingBar(QWidget* parent) : QWidget(parent) { setFixedSize(120, 3); }
  void setShown(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    update();
  }
  bool shown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Not shown means not painted: the widget stays in its layout and keeps its 120 × 3 place,
    // which hiding it would give up.
    if (!shown_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(NCPalette::trackFill.qcolor());
    p.drawRoundedRect(QRectF(0, 0, 120, 3), 1.5, 1.5);
    p.setBrush(NCPalette::accent.qcolor());
    p.drawRoundedRect(QRectF(0, 0, 44, 3), 1.5, 1.5);
  }

 private:
  bool shown_ = false;
};

}  // namespace

// ---- ChannelStrip ------------------------------------------------------------------

ChannelStrip::ChannelStrip(bool separated, QWidget* parent)
    : QWidget(parent), separated_(separated) {
  // The strip is built with empty texts and meters without history; show() fills them all. The
  // stretch in the header pushes the badge to the trailing edge, and bottom alignment lines up
  // texts of three different sizes.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setSpacing(5);
  title_ =
      new NCText({}, textStyle(sansFont(12, FontWeight::semibold), -0.12, NCPalette::text), this);
  destination_ = new NCText({}, textStyle(sansFont(11), 0, NCPalette::textTertiary), this);
  badge_ = new NCText({}, textStyle(monoFont(9.5), 0.57, NCPalette::textFaint, true), this);
  header->addWidget(title_, 0, Qt::AlignBottom);
  header->addWidget(destination_, 0, Qt::AlignBottom);
  header->addStretch(1);
  header->addWidget(badge_, 0, Qt::AlignBottom);
  column->addLayout(header);
  column->addSpacing(3);  // with the caption's own 6 above: 9
  rawLabel_ = new NCMeterLabel(QStringLiteral("Raw"), {}, this);
  rawMeter_ = new NCMeter({}, false, this);
  cleanLabel_ = new NCMeterLabel(QStringLiteral("Cleaned"), {}, this);
  cleanMeter_ = new NCMeter({}, true, this);
  column->addWidget(rawLabel_);
  column->addWidget(rawMeter_);
  column->addWidget(cleanLabel_);
  column->addWidget(cleanMeter_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Writes one leg's texts and both histories into the strip. In this class the name hides
// QWidget::show(), so visibility is changed through setVisible() or a QWidget pointer.
void ChannelStrip::show(const ChannelStripTexts& texts, const std::vector<float>& raw,
                        const std::vector<float>& clean) {
  // Kept whole so that texts() can return what was last shown, including the optional badge as it
  // was given.
  texts_ = texts;
  title_->setText(q(texts.title));
  destination_->setText(q(texts.destination));
  badge_->setText(texts.badge ? q(*texts.badge) : QString());
  // A strip without a badge clears the text and hides the label as well, so the label takes no
  // room in the header row.
  badge_->setVisible(texts.badge.has_value());
  rawLabel_->trailing()->setText(q(texts.rawValue));
  cleanLabel_->trailing()->setText(q(texts.cleanValue));
  rawMeter_->setHistory(raw);
  cleanMeter_->setHistory(clean);
}

void ChannelStrip::paintEvent(QPaintEvent*) {
  if (!separated_) return;
  // The hairline between the two strips, in the middle of their 14-pt gap.
  QPainter p(this);
  p.fillRect(QRectF(width() - 0.5 + 7, 26, 0.5, height() - 26), NCPalette::hairline.qcolor());
}

// ---- HeroView ------------------------------------------------------------------------

HeroView::HeroView(QWidget* parent) : QWidget(parent) {
  // The 12 of spacing separates the title row from the strips; the margins keep both inside the
  // rounded panel that paintEvent() draws across the full widget.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 12);
  column->setSpacing(12);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  title_ =
      new NCText({}, textStyle(sansFont(15, FontWeight::semibold), -0.225, NCPalette::text), this);
  caption_ = new NCText({}, textStyle(monoFont(11.5), 0, NCPalette::textTertiary), this);
  titleRow->addWidget(title_, 0, Qt::AlignBottom);
  titleRow->addStretch(1);
  titleRow->addWidget(caption_, 0, Qt::AlignBottom);
  column->addLayout(titleRow);
  auto* strips = new QHBoxLayout;
  strips->setSpacing(14);
  mic_ = new ChannelStrip(true, this);
  incoming_ = new ChannelStrip(false, this);
  // Equal stretch gives both strips the same width. In the 432-wide window with no scroll bar
  // taking room: 432 less 2 × 16 of column margin is 400, less 2 × 14 of panel margin is 372, less
  // the 14 gap is 358, so 179 each. Top alignment keeps them level if their heights differ.
  strips->addWidget(mic_, 1, Qt::AlignTop);
  strips->addWidget(incoming_, 1, Qt::AlignTop);
  column->addLayout(strips);
}

// Derives the title, the caption and each strip's texts from the one snapshot, so the two legs and
// the title never show different moments. The histories go to the meters as they are in the
// snapshot.
void HeroView::show(const NCViewSnapshot& s) {
  title_->setText(q(heroStatusTitle(s)));
  caption_->setText(q(heroCaption(s)));
  mic_->show(micStripTexts(s), s.micRawHistory, s.micCleanHistory);
  incoming_->show(incomingStripTexts(s), s.incomingRawHistory, s.incomingCleanHistory);
}

QString HeroView::title() const { return title_->text(); }
QString HeroView::caption() const { return caption_->text(); }

void HeroView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  const auto shape = continuousRoundedRect(r, 10);
  // The fill comes first and the border over it, both with radius 10; the child widgets are
  // painted after this and so lie on top.
  fillPath(p, shape, NCPalette::wellBackground);
  strokeInnerBorder(p, r, 10, NCPalette::hairline);
}

// ---- MainWindowContent ---------------------------------------------------------------

MainWindowContent::MainWindowContent(std::shared_ptr<NCController> controller, NCDriver& driver,
                                     Environment environment, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      driver_(driver),
      environment_(std::move(environment)) {
  // The cards' scroll area below is fixed to the same 432; change the two together, or the cards
  // no longer fill the window's width.
  setFixedWidth(432);
  // A child widget does not paint its own background by default; without this the Window colour
  // set below would not be drawn.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, NCPalette::windowBackground.qcolor());
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The cards scroll only where the screen is too short for them; the reason
  // of a failed start, the notice and the footer under them stay in view.
  auto* body = new QWidget;
  // Many widgets below are created with `this` as parent. Adding them to this layout moves them
  // under `body`, and that is what makes them scroll with the cards; what goes into `outer` stays
  // put.
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 16, 16, 0);
  column->setSpacing(0);
  auto* bodyArea = new NCScreenFitArea(body, this);
  bodyArea->setFixedWidth(432);
  body_ = bodyArea;
  outer->addWidget(bodyArea);

  // Driver card.
  driverCard_ = new NCCard({new NCDriverRow(driver_, true)}, this);
  column->addWidget(driverCard_);
  // The gap is a widget and not layout spacing so that refresh() can hide it with the driver card.
  // Plain spacing would leave 16 empty points above the hero when the card is hidden.
  driverGap_ = new QWidget(this);
  driverGap_->setFixedHeight(16);
  column->addWidget(driverGap_);

  hero_ = new HeroView(this);
  column->addWidget(hero_);
  column->addSpacing(16);

  // Devices.
  column->addWidget(sectionLabel(QStringLiteral("Devices"), this));
  micRow_ = new NCMenuRow(
      QStringLiteral("Microphone"), std::nullopt,
      QStringLiteral("The microphone Veyra listens to. Everything else in the app is downstream of "
                     "this choice."),
      {}, true, this);
  speakerRow_ = new NCMenuRow(
      QStringLiteral("Speakers"), std::nullopt,
      QStringLiteral("Where you hear the other side. Call apps should select “Veyra Audio”; this "
                     "picks what Veyra plays it back on."),
      {}, false, this);
  // The controls' getters and setters capture this plain pointer and own nothing; the controller_
  // member is what keeps the controller alive for them. The setters write to the controller only,
  // and refresh() brings the controls in line with it afterwards.
  auto* weak = controller_.get();
  incomingToggle_ = new NCToggle(NCBinding<bool>{[weak] { return weak->incomingNCEnabled(); },
                                                 [weak](bool v) { weak->setIncomingNCEnabled(v); }},
                                 this);
  auto* incomingRow = new NCRow(
      false,
      {new NCKey(QStringLiteral("Clean up incoming audio"),
                 QStringLiteral("Denoise what other people send you"),
                 QStringLiteral("Runs the same model on the audio coming from the call before it "
                                "reaches your speakers. Useful when the other side is in a noisy "
                                "place.")),
       incomingToggle_},
      this);
  column->addWidget(new NCCard({micRow_, speakerRow_, incomingRow}, this));

  // Noise cancellation.
  column->addSpacing(16);
  column->addWidget(sectionLabel(QStringLiteral("Noise cancellation"), this));
  std::vector<NCSegmented<NCMode>::Option> modes;
  // The picker offers the modes of kOfferedModes in that order, the same list the tray panel's
  // model menu is filled from.
  for (const auto mode : kOfferedModes) modes.push_back({mode, q(title(mode))});
  modePicker_ = new NCSegmented<NCMode>(
      modes, {[weak] { return weak->mode(); }, [weak](NCMode m) { weak->setMode(m); }}, false,
      this);
  auto* modelLine = new QWidget(this);
  auto* modelLayout = new QHBoxLayout(modelLine);
  modelLayout->setContentsMargins(0, 8, 0, 0);
  modelLayout->setSpacing(6);
  tier_ = new NCText({}, textStyle(sansFont(11.5), sansTracking(11.5), NCPalette::textSecondary),
                     modelLine);
  reason_ = new NCText({}, textStyle(monoFont(11), 0.22, NCPalette::textFaint), modelLine);
  // The reason may be longer than the line. With the horizontal policy Ignored its text width does
  // not count in the layout, so it gets what the tier and the status leave over and is elided
  // there instead of widening the card.
  reason_->setElided(true);
  reason_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  modelStatus_ = new NCModelStatus({}, true, modelLine);
  modelLayout->addWidget(tier_);
  modelLayout->addWidget(reason_, 1);
  modelLayout->addWidget(modelStatus_);
  auto* barBox = new QWidget(this);
  auto* barLayout = new QHBoxLayout(barBox);
  barLayout->setContentsMargins(0, 3, 0, 0);
  loadingBar_ = new LoadingBar(barBox);
  barLayout->addWidget(loadingBar_);
  barLayout->addStretch(1);
  // The help text is read from the controller directly because snapshot_ is not filled yet: the
  // first refresh() runs at the end of this constructor.
  auto* modeRow = new NCStackRow(QStringLiteral("Mode"), q(summary(controller_->mode())),
                                 {modePicker_, modelLine, barBox}, this);
  // The row creates the badge itself, so it is looked up among the row's children. The result is
  // null if there is none, which refresh() checks before it updates the help text for a new mode.
  modeHelp_ = modeRow->findChild<NCHelpBadge*>();

  vadPicker_ = voiceDetectionPicker(weak, this);
  const auto summaryStyle = textStyle(monoFont(11), 0.22, NCPalette::textFaint);
  vadSummary_ = wrappingLabel(summaryStyle, NCPalette::textFaint, this);
  vadSummary_->setContentsMargins(0, 8, 0, 0);
  // Reserves the 8 of top margin and two lines of text whatever the summary's length, so that
  // choosing another level does not change the card's height. With a line spacing of 14 that is 8
  // + 2 × 14 = 36. A summary that wraps to a third line would need more.
  vadSummary_->setFixedHeight(8 + 2 * QFontMetrics(vadSummary_->font()).lineSpacing());
  auto* vadRow = new NCStackRow(
      QStringLiteral("Voice detection"),
      QStringLiteral("Detects speech and mutes everything between phrases. Relaxed keeps the gate "
                     "open through natural pauses; Strict cuts silence hardest."),
      {vadPicker_, vadSummary_}, this);
  column->addWidget(new NCCard({modeRow, vadRow}, this));

  // Below the cards, outside what scrolls: the column's bottom padding is theirs.
  messages_ = new QWidget(this);
  auto* messages = new QVBoxLayout(messages_);
  // The bottom 16 belongs to this box and not to the two labels. refresh() hides the labels
  // separately when they have nothing to say, and the space above the footer remains.
  messages->setContentsMargins(16, 0, 16, 16);
  messages->setSpacing(0);
  failure_ =
      wrappingLabel(textStyle(sansFont(11.5), 0, NCPalette::error), NCPalette::error, messages_);
  failure_->setContentsMargins(0, 10, 0, 0);
  messages->addWidget(failure_);
  notice_ = wrappingLabel(textStyle(sansFont(11.5), 0, NCSystemColor::orange),
                          NCSystemColor::orange, messages_);
  notice_->setContentsMargins(0, 8, 0, 0);
  messages->addWidget(notice_);
  outer->addWidget(messages_);

  // Footer.
  auto* footer = new NCBottomBar(this);
  auto* bar = footer->row();
  // The title given here is a placeholder for the first refresh(), which sets it by run state. The
  // press is handled by primaryAction(), which reads the state again.
  primary_ = new NCPrimaryButton(
      QStringLiteral("Start"), [this] { primaryAction(); }, footer);
  bar->addWidget(primary_);
  // Both the factory and its result may be missing: without the factory nothing is called, and a
  // null result adds nothing to the bar. In either case shortcutHint() returns null.
  if (environment_.shortcutHint) {
    shortcutHint_ = environment_.shortcutHint(footer);
    if (shortcutHint_) bar->addWidget(shortcutHint_);
  }
  auto* help = new NCButton(NCButtonLabel::ofSymbol("questionmark"),
                            std::make_shared<NCIconButtonStyle>(), footer);
  help_ = help;
  helpMenu_ = new QMenu(help);
  applyDarkMenuLook(*helpMenu_);
  auto* testLab = helpMenu_->addAction(QStringLiteral("Test Lab…"));
  testLab->setShortcut(testLabKeys());
  // The callback is tested at the moment of the click, so an Environment without openWindow leaves
  // the item there but without effect.
  QObject::connect(testLab, &QAction::triggered, this, [this] {
    if (environment_.openWindow) environment_.openWindow("test-lab");
  });
  // With an empty address neither the separator nor the item is made, so the menu does not end in
  // a lone line. This is decided once, here; the address is not looked at again for the menu's
  // contents.
  if (!environment_.feedbackURL.empty()) {
    helpMenu_->addSeparator();
    auto* feedback = helpMenu_->addAction(QStringLiteral("Send Feedback…"));
    QObject::connect(feedback, &QAction::triggered, this,
                     [this] { openFeedbackPage(environment_.feedbackURL); });
  }
  // The tooltip names only what the menu holds.
  help->setToolTip(q(helpButtonToolTip(!environment_.feedbackURL.empty())));
  // popup() returns at once and leaves the event loop running, so the window goes on refreshing
  // under the open menu. The point given is the button's bottom-left corner in screen coordinates.
  QObject::connect(help, &QAbstractButton::clicked, this, [this, help] {
    helpMenu_->popup(help->mapToGlobal(QPoint(0, help->height())));
  });
  bar->addWidget(help);
  bar->addStretch(1);
  version_ =
      new NCText(q(appVersionText()), textStyle(monoFont(11), 0.22, NCPalette::textFaint), footer);
  bar->addWidget(version_);
  auto* uptimeGroup = new QHBoxLayout;
  uptimeGroup->setSpacing(8);
  dot_ = new NCDot(8, NCPalette::indicatorOff, footer);
  uptime_ = new NCText({}, textStyle(sansFont(12.5), -0.125, NCPalette::textSecondary), footer);
  uptimeGroup->addWidget(dot_);
  uptimeGroup->addWidget(uptime_);
  bar->addLayout(uptimeGroup);
  footer_ = footer;
  outer->addWidget(footer);

  // Redrawn only while on screen: a hidden window follows the controller's ticks no more.
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  // Connected only after shownRefresh_ exists, because scheduleRefresh() uses it without a null
  // check. The field that changed is ignored: a refresh reads everything again.
  connection_ = controller_->changed().connect([this](NCController::Field) { scheduleRefresh(); });
  // The id is needed to take the observer off again in the destructor, since the callback captures
  // `this`.
  driverObserver_ = driver_.addObserver([this] { scheduleRefresh(); });
  // The first fill must come last: it touches nearly every widget created above, and it also gives
  // the content its size before the window is shown.
  refresh();
}

// The driver is held by reference and must outlive this content. Without the removal it would keep
// a callback into a destroyed object.
MainWindowContent::~MainWindowContent() { driver_.removeObserver(driverObserver_); }

void MainWindowContent::scheduleRefresh() { shownRefresh_->request(); }

// Fills both device menus from snapshot_, but only when a device list differs from the one last
// used. Refreshes can come many times a second, and clearing a menu each time would take the items
// away while the user has it open. menusBuilt_ lets the first call through even when both lists
// are empty and so equal to the saved ones.
void MainWindowContent::rebuildDeviceMenus() {
  if (menusBuilt_ && menuInputs_ == snapshot_.inputDevices &&
      menuSpeakers_ == snapshot_.speakerDevices)
    return;
  menusBuilt_ = true;
  menuInputs_ = snapshot_.inputDevices;
  menuSpeakers_ = snapshot_.speakerDevices;
  auto fill = [this](QMenu* menu, const std::vector<veyra::pipeline::AudioDeviceInfo>& devices,
                     bool input) {
    // clear() also deletes the actions this menu owns, and their connections go with them, so
    // rebuilding does not pile up handlers.
    menu->clear();
    for (const auto& device : devices) {
      auto* action = menu->addAction(q(device.name));
      // The id is copied into the handler: `device` refers into a saved list that the next change
      // of devices replaces.
      const auto id = device.id;
      QObject::connect(action, &QAction::triggered, this, [this, id, input] {
        if (input)
          controller_->setSelectedInputID(id);
        else
          controller_->setSelectedSpeakerID(id);
      });
    }
  };
  fill(micRow_->menu(), menuInputs_, true);
  fill(speakerRow_->menu(), menuSpeakers_, false);
}

void MainWindowContent::refresh() {
  // Must come first: rebuildDeviceMenus() reads snapshot_, and the rest of this method works on
  // the same copy, so the whole window shows one moment.
  snapshot_ = snapshotOf(*controller_, driver_.state().kind());
  const auto& s = snapshot_;
  const bool card = showsDriverCard(s.driver);
  driverCard_->setVisible(card);
  driverGap_->setVisible(card);
  hero_->show(s);

  micRow_->setValue(q(deviceName(s.selectedInputID, s.inputDevices)));
  speakerRow_->setValue(q(deviceName(s.selectedSpeakerID, s.speakerDevices)));
  rebuildDeviceMenus();
  // The three sync() calls pass no value, as these controls were given getters on the controller
  // when they were built.
  incomingToggle_->sync();
  modePicker_->sync();
  vadPicker_->sync();
  if (modeHelp_) modeHelp_->setText(q(summary(s.mode)));
  tier_->setText(q(s.effectiveTier));
  reason_->setText(q(modelReasonText(s)));
  const auto model = modelStatus(s);
  modelStatus_->setText(q(model.text));
  // The dot and the loading bar are opposites: while a model loads the bar is painted and the dot
  // is off, otherwise the reverse.
  modelStatus_->setShowsDot(!model.loading);
  // The member is a plain QWidget pointer because LoadingBar is local to this .cpp file. The cast
  // holds as long as the constructor is the one place that sets it, with a LoadingBar.
  static_cast<LoadingBar*>(loadingBar_)->setShown(model.loading);
  setLabelText(*vadSummary_, q(vadLevelSummary(s.vadAggressiveness)));

  const auto failure = failureMessage(s);
  // Hidden labels take no space, so a window without failure or notice is shorter. The text is
  // emptied too, so that an old message does not stay behind in the hidden label.
  failure_->setVisible(failure.has_value());
  setLabelText(*failure_, failure ? q(*failure) : QString());
  notice_->setVisible(s.notice.has_value());
  setLabelText(*notice_, s.notice ? q(*s.notice) : QString());

  const auto button = q(primaryButtonTitle(s.runState));
  // Done only on a change, not on every tick. “Start” and the other titles differ in width, so the
  // layout is asked to measure the button again.
  if (primary_->text() != button) {
    primary_->setText(button);
    primary_->updateGeometry();
  }
  dot_->setColor(uptimeDotIsGreen(s.runState) ? NCSystemColor::green : NCPalette::indicatorOff);
  const auto uptime = uptimeText(s);
  uptime_->setVisible(uptime.has_value());
  uptime_->setText(uptime ? q(*uptime) : QString());
  // A shown window follows its content through its layout, which Qt activates
  // when a size changed; one not shown is sized here, so that it opens at its size.
  if (!isVisible()) {
    // The content is sized first and then the window around it, if there is one; window() returns
    // this widget itself when it has no parent.
    adjustSize();
    if (auto* top = window(); top != this) top->adjustSize();
  }
}

// Decides by the controller's live state and not by snapshot_, which may be older than the press.
// Starting is cancelled, running is stopped, and any other state starts, so a press after a failed
// start tries again.
void MainWindowContent::primaryAction() {
  const auto& state = controller_->runState();
  if (state.isStarting())
    controller_->cancelStart();
  else if (state.isRunning())
    controller_->stop();
  else
    controller_->start();
}

// Returns false without opening anything for an empty address, one that strict parsing rejects, or
// one without a scheme: “feedback” alone parses as a relative URL but has no scheme. Otherwise the
// result is whether the desktop accepted the request.
bool MainWindowContent::openFeedbackPage(const std::string& address) {
  const QUrl url(q(address), QUrl::StrictMode);
  if (address.empty() || !url.isValid() || url.scheme().isEmpty()) return false;
  return QDesktopServices::openUrl(url);
}

// ---- NCMainWindow ------------------------------------------------------------------

MainWindowFrame::MainWindowFrame(std::shared_ptr<NCController> controller, NCDriver& driver,
                                 MainWindowContent::Environment environment, QWidget* parent)
    : QWidget(parent) {
  setWindowTitle(QStringLiteral("Veyra NC"));
  // Qt::Window makes this a top-level window even when a parent is passed.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Ties the window to its layout's size hint: the user cannot resize it, and it grows or shrinks
  // when the driver card, the failure or the notice appears or goes.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  content_ = new MainWindowContent(std::move(controller), driver, std::move(environment), this);
  layout->addWidget(content_);
  // From here the holder shows and hides this window. A frame built later takes its place there,
  // and closeEvent() allows for that.
  NCMainWindow::shared().adopt(this);
}

void MainWindowFrame::closeEvent(QCloseEvent* event) {
  // Closing only hides: the window, its content and its place stay for the next show.
  event->ignore();
  // Only the frame the holder has now goes through it. A frame that was replaced hides itself, as
  // the holder would hide the other window.
  if (NCMainWindow::shared().window() == this)
    NCMainWindow::shared().hide();
  else
    hide();
}

}  // namespace veyra::nc
