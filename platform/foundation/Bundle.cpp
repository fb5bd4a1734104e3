// Resource bundles found beside the running executable.
#include "platform/foundation/Bundle.h"

#include <algorithm>
#include <system_error>

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// Removes at most one dot, so ".mlmodelc" and "mlmodelc" give the same file name.
std::string normalisedExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return std::string(extension);
}

}  // namespace

Bundle::Bundle(fs::path bundlePath) : path_(std::move(bundlePath)) {}

std::optional<fs::path> Bundle::executableDirectory() {
  std::error_code ec;
  // The link names the running binary itself, so the lookup does not depend on the working
  // directory or on how the program was started.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return std::nullopt;
  return executable.parent_path();
}

std::vector<fs::path> Bundle::candidateLocations(std::string_view bundleName) {
  std::vector<fs::path> candidates;
  const auto directory = executableDirectory();
  // Joining an empty name would give the executable's own directory, which exists, and named would
  // then return it as a bundle.
  if (!directory || bundleName.empty()) return candidates;
  candidates.push_back(*directory / fs::path(bundleName));
  // The ".." is folded as text, without touching the disk: /opt/app/bin becomes
  // /opt/app/share/veyra/ plus the bundle name.
  candidates.push_back(
      (*directory / ".." / "share" / "veyra" / fs::path(bundleName)).lexically_normal());
  return candidates;
}

std::optional<Bundle> Bundle::named(std::string_view bundleName) {
  for (const auto& candidate : candidateLocations(bundleName)) {
    std::error_code ec;
    // An error here counts as not a directory, so the next candidate is still tried.
    if (fs::is_directory(candidate, ec)) return Bundle(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> Bundle::url(std::string_view name, std::string_view extension) const {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string fileName(name);
  const std::string ext = normalisedExtension(extension);
  if (!ext.empty()) {
    fileName += '.';
    fileName += ext;
  }
  // Tested on the joined name, since "." with an empty extension would otherwise resolve to the
  // bundle directory itself and ".." to its parent.
  if (fileName == "." || fileName == "..") return std::nullopt;
  fs::path candidate = path_ / fileName;
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::vector<fs::path> Bundle::urls(std::string_view extension) const {
  std::string suffix(1, '.');
  suffix += normalisedExtension(extension);
  std::vector<fs::path> found;
  std::error_code ec;
  // A missing or unreadable directory gives an empty list, and an error partway ends the loop with
  // the entries found so far.
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The strict comparison skips an entry that is nothing but the suffix, such as ".mlmodelc",
    // and keeps the subtraction below from wrapping.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace platform::foundation
