// The driver bundle's version and the choice between the installed bundles.
#include "VeyraAudio/DriverFolders.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>

#include "VeyraAudio/DriverIdentity.h"
#include "platform/coreaudio/plugin/CoreFoundation.h"
#include "platform/foundation/FileTrust.h"
#include "platform/foundation/Files.h"

namespace veyra::driver {

namespace fs = std::filesystem;

namespace {

// Reads the version of the driver bundle in each given folder, drops the folders whose bundle has
// no readable version or has a problem, and ranks the rest from newest to oldest. A version is
// split at its dots, and each piece is classed as a number, missing or invalid before the two
// sides are compared from left to right. A failed read or parse gives an empty optional, whereas
// in driverBundleProblem an empty optional means that no problem was found.
struct Piece {
  enum class Kind { number, missing, invalid } kind;
  std::int64_t value = 0;
};

// "7" and "+7" are numbers; "", "-", "++7" and values beyond 64 bits are invalid. from_chars
// accepts a leading minus but no plus, which is why one plus is removed by hand.
Piece classify(const std::vector<std::string_view>& pieces, std::size_t index) {
  if (index >= pieces.size()) return {Piece::Kind::missing};
  std::string_view text = pieces[index];
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  if (text.empty() || text == "-") return {Piece::Kind::invalid};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "2b" parses as 2 without an error, and
  // the end check is what rejects it.
  if (error != std::errc() || end != text.data() + text.size()) return {Piece::Kind::invalid};
  if (text.front() == '-' && pieces[index].front() == '+') return {Piece::Kind::invalid};  // "+-1"
  return {Piece::Kind::number, value};
}

// Keeps empty pieces: "1..2" gives three and "" gives one. The views point into text, which must
// outlive them.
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
  // Invalid ranks below number and missing alike, so "1.x" is older than "1".
  if (a.kind == K::invalid) return -1;
  if (b.kind == K::invalid) return 1;
  if (a.kind == K::missing && b.kind == K::missing) return 0;
  // The other side can only be a number here. A missing piece equals zero, so "1.2" equals "1.2.0"
  // but is older than "1.2.1".
  if (a.kind == K::missing) return b.value == 0 ? 0 : -1;
  return a.value == 0 ? 0 : 1;
}

}  // namespace

int compareDriverVersions(std::string_view a, std::string_view b) {
  const auto left = split(a);
  const auto right = split(b);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The first unequal piece decides: "1.10" is newer than "1.9" because 10 > 9 as numbers,
    // though not as text.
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
    // value is borrowed from list, so its text must be copied into version before list is
    // released.
    if (value != nullptr && pi::CFGetTypeID(value) == pi::CFStringGetTypeID()) {
      const auto text = static_cast<pi::CFStringRef>(value);
      // The length counts UTF-16 units, and a unit needs at most three UTF-8 bytes, so four per
      // unit plus the terminator are enough.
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

std::optional<std::string> readBundleInfoPlist(const fs::path& bundle) {
  namespace pi = platform::coreaudio::plugin;
  // Callers cannot tell a read error from a file over the size limit: both give an empty optional.
  try {
    return platform::foundation::files::readText(
        bundle / "Contents" / "Info.plist",
        static_cast<std::uintmax_t>(pi::kCFPropertyListMaxBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> installedDriverBundleVersion(const fs::path& folder) {
  const auto plist = readBundleInfoPlist(folder / identity::kDriverBundleName);
  if (!plist) return std::nullopt;
  return bundleShortVersion(*plist);
}

std::optional<std::string> driverBundleProblem(const fs::path& folder) {
  namespace pi = platform::coreaudio::plugin;
  namespace pf = platform::foundation;
  const fs::path bundle = folder / identity::kDriverBundleName;
  // Comes first, so a bundle that fails here is turned down before its Info.plist is read.
  if (auto why = pf::bundleOpenToOthers(bundle, pf::TrustedOwners::rootAndThisUser())) return why;
  const auto plist = readBundleInfoPlist(bundle);
  if (!plist) return (bundle / "Contents/Info.plist").string() + " is unreadable or too large";
  // Starts from failure: this text stands unless the list proves to be a dictionary, in which case
  // it is cleared or replaced below.
  std::optional<std::string> problem =
      (bundle / "Contents/Info.plist").string() + " is not a property list";
  pi::CFDataRef data =
      pi::CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(plist->data()),
                       static_cast<pi::CFIndex>(plist->size()));
  pi::CFPropertyListRef list = pi::CFPropertyListCreateFromXMLData(nullptr, data);
  pi::CFRelease(data);
  if (list != nullptr && pi::CFGetTypeID(list) == pi::CFDictionaryGetTypeID()) {
    const pi::CFTypeRef name = pi::CFDictionaryGetValue(static_cast<pi::CFDictionaryRef>(list),
                                                        pi::kCFBundleExecutableKey);
    const char* text = name != nullptr && pi::CFGetTypeID(name) == pi::CFStringGetTypeID()
                           ? pi::CFStringGetCStringPtr(static_cast<pi::CFStringRef>(name),
                                                       pi::kCFStringEncodingUTF8)
                           : nullptr;
    // text points into a string that list owns, so it is used before list is released.
    if (pi::CFBundleIsPlainExecutableName(text))
      problem.reset();
    else
      problem = bundle.string() + ": CFBundleExecutable is not a plain file name";
  }
  if (list != nullptr) pi::CFRelease(list);
  return problem;
}

std::vector<DriverFolderChoice> rankDriverFolders(const std::vector<fs::path>& folders) {
  std::vector<DriverFolderChoice> ranked;
  for (const fs::path& folder : folders) {
    auto version = installedDriverBundleVersion(folder);
    // The version is tested first, so a folder without one skips the second check. A folder that
    // fails either is left out, and the reason is not passed on.
    if (!version || driverBundleProblem(folder)) continue;
    ranked.push_back(DriverFolderChoice{folder, std::move(*version)});
  }
  // Newest first, and the stable sort keeps equal versions in the caller's order: 1.2, 1.10, 1.2.0
  // become 1.10, 1.2, 1.2.0.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return compareDriverVersions(a.version, b.version) > 0;
  });
  return ranked;
}

std::optional<DriverFolderChoice> chooseDriverFolder(const std::vector<fs::path>& folders) {
  auto ranked = rankDriverFolders(folders);
  if (ranked.empty()) return std::nullopt;
  // Among equal newest versions this is the folder listed first by the caller. It can be moved out
  // because ranked ends here.
  return std::move(ranked.front());
}

}  // namespace veyra::driver
