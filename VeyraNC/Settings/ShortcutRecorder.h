#pragma once
// The recorder control of a global shortcut: shows the shortcut assigned now
// ("Ctrl+Alt+N"); a click starts recording, and the next key pressed with at
// least one of Ctrl, Alt or Meta (or a function key) becomes the shortcut,
// stored by the shortcut service and effective at once. Escape or a click
// elsewhere ends recording unchanged; Backspace or Delete while recording,
// and the clear button, leave the name without a shortcut. Main thread.

#include <QWidget>

#include <string>

#include "VeyraNC/Support/Signal.h"

namespace veyra::nc {

class NCGlobalShortcutService;

class NCShortcutRecorder final : public QWidget {
  Q_OBJECT
 public:
  NCShortcutRecorder(std::string name, NCGlobalShortcutService& service, QWidget* parent = nullptr);

  bool isRecording() const { return recording_; }
  // Where no global shortcut can work: shows "Not available" and takes no
  // clicks or keys, so no shortcut is offered that would do nothing.
  void setUnavailable(bool unavailable);
  bool isUnavailable() const { return unavailable_; }
  // The text on display.
  QString shownText() const;
  // The clear button's area (empty while there is nothing to clear).
  QRect clearButtonRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void focusOutEvent(QFocusEvent*) override;

 private:
  void setRecording(bool on);

  std::string name_;
  NCGlobalShortcutService& service_;
  bool recording_ = false;
  bool unavailable_ = false;
  Signal<std::string>::ScopedConnection connection_;
};

}  // namespace veyra::nc
