#pragma once
// The settings window's four panes: General (login item, start on launch,
// task bar, interface language with the restart notice, the global shortcut),
// Audio (devices, incoming clean-up, leveling, voice detection), Models (how
// the model is chosen, the installed models with "Use") and About. Each pane
// keeps no state: it shows the current values of the objects it binds to and
// redraws when they announce a change. Main thread only.

#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/Support/Signal.h"
#include "VeyraNC/Settings/SettingsView.h"

namespace veyra::nc {

class NCCard;
class NCShownRefresh;
class NCToggle;
class NCMenuRow;
class NCButton;
class NCText;
class NCModelStatus;
class NCHelpBadge;
class NCIcon;
class NCShortcutRecorder;
template <class T>
class NCSegmented;

class GeneralSettings final : public SettingsPane {
  Q_OBJECT
 public:
  GeneralSettings(const SettingsEnvironment& environment, QWidget* parent = nullptr);
  ~GeneralSettings() override;

  // The language codes the menu lists, in order.
  const std::vector<std::string>& languages() const { return languages_; }
  void refresh();

  NCToggle* loginToggle() const { return login_; }
  NCToggle* startOnLaunchToggle() const { return startOnLaunch_; }
  NCToggle* hideFromTaskBarToggle() const { return hide_; }
  NCWrappedText* loginError() const { return loginError_; }
  // Why the task-bar switch is off limits: shown while no system tray is there.
  QWidget* noTrayNote() const { return noTray_; }
  // Why the task-bar switch is off limits where the compositor places windows.
  NCWrappedText* compositorTaskBarNote() const { return compositorTaskBar_; }
  // "Veyra NC is a tray app. …": shown only while a system tray is there.
  NCWrappedText* trayAppNote() const { return trayApp_; }
  NCMenuRow* languageRow() const { return language_; }
  QWidget* restartNotice() const { return notice_; }
  NCButton* restartButton() const { return restart_; }
  NCWrappedText* restartError() const { return restartError_; }
  NCShortcutRecorder* shortcutRecorder() const { return recorder_; }
  // Under the shortcut row while its keys do not fire: why.
  NCWrappedText* shortcutNote() const { return shortcutNote_; }
  NCText* testLabKeys() const { return testLabKeys_; }

 private:
  void restartNow();

  SettingsEnvironment env_;
  std::vector<std::string> languages_;
  NCToggle* login_;
  NCToggle* startOnLaunch_;
  NCToggle* hide_;
  NCWrappedText* loginError_;
  QWidget* noTray_;
  NCWrappedText* compositorTaskBar_;
  NCWrappedText* trayApp_;
  NCMenuRow* language_;
  QWidget* notice_;
  NCButton* restart_;
  NCWrappedText* restartError_;
  NCShortcutRecorder* recorder_;
  NCWrappedText* shortcutNote_;
  NCText* testLabKeys_;
  Signal<std::string>::ScopedConnection shortcutConnection_;
  Signal<NCSettings::Field>::ScopedConnection settingsConnection_;
  Signal<>::ScopedConnection loginConnection_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class AudioSettings final : public SettingsPane {
  Q_OBJECT
 public:
  AudioSettings(std::shared_ptr<NCController> controller, QWidget* parent = nullptr);
  void refresh();

  NCMenuRow* microphoneRow() const { return mic_; }
  NCMenuRow* speakersRow() const { return speakers_; }
  NCToggle* incomingToggle() const { return incoming_; }
  NCToggle* levelingToggle() const { return leveling_; }
  NCSegmented<VADAggressiveness>* voiceDetection() const { return vad_; }
  NCMenuRow* vadEngineRow() const { return vadEngine_; }

 private:
  void rebuildDeviceMenus();

  std::shared_ptr<NCController> controller_;
  NCMenuRow* mic_;
  NCMenuRow* speakers_;
  NCToggle* incoming_;
  NCToggle* leveling_;
  NCSegmented<VADAggressiveness>* vad_;
  NCMenuRow* vadEngine_;
  std::vector<veyra::pipeline::AudioDeviceInfo> menuInputs_, menuSpeakers_;
  bool menusBuilt_ = false;
  // Redraws from the controller only while the pane is on screen.
  NCShownRefresh* shownRefresh_ = nullptr;
  Signal<NCController::Field>::ScopedConnection connection_;
};

class ModelSettings final : public SettingsPane {
  Q_OBJECT
 public:
  // One row of the installed-models list.
  struct EngineRow {
    EngineOption option;
    QWidget* row = nullptr;
    NCIcon* icon = nullptr;
    NCText* tier = nullptr;
    NCText* detail = nullptr;  // or the "not installed" line
    NCText* warning = nullptr;
    NCModelStatus* status = nullptr;
    NCButton* use = nullptr;
    NCButton* useAnyway = nullptr;
  };

  ModelSettings(std::shared_ptr<NCController> controller, QWidget* parent = nullptr);
  void refresh();

  // The note under the mode control, as shown.
  QString resolutionNoteText() const;
  NCSegmented<NCMode>* modePicker() const { return mode_; }
  const std::vector<EngineRow>& rows() const { return rows_; }
  const EngineRow* row(const std::string& id) const;
  // The note under the lists, as shown.
  QString footnoteText() const;

 private:
  // A card of these rows, each added to rows().
  NCCard* engineCard(const std::vector<EngineOption>& options);

  std::shared_ptr<NCController> controller_;
  NCSegmented<NCMode>* mode_;
  NCHelpBadge* modeHelp_;
  NCWrappedText* note_;
  NCWrappedText* footnote_ = nullptr;
  std::vector<EngineRow> rows_;
  // Redraws from the controller only while the pane is on screen.
  NCShownRefresh* shownRefresh_ = nullptr;
  Signal<NCController::Field>::ScopedConnection connection_;
};

class AboutSettings final : public SettingsPane {
  Q_OBJECT
 public:
  AboutSettings(const SettingsEnvironment& environment, QWidget* parent = nullptr);
  // The value texts of the three rows, in order.
  std::vector<QString> values() const;
  NCWrappedText* note() const { return note_; }

 private:
  std::vector<NCText*> values_;
  NCWrappedText* note_;
};

}  // namespace veyra::nc
