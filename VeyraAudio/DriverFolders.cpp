// The driver bundle's version and the choice between the installed bundles.
#include "VeyraAudio/DriverFolders.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "VeyraAudio/DriverIdentity.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"

namespace veyra::driver {

namespace fs = std::filesystem;

namespace {

struct Piece {
  enum class Kind { number, missing, invalid } kind;
  std::int64_t value = 0;
};

Piece classify(const std::vector<std::string_view>& pieces, std::size_t index) {
  if (index >= pieces.size()) return {Piece::Kind::missing};
  std::string_view text = pieces[index];
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  if (text.empty() || text == "-") return {Piece::Kind::invalid};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return {Piece::Kind::invalid};
  if (text.front() == '-' && pieces[index].front() == '+') return {Piece::Kind::invalid};  // "+-1"
  return {Piece::Kind::number, value};
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

// -1, 0, 1 for one index.
int comparePieces(const Piece& a, const Piece& b) {
  using K = Piece::Kind;
  if (a.kind == K::number && b.kind == K::number)
    return a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
  if (a.kind == K::invalid && b.kind == K::invalid) return 0;
  if (a.kind == K::invalid) return -1;
  if (b.kind == K::invalid) return 1;
  if (a.kind == K::missing && b.kind == K::missing) return 0;
  if (a.kind == K::missing) return b.value == 0 ? 0 : -1;
  return a.value == 0 ? 0 : 1;
}

}  // namespace

int compareDriverVersions(std::string_view a, std::string_view b) {
  const auto left = split(a);
  const auto right = split(b);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (const int order = comparePieces(classify(left, i), classify(right, i)); order != 0)
      return order;
  }
  return 0;
}

std::optional<std::string> bundleShortVersion(std::string_view infoPlist) {
  namespace pi = platform::coreaudio::plugin;
  pi::CFDataRef data =
      pi::CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(infoPlist.data()),
                       static_cast<pi::CFIndex>(infoPlist.size()));
  if (data == nullptr) return std::nullopt;
  pi::CFPropertyListRef list = pi::CFPropertyListCreateFromXMLData(nullptr, data);
  pi::CFRelease(data);
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> version;
  if (pi::CFGetTypeID(list) == pi::CFDictionaryGetTypeID()) {
    pi::CFStringRef key = pi::CFStringCreateWithCString(nullptr, "CFBundleShortVersionString",
                                                        pi::kCFStringEncodingUTF8);
    pi::CFTypeRef value = pi::CFDictionaryGetValue(static_cast<pi::CFDictionaryRef>(list), key);
    if (value != nullptr && pi::CFGetTypeID(value) == pi::CFStringGetTypeID()) {
      const auto text = static_cast<pi::CFStringRef>(value);
      std::vector<char> buffer(static_cast<std::size_t>(pi::CFStringGetLength(text)) * 4 + 1);
      if (pi::CFStringGetCString(text, buffer.data(), static_cast<pi::CFIndex>(buffer.size()),
                                 pi::kCFStringEncodingUTF8))
        version = std::string(buffer.data());
    }
    pi::CFRelease(key);
  }
  pi::CFRelease(list);
  return version;
}

std::optional<std::string> installedDriverBundleVersion(const fs::path& folder) {
  std::ifstream in(folder / identity::kDriverBundleName / "Contents" / "Info.plist",
                   std::ios::binary);
  if (!in) return std::nullopt;
  const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bundleShortVersion(plist);
}

std::optional<DriverFolderChoice> chooseDriverFolder(const std::vector<fs::path>& folders) {
  std::optional<DriverFolderChoice> best;
  for (const fs::path& folder : folders) {
    auto version = installedDriverBundleVersion(folder);
    if (!version) continue;
    if (!best || compareDriverVersions(*version, best->version) > 0)
      best = DriverFolderChoice{folder, std::move(*version)};
  }
  return best;
}

}  // namespace veyra::driver
