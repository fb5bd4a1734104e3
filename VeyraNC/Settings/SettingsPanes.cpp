// The settings window's panes: General, Audio, Models, About (main thread).
#include "VeyraNC/Settings/SettingsPanes.h"

#include <QBoxLayout>
#include <QKeySequence>
#include <QMenu>

#include "VeyraNC/EngineControl/Localized.h"
#include "VeyraNC/EngineControl/NCSettings.h"
#include "VeyraNC/MainWindow/ViewTexts.h"
#include "VeyraNC/MainWindow/VoiceDetectionPicker.h"
#include "VeyraNC/Settings/InterfaceLanguage.h"
#include "VeyraNC/Settings/ShortcutRecorder.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/LoginItem.h"
#include "VeyraNC/System/WindowHelpers.h"
#include "VeyraNC/UI/CommandKeys.h"
#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Marks.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/ShownRefresh.h"
#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

// Builds the settings window's four panes and keeps three of them in step with the settings and
// the controller. Each constructor lays out its widgets once; a click or menu choice writes to the
// settings, the login item or the controller, and their change signals lead back to `refresh()`,
// which reads the current values again. General refreshes directly, Audio and Models ask their
// NCShownRefresh for it, and About is filled once. Widgets must therefore exist before the signals
// are connected and the first refresh runs, which is why both come last in the constructors.
QString q(const std::string& s) { return QString::fromStdString(s); }
// Texts are looked up while a pane is built and mostly not again, which suffices because the
// running interface keeps its language.
QString t(const char* source) { return settingsText(source); }

// A view need not end in a null character, so it is copied into a string before its C pointer is
// taken. The model texts receive this function as their translator.
std::string localizeFixed(std::string_view source) {
  return settingsText(std::string(source).c_str()).toStdString();
}

NCTextStyle monoValue() { return NCTextStyle{monoFont(11), 0.22, NCPalette::textFaint}; }

}  // namespace

// ---- General ---------------------------------------------------------------------------

