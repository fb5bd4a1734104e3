#pragma once

// The application's one fixed dark palette. Values are sRGB; the same values
// hold whatever the system appearance.

#include <cstdint>

class QColor;

namespace veyra::nc {

// An sRGB colour with an opacity; channels 0 … 1.
struct NCColor {
  double red = 0, green = 0, blue = 0, opacity = 1;

  // #RRGGBB at an opacity.
  static constexpr NCColor hex(std::uint32_t rgb, double opacity = 1.0) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
            opacity};
  }
  // The same colour at another opacity.
  constexpr NCColor opacityOf(double o) const { return {red, green, blue, o}; }

  QColor qcolor() const;

  friend constexpr bool operator==(const NCColor&, const NCColor&) = default;
};

namespace NCPalette {

inline constexpr NCColor windowBackground = NCColor::hex(0x121215);
inline constexpr NCColor toolbarBackground = NCColor::hex(0x1A1A1E);
inline constexpr NCColor barBackground = NCColor::hex(0x101013);
inline constexpr NCColor cardBackground = NCColor::hex(0x1B1B1F);
inline constexpr NCColor controlBackground = NCColor::hex(0x212126);
inline constexpr NCColor controlPressedBackground = NCColor::hex(0x2A2A30);
inline constexpr NCColor wellBackground = NCColor::hex(0x0E0E11);
inline constexpr NCColor hairline = NCColor::hex(0xFFFFFF, 0.07);
inline constexpr NCColor controlBorder = NCColor::hex(0xFFFFFF, 0.11);
inline constexpr NCColor text = NCColor::hex(0xF2F2F4);
inline constexpr NCColor textSecondary = text.opacityOf(0.62);
inline constexpr NCColor textTertiary = text.opacityOf(0.38);
inline constexpr NCColor textFaint = text.opacityOf(0.20);
inline constexpr NCColor accent = NCColor::hex(0xEDEDF0);
inline constexpr NCColor accentSoft = NCColor::hex(0xEDEDF0, 0.36);
inline constexpr NCColor onAccent = NCColor::hex(0x101013);
inline constexpr NCColor error = NCColor::hex(0xFF4D4D);
inline constexpr NCColor toggleOffTrack = NCColor::hex(0xFFFFFF, 0.12);
inline constexpr NCColor toggleOffKnob = NCColor::hex(0xC9C9CF);
inline constexpr NCColor indicatorOff = NCColor::hex(0xFFFFFF, 0.22);
inline constexpr NCColor hoverFill = NCColor::hex(0xFFFFFF, 0.09);
inline constexpr NCColor trackFill = NCColor::hex(0xFFFFFF, 0.10);
inline constexpr NCColor subtleFill = NCColor::hex(0xFFFFFF, 0.05);
inline constexpr NCColor panelBackground = NCColor::hex(0x1A1A1E, 0.86);

}  // namespace NCPalette

// The platform's own named colours, where views use them, as fixed dark values.
namespace NCSystemColor {

inline constexpr NCColor green = NCColor::hex(0x30D158);
inline constexpr NCColor orange = NCColor::hex(0xFF9F0A);
inline constexpr NCColor gray = NCColor::hex(0x98989D);

}  // namespace NCSystemColor

}  // namespace veyra::nc
