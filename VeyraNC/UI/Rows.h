#pragma once

// The settings-list vocabulary: a card of rows separated by hairlines, the
// caption above a card, the horizontal row, the stacked row, the row ending in
// a pop-up menu, the title block on the left of a row, the value text on its
// right, the numbered step header, the information badge with its tool tip
// and a window's bottom bar.

#include <QAbstractButton>
#include <QWidget>

#include <initializer_list>
#include <optional>

#include "VeyraNC/UI/Text.h"
#include "VeyraNC/UI/Typography.h"

class QMenu;
class QVBoxLayout;
class QHBoxLayout;

namespace veyra::nc {

class NCStepperGlyph;

// The caption above a card: sans 11 semibold, tracking 0.99, upper case,
// textTertiary; 4 pt side padding, 8 pt below.
QWidget* sectionLabel(const QString& title, QWidget* parent = nullptr);

// A rounded card (corner 10, cardBackground, inner border hairline) stacking
// its children without spacing.
class NCCard : public QWidget {
  Q_OBJECT
 public:
  explicit NCCard(std::initializer_list<QWidget*> content = {}, QWidget* parent = nullptr);
  void addRow(QWidget* row);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QVBoxLayout* layout_;
  QWidget* border_;
};

// A row: children side by side, vertically centred, 12 pt apart; at least 44
// pt high; 14 pt side padding; a 0.5-pt hairline along the top unless first.
class NCRow : public QWidget {
  Q_OBJECT
 public:
  explicit NCRow(bool isFirst, std::initializer_list<QWidget*> content = {},
                 QWidget* parent = nullptr);
  void addWidget(QWidget* child);
  bool isFirst() const { return isFirst_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool isFirst_;
  QHBoxLayout* layout_;
};

// The information badge: "info.circle" at 11 pt in textFaint in an 18-pt
// square; resting the pointer anywhere on the square shows `text` as a tool
// tip.
class NCHelpBadge : public QWidget {
  Q_OBJECT
 public:
  explicit NCHelpBadge(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  class NCToolTipView* tip_;
};

// Carries a tool tip over the area it fills; draws nothing.
class NCToolTipView : public QWidget {
  Q_OBJECT
 public:
  explicit NCToolTipView(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
};

// A row title with, when given, a sub line 1 pt below (11.5 pt, textTertiary)
// and a help badge 5 pt after the title. Takes the width left in its row.
class NCKey : public QWidget {
  Q_OBJECT
 public:
  NCKey(const QString& text, std::optional<QString> sub = std::nullopt,
        std::optional<QString> help = std::nullopt, QWidget* parent = nullptr);
  NCText* title() const { return title_; }
  NCText* sub() const { return sub_; }
  NCHelpBadge* help() const { return help_; }

 private:
  NCText* title_;
  NCText* sub_ = nullptr;
  NCHelpBadge* help_ = nullptr;
};

// The value on the right of a row: 13.5 pt in textSecondary, one line cut
// with an ellipsis, at most 210 pt wide, right-aligned.
class NCValue : public NCText {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 210;
  explicit NCValue(const QString& text, QWidget* parent = nullptr);
};

// A window's bottom bar: barBackground with a 0.5-pt hairline along its top;
// its children side by side in row(), 12 pt apart, 16 pt side padding, 13
// above and below.
class NCBottomBar final : public QWidget {
 public:
  explicit NCBottomBar(QWidget* parent = nullptr);
  QHBoxLayout* row() const { return row_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QHBoxLayout* row_;
};

// A row with a title above its content (8 pt apart): 14 pt side padding, 11
// top, 13 bottom, always a hairline along its top.
class NCStackRow : public QWidget {
  Q_OBJECT
 public:
  NCStackRow(const QString& title, std::optional<QString> help,
             std::initializer_list<QWidget*> content = {}, QWidget* parent = nullptr);
  void addWidget(QWidget* child);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* layout_;
};

// Gives a pop-up menu the windows' dark look (panel colour, text colour, a
// pressed-control highlight, the sans font), whatever the system's appearance.
void applyDarkMenuLook(QMenu& menu);
// A section header in a pop-up menu: its title as an upper-case caption
// (textTertiary), not selectable. Qt's own sections draw as bare separators
// in most styles, which leaves same-named rows of two sections unexplained.
void addMenuSectionHeader(QMenu& menu, const QString& title);
// Every tooltip and every pop-up menu of the application dark (the windows'
// palette), whatever the system's appearance; menus given their own look keep it.
void applyDarkPopupLook();

// The pop-up button of NCMenuRow: the value and a stepper glyph, 12 pt apart,
// at its ideal size. A click opens the menu under it.
class NCMenuButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit NCMenuButton(const QString& value, QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }
  void setValue(const QString& value);
  NCValue* valueText() const { return value_; }
  NCStepperGlyph* glyph() const { return glyph_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override {}

 private:
  QMenu* menu_;
  NCValue* value_;
  NCStepperGlyph* glyph_;
};

// A row for a choice made from a pop-up menu: a key on the left, the current
// value and a stepper glyph at the trailing edge. Fill menu() with the items.
class NCMenuRow : public NCRow {
  Q_OBJECT
 public:
  NCMenuRow(const QString& title, std::optional<QString> sub, std::optional<QString> help,
            const QString& value, bool isFirst, QWidget* parent = nullptr);
  QMenu* menu() const { return button_->menu(); }
  NCKey* key() const { return key_; }
  NCMenuButton* button() const { return button_; }
  void setValue(const QString& value) { button_->setValue(value); }

 private:
  NCKey* key_;
  NCMenuButton* button_;
};

// A numbered step header: the title (14 pt semibold) on the left and the
// number as "%02d" (mono 11, textFaint) at the trailing end on the same
// baseline; 4 pt side padding, 8 pt below.
class NCStepHeader : public QWidget {
  Q_OBJECT
 public:
  NCStepHeader(int number, const QString& title, QWidget* parent = nullptr);
  QString numberText() const;
  // The baseline both texts sit on, in the widget.
  double baseline() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int number_;
  QString title_;
};

}  // namespace veyra::nc
