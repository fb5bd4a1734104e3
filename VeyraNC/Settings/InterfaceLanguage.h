#pragma once
// The interface languages: the translation files shipped in the application's
// resource folder ("translations/veyra-nc_<code>.qm"), the name a language is
// listed under, and the translator loaded at start-up from the stored choice
// (none: the system's languages). The running interface never changes
// language; a new choice takes effect at the next launch. Main thread.

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTranslator;

namespace veyra::nc {

// The translation files' base name and the folder they sit in.
inline constexpr const char* kTranslationBaseName = "veyra-nc";
std::filesystem::path translationsFolder(const std::filesystem::path& resources);
// The shipped translations folder (beside the executable); empty when there is none.
std::filesystem::path bundledTranslationsFolder();

// The language codes of the translation files in `folder`, "Base" left out,
// in plain ascending order of the codes. Nothing for a missing folder.
std::vector<std::string> availableInterfaceLanguages(const std::filesystem::path& folder);
// The language's own name for itself, capitalised word by word; the code
// capitalised when no name is known for it.
QString languageDisplayName(const std::string& code);

// Loads the translation for the stored choice (`language`), or for the
// system's preferred languages when none is stored, and installs it into the
// application. Nothing is installed when no file matches (the English source
// texts show). Answers the installed translator's language code.
std::optional<std::string> installInterfaceTranslator(const std::optional<std::string>& language,
                                                      const std::filesystem::path& folder);

}  // namespace veyra::nc
