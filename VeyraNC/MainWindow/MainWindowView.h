#pragma once

// The main window's content (driver card, hero with both legs' channel strips,
// devices and noise-cancellation cards, failure and notice, footer) and the
// window around it, which the main-window holder (MainWindowHolder.h) keeps
// for the life of the process. Main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeyraNC/Driver/NCDriver.h"
#include "VeyraNC/EngineControl/NCController.h"
#include "VeyraNC/MainWindow/MainWindowHolder.h"
#include "VeyraNC/MainWindow/ViewTexts.h"

class QLabel;
class QMenu;
class QScrollArea;
class QTimer;

namespace veyra::nc {

class NCText;
class NCShownRefresh;
class NCMeter;
class NCMeterLabel;
class NCMenuRow;
class NCToggle;
class NCPrimaryButton;
class NCModelStatus;
class NCButton;
class NCCard;
class NCDot;
class NCHelpBadge;
template <class T>
class NCSegmented;

// One leg's strip: title, destination and badge over the raw and cleaned meters.
class ChannelStrip final : public QWidget {
 public:
  explicit ChannelStrip(bool separated, QWidget* parent = nullptr);
  void show(const ChannelStripTexts& texts, const std::vector<float>& raw,
            const std::vector<float>& clean);
  const ChannelStripTexts& texts() const { return texts_; }
  NCMeter* rawMeter() const { return rawMeter_; }
  NCMeter* cleanMeter() const { return cleanMeter_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool separated_;
  ChannelStripTexts texts_;
  NCText* title_;
  NCText* destination_;
  NCText* badge_;
  NCMeterLabel* rawLabel_;
  NCMeterLabel* cleanLabel_;
  NCMeter* rawMeter_;
  NCMeter* cleanMeter_;
};

// The live panel at the top of the window.
class HeroView final : public QWidget {
 public:
  explicit HeroView(QWidget* parent = nullptr);
  void show(const NCViewSnapshot& s);
  QString title() const;
  QString caption() const;
  ChannelStrip* micStrip() const { return mic_; }
  ChannelStrip* incomingStrip() const { return incoming_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NCText* title_;
  NCText* caption_;
  ChannelStrip* mic_;
  ChannelStrip* incoming_;
};

// The whole content of the main window, redrawn from the controller on every
// change it announces (at the status tick's 10 Hz while a leg runs) and on
// every change of the driver's state.
class MainWindowContent final : public QWidget {
 public:
  struct Environment {
    // Opens a window by identifier ("test-lab").
    std::function<void(const std::string&)> openWindow;
    // The page "Send Feedback…" opens; empty hides the item.
    std::string feedbackURL;
    // Makes the footer's hint for the start/stop shortcut (the shell's
    // NCShortcutHint); without it the footer has no hint.
    std::function<QWidget*(QWidget* parent)> shortcutHint;
  };

  MainWindowContent(std::shared_ptr<NCController> controller, NCDriver& driver,
                    Environment environment, QWidget* parent = nullptr);
  ~MainWindowContent() override;

  // Redraws from a fresh snapshot now.
  void refresh();
  const NCViewSnapshot& snapshot() const { return snapshot_; }

  // The parts, for tests and screenshots.
  HeroView* hero() const { return hero_; }
  NCCard* driverCard() const { return driverCard_; }
  NCMenuRow* microphoneRow() const { return micRow_; }
  NCMenuRow* speakersRow() const { return speakerRow_; }
  NCPrimaryButton* primaryButton() const { return primary_; }
  NCModelStatus* modelStatusView() const { return modelStatus_; }
  QWidget* loadingBar() const { return loadingBar_; }
  QLabel* failureText() const { return failure_; }
  QLabel* noticeText() const { return notice_; }
  NCText* uptime() const { return uptime_; }
  NCText* version() const { return version_; }
  QMenu* helpMenu() const { return helpMenu_; }
  QWidget* helpButton() const { return help_; }
  NCText* tierText() const { return tier_; }
  QWidget* shortcutHint() const { return shortcutHint_; }
  // The cards, scrolling when the screen is too short for them; under them the
  // failure text and the notice, which never scroll, and the footer.
  QScrollArea* bodyArea() const { return body_; }
  QWidget* messages() const { return messages_; }
  QWidget* footer() const { return footer_; }

  // What the footer button does, by the run state at the moment of the press.
  void primaryAction();
  // Opens the feedback page with QDesktopServices when the address parses as a URL.
  static bool openFeedbackPage(const std::string& address);

 private:
  void scheduleRefresh();
  void rebuildDeviceMenus();

  std::shared_ptr<NCController> controller_;
  NCDriver& driver_;
  Environment environment_;
  NCViewSnapshot snapshot_;
  NCShownRefresh* shownRefresh_ = nullptr;
  Signal<NCController::Field>::ScopedConnection connection_;
  NCDriver::ObserverId driverObserver_;
  std::vector<veyra::pipeline::AudioDeviceInfo> menuInputs_, menuSpeakers_;
  bool menusBuilt_ = false;

  NCCard* driverCard_ = nullptr;
  QWidget* driverGap_ = nullptr;
  HeroView* hero_ = nullptr;
  NCMenuRow* micRow_ = nullptr;
  NCMenuRow* speakerRow_ = nullptr;
  NCToggle* incomingToggle_ = nullptr;
  NCSegmented<NCMode>* modePicker_ = nullptr;
  NCSegmented<VADAggressiveness>* vadPicker_ = nullptr;
  NCHelpBadge* modeHelp_ = nullptr;
  NCText* tier_ = nullptr;
  NCText* reason_ = nullptr;
  NCModelStatus* modelStatus_ = nullptr;
  QWidget* loadingBar_ = nullptr;
  QLabel* vadSummary_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* notice_ = nullptr;
  NCPrimaryButton* primary_ = nullptr;
  QWidget* help_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  NCText* version_ = nullptr;
  NCDot* dot_ = nullptr;
  NCText* uptime_ = nullptr;
  QWidget* shortcutHint_ = nullptr;
  QScrollArea* body_ = nullptr;
  QWidget* messages_ = nullptr;
  QWidget* footer_ = nullptr;
};

// The main window itself: a fixed-width dark top-level window titled "Veyra NC"
// whose close button hides it through NCMainWindow.
class MainWindowFrame final : public QWidget {
 public:
  MainWindowFrame(std::shared_ptr<NCController> controller, NCDriver& driver,
                  MainWindowContent::Environment environment, QWidget* parent = nullptr);
  MainWindowContent* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MainWindowContent* content_;
};

}  // namespace veyra::nc
