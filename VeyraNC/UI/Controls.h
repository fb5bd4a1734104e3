#pragma once

// The small interactive controls: three button styles applied to NCButton,
// the filled NCPrimaryButton, the switch NCToggle, the segmented picker
// NCSegmented (with its compact variant) and the decorative NCStepperGlyph.
// Sizes are points (= logical pixels).

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeyraNC/UI/Binding.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

// What a styled button shows: a text, or a system symbol (e.g. "questionmark").
struct NCButtonLabel {
  QString text;
  std::string symbol;

  static NCButtonLabel ofText(QString t) { return {std::move(t), {}}; }
  static NCButtonLabel ofSymbol(std::string s) { return {{}, std::move(s)}; }
};

// The state a style draws.
struct NCButtonState {
  bool pressed = false;
  bool enabled = true;
};

class NCButtonStyle {
 public:
  virtual ~NCButtonStyle() = default;
  // The whole button (padding included) for a label.
  virtual QSizeF size(const NCButtonLabel& label) const = 0;
  virtual void paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
                     NCButtonState state) const = 0;
};

// Circular 22-pt icon button: label sans 11 semibold textSecondary, filled
// controlPressedBackground while pressed else controlBackground, inner border
// controlBorder. No disabled or hover look.
class NCIconButtonStyle final : public NCButtonStyle {
 public:
  QSizeF size(const NCButtonLabel& label) const override;
  void paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
             NCButtonState state) const override;
};

// Text-only button: sans 12.5 regular, text while pressed else textSecondary,
// 40 % when disabled, padding 6 × 5; the whole padded rectangle is hit area.
class NCQuietButtonStyle final : public NCButtonStyle {
 public:
  QSizeF size(const NCButtonLabel& label) const override;
  void paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
             NCButtonState state) const override;
};

// Rectangular secondary button: sans 12.5 medium in text, padding 10 × 5,
// controlPressedBackground while pressed else controlBackground, corner 7,
// inner border controlBorder. No disabled look, no animation.
class NCSecondaryButtonStyle final : public NCButtonStyle {
 public:
  QSizeF size(const NCButtonLabel& label) const override;
  void paint(QPainter& painter, const QRectF& bounds, const NCButtonLabel& label,
             NCButtonState state) const override;
};

// An ordinary button drawn by a style. Emits clicked() as any button does.
class NCButton : public QAbstractButton {
  Q_OBJECT
 public:
  NCButton(NCButtonLabel label, std::shared_ptr<const NCButtonStyle> style,
           QWidget* parent = nullptr);

  const NCButtonLabel& label() const { return label_; }
  void setLabel(NCButtonLabel label);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NCButtonLabel label_;
  std::shared_ptr<const NCButtonStyle> style_;
};

// Filled call-to-action button: title sans 13 semibold in onAccent on accent,
// padding 20 × 8, corner 8; 40 % when disabled (itself or a container), when
// it also calls nothing. No pressed colour.
class NCPrimaryButton : public QAbstractButton {
  Q_OBJECT
 public:
  NCPrimaryButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> action_;
};

// The switch, 40 × 23: a capsule track (accent on, toggleOffTrack off) with an
// 18-pt knob (onAccent on, toggleOffKnob off) 2.5 pt from the edge it touches.
// A click writes the negation of the bound value. Every change of the shown
// value, by a click or from elsewhere (sync), slides the knob and cross-fades
// the colours over 0.18 s, ease-out.
class NCToggle : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kDurationMs = 180;

  explicit NCToggle(NCBinding<bool> isOn, QWidget* parent = nullptr);

  // Re-reads the binding; a changed value animates.
  void sync();
  // The value shown (the animation's target).
  bool shownValue() const { return shown_; }
  // 0 = off … 1 = on, as drawn now.
  double position() const { return position_; }
  // Left edge of the knob in the widget, as drawn now.
  double knobX() const;
  QVariantAnimation* transition() { return &animation_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NCBinding<bool> binding_;
  bool shown_ = false;
  double position_ = 0;
  QVariantAnimation animation_;
};

// The segmented picker without its value type: labels, the selected segment
// and the drawing. NCSegmented<T> adds the options' values and the binding.
class NCSegmentedBase : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDurationMs = 150;

  NCSegmentedBase(QStringList labels, bool mini, QWidget* parent);

  bool mini() const { return mini_; }
  int count() const { return static_cast<int>(labels_.size()); }
  // The selected segment shown (animation target); nothing when the
  // selection matches no option.
  std::optional<int> selectedIndex() const { return selected_; }
  // Segment rectangles in the widget at its current width.
  QRectF segmentRect(int index) const;
  // The highlight behind the selected segment as drawn now; nothing when
  // no segment is highlighted.
  std::optional<QRectF> highlightRect() const;
  QVariantAnimation* transition() { return &animation_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // The user clicked segment `index`.
  virtual void activate(int index) = 0;
  void showSelection(std::optional<int> index);

  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  std::optional<int> segmentAt(QPointF point) const;
  double labelWidth(int index) const;
  double contentHeight() const;

  QStringList labels_;
  bool mini_;
  bool initialised_ = false;
  std::optional<int> selected_;
  std::optional<int> previous_;
  double progress_ = 1;  // 0 = previous selection … 1 = current
  std::optional<int> pressed_;
  QVariantAnimation animation_;
};

// A segmented picker over values of T (equality-comparable). A click on a
// segment writes its value through `selection`; a selection that matches no
// option highlights nothing.
template <class T>
class NCSegmented final : public NCSegmentedBase {
 public:
  using Option = std::pair<T, QString>;

  NCSegmented(std::vector<Option> options, NCBinding<T> selection, bool mini = false,
              QWidget* parent = nullptr)
      : NCSegmentedBase(labelsOf(options), mini, parent),
        options_(std::move(options)),
        selection_(std::move(selection)) {
    sync();
  }

  // Re-reads the binding; a changed selection animates.
  void sync() { showSelection(indexOf(selection_.get())); }

 protected:
  void activate(int index) override {
    selection_.set(options_[static_cast<std::size_t>(index)].first);
    sync();
  }

 private:
  static QStringList labelsOf(const std::vector<Option>& options) {
    QStringList labels;
    for (const auto& option : options) labels.push_back(option.second);
    return labels;
  }
  std::optional<int> indexOf(const T& value) const {
    for (std::size_t i = 0; i < options_.size(); ++i)
      if (options_[i].first == value) return static_cast<int>(i);
    return std::nullopt;
  }

  std::vector<Option> options_;
  NCBinding<T> selection_;
};

// The 22-pt glyph that marks a pop-up menu: corner 6 in controlBackground with
// an inner border, "chevron.up.chevron.down" at 8 pt semibold in
// textSecondary. Not interactive.
class NCStepperGlyph : public QWidget {
  Q_OBJECT
 public:
  explicit NCStepperGlyph(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The ease-out curve of the design system's animations.
QEasingCurve easeOut();
// Linear blend of two colours (t = 0 … 1).
NCColor mix(NCColor from, NCColor to, double t);

}  // namespace veyra::nc
