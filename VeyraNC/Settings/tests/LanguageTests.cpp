// Interface languages over a fixture folder: which files are listed and in
// what order, the names they are listed under, and the translator loaded at
// start-up from the stored choice.
#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <fstream>

#include "VeyraNC/Settings/InterfaceLanguage.h"
#include "VeyraNC/Settings/SettingsView.h"
#include "testsupport/TempDir.h"

namespace veyra::nc {
namespace {

namespace fs = std::filesystem;

TEST(InterfaceLanguages, ListedFromTheTranslationFilesInCodeOrder) {
  testsupport::TempDir dir;
  for (const char* name :
       {"veyra-nc_en.qm", "veyra-nc_de.qm", "veyra-nc_Base.qm", "veyra-nc_pt_BR.qm",
        "veyra-nc_zz.qm", "veyra-nc_fr.ts", "other_it.qm", "veyra-nc.qm", "README"})
    std::ofstream(dir.path() / name) << "x";
  fs::create_directory(dir.path() / "veyra-nc_es.qm");  // a folder is no translation
  EXPECT_EQ(availableInterfaceLanguages(dir.path()),
            (std::vector<std::string>{"de", "en", "pt_BR", "zz"}));
  EXPECT_TRUE(availableInterfaceLanguages(dir.path() / "missing").empty());
  EXPECT_TRUE(availableInterfaceLanguages({}).empty());
}

TEST(InterfaceLanguages, DisplayNames) {
  struct Row {
    const char* code;
    const char* name;
  };
  const Row rows[] = {
      {"de", "Deutsch"}, {"en", "English"},  {"fr", "Français"},
      {"zz", "Zz"},      {"xx-yy", "Xx-yy"}, {"nb", "Norsk Bokmål"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(languageDisplayName(row.code).toStdString(), row.name) << row.code;
}

TEST(InterfaceLanguages, TheStoredChoiceLoadsItsTranslationAtStartUp) {
  const fs::path fixtures = VEYRA_SETTINGS_FIXTURES;
  ASSERT_TRUE(fs::exists(fixtures / "veyra-nc_de.qm"));
  EXPECT_EQ(settingsText("General"), "General");
  EXPECT_EQ(installInterfaceTranslator(std::string("xx"), fixtures), std::nullopt)
      << "no file: the English texts stay";
  EXPECT_EQ(installInterfaceTranslator(std::string("de"), fixtures),
            std::optional<std::string>("de"));
  EXPECT_EQ(settingsText("General"), "Allgemein");
  EXPECT_EQ(settingsText("Restart now"), "Jetzt neu starten");
  EXPECT_EQ(settingsText("Audio"), "Audio") << "untranslated texts stay English";
  // Leave the process in English for the other tests.
  for (auto* translator : QCoreApplication::instance()->findChildren<QTranslator*>())
    QCoreApplication::removeTranslator(translator);
  EXPECT_EQ(settingsText("General"), "General");
}

}  // namespace
}  // namespace veyra::nc
