#pragma once

// The application's two typefaces, Geist and Geist Mono, ship as font files in
// the application's resource folder. They are registered for this process
// only, at launch, and views pick faces through the two weight helpers below.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/Bundle.h"

class QFont;
class QString;

namespace veyra::nc {

// A font weight on the platform's continuous scale (-1 … 1). The nine named
// weights are the ones views ask for; any other value is possible and ranks
// as regular.
struct FontWeight {
  double value = 0.0;

  static const FontWeight ultraLight;
  static const FontWeight thin;
  static const FontWeight light;
  static const FontWeight regular;
  static const FontWeight medium;
  static const FontWeight semibold;
  static const FontWeight bold;
  static const FontWeight heavy;
  static const FontWeight black;

  // The same weight value (not the same rank).
  friend bool operator==(FontWeight a, FontWeight b) { return a.value == b.value; }
};

inline constexpr FontWeight FontWeight::ultraLight{-0.8};
inline constexpr FontWeight FontWeight::thin{-0.6};
inline constexpr FontWeight FontWeight::light{-0.4};
inline constexpr FontWeight FontWeight::regular{0.0};
inline constexpr FontWeight FontWeight::medium{0.23};
inline constexpr FontWeight FontWeight::semibold{0.3};
inline constexpr FontWeight FontWeight::bold{0.4};
inline constexpr FontWeight FontWeight::heavy{0.56};
inline constexpr FontWeight FontWeight::black{0.62};

// ultra-light 0, thin 1, light 2, regular 3, medium 4, semibold 5, bold 6,
// heavy 7, black 8; any other weight 3.
int fontWeightRank(FontWeight weight);

// Weights order by rank; two weights of equal rank are neither less nor greater.
inline bool operator<(FontWeight a, FontWeight b) { return fontWeightRank(a) < fontWeightRank(b); }
inline bool operator>(FontWeight a, FontWeight b) { return fontWeightRank(a) > fontWeightRank(b); }
inline bool operator<=(FontWeight a, FontWeight b) { return !(a > b); }
inline bool operator>=(FontWeight a, FontWeight b) { return !(a < b); }

// PostScript name of the sans face for a weight: "Geist-Regular" for regular
// and lighter, "Geist-Medium" for medium, "Geist-SemiBold" for everything else.
std::string_view fontFaceName(FontWeight weight);

// One shipped face: its PostScript name and how Qt's font database reaches it.
struct FontFace {
  std::string_view postScriptName;  // "Geist-SemiBold"
  std::string_view family;          // "Geist"
  std::string_view styleName;       // "SemiBold"
  int qtWeight;                     // QFont::Weight
};

// The five shipped faces, sans first.
const std::vector<FontFace>& bundledFontFaces();
// The face with that PostScript name; nothing for a face that is not shipped.
std::optional<FontFace> fontFace(std::string_view postScriptName);

// The application's resource folder ("VeyraNC.bundle" beside the executable).
std::optional<platform::foundation::Bundle> applicationResources();

// Registers, for this process, every file at the top level of `folder` whose
// name begins with "Geist" and ends in ".otf" or ".ttf", in name order. A file
// that fails to register is logged ("VeyraNC: could not register <name>:
// <reason>") and skipped. Answers the files registered. Needs a
// QGuiApplication.
std::vector<std::filesystem::path> registerFonts(const std::filesystem::path& folder);

// registerFonts over the application's resource folder; nothing when there is
// none. Called once at launch, before any window is built.
void registerBundledFonts();

// The PostScript name of the face Qt actually draws `font` with (read from the
// face's own name table); empty when it cannot be read. Tests and the font
// check use it to prove a face resolved instead of falling back silently.
QString resolvedPostScriptName(const QFont& font);

}  // namespace veyra::nc
