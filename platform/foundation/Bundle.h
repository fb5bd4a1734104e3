#pragma once

// Resource bundles: directories of read-only resources (models, tables)
// shipped beside the executable. A bundle named "Sonarel_SonarelDFN.bundle" is
// looked up, in order, at
//   <directory of the running executable>/Sonarel_SonarelDFN.bundle      (build tree)
//   <directory of the running executable>/../share/veyra/Sonarel_SonarelDFN.bundle  (install tree)
// Resources sit directly inside the bundle directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

class Bundle {
 public:
  // A bundle at an explicit directory (tests, tools). The directory need not exist.
  explicit Bundle(std::filesystem::path bundlePath);

  // Finds the named bundle relative to the running executable; nothing when
  // no candidate directory exists.
  static std::optional<Bundle> named(std::string_view bundleName);
  // The places `named` looks at, in order.
  static std::vector<std::filesystem::path> candidateLocations(std::string_view bundleName);
  // Directory of the running executable (/proc/self/exe).
  static std::optional<std::filesystem::path> executableDirectory();

  const std::filesystem::path& bundlePath() const { return path_; }

  // The resource `name`.`extension` (a file or a directory such as
  // "X.mlmodelc"), or nothing when absent. An empty extension looks up
  // `name` as it stands; a leading '.' in the extension is optional.
  std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) const;
  // Every resource with that extension, sorted by name.
  std::vector<std::filesystem::path> urls(std::string_view extension) const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform::foundation
