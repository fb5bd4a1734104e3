#pragma once

// The tray panel: a 300-pt dark panel under the tray icon with the run state,
// a switch, the microphone and model menus, the voice-detection picker and the
// four items; and the tray icon that shows the mark and opens the panel (main thread).

#include <QAbstractButton>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/MainWindow/ViewTexts.h"

class QLabel;
class QMenu;

namespace veyra::nc {

class NCShownRefresh;
class NCText;
class NCToggle;
template <class T>
class NCSegmented;

// A settings row of the panel: title, optional dot, value and a chevron; a click opens its menu.
class PanelMenuRow final : public QAbstractButton {
 public:
  PanelMenuRow(const QString& title, bool showsDot, QWidget* parent = nullptr);
  void setValue(const QString& value, bool dotOn = false);
  QString value() const { return value_; }
  QMenu* menu() const { return menu_; }
  QSize sizeHint() const override { return {280, 34}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString title_;
  QString value_;
  bool showsDot_;
  bool dotOn_ = false;
  QMenu* menu_;
};

// One of the panel's items: a title and an optional shortcut hint; lit while hovered.
class PanelItem final : public QAbstractButton {
 public:
  PanelItem(const QString& title, const QString& shortcut, QWidget* parent = nullptr);
  bool isHovering() const { return hovering_; }
  QString shortcut() const { return shortcut_; }
  QSize sizeHint() const override { return {288, 30}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString shortcut_;
  bool hovering_ = false;
};

class MenuBarPanel final : public QWidget {
 public:
  struct Environment {
    std::function<void(const std::string&)> openWindow;  // "test-lab", "settings"
    std::function<void()> showMainWindow;                // NCMainWindow::show
    std::function<void()> quit;
  };

  MenuBarPanel(std::shared_ptr<NCController> controller, Environment environment,
               QWidget* parent = nullptr);

  void refresh();
  // Shows the panel under a tray icon's rectangle (at the pointer when the
  // rectangle is empty), kept inside that screen; where the compositor places
  // windows, wherever it opens it.
  void popupUnder(const QRect& iconGeometry);

  QString stateWord() const;
  QString statusLine() const;
  NCToggle* toggle() const { return toggle_; }
  PanelMenuRow* micRow() const { return mic_; }
  PanelMenuRow* modelRow() const { return model_; }
  const std::vector<PanelItem*>& items() const { return items_; }
  QLabel* mark() const { return mark_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void scheduleRefresh();

  std::shared_ptr<NCController> controller_;
  Environment environment_;
  Signal<NCController::Field>::ScopedConnection connection_;
  NCShownRefresh* shownRefresh_ = nullptr;
  std::vector<veyra::pipeline::AudioDeviceInfo> menuInputs_;
  bool micMenuBuilt_ = false;
  // What the mark was last drawn for: it is drawn again only when they change.
  std::optional<std::pair<MenuBarMarkFlags, qreal>> markDrawnFor_;

  QLabel* mark_;
  NCText* word_;
  NCText* status_;
  NCToggle* toggle_;
  PanelMenuRow* mic_;
  PanelMenuRow* model_;
  NCSegmented<VADAggressiveness>* vad_;
  std::vector<PanelItem*> items_;
};

// The tray icon: the mark of the controller's three flags, redrawn when they
// change; a click opens (or closes) the panel under it.
class NCTrayIcon final : public QObject {
 public:
  NCTrayIcon(std::shared_ptr<NCController> controller, MenuBarPanel::Environment environment);
  ~NCTrayIcon() override;
  QSystemTrayIcon& icon() { return icon_; }
  MenuBarPanel* panel() const { return panel_; }
  const MenuBarMarkFlags& flags() const { return flags_; }
  // Opens the panel under the icon, or closes it when it is open.
  void togglePanel();

 private:
  void update();
  void toggleAfterRelease(int triesLeft);

  std::shared_ptr<NCController> controller_;
  QSystemTrayIcon icon_;
  QPointer<MenuBarPanel> panel_;
  MenuBarMarkFlags flags_;
  bool drawn_ = false;
  Signal<NCController::Field>::ScopedConnection connection_;
};

}  // namespace veyra::nc
