// Draws the tray mark from the label's three flags (main thread).
#include "VeyraNC/MainWindow/MenuBarMark.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "VeyraNC/UI/Palette.h"
#include "VeyraNC/UI/Symbols.h"

namespace veyra::nc {

QImage menuBarMarkImage(const MenuBarMarkFlags& flags, qreal dpr) {
  if (!(dpr > 0) || dpr > 16) dpr = 2;
  QImage image(QSize(qRound(16 * dpr), qRound(14 * dpr)), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  auto color = [](bool on) { return on ? NCSystemColor::green : NCSystemColor::gray; };
  const QPointF center(8, 7);  // 1 pt of padding, then the 14 × 14 frame
  bool drawn = false;
  if (!flags.incomingEnabled) {
    drawn = drawSymbol(p, center, "mic.fill", 12, FontWeight::semibold, color(flags.micActive));
  } else {
    p.save();
    p.setClipRect(QRectF(1, 0, 7, 14));
    drawn = drawSymbol(p, center, "mic.fill", 12, FontWeight::semibold, color(flags.micActive));
    p.restore();
    p.setClipRect(QRectF(8, 0, 7, 14));
    drawn = drawSymbol(p, center, "speaker.wave.2.fill", 12, FontWeight::semibold,
                       color(flags.incomingActive)) &&
            drawn;
  }
  if (!drawn) {
    // Without the icon files: a plain disc in the same colours, so the slot is never empty.
    p.setClipping(false);
    p.setPen(Qt::NoPen);
    p.setBrush(color(flags.micActive).qcolor());
    p.drawEllipse(QRectF(3, 2, 10, 10));
  }
  return image;
}

QIcon menuBarMarkIcon(const MenuBarMarkFlags& flags) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const qreal dpr = screen ? screen->devicePixelRatio() : 2.0;
  return QIcon(QPixmap::fromImage(menuBarMarkImage(flags, dpr)));
}

}  // namespace veyra::nc
