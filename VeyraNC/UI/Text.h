#pragma once

// NCText: one line of text in a design-system style. It sizes itself to the
// text at the style's true (fractional) size and can cut the text at the end
// with an ellipsis when it gets less width than the text needs.
// NCWrappedText: text in a design-system style wrapped onto as many lines as
// its width needs; its height follows its width.

#include <QWidget>

#include <optional>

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
  // The text's width at the style's size, in points (measured once per text and style).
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
  mutable std::optional<double> naturalWidth_;
};

// How NCWrappedText sets its lines.
struct NCWrapping {
  // Points of extra space between two lines.
  double lineSpacing = 0;
  // Every line as high as its own text, rounded up to whole pixels (a line
  // with a taller fallback glyph grows); otherwise every line the font's
  // height, fractional, so that lines sit a little closer.
  bool wholePixelLines = false;
  // A word wider than the line breaks where it must, so nothing is ever cut;
  // otherwise it runs past the edge.
  bool breaksLongWords = false;
};

// Text wrapped onto as many lines as its width needs, in a design-system style
// (the font at its whole pixel size, as Qt sets it) and colour, drawn inside
// its contents margins; its height follows its width. Nothing for empty text.
class NCWrappedText : public QWidget {
  Q_OBJECT
 public:
  NCWrappedText(const QString& text, const NCTextStyle& style, NCWrapping wrapping = {},
                QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  const NCTextStyle& style() const { return style_; }
  const NCWrapping& wrapping() const { return wrapping_; }
  // The number of lines at the current width.
  int lineCount() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // At the current width (400 before it has one).
  QSize sizeHint() const override;
  // 40 wide, as high as the text at the current width (at least 40).
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  NCTextStyle style_;
  NCWrapping wrapping_;
};

}  // namespace veyra::nc