GeneralSettings::GeneralSettings(const SettingsEnvironment& environment, QWidget* parent)
    : SettingsPane(parent), env_(environment) {
  // The toggles and menu actions below capture these raw pointers, so both objects must outlive
  // the pane.
  NCSettings* settings = env_.settings;
  NCLoginItem* loginItem = env_.loginItem;
  // A folder given by the environment takes precedence over the shipped one. The list is read
  // once, so a file added later is not offered by this pane.
  languages_ = availableInterfaceLanguages(env_.translations.value_or(bundledTranslationsFolder()));

  add(sectionLabel(t("Startup")));
  // The toggle gets a reader and a writer instead of a value, so the login item remains the one
  // place where the state is kept; `refresh()` calls `sync()` when it may have changed elsewhere.
  login_ = new NCToggle({[loginItem] { return loginItem->isEnabled(); },
                         [loginItem](bool on) { loginItem->setEnabled(on); }});
  startOnLaunch_ = new NCToggle({[settings] { return settings->startOnLaunch(); },
                                 [settings](bool on) { settings->setStartOnLaunch(on); }});
  add(new NCCard(
      {new NCRow(true, {new NCKey(t("Launch at login"), std::nullopt,
                                  t("Registers Veyra NC as a login item so cancellation is "
                                    "available before your first call.")),
                        login_}),
       new NCRow(false,
                 {new NCKey(t("Start cancellation on launch"), t("Skip pressing Start every time"),
                            t("The selected model is prewarmed and the duplex starts as "
                              "soon as the app opens.")),
                  startOnLaunch_})}));

  add(sectionLabel(t("Appearance")), 18);
  hide_ = new NCToggle({[settings] { return settings->hideDockIcon(); },
                        [settings](bool on) { settings->setHideDockIcon(on); }});
  add(new NCCard({new NCRow(
      true, {new NCKey(t("Hide from the task bar"), t("Run from the tray only"),
                       t("Removes the task bar entry. Veyra NC then lives in the tray only — "
                         "open the window from there.")),
             hide_})}));
  // This note and the next few are all added here, whatever the desktop; `refresh()` decides which
  // of them can be seen, since the answer may change while the pane is open.
  noTray_ =
      sectionNote(t("This desktop shows no system tray, so Veyra NC stays in the task bar: "
                    "without it there would be no way back to the window."));
  add(noTray_);
  compositorTaskBar_ =
      sectionNote(t("On Wayland the desktop decides which windows the task bar shows, so "
                    "Veyra NC stays in it."));
  add(compositorTaskBar_);
  loginError_ = errorNote();
  loginError_->setContentsMargins(0, 8, 0, 0);
  add(loginError_);
  // True only where a tray holds the icon: without one, closing keeps the window in the task bar.
  trayApp_ =
      sectionNote(t("Veyra NC is a tray app. Closing the window keeps cancellation running."));
  add(trayApp_);

  add(sectionLabel(t("Language")), 18);
  language_ = new NCMenuRow(t("Interface language"), std::nullopt,
                            t("Only the languages Veyra NC is translated into are listed. The "
                              "choice is per app, exactly like the one in the system settings."),
                            t("System"), true);
  QMenu* menu = language_->menu();
  // No value means that nothing is chosen and the system's languages apply, which differs from
  // storing the code the system uses at the moment.
  QObject::connect(menu->addAction(t("System")), &QAction::triggered, this,
                   [settings] { settings->setLanguage(std::nullopt); });
  menu->addSeparator();
  for (const auto& code : languages_) {
    // The code is captured by value because the action can fire long after the loop has ended.
    QObject::connect(menu->addAction(languageDisplayName(code)), &QAction::triggered, this,
                     [settings, code] { settings->setLanguage(code); });
  }
  add(new NCCard({language_}));

  add(sectionLabel(t("Shortcuts")), 18);
  recorder_ = new NCShortcutRecorder(std::string(kToggleShortcut), *env_.shortcuts);
  // The Test Lab command's keys (the member testLabKeys() answers this text).
  testLabKeys_ = new NCText(shortcutText(veyra::nc::testLabKeys()), monoValue());
  add(new NCCard(
      {new NCRow(true, {new NCKey(t("Start / stop cancellation"),
                                  t("Global — works while another app is in front"),
                                  t("Works from any app, including while you are in a call — "
                                    "that is the only time it is useful.")),
                        recorder_}),
       new NCRow(false, {new NCKey(t("Open Test Lab"), t("Only while Veyra NC is in front")),
                         testLabKeys_})}));
  // Starts empty; `refresh()` fills it only when there is something to say about the shortcut.
  shortcutNote_ = sectionNote({});
  add(shortcutNote_);

  // The footer: the restart notice while a language change waits for a restart.
  auto* footer = new SettingsFooter;
  // One widget holds both the notice with its button and the error below it, so hiding it takes
  // the two away together.
  notice_ = new QWidget(footer);
  auto* noticeColumn = new QVBoxLayout(notice_);
  noticeColumn->setContentsMargins(0, 0, 0, 0);
  noticeColumn->setSpacing(6);
  auto* noticeRow = new QHBoxLayout;
  noticeRow->setSpacing(12);
  auto* note = sectionNote(t("A language change takes effect after a restart."));
  note->setContentsMargins(4, 0, 4, 0);
  noticeRow->addWidget(note, 1, Qt::AlignVCenter);
  restart_ = new NCButton(NCButtonLabel::ofText(t("Restart now")),
                          std::make_shared<NCSecondaryButtonStyle>());
  QObject::connect(restart_, &QAbstractButton::clicked, this, [this] { restartNow(); });
  noticeRow->addWidget(restart_, 0, Qt::AlignVCenter);
  noticeColumn->addLayout(noticeRow);
  restartError_ = errorNote();
  restartError_->setContentsMargins(4, 0, 4, 0);
  noticeColumn->addWidget(restartError_);
  footer->row()->addWidget(notice_, 1);
  setFooter(footer);

  // Any field leads to a full refresh, so a setting changed elsewhere, such as the language, also
  // reaches this pane.
  settingsConnection_ = settings->changed().connect([this](NCSettings::Field) { refresh(); });
  loginConnection_ = loginItem->changed().connect([this] { refresh(); });
  // The portal's late answer, a refused grab, a new shortcut.
  shortcutConnection_ = env_.shortcuts->changed().connect([this](const std::string& name) {
    // Other shortcuts can change through the same object; only the one recorded here affects what
    // the pane shows.
    if (name == kToggleShortcut) refresh();
  });
  refresh();
}

