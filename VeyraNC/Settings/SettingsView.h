#pragma once
// The settings window's content: a row of four tab buttons drawn by the
// application (General, Audio, Models, About) above the selected pane, 452 pt
// wide, its height following the pane. The selected tab is kept in the user
// defaults ("nc.settingsTab") and survives relaunches; the window's title
// follows it, followed by the version. Below the pane, a notice line in the
// error colour shows while the settings store cannot save changes (and why).
// Also the pieces every pane is built from: SettingsPane, SettingsFooter and
// the note text styles. Main thread only.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeyraNC/Settings/SettingsTexts.h"
#include "VeyraNC/UI/Palette.h"

class QVBoxLayout;
class QHBoxLayout;
class QScrollArea;

namespace platform::foundation {
class UserDefaults;
}

namespace veyra::nc {

class NCController;
class NCSettings;
class NCWrappedText;
class NCLoginItem;
class NCScreenFitArea;
class NCGlobalShortcutService;

// A text of the settings window in the interface language (English source).
QString settingsText(const char* source);

// What the settings window works with. Only the controller is required.
struct SettingsEnvironment {
  std::shared_ptr<NCController> controller;
  // Default: the controller's settings.
  NCSettings* settings = nullptr;
  // Where the selected tab is kept; default the settings' store.
  std::shared_ptr<platform::foundation::UserDefaults> defaults;
  // Default NCLoginItem::shared() / NCGlobalShortcutService::shared().
  NCLoginItem* loginItem = nullptr;
  NCGlobalShortcutService* shortcuts = nullptr;
  // Whether a system tray shows the application's icon (without one it stays
  // in the task bar); default QSystemTrayIcon::isSystemTrayAvailable().
  std::function<bool()> trayAvailable;
  // Whether global shortcuts can work on this desktop at all (an X11 display
  // or the desktop portal); default: the shortcut service says so, or has not
  // heard from the portal yet.
  std::function<bool()> shortcutsAvailable;
  // The shipped translations; default the application's own folder.
  std::optional<std::filesystem::path> translations;
  // The short version and build number; default the build's own.
  std::optional<std::string> shortVersion;
  std::optional<std::string> build;
  // "Restart now": starts a new instance that takes over from this one. A
  // failure is reported through the callback (this instance keeps running).
  std::function<void(std::function<void(std::string)> onFailure)> relaunch;
};

// The note under a card: sans 11.5, textTertiary, 3.5 pt between lines,
// padded 4 pt left and right and 7 pt above.
NCWrappedText* sectionNote(const QString& text, QWidget* parent = nullptr);
// Mono 11 (+0.22) in textFaint, wrapping: the Models and About panes' notes.
NCWrappedText* monoNote(const QString& text, QWidget* parent = nullptr);
// Sans 11.5 in error, wrapping: a failure under the switch that caused it.
NCWrappedText* errorNote(QWidget* parent = nullptr);

// A pane: its content stacked without spacing (16 pt sides and top, 14 pt
// bottom) above an optional footer.
class SettingsPane : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPane(QWidget* parent = nullptr);
  // Adds a content item; `spacingAbove` points above it.
  void add(QWidget* item, int spacingAbove = 0);
  void setFooter(QWidget* footer);
  QWidget* footer() const { return footer_; }

 private:
  QVBoxLayout* content_;
  QVBoxLayout* outer_;
  QWidget* footer_ = nullptr;
};

// A footer: its items side by side, 12 pt apart, 16 pt sides and bottom, at
// least 27 pt high.
class SettingsFooter : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsFooter(QWidget* parent = nullptr);
  QHBoxLayout* row() const { return row_; }

 private:
  QHBoxLayout* row_;
};

// One tab button: icon over title, filled while selected.
class SettingsTabButton final : public QAbstractButton {
  Q_OBJECT
 public:
  SettingsTabButton(SettingsTab tab, QWidget* parent = nullptr);
  SettingsTab tab() const { return tab_; }
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  NCColor foreground() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SettingsTab tab_;
  bool selected_ = false;
};

class SettingsView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 452;

  explicit SettingsView(SettingsEnvironment environment, QWidget* parent = nullptr);
  ~SettingsView() override;

  SettingsTab tab() const { return tab_; }
  // What a tab button's click does: stores the tab and shows its pane.
  void selectTab(SettingsTab tab);
  SettingsTabButton* tabButton(SettingsTab tab) const;
  QWidget* pane() const { return pane_; }
  // The pane scrolls inside this area when the window would be taller than
  // the screen's free area (the Models pane on a 768-px screen).
  QScrollArea* paneScroller() const;
  // "General — v1.2": the tab's title, then the version subtitle.
  QString windowTitleText() const;
  QString subtitle() const;
  const SettingsEnvironment& environment() const { return env_; }
  // The notice under the pane: shown while changes are not being saved.
  NCWrappedText* saveNotice() const { return saveNotice_; }
  // Its text for the store's failure.
  static QString saveNoticeText(const std::string& failure);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void showPane();
  void applyWindowTitle();
  void fitWindow();
  void updateSaveNotice();

  SettingsEnvironment env_;
  SettingsTab tab_;
  std::vector<SettingsTabButton*> buttons_;
  QVBoxLayout* layout_;
  QPointer<QWidget> pane_;
  NCScreenFitArea* scroller_ = nullptr;
  NCWrappedText* saveNotice_ = nullptr;
  std::uint64_t saveObserver_ = 0;
};

// A top-level settings window around a SettingsView (tests, screenshots).
QWidget* makeSettingsWindow(SettingsEnvironment environment);

}  // namespace veyra::nc
