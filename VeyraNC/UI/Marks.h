#pragma once

// Small marks of the design system: NCDot, a filled circle (a state's light),
// and NCIcon, a Lucide icon or a system symbol in one colour. Main thread.

#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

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

// An icon in one colour, centred in the square it takes (its side rounded up):
// the Lucide icon "lucide-<name>" of the resource folder `size` wide, or a
// system symbol at a font size, drawn as drawSymbol draws it. It takes no
// mouse events.
class NCIcon final : public QWidget {
  Q_OBJECT
 public:
  NCIcon(std::string lucideName, double size, NCColor color, QWidget* parent = nullptr);
  // The system symbol `systemName` at `pointSize`, in its square of symbolSide(pointSize).
  static NCIcon* symbol(std::string systemName, double pointSize, NCColor color,
                        QWidget* parent = nullptr);

  // Repaints in the new colour; the same colour changes nothing.
  void setColor(NCColor color);
  NCColor color() const { return color_; }
  // The Lucide icon's or the system symbol's name.
  const std::string& name() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NCIcon(std::string name, bool isSymbol, double size, NCColor color, QWidget* parent);
  // The side of the square the icon takes.
  double side() const;

  std::string name_;
  bool isSymbol_;
  double size_;  // the icon's side, or the symbol's font size
  NCColor color_;
};

}  // namespace veyra::nc