GeneralSettings::~GeneralSettings() = default;

// Reads everything anew from the environment instead of being told what changed, so it can be
// called at any time and repeatedly. It is the single place that decides which notes are visible.
void GeneralSettings::refresh() {
  NCSettings* settings = env_.settings;
  login_->sync();
  startOnLaunch_->sync();
  hide_->sync();
  // A check that was not supplied counts as "available", here and for the shortcuts below.
  const bool tray = !env_.trayAvailable || env_.trayAvailable();
  const bool compositor = windowsPlacedByCompositor();
  // Hiding needs a tray to come back from and a desktop that lets the application decide about the
  // task bar. On Wayland with a tray, for example, the toggle is disabled, the compositor's note
  // and the tray note show, and the missing-tray note stays hidden.
  hide_->setEnabled(tray && !compositor);
  noTray_->setVisible(!tray && !compositor);
  trayApp_->setVisible(tray);
  compositorTaskBar_->setVisible(compositor);
  // A shortcut that cannot fire is not shown as if it did.
  const bool shortcuts = !env_.shortcutsAvailable || env_.shortcutsAvailable();
  recorder_->setUnavailable(!shortcuts);
  const auto keys = env_.shortcuts->shortcut(kToggleShortcut);
  const QString reason = env_.shortcuts->unavailableReason(kToggleShortcut);
  // The order matters: if the desktop offers no global shortcuts, that is said first, whether or
  // not keys are stored. Otherwise the note needs stored keys that are inactive and a known
  // reason; inactive keys without a reason leave it empty.
  if (!shortcuts) {
    shortcutNote_->setText(
        t("Global shortcuts do not work on this desktop (%1), so none is offered.").arg(reason));
  } else if (keys && !env_.shortcuts->isActive(kToggleShortcut) && !reason.isEmpty()) {
    shortcutNote_->setText(t("%1 does not work right now: %2.").arg(keys->displayString(), reason));
  } else {
    shortcutNote_->setText({});
  }
  // An empty note is hidden as well, so that it takes no room in the layout.
  shortcutNote_->setVisible(!shortcutNote_->text().isEmpty());
  const auto& error = env_.loginItem->error();
  loginError_->setText(error ? q(*error) : QString());
  loginError_->setVisible(error.has_value());
  const auto& language = settings->language();
  // Shows the stored choice, which may differ from the language on screen until the restart.
  language_->setValue(language ? languageDisplayName(*language) : t("System"));
  const bool pending = settings->languageChangePending();
  notice_->setVisible(pending);
  // Taking the language change back also discards the message of a failed restart, or it would
  // turn up again with the next notice.
  if (!pending) restartError_->setText({});
  restartError_->setVisible(!restartError_->text().isEmpty());
}

// Clears the message of an earlier attempt first, so a failure text on screen belongs to the
// latest click. With no relaunch function supplied, nothing else happens.
void GeneralSettings::restartNow() {
  restartError_->setText({});
  restartError_->setVisible(false);
  if (!env_.relaunch) return;
  // The answer may arrive after the pane is gone. The weak pointer is captured next to `this` and
  // tested before any member is touched.
  std::weak_ptr<int> alive = alive_;
  env_.relaunch([this, alive](std::string message) {
    if (alive.expired()) return;
    restartError_->setText(q(message));
    restartError_->setVisible(true);
    // Runs after the message is set: if the language change is no longer pending by then, the
    // refresh clears the message again.
    refresh();
  });
}

// ---- Audio -----------------------------------------------------------------------------

