#pragma once

// The row that shows the driver status and installs, updates or stops
// installing the driver. It follows the driver's changes while it lives.

#ifndef Q_MOC_RUN  // moc reads no coroutine headers
#include "VeyraNC/Driver/NCDriver.h"
#endif
#include "VeyraNC/UI/Rows.h"

#include <QString>

class QHBoxLayout;

namespace veyra::nc {
class NCWrappedText;
}

namespace veyra::nc {

class NCDriverRow : public NCRow {
  Q_OBJECT
 public:
  // copyCommand: a failure the user ends with a command of their own (the
  // state's command), which the button puts on the clipboard. start: an
  // installed driver whose host does not run; the button starts the host.
  enum class Accessory { status, install, update, installing, copyCommand, start };

  NCDriverRow(NCDriver& driver, bool isFirst, QWidget* parent = nullptr);
  ~NCDriverRow() override;

  // The line under the title: "Installed and working" for any ready driver.
  static QString statusText(const NCDriver::State& state);
  // A missing driver's line: "Required — …" only when no driver is installed.
  static QString missingText(const NCDriver::State& state);
  // The title's help: what the driver is for, then, for a ready driver, how
  // its host was started and which installed driver runs.
  static QString helpText(const NCDriver::State& state);
  static Accessory accessory(const NCDriver::State& state);

  NCKey* key() const { return key_; }
  // Failure words, wrapped, in place of the key's one-line sub (which holds
  // the same text, hidden).
  NCWrappedText* detail() const { return detail_; }
  // The accessory's container (rebuilt on every change of state).
  QWidget* accessoryView() const { return accessory_; }
  Accessory shownAccessory() const { return shown_; }

 private:
  void follow();
  static QWidget* copyCommandButton(const std::string& command);

  NCDriver& driver_;
  NCDriver::ObserverId observer_;
  NCKey* key_;
  NCWrappedText* detail_ = nullptr;
  QWidget* accessory_ = nullptr;
  Accessory shown_ = Accessory::status;
};

}  // namespace veyra::nc
