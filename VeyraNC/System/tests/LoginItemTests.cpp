// The login item's autostart entry: on and off, what the file says, failures.

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "SystemTestSupport.h"
#include "VeyraNC/System/LoginItem.h"

namespace veyra::nc::test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopExec, QuotesAndEscapesArgumentsAsTheEntryRulesSay) {
  struct Row {
    const char* argument;
    const char* expected;
  };
  const Row rows[] = {
      {"/usr/bin/veyra-nc", "/usr/bin/veyra-nc"},
      {"/opt/Veyra NC/veyra-nc", "\"/opt/Veyra NC/veyra-nc\""},
      {"/a\"b", "\"/a\\\\\"b\""},  // quote escaped, then the backslash doubled
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},  // a backslash: escaped in quotes, then doubled
      {"/100%/x", "/100%%/x"},       // a literal percent is not a field code
      {"/a'b", "\"/a'b\""},
      {"", "\"\""},
      {"/new\nline", "\"/new\\nline\""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(desktopExecArgument(row.argument), row.expected) << row.argument;
  EXPECT_EQ(desktopExecLine({"/opt/Veyra NC/veyra-nc", "--flag"}),
            "\"/opt/Veyra NC/veyra-nc\" --flag");
}

class LoginItem : public SystemTest {
 protected:
  QTemporaryDir dir;
  fs::path folder() const { return fs::path(dir.path().toStdString()) / "autostart"; }
  NCAutostartEntry entry() const {
    return NCAutostartEntry(folder(), "app.marovel.veyra", "Veyra NC", {"/opt/Veyra NC/veyra-nc"});
  }
};

TEST_F(LoginItem, OnWritesTheEntryAndOffRemovesIt) {
  NCLoginItem item = NCLoginItem::forEntry(entry());
  int changes = 0;
  auto c = item.changed().connect([&] { ++changes; });
  EXPECT_FALSE(item.isEnabled());
  item.setEnabled(true);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(item.error(), std::nullopt);
  EXPECT_EQ(changes, 1);
  const fs::path file = folder() / "app.marovel.veyra.desktop";
  const std::string text = read(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Veyra NC\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Veyra NC/veyra-nc\"\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  item.setEnabled(true);  // again: the same file, still on
  EXPECT_TRUE(item.isEnabled());
  item.setEnabled(false);
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(fs::exists(file));
  item.setEnabled(false);  // already off: no error
  EXPECT_EQ(item.error(), std::nullopt);
}

TEST_F(LoginItem, AHiddenOrRemovedEntryReadsAsOff) {
  NCLoginItem item = NCLoginItem::forEntry(entry());
  item.setEnabled(true);
  const fs::path file = folder() / "app.marovel.veyra.desktop";
  struct Row {
    const char* contents;
    bool on;
  };
  const Row rows[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Other Group]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
      {"", true},  // present and not hidden
  };
  for (const auto& row : rows) {
    std::ofstream(file, std::ios::trunc) << row.contents;
    EXPECT_EQ(item.isEnabled(), row.on) << row.contents;
  }
  fs::remove(file);  // removed by the user behind our back
  EXPECT_FALSE(item.isEnabled());
}

TEST_F(LoginItem, AnUnwritableFolderGivesTheErrorAndTheSwitchSpringsBack) {
  NCLoginItem item = NCLoginItem::forEntry(entry());
  // The folder's place is taken by a file: nothing can be written there,
  // whoever runs the test.
  std::ofstream(folder()) << "not a folder";
  item.setEnabled(true);
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.error().has_value());
  EXPECT_NE(item.error()->find("Could not create the folder"), std::string::npos) << *item.error();
  EXPECT_NE(item.error()->find(folder().string()), std::string::npos) << *item.error();

  // A read-only folder (which binds only an unprivileged user).
  fs::remove(folder());
  fs::create_directories(folder());
  chmod(folder().c_str(), 0555);
  if (access(folder().c_str(), W_OK) != 0) {
    item.setEnabled(true);
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.error().has_value());
    EXPECT_NE(item.error()->find("Could not write"), std::string::npos) << *item.error();
  }
  chmod(folder().c_str(), 0755);
  // A later success clears the error.
  item.setEnabled(true);
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(item.error(), std::nullopt);
}

TEST_F(LoginItem, SettingTheSameErrorDoesNotNotify) {
  NCLoginItem item(NCLoginItem::Actions{[] { return false; }, {}, {}});
  int changes = 0;
  auto c = item.changed().connect([&] { ++changes; });
  item.setError(std::nullopt);
  EXPECT_EQ(changes, 0);
  item.setError("x");
  item.setError("x");
  EXPECT_EQ(changes, 1);
  item.setError(std::nullopt);
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace veyra::nc::test
