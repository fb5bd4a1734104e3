#pragma once

// Small widgets of the Test Lab window: the Record button (a dot before its
// word) and the fixed work-in-progress bar. Main thread (Qt).

#include <QAbstractButton>
#include <QWidget>

#include <functional>

#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

// The secondary-style button of step 1: an 8-pt dot in `error`, 7 pt, then
// "Record" or "Stop".
class NCRecordButton final : public QAbstractButton {
 public:
  NCRecordButton(std::function<void()> action, QWidget* parent = nullptr);
  void setWord(const QString& word);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> action_;
};

// A capsule 96 × 3 in trackFill with a 34-pt accent capsule at its leading
// end: a fixed sign of work in progress.
class NCWorkBar final : public QWidget {
 public:
  explicit NCWorkBar(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {96, 3}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace veyra::nc