AudioSettings::AudioSettings(std::shared_ptr<NCController> controller, QWidget* parent)
    : SettingsPane(parent), controller_(std::move(controller)) {
  // The lambdas below use the raw pointer; the shared pointer held in `controller_` keeps the
  // object alive as long as the pane.
  NCController* c = controller_.get();
  add(sectionLabel(t("Devices")));
  // Both device rows start with empty menus and values; `rebuildDeviceMenus()` and `refresh()`
  // fill them.
  mic_ =
      new NCMenuRow(t("Microphone"), std::nullopt,
                    t("Remembered by device UID, so it survives reboots and re-plugs."), {}, true);
  speakers_ =
      new NCMenuRow(t("Speakers"), std::nullopt,
                    t("Where the incoming leg plays what the other side sends you."), {}, false);
  add(new NCCard({mic_, speakers_}));

  add(sectionLabel(t("Processing")), 18);
  incoming_ = new NCToggle(
      {[c] { return c->incomingNCEnabled(); }, [c](bool on) { c->setIncomingNCEnabled(on); }});
  leveling_ = new NCToggle(
      {[c] { return c->dynamicsEnabled(); }, [c](bool on) { c->setDynamicsEnabled(on); }});
  vad_ = voiceDetectionPicker(c);
  vadEngine_ = new NCMenuRow(t("VAD engine"), std::nullopt, std::nullopt, {}, false);
  for (const auto variant : veyra::pipeline::kPipelineVADModelVariantAllCases) {
    // Asked once while the menu is built, so the entry keeps its text and its dimming for the life
    // of the pane.
    const bool installed = c->isVADModelInstalled(variant);
    // `t()` takes a C string, so each label must end in a null character. The note about a missing
    // model is wrapped around the translated label, not the source text.
    QAction* action = vadEngine_->menu()->addAction(
        installed ? t(vadVariantLabel(variant).data())
                  : q(notInstalledMenuText(t(vadVariantLabel(variant).data()).toStdString())));
    action->setEnabled(installed);  // listed, dimmed, never picked
    QObject::connect(action, &QAction::triggered, this,
                     [c, variant] { c->setVADVariant(variant); });
  }
  // Created before the connection below, whose handler calls `request()` on it.
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  add(new NCCard(
      {new NCRow(true, {new NCKey(t("Clean up incoming audio"), std::nullopt,
                                  t("Denoise what other people send you before it reaches your "
                                    "speakers.")),
                        incoming_}),
       new NCRow(false, {new NCKey(t("Output leveling"), t("AGC + limiter"),
                                   t("Evens out loudness and caps peaks on the outgoing leg.")),
                         leveling_}),
       new NCStackRow(t("Voice detection"),
                      t("Mutes everything between phrases. Relaxed is safest for slow speech."),
                      {vad_}),
       vadEngine_}));

  connection_ = controller_->changed().connect([this](NCController::Field f) {
    using F = NCController::Field;
    // Lists the fields whose values this pane displays. A value newly shown in `refresh()` needs
    // its field here too, or the row goes stale; other controller changes are ignored.
    switch (f) {
      case F::inputDevices:
      case F::speakerDevices:
      case F::selectedInputID:
      case F::selectedSpeakerID:
      case F::incomingNCEnabled:
      case F::dynamicsEnabled:
      case F::vadAggressiveness:
      case F::vadVariant: shownRefresh_->request(); break;
      default: break;
    }
  });
  // A direct call, not a request, so the rows have their values as soon as the constructor
  // returns.
  refresh();
}

