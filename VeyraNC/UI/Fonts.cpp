// Registration of the application's two typefaces, Geist and Geist Mono.
#include "VeyraNC/UI/Fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QRawFont>
#include <QString>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/foundation/Log.h"

namespace veyra::nc {

namespace fs = std::filesystem;

namespace {

const platform::foundation::Logger& fontLog() {
  static const platform::foundation::Logger log("app.marovel.veyra", "fonts");
  return log;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads two bytes as a big-endian number, so 0x01 0x02 gives 258. The casts keep a byte of 0x80 or
// above from turning negative before the shift. There is no range check: the caller must make sure
// that `at + 1` lies inside the data.
unsigned readU16(const QByteArray& data, qsizetype at) {
  return (static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]);
}

}  // namespace

int fontWeightRank(FontWeight weight) {
  static constexpr std::array<FontWeight, 9> ranked{
      FontWeight::ultraLight, FontWeight::thin,   FontWeight::light,
      FontWeight::regular,    FontWeight::medium, FontWeight::semibold,
      FontWeight::bold,       FontWeight::heavy,  FontWeight::black};
  // The match is on the exact value, not the nearest one: 0.25 lies between medium and semibold
  // but falls through to rank 3.
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (ranked[i] == weight) return static_cast<int>(i);
  return 3;
}

std::string_view fontFaceName(FontWeight weight) {
  switch (fontWeightRank(weight)) {
    case 0:
    case 1:
    case 2: return "Geist-Regular";
    case 3:
      // An unlisted weight ranks as regular but takes the semibold face.
      return weight == FontWeight::regular ? "Geist-Regular" : "Geist-SemiBold";
    case 4: return "Geist-Medium";
    // Ranks 5 to 8 share the heaviest sans face in the list below.
    default: return "Geist-SemiBold";
  }
}

const std::vector<FontFace>& bundledFontFaces() {
  // The names are views into string literals, so a copied FontFace stays valid on its own.
  static const std::vector<FontFace> faces{
      {"Geist-Regular", "Geist", "Regular", QFont::Normal},
      {"Geist-Medium", "Geist", "Medium", QFont::Medium},
      {"Geist-SemiBold", "Geist", "SemiBold", QFont::DemiBold},
      {"GeistMono-Regular", "Geist Mono", "Regular", QFont::Normal},
      {"GeistMono-SemiBold", "Geist Mono", "SemiBold", QFont::DemiBold},
  };
  return faces;
}

std::optional<FontFace> fontFace(std::string_view postScriptName) {
  for (const FontFace& face : bundledFontFaces())
    if (face.postScriptName == postScriptName) return face;
  return std::nullopt;
}

std::optional<platform::foundation::Bundle> applicationResources() {
  return platform::foundation::Bundle::named("VeyraNC.bundle");
}

std::vector<fs::path> registerFonts(const fs::path& folder) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // Opening the folder and stepping through it both report through `ec` instead of throwing. A
  // missing folder gives an empty list, and an error midway ends the scan but keeps the candidates
  // found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!startsWith(name, "Geist")) continue;
    if (!endsWith(name, ".otf") && !endsWith(name, ".ttf")) continue;
    // Kept apart from `ec`, which the loop tests: a failed type query skips this entry alone and
    // does not end the scan.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    candidates.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the registration order and the
  // returned list repeatable.
  std::sort(candidates.begin(), candidates.end());

  std::vector<fs::path> registered;
  for (const fs::path& file : candidates) {
    // Registered from memory: the faces stay usable when the file is
    // replaced or removed while the application runs.
    QFile source(QString::fromStdString(file.string()));
    // A file that cannot be opened ends up as empty data, like an empty file, and takes the same
    // failure path with id -1.
    const QByteArray data = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
    const int id = data.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(data);
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
      registered.push_back(file);
      continue;
    }
    // An id that brought no family is released before the file is reported as failed.
    if (id >= 0) QFontDatabase::removeApplicationFont(id);
    fontLog().errorf("VeyraNC: could not register %s: %s", file.filename().string().c_str(),
                     "the file holds no font the font database can read");
  }
  return registered;
}

void registerBundledFonts() {
  if (const auto resources = applicationResources()) registerFonts(resources->bundlePath());
}

QString resolvedPostScriptName(const QFont& font) {
  const QByteArray table = QRawFont::fromFont(font).fontTable("name");
  // The table header takes 6 bytes: the record count is at byte 2 and the start of the string
  // storage at byte 4.
  if (table.size() < 6) return {};
  const unsigned count = readU16(table, 2);
  const unsigned storage = readU16(table, 4);
  QString macName;
  for (unsigned i = 0; i < count; ++i) {
    // Records of 12 bytes follow the header, so record 2 starts at 6 + 2 * 12 = 30. A table cut
    // short ends the loop at the first incomplete record.
    const qsizetype record = 6 + static_cast<qsizetype>(i) * 12;
    if (record + 12 > table.size()) break;
    const unsigned platformID = readU16(table, record);
    const unsigned nameID = readU16(table, record + 6);
    const unsigned length = readU16(table, record + 8);
    // String offsets count from the storage area, not from the table start: storage 78 and offset
    // 20 give byte 98.
    const qsizetype offset = storage + readU16(table, record + 10);
    // Name ID 6 is the PostScript name. A string that would run past the table is skipped, which
    // keeps the reads below in range.
    if (nameID != 6 || offset + length > table.size()) continue;
    if (platformID == 3 || platformID == 0) {  // UTF-16BE
      QString name;
      // Steps by whole two-byte units; with an odd length such as 5, two characters are read and
      // the last byte is ignored.
      for (unsigned j = 0; j + 1 < length; j += 2) name.append(QChar(readU16(table, offset + j)));
      return name;
    }
    // Only remembered, not returned, because a later record may hold the UTF-16 name, which takes
    // precedence.
    if (platformID == 1) macName = QString::fromLatin1(table.constData() + offset, length);
  }
  return macName;
}

}  // namespace veyra::nc
