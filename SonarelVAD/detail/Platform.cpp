#include "SonarelVAD/detail/Platform.h"

#include <system_error>

#include "SonarelCore/ModelCacheManager.h"
#include "SonarelVAD/VADModelVariant.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"

namespace sonarel::vad::detail {

namespace fs = std::filesystem;
namespace fnd = platform::foundation;

fs::path applicationSupportDirectory() {
  auto dir = fnd::applicationSupportDirectory();
  if (!dir)
    throw fnd::FileError(fnd::FileErrorKind::notFound,
                         std::make_error_code(std::errc::no_such_file_or_directory),
                         "locate Application Support", fs::path());
  return *dir;
}

void createDirectories(const fs::path& dir) { fnd::files::createDirectories(dir); }

std::optional<std::string> readFile(const fs::path& file) {
  try {
    return fnd::files::readText(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeFileAtomically(const fs::path& file, std::string_view data) {
  fnd::files::writeAtomically(file, data);
}

fs::path cachedModelURL(const fs::path& model) {
  return core::ModelCacheManager::cachedModelURL(model, "Sonarel");
}

std::optional<fs::path> bundleResource(std::string_view name, std::string_view ext) {
  auto bundle = fnd::Bundle::named(std::string(kVADBundleName) + ".bundle");
  if (!bundle) return std::nullopt;
  return bundle->url(name, ext);
}

}  // namespace sonarel::vad::detail
