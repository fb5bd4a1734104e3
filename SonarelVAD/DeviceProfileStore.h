// Threshold profiles per input device, mirrored into one JSON file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "SonarelVAD/VADModelVariant.h"

namespace sonarel::vad {

// One threshold profile per input device, mirrored into "vad_profiles.json".
class DeviceProfileStore final {
 public:
  static constexpr const char* kFileName = "vad_profiles.json";

  // directory: where the file lives; default: "Sonarel" under the user's Application Support.
  // Throws when the directory cannot be created.
  explicit DeviceProfileStore(std::optional<std::filesystem::path> directory = std::nullopt);

  const std::filesystem::path& fileURL() const { return fileURL_; }

  std::optional<VADThresholdProfile> profile(const std::string& deviceID) const;
  void setProfile(const VADThresholdProfile& profile, const std::string& deviceID);
  void removeProfile(const std::string& deviceID);
  const std::map<std::string, VADThresholdProfile>& allProfiles() const { return cache_; }
  void save();

  // The text save() writes: pretty-printed, keys sorted.
  static std::string encode(const std::map<std::string, VADThresholdProfile>& table);

 private:
  void load();
  void setAsideUnreadableFile();

  std::filesystem::path fileURL_;
  std::map<std::string, VADThresholdProfile> cache_;
  // The file on disk held something this store could not read; it is moved aside
  // before the first save so that nothing of it is lost.
  bool fileNeedsSetAside_ = false;
};

}  // namespace sonarel::vad
