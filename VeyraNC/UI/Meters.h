#pragma once

// Display-only components for sound and status: the level meter with its
// caption line, the centred bar waveform and the model status text.

#include <QRectF>
#include <QWidget>

#include <vector>

#include "VeyraNC/UI/Palette.h"

namespace veyra::nc {

class NCText;

// Height of a meter bar (of 26 pt) for a level in dBFS: linear in dB from
// −60 to 0, full at 0 and above and for a level that is not a number, and a
// 1.6-pt stub below 6 % (about −56.4 dBFS).
double meterBarHeight(float levelDb);
// The bars of a meter `width` wide: one per level, oldest at the leading
// edge, 2 pt apart, sharing the width equally, anchored to the bottom of 26 pt.
std::vector<QRectF> meterBarRects(const std::vector<float>& history, double width);

// A 26-pt bar graph over a level history (accent, or accentSoft when soft).
class NCMeter : public QWidget {
  Q_OBJECT
 public:
  explicit NCMeter(std::vector<float> history = {}, bool soft = false, QWidget* parent = nullptr);
  void setHistory(std::vector<float> history);
  void setSoft(bool soft);
  const std::vector<float>& history() const { return history_; }
  bool soft() const { return soft_; }
  NCColor barColor() const;
  QSize sizeHint() const override { return {120, 26}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<float> history_;
  bool soft_;
};

// The caption under a meter: leading and trailing texts, mono 10 upper case
// in textFaint, 6 pt above and 3 pt below.
class NCMeterLabel : public QWidget {
  Q_OBJECT
 public:
  NCMeterLabel(const QString& leading, const QString& trailing, QWidget* parent = nullptr);
  NCText* leading() const { return leading_; }
  NCText* trailing() const { return trailing_; }

 private:
  NCText* leading_;
  NCText* trailing_;
};

// Number of placeholder bars of an empty waveform.
inline constexpr int kWaveformPlaceholderBars = 48;

struct NCWaveformBar {
  QRectF rect;
  bool placeholder = false;  // drawn in controlBorder instead of the tint
};
// The bars of a waveform `width` wide and 22 high: one per peak (48
// placeholders when there are none), 1.5 pt apart, max(22 × peak, 2) high,
// centred on the mid-line. A peak that is not finite draws the 2-pt stub.
std::vector<NCWaveformBar> waveformBars(const std::vector<float>& peaks, double width);

class NCWaveform : public QWidget {
  Q_OBJECT
 public:
  explicit NCWaveform(std::vector<float> peaks = {}, NCColor tint = NCPalette::accent,
                      QWidget* parent = nullptr);
  void setPeaks(std::vector<float> peaks);
  void setTint(NCColor tint);
  QSize sizeHint() const override { return {240, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<float> peaks_;
  NCColor tint_;
};

// A small upper-case status text (mono 10.5, textTertiary) with an optional
// 5-pt accent dot 5 pt before it.
class NCModelStatus : public QWidget {
  Q_OBJECT
 public:
  NCModelStatus(const QString& text, bool showsDot, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setShowsDot(bool showsDot);
  const QString& text() const { return text_; }
  bool showsDot() const { return showsDot_; }
  // Where the text starts (0 without a dot).
  double textX() const { return showsDot_ ? 10 : 0; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  bool showsDot_;
};

// The indeterminate progress indicator: a 16-pt ring track (textFaint) with a
// quarter arc (textSecondary) that turns once a second while shown; nothing
// runs while it is hidden.
class NCActivityIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit NCActivityIndicator(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }
  bool isAnimating() const;
  // The arc's start angle in degrees (advances while animating).
  int angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  class QTimer* timer_;
  int angle_ = 90;
};

}  // namespace veyra::nc
