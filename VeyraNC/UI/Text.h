#pragma once

// NCText: one line of text in a design-system style. It sizes itself to the
// text at the style's true (fractional) size and can cut the text at the end
// with an ellipsis when it gets less width than the text needs.

#include <QWidget>

#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

class NCText : public QWidget {
  Q_OBJECT
 public:
  NCText(const QString& text, const NCTextStyle& style, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  const NCTextStyle& style() const { return style_; }
  void setStyle(const NCTextStyle& style);
  void setAlignment(Qt::Alignment alignment);
  Qt::Alignment alignment() const { return alignment_; }
  void setElided(bool elided);

  // The text as drawn at the current width (ellipsis included).
  QString shownText() const;
  // The text's width at the style's size, in points.
  double naturalWidth() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  NCTextStyle style_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  bool elided_ = false;
};

}  // namespace veyra::nc
