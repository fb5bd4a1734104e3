#pragma once

// Small marks of the design system: NCDot, a filled circle (a state's light),
// and NCIcon, a Lucide icon or a system symbol in one colour. Main thread.

#include <QWidget>

#include "VeyraNC/UI/Palette.h"

namespace veyra::nc {

// A filled circle `diameter` wide at the top left of the square it takes
// (its diameter rounded up), which is all it asks of a layout.
class NCDot final : public QWidget {
  Q_OBJECT
 public:
  NCDot(double diameter, NCColor color, QWidget* parent = nullptr);
  // Repaints in the new colour; the same colour changes nothing.
  void setColor(NCColor color);
  NCColor color() const { return color_; }
  double diameter() const { return diameter_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double diameter_;
  NCColor color_;
};

}  // namespace veyra::nc
