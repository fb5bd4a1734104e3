// The recorder control of a global shortcut (main thread).
#include "VeyraNC/Settings/ShortcutRecorder.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Typography.h"

namespace veyra::nc {

namespace {

constexpr int kWidth = 124;
// Also the side of the square clear area at the right edge: at a width of 124 it covers x 100 to
// 123.
constexpr int kHeight = 24;

NCTextStyle recorderStyle(bool faint) {
  return NCTextStyle{monoFont(11), 0.22, faint ? NCPalette::textTertiary : NCPalette::text};
}

// A modifier pressed on its own arrives as a key event too. keyPressEvent ignores these, so
// recording goes on until the main key: Ctrl, then Shift, then K records only at K.
bool isModifierKey(int key) {
  return key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
         key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_Super_L ||
         key == Qt::Key_Super_R || key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R;
}

}  // namespace

// The service is kept by reference and read on each paint, so it must outlive the control.
NCShortcutRecorder::NCShortcutRecorder(std::string name, NCGlobalShortcutService& service,
                                       QWidget* parent)
    : QWidget(parent), name_(std::move(name)), service_(service) {
  setFocusPolicy(Qt::ClickFocus);
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
  // The signal carries the name of the shortcut that changed; changes to other names need no
  // repaint here.
  connection_ = service_.changed().connect([this](const std::string& changed) {
    if (changed == name_) update();
  });
}

QSize NCShortcutRecorder::sizeHint() const { return {kWidth, kHeight}; }

// The stored shortcut is left alone, so it shows again once the control is available. Recording
// has to end here, or the keyboard would stay grabbed by a disabled control.
void NCShortcutRecorder::setUnavailable(bool unavailable) {
  if (unavailable_ == unavailable) return;
  unavailable_ = unavailable;
  if (unavailable) setRecording(false);
  setEnabled(!unavailable);
  setCursor(unavailable ? Qt::ArrowCursor : Qt::PointingHandCursor);
  update();
}

QString NCShortcutRecorder::shownText() const {
  if (unavailable_) return QCoreApplication::translate("VeyraNC", "Not available");
  if (recording_) return QCoreApplication::translate("VeyraNC", "Press a shortcut…");
  const auto shortcut = service_.shortcut(name_);
  return shortcut ? shortcut->displayString()
                  : QCoreApplication::translate("VeyraNC", "Record Shortcut");
}

// An empty rectangle contains no point, so while there is nothing to clear, mousePressEvent treats
// a click anywhere as a recording toggle.
QRect NCShortcutRecorder::clearButtonRect() const {
  if (unavailable_ || recording_ || !service_.shortcut(name_)) return {};
  return {width() - kHeight, 0, kHeight, kHeight};
}

void NCShortcutRecorder::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  fillPath(p, continuousRoundedRect(r, 6),
           recording_ ? NCPalette::controlPressedBackground : NCPalette::controlBackground);
  strokeInnerBorder(p, r, 6, recording_ ? NCPalette::accentSoft : NCPalette::controlBorder);
  const bool empty = unavailable_ || (!recording_ && !service_.shortcut(name_));
  const QRect clear = clearButtonRect();
  // With the clear button the text is centred between x 8 and 100, without it between 8 and 116.
  QRectF textRect = r.adjusted(8, 0, clear.isEmpty() ? -8 : -clear.width(), 0);
  drawText(p, textRect, Qt::AlignCenter, shownText(), recorderStyle(recording_ || empty), true);
  if (!clear.isEmpty()) {
    // A small cross in a circle.
    const QPointF c = QRectF(clear).center();
    p.setPen(Qt::NoPen);
    p.setBrush(NCPalette::hoverFill.qcolor());
    p.drawEllipse(c, 7, 7);
    QPen pen(NCPalette::textSecondary.qcolor(), 1.3);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(c + QPointF(-2.8, -2.8), c + QPointF(2.8, 2.8));
    p.drawLine(c + QPointF(-2.8, 2.8), c + QPointF(2.8, -2.8));
  }
}

void NCShortcutRecorder::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (clearButtonRect().contains(event->position().toPoint())) {
    service_.setShortcut(name_, std::nullopt);
    update();
    return;
  }
  // While recording the clear area is empty, so a second click anywhere on the control cancels.
  setRecording(!recording_);
}

void NCShortcutRecorder::keyPressEvent(QKeyEvent* event) {
  if (!recording_) return QWidget::keyPressEvent(event);
  const int key = event->key();
  // Other flags, such as the keypad's, are dropped so that they neither defeat the NoModifier
  // tests below nor end up in the stored shortcut.
  const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier |
                                               Qt::MetaModifier | Qt::ShiftModifier);
  if (key == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    setRecording(false);
    return;
  }
  // Only the bare keys clear; Ctrl+Backspace passes on and is recorded as a shortcut.
  if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && modifiers == Qt::NoModifier) {
    service_.setShortcut(name_, std::nullopt);
    setRecording(false);
    return;
  }
  if (isModifierKey(key) || key == 0 || key == Qt::Key_unknown) return;
  const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F35;
  // Shift alone does not count: Shift+K is refused and recording goes on, while Ctrl+Shift+K, F5
  // and Shift+F5 are taken.
  const bool held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!held && !functionKey) return;  // a plain key would fire while typing anywhere
  service_.setShortcut(name_, NCShortcut{key, modifiers});
  setRecording(false);
}

void NCShortcutRecorder::focusOutEvent(QFocusEvent* event) {
  setRecording(false);
  QWidget::focusOutEvent(event);
}

void NCShortcutRecorder::setRecording(bool on) {
  // Callers such as focusOutEvent ask for off without checking the state; this return keeps each
  // release paired with an earlier grab.
  if (recording_ == on) return;
  recording_ = on;
  if (on) {
    // Without the focus, a click elsewhere would bring no focusOutEvent to end the recording.
    setFocus(Qt::MouseFocusReason);
    grabKeyboard();
  } else {
    releaseKeyboard();
  }
  update();
}

}  // namespace veyra::nc