void AudioSettings::rebuildDeviceMenus() {
  const auto& inputs = controller_->inputDevices();
  const auto& speakers = controller_->speakerDevices();
  // Refreshes also come from toggles and selections, so the menus are rebuilt only when a list
  // differs from the copy used last; otherwise a menu could be emptied while it is open. The flag
  // lets the first call through even when both lists are empty and equal the fresh members.
  if (menusBuilt_ && menuInputs_ == inputs && menuSpeakers_ == speakers) return;
  menusBuilt_ = true;
  menuInputs_ = inputs;
  menuSpeakers_ = speakers;
  auto fill = [this](QMenu* menu, const std::vector<veyra::pipeline::AudioDeviceInfo>& devices,
                     bool input) {
    // Clearing deletes the old actions together with their connections, so no entry for a vanished
    // device can still fire.
    menu->clear();
    for (const auto& device : devices) {
      // The id is copied, because the device lists are replaced at the next change while the
      // action still needs it.
      const auto id = device.id;
      QObject::connect(menu->addAction(q(device.name)), &QAction::triggered, this,
                       [this, id, input] {
                         if (input)
                           controller_->setSelectedInputID(id);
                         else
                           controller_->setSelectedSpeakerID(id);
                       });
    }
  };
  fill(mic_->menu(), menuInputs_, true);
  fill(speakers_->menu(), menuSpeakers_, false);
}

// Brings the rows in line with the controller. The shown device name is looked up in the current
// list, so a selected device that is unplugged reads as "None".
void AudioSettings::refresh() {
  const auto& c = *controller_;
  mic_->setValue(q(deviceName(c.selectedInputID(), c.inputDevices())));
  speakers_->setValue(q(deviceName(c.selectedSpeakerID(), c.speakerDevices())));
  rebuildDeviceMenus();
  incoming_->sync();
  leveling_->sync();
  vad_->sync();
  // Shows the engine in effect rather than the stored choice, since the two can differ.
  vadEngine_->setValue(t(vadVariantLabel(c.effectiveVADVariant()).data()));
  // With voice detection off the choice of its engine has no effect, so the row disappears.
  vadEngine_->setVisible(c.vadAggressiveness() != VADAggressiveness::off);
}

// ---- Models ----------------------------------------------------------------------------

ModelSettings::ModelSettings(std::shared_ptr<NCController> controller, QWidget* parent)
    : SettingsPane(parent), controller_(std::move(controller)) {
  NCController* c = controller_.get();
  add(sectionLabel(t("Mode")));
  std::vector<NCSegmented<NCMode>::Option> modes;
  for (const auto mode : kOfferedModes) modes.push_back({mode, q(title(mode))});
  mode_ = new NCSegmented<NCMode>(
      modes, {[c] { return c->mode(); }, [c](NCMode m) { c->setMode(m); }}, false);
  note_ = monoNote({});
  note_->setContentsMargins(0, 8, 0, 0);
  // The help text given here matches the mode at this moment; `refresh()` replaces it whenever the
  // mode changes.
  auto* modeRow =
      new NCStackRow(t("How the model is chosen"), q(summary(c->mode())), {mode_, note_});
  // The row creates its help badge itself, so it is fetched by type. The search can answer null,
  // which `refresh()` checks before using it.
  modeHelp_ = modeRow->findChild<NCHelpBadge*>();
  add(new NCCard({modeRow}));

  // The installed models, then apart those whose trained model is not installed here.
  const auto options = c->visibleEngineOptions();
  std::vector<EngineOption> installedOptions, missingOptions;
  for (const auto& option : options)
    (option.installed ? installedOptions : missingOptions).push_back(option);
  add(sectionLabel(t("Installed")), 18);
  // This card is added even when it has no rows, whereas the second heading and card appear only
  // when a model is missing.
  add(engineCard(installedOptions));
  if (!missingOptions.empty()) {
    add(sectionLabel(t("Not installed")), 18);
    add(engineCard(missingOptions));
  }
  shownRefresh_ = new NCShownRefresh(*this, [this] { refresh(); });
  // Built from the full list, installed or not, and not updated later, as the list itself does not
  // change here.
  footnote_ = monoNote(q(modelsFootnote(options, &localizeFixed)));
  footnote_->setContentsMargins(4, 8, 4, 0);
  add(footnote_);

  connection_ = controller_->changed().connect([this](NCController::Field f) {
    using F = NCController::Field;
    // These are the inputs to the mode, the note and the row states. A further value used by
    // `refresh()` needs its field in this list.
    switch (f) {
      case F::mode:
      case F::selectedEngineID:
      case F::policy:
      case F::environment:
      case F::estimatedSNR:
      case F::prewarmedEngineID:
      case F::prewarmingEngineID: shownRefresh_->request(); break;
      default: break;
    }
  });
  refresh();
}

