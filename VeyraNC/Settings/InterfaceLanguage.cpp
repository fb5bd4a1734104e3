// Interface languages: the shipped translation files, their names, the start-up translator.
#include "VeyraNC/Settings/InterfaceLanguage.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>

#include <algorithm>
#include <map>
#include <system_error>

#include "VeyraNC/UI/Fonts.h"

namespace veyra::nc {

namespace fs = std::filesystem;

// Finds the translation files, turns their language codes into readable names and installs one of
// them as the application's translator. The file name carries the code: "veyra-nc_pt-BR.qm" is
// listed as "pt-BR", and installing puts the same prefix and code together again, so both
// directions must agree on the base name and the underscore. A missing folder is no error on this
// path; it leads to an empty list and to no translator.
fs::path translationsFolder(const fs::path& resources) { return resources / "translations"; }

fs::path bundledTranslationsFolder() {
  const auto resources = applicationResources();
  return resources ? translationsFolder(resources->bundlePath()) : fs::path();
}

std::vector<std::string> availableInterfaceLanguages(const fs::path& folder) {
  std::vector<std::string> codes;
  std::error_code ec;
  const std::string prefix = std::string(kTranslationBaseName) + "_";
  // The forms taking an error code keep a missing or unreadable folder from throwing: the loop
  // ends and the codes found so far are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto& path = it->path();
    if (path.extension() != ".qm") continue;
    const std::string stem = path.stem().string();
    // The length test comes first so that a file named with the bare prefix yields no empty code.
    if (stem.size() <= prefix.size() || stem.compare(0, prefix.size(), prefix) != 0) continue;
    std::string code = stem.substr(prefix.size());
    if (code == "Base") continue;
    codes.push_back(std::move(code));
  }
  std::sort(codes.begin(), codes.end());
  // `unique` removes only neighbouring duplicates and so depends on the sort before it.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

namespace {

// First letter of every word in capitals, by the current locale's rules.
QString capitalizedWords(const QString& text) {
  const QLocale locale;
  QString result;
  bool wordStart = true;
  for (const QChar c : text) {
    // The letter is converted as a string because its capital form may be longer than one
    // character. Only white space starts a new word, so a letter after a hyphen or an opening
    // bracket keeps its case.
    if (wordStart && c.isLetter())
      result += locale.toUpper(QString(c));
    else
      result += c;
    wordStart = c.isSpace();
  }
  return result;
}

}  // namespace

namespace {

// The name a language gives itself. A bare language code names the language,
// not one country's variant: the name most of its locales use ("English", not
// "American English").
QString nativeName(const QString& code) {
  const QLocale locale(code);
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
  const QString language = code.section(QRegularExpression(QStringLiteral("[-_]")), 0, 0);
  // QLocale may settle on another language than the one asked for; the empty answer then makes the
  // caller show the code instead of a wrong name.
  if (QLocale::languageToCode(locale.language()).compare(language, Qt::CaseInsensitive) != 0)
    return {};
  // A code with a script or territory, such as "pt-BR", means that variant, so its own name is
  // used without a vote.
  if (language.size() != code.size()) return locale.nativeLanguageName();
  std::map<QString, int> votes;
  for (const QLocale& l :
       QLocale::matchingLocales(locale.language(), QLocale::AnyScript, QLocale::AnyTerritory)) {
    // Locales in another script are left out, so they cannot outvote the names written in this
    // one.
    if (l.script() == locale.script()) ++votes[l.nativeLanguageName()];
  }
  QString best = locale.nativeLanguageName();
  int most = 0;
  for (const auto& [name, count] : votes) {
    // Only a strictly higher count replaces the leader, so a tie goes to the name that sorts first
    // in the map.
    if (!name.isEmpty() && count > most) {
      best = name;
      most = count;
    }
  }
  return best;
}

}  // namespace

QString languageDisplayName(const std::string& code) {
  const QString qcode = QString::fromStdString(code);
  QString name = nativeName(qcode);
  if (name.isEmpty()) name = qcode;
  return capitalizedWords(name);
}

std::optional<std::string> installInterfaceTranslator(const std::optional<std::string>& language,
                                                      const fs::path& folder) {
  if (folder.empty() || !QCoreApplication::instance()) return std::nullopt;
  // The application is the parent and keeps the translator until it ends; on failure it is deleted
  // by hand below, or it would linger unused.
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString dir = QString::fromStdString(folder.string());
  const QString base = QString::fromLatin1(kTranslationBaseName);
  bool loaded = false;
  // A stored "de" asks for "veyra-nc_de"; without a choice Qt goes through the system's preferred
  // languages in order.
  if (language)
    loaded = translator->load(base + "_" + QString::fromStdString(*language), dir);
  else
    loaded = translator->load(QLocale::system(), base, QStringLiteral("_"), dir);
  if (!loaded || !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return std::nullopt;
  }
  // The code comes from the loaded file, not from the argument, which may be unset or more
  // specific than the file found.
  return translator->language().toStdString();
}

}  // namespace veyra::nc
