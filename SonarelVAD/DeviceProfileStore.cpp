// Threshold profiles per input device, mirrored into one JSON file.
#include "SonarelVAD/DeviceProfileStore.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "SonarelVAD/detail/Platform.h"
#include "platform/foundation/Log.h"

namespace sonarel::vad {

namespace fs = std::filesystem;

namespace {
const platform::foundation::Logger& logger() {
  static const platform::foundation::Logger log("com.sonarel", "DeviceProfileStore");
  return log;
}
}  // namespace

// The directory is created before load() so that a later save() has somewhere to write, and
// fileURL_ is set first because load() reads it.
DeviceProfileStore::DeviceProfileStore(std::optional<fs::path> directory) {
  fs::path dir = directory ? *directory : detail::applicationSupportDirectory() / "Sonarel";
  detail::createDirectories(dir);
  fileURL_ = dir / kFileName;
  load();
}

// Read and parse failures are logged, not thrown: the store starts with whatever decoded, possibly
// nothing, and the flag makes the first save move the old file away. A missing file is the normal
// first start and leaves the flag clear.
void DeviceProfileStore::load() {
  std::error_code ec;
  if (!fs::exists(fileURL_, ec)) return;
  auto text = detail::readFile(fileURL_);
  if (!text) {
    logger().errorf("Cannot read %s; starting without its profiles", fileURL_.c_str());
    fileNeedsSetAside_ = true;
    return;
  }
  nlohmann::json root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    logger().errorf("%s is not a JSON object of profiles; starting empty", fileURL_.c_str());
    fileNeedsSetAside_ = true;
    return;
  }
  size_t dropped = 0;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Decoding is guarded per entry, so with three entries and one bad, two are kept and dropped
    // is 1. The right side of the assignment is evaluated before cache_ inserts the key, so a
    // throw leaves no default profile behind.
    try {
      cache_[it.key()] = VADThresholdProfile::decode(it.value());
    } catch (const std::exception&) {
      ++dropped;
    }
  }
  if (dropped > 0) {
    logger().errorf("%zu profile(s) in %s do not decode; kept %zu", dropped, fileURL_.c_str(),
                    cache_.size());
    fileNeedsSetAside_ = true;
  }
}

void DeviceProfileStore::setAsideUnreadableFile() {
  std::error_code ec;
  if (!fs::exists(fileURL_, ec)) {
    fileNeedsSetAside_ = false;
    return;
  }
  fs::path aside = fileURL_;
  aside += ".unreadable";
  // Earlier set-aside files are kept, since a rename may replace its target: the names tried are
  // ".unreadable", then ".unreadable.2", ".unreadable.3" and so on.
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = fileURL_;
    aside += ".unreadable." + std::to_string(n);
  }
  fs::rename(fileURL_, aside, ec);
  if (ec) {
    logger().errorf("Cannot set aside unreadable %s: %s", fileURL_.c_str(), ec.message().c_str());
    // The flag stays set and save() stops before writing, so the unreadable file is not
    // overwritten and the next save tries the move again.
    throw fs::filesystem_error("cannot set aside unreadable profiles file", fileURL_, aside, ec);
  }
  logger().errorf("Set aside unreadable profiles file as %s", aside.c_str());
  fileNeedsSetAside_ = false;
}

std::optional<VADThresholdProfile> DeviceProfileStore::profile(const std::string& deviceID) const {
  auto it = cache_.find(deviceID);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void DeviceProfileStore::setProfile(const VADThresholdProfile& p, const std::string& deviceID) {
  // JSON has no NaN or infinity: such a threshold would be written as null
  // and the whole file would fail to load next time.
  if (!std::isfinite(p.openThreshold))
    throw VADThresholdProfileError::thresholdOutOfRange("openThreshold", p.openThreshold);
  if (!std::isfinite(p.closeThreshold))
    throw VADThresholdProfileError::thresholdOutOfRange("closeThreshold", p.closeThreshold);
  // The cache changes before the file does: if save() throws, the new profile stays in memory and
  // goes out with the next save that succeeds.
  cache_[deviceID] = p;
  save();
}

void DeviceProfileStore::removeProfile(const std::string& deviceID) {
  // An unknown ID erases nothing, but the file is still rewritten.
  cache_.erase(deviceID);
  save();
}

std::string DeviceProfileStore::encode(const std::map<std::string, VADThresholdProfile>& table) {
  nlohmann::json root = nlohmann::json::object();  // std::map keys: sorted at every level
  for (const auto& [id, p] : table) root[id] = p;
  return root.dump(2);
}

void DeviceProfileStore::save() {
  // Encoding comes first because dump() throws on a key that is not valid UTF-8; the existing file
  // has then not been moved or replaced.
  const std::string text = encode(cache_);
  if (fileNeedsSetAside_) setAsideUnreadableFile();
  detail::writeFileAtomically(fileURL_, text);
}

}  // namespace sonarel::vad