// Builds one card and appends its rows to `rows_`. Both cards share that list, which lets
// `refresh()` and `row()` cover installed and missing models alike; a second call with the same
// options would enter them twice.
NCCard* ModelSettings::engineCard(const std::vector<EngineOption>& options) {
  NCController* c = controller_.get();
  auto* card = new NCCard;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Collects plain pointers for later updates; the widgets themselves belong to their Qt
    // parents.
    EngineRow r;
    r.option = options[i];
    auto* row = new NCRow(i == 0);
    auto* lead = new QWidget(row);
    auto* leadLayout = new QHBoxLayout(lead);
    leadLayout->setContentsMargins(0, 0, 0, 0);
    leadLayout->setSpacing(8);
    r.icon = new NCIcon(r.option.section == EngineSection::cpu ? "cpu" : "gauge", 13,
                        NCPalette::textFaint, lead);
    leadLayout->addWidget(r.icon, 0, Qt::AlignVCenter);
    auto* texts = new QWidget(lead);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(1);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(5);
    // A row whose model is not installed stays listed, dimmed, and says so.
    const bool installed = r.option.installed;
    r.tier = new NCText(q(r.option.tier),
                        NCTextStyle{sansFont(13), sansTracking(13),
                                    installed ? NCPalette::text : NCPalette::textFaint},
                        texts);
    titleLine->addWidget(r.tier, 0, Qt::AlignVCenter);
    // Without a specification no empty label is added, which would otherwise leave a doubled gap
    // before the help badge.
    if (!r.option.spec.empty())
      titleLine->addWidget(new NCText(q(r.option.spec), monoValue(), texts), 0, Qt::AlignVCenter);
    titleLine->addWidget(new NCHelpBadge(q(r.option.guidance), texts), 0, Qt::AlignVCenter);
    titleLine->addStretch(1);
    column->addLayout(titleLine);
    r.detail = new NCText(q(installed ? r.option.detail : notInstalledText()),
                          NCTextStyle{sansFont(11), sansTracking(11),
                                      installed ? NCPalette::textTertiary : NCPalette::textFaint},
                          texts);
    auto* detail = r.detail;
    detail->setElided(true);  // one line, cut with an ellipsis beside the trailing control
    // Ignoring the width hint lets the label shrink below its text. Otherwise a long detail would
    // widen the row instead of being cut.
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(detail);
    // Every row gets the warning, and `refresh()` shows it only while the model counts as demoted.
    r.warning = new NCText(
        t("Kept failing on this computer this session — a lighter model runs in its place"),
        NCTextStyle{sansFont(11), sansTracking(11), NCPalette::error}, texts);
    r.warning->setElided(true);
    r.warning->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(r.warning);
    // The stretch here and the expanding policy below give the spare width to the texts, which
    // pushes the trailing controls to the right edge.
    leadLayout->addWidget(texts, 1);
    row->addWidget(lead);
    lead->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The status and both buttons are created for every row. `refresh()` shows at most one of
    // them, chosen by the row's single trailing state.
    r.status = new NCModelStatus({}, true, row);
    row->addWidget(r.status);
    // Copied into the two click handlers, because `r` ends with this pass of the loop.
    const std::string id = r.option.id;
    r.use = new NCButton(NCButtonLabel::ofText(t("Use")),
                         std::make_shared<NCSecondaryButtonStyle>(), row);
    QObject::connect(r.use, &QAbstractButton::clicked, this, [c, id] { c->useEngine(id); });
    row->addWidget(r.use);
    r.useAnyway = new NCButton(NCButtonLabel::ofText(t("Use anyway")),
                               std::make_shared<NCSecondaryButtonStyle>(), row);
    QObject::connect(r.useAnyway, &QAbstractButton::clicked, this,
                     [c, id] { c->insistOnEngine(id); });
    row->addWidget(r.useAnyway);
    r.row = row;
    card->addRow(row);
    // Stores a copy, so it has to come after all the pointers are set; anything assigned to `r`
    // later would be missing from the list.
    rows_.push_back(r);
  }
  return card;
}

