// The platform services this library needs: folders, files and the model cache.
#include "SonarelVAD/detail/Platform.h"

#include <system_error>

#include "SonarelCore/ModelCacheManager.h"
#include "SonarelVAD/VADModelVariant.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"

namespace sonarel::vad::detail {

namespace fs = std::filesystem;
namespace pf = platform::foundation;

// Forwards folder, file, bundle and model cache requests to the platform and core helpers,
// throwing when Application Support cannot be located but answering an unreadable file or a
// missing bundle with an empty optional.
fs::path applicationSupportDirectory() {
  auto dir = pf::applicationSupportDirectory();
  if (!dir)
    throw pf::FileError(pf::FileErrorKind::notFound,
                        std::make_error_code(std::errc::no_such_file_or_directory),
                        "locate Application Support", fs::path());
  return *dir;
}

void createDirectories(const fs::path& dir) { pf::files::createDirectories(dir); }

std::optional<std::string> readFile(const fs::path& file) {
  // A missing file and one that fails to read look the same to the caller, because each standard
  // exception becomes nullopt.
  try {
    return pf::files::readText(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeFileAtomically(const fs::path& file, std::string_view data) {
  pf::files::writeAtomically(file, data);
}

fs::path cachedModelURL(const fs::path& model) {
  return core::ModelCacheManager::cachedModelURL(model, "Sonarel");
}

std::optional<fs::path> bundleResource(std::string_view name, std::string_view ext) {
  auto bundle = pf::Bundle::named(std::string(kVADBundleName) + ".bundle");
  // A missing bundle is reported just like a missing resource, so callers have one case to handle.
  if (!bundle) return std::nullopt;
  return bundle->url(name, ext);
}

}  // namespace sonarel::vad::detail