// Answers null for an unknown id. The pointer leads into `rows_` and would become invalid if
// another card were built.
const ModelSettings::EngineRow* ModelSettings::row(const std::string& id) const {
  for (const auto& r : rows_)
    if (r.option.id == id) return &r;
  return nullptr;
}

QString ModelSettings::resolutionNoteText() const { return note_->text(); }
QString ModelSettings::footnoteText() const { return footnote_->text(); }

// Updates the mode, the note and each row from one reading of the controller, so that the note and
// the highlighted row name the same model.
void ModelSettings::refresh() {
  const auto& c = *controller_;
  mode_->sync();
  if (modeHelp_) modeHelp_->setText(q(summary(c.mode())));
  const EngineOption& effective = c.effectiveEngine();
  ModelChoiceFacts facts;
  facts.mode = c.mode();
  facts.effectiveTier = effective.tier;
  facts.reason = c.resolvedChoice().reason;
  // Stays unset unless a manual choice was demoted, which is how the note learns that another
  // model runs in its place.
  if (const auto demoted = c.demotedManualChoice()) facts.demotedManualTier = demoted->tier;
  note_->setText(q(resolutionNote(facts, &localizeFixed)));
  const bool prewarmed = c.isPrewarmedEngineCurrent();
  for (auto& r : rows_) {
    // Icon, warning and trailing control all follow from this one answer, so they cannot
    // contradict each other. The effective id marks the model in use, the demoted set those that
    // kept failing.
    const auto state = engineRowState(r.option, effective.id, c.policy().demoted, prewarmed);
    r.icon->setColor(state.inEffect ? NCPalette::accent : NCPalette::textFaint);
    r.warning->setVisible(state.demoted);
    using T = EngineRowState::Trailing;
    r.status->setVisible(state.trailing == T::active || state.trailing == T::selected);
    // The text is set even when the status is hidden; "Selected" is then only a leftover that
    // nobody sees.
    r.status->setText(state.trailing == T::active ? t("Active") : t("Selected"));
    r.use->setVisible(state.trailing == T::use);
    r.useAnyway->setVisible(state.trailing == T::useAnyway);
  }
}

// ---- About -----------------------------------------------------------------------------

AboutSettings::AboutSettings(const SettingsEnvironment& environment, QWidget* parent)
    : SettingsPane(parent) {
  // One supplied value is enough to leave the build's own version aside; the missing half goes in
  // empty and gets its fallback. A short version of "1.4" without a build gives "v1.4 (0)".
  const std::string version =
      environment.shortVersion || environment.build
          ? appVersionText(environment.shortVersion.value_or(""), environment.build.value_or(""))
          : appVersionText();
  const std::pair<QString, QString> rows[] = {
      {t("Version"), q(version)},
      {t("Audio engine"), t("Sonarel")},
      {t("Icons"), t("Lucide · ISC")},
  };
  auto* card = new NCCard;
  bool first = true;
  for (const auto& [key, value] : rows) {
    auto* text = new NCText(value, monoValue());
    // Kept in the order of the table, so `values()` answers version, engine and icons in that
    // order.
    values_.push_back(text);
    card->addRow(new NCRow(first, {new NCKey(key), text}));
    first = false;
  }
  add(card);
  note_ =
      monoNote(t("Everything runs on this computer. No audio, telemetry or account data leaves the "
                 "device."));
  note_->setContentsMargins(4, 10, 4, 0);
  add(note_);
}

// Reads the texts back from the labels, so the answer is what the pane shows.
std::vector<QString> AboutSettings::values() const {
  std::vector<QString> v;
  for (const auto* text : values_) v.push_back(text->text());
  return v;
}

}  // namespace veyra::nc
