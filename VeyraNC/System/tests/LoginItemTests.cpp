// The login item's autostart entry: on and off, what the file says, failures,
// and which program it runs when the running file was replaced on disk.

#include <QTemporaryDir>

#include <fcntl.h>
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
  for (const auto& row : rows) {
    EXPECT_EQ(desktopExecArgument(row.argument), row.expected) << row.argument;
    // Read back, the program is the argument again.
    EXPECT_EQ(desktopExecProgram(desktopExecLine({row.argument, "--flag"})), row.argument)
        << row.argument;
  }
  EXPECT_EQ(desktopExecLine({"/opt/Veyra NC/veyra-nc", "--flag"}),
            "\"/opt/Veyra NC/veyra-nc\" --flag");
  EXPECT_EQ(desktopExecProgram("  veyra-nc %U"), "veyra-nc");
  EXPECT_EQ(desktopExecProgram("\"/a b"), std::nullopt);  // the quotes do not close
  EXPECT_EQ(desktopExecProgram(""), std::nullopt);
}

// An executable file with the given content.
void makeProgram(const fs::path& file, const char* content = "#!/bin/sh\n") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
  fs::permissions(file, fs::perms(0755));
}

class LoginItem : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    makeProgram(program());
  }
  QTemporaryDir dir;
  fs::path root() const { return fs::path(dir.path().toStdString()); }
  fs::path folder() const { return root() / "autostart"; }
  // The program the entry runs, in a folder with a space in its name.
  fs::path program() const { return root() / "Veyra NC" / "veyra-nc"; }
  NCAutostartEntry entry() const {
    return NCAutostartEntry(folder(), "app.marovel.veyra", "Veyra NC", {program().string()});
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
  EXPECT_NE(text.find("\nExec=\"" + program().string() + "\"\n"), std::string::npos) << text;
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
  const std::string exec = "Exec=" + desktopExecLine({program().string()}) + "\n";
  const std::string gone = "Exec=" + desktopExecLine({program().string() + " (deleted)"}) + "\n";
  struct Row {
    std::string contents;
    bool on;
  };
  const Row rows[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Other Group]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
      {"", true},  // present and not hidden
      // GNOME's switch for autostart entries.
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled = 0\n", false},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n", true},
      {"[Other Group]\nX-GNOME-Autostart-enabled=false\n[Desktop Entry]\n" + exec, true},
      // A program that is not there starts nothing: the switch must not show on.
      {"[Desktop Entry]\n" + gone, false},
      {"[Desktop Entry]\nExec=/nonexistent/veyra-nc\n", false},
      {"[Desktop Entry]\nExec=\"/unclosed quote\n", false},
      {"[Desktop Entry]\n" + exec, true},
      {"[Desktop Entry]\nExec=sh -c true\n", true},  // found on $PATH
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

// A running file replaced on disk, as an upgrade leaves it: a descriptor still
// open on it, reached through /proc/self/fd like /proc/self/exe.
class RunningFile {
 public:
  explicit RunningFile(const fs::path& file) {
    makeProgram(file, "old version");
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~RunningFile() { ::close(fd_); }
  fs::path self() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

TEST_F(LoginItem, TheEntryRunsTheInstalledProgramAndNeverAReplacedFile) {
  const fs::path installed = root() / "usr" / "bin" / "veyra-nc";
  const fs::path onPath = root() / "path" / "veyra-nc";
  const fs::path built = root() / "build" / "bin" / "veyra-nc";

  {  // The installed name that resolves to the running file (a link to it) is written.
    RunningFile running(root() / "opt" / "veyra-nc");
    fs::create_directories(installed.parent_path());
    fs::create_symlink(root() / "opt" / "veyra-nc", installed);
    const NCLoginProgram chosen = loginProgram(running.self(), {root() / "nowhere", installed});
    EXPECT_EQ(chosen.path, installed.string());
    EXPECT_EQ(chosen.note, "");
    fs::remove(installed);
  }
  {  // Run from elsewhere (a build tree): that file.
    RunningFile running(built);
    makeProgram(installed);
    const NCLoginProgram chosen = loginProgram(running.self(), {installed});
    EXPECT_EQ(chosen.path, built.string());
    EXPECT_EQ(chosen.note, "");
  }
  struct Row {
    const char* name;
    bool replacedInPlace;  // a new file where the running one was
    std::vector<fs::path> candidates;
    std::string expected;  // empty: nothing to run
  };
  const Row rows[] = {
      {"upgraded in place", true, {installed}, built.string()},
      {"removed, installed elsewhere", false, {root() / "nowhere", installed}, installed.string()},
      {"removed, found on the PATH", false, {root() / "nowhere", onPath}, onPath.string()},
      {"removed, nothing installed", false, {root() / "nowhere"}, ""},
  };
  makeProgram(onPath);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(built);
    RunningFile running(built);
    fs::remove(built);
    if (row.replacedInPlace) makeProgram(built, "new version");
    ASSERT_TRUE(fs::read_symlink(running.self()).string().ends_with(" (deleted)"));
    const NCLoginProgram chosen = loginProgram(running.self(), row.candidates);
    EXPECT_EQ(chosen.path, row.expected);
    EXPECT_FALSE(chosen.path.ends_with("(deleted)"));
    // Said in words either way.
    EXPECT_NE(chosen.note.find("is no longer on disk"), std::string::npos) << chosen.note;

    // Through the entry: the chosen program, or the failure and no entry.
    NCAutostartEntry entry(folder(), "app.marovel.veyra", "Veyra NC",
                           [&] { return loginProgram(running.self(), row.candidates); });
    NCLoginItem item = NCLoginItem::forEntry(entry);
    item.setEnabled(true);
    if (row.expected.empty()) {
      EXPECT_FALSE(item.isEnabled());
      EXPECT_EQ(item.error(), chosen.note);
      EXPECT_FALSE(fs::exists(entry.file()));
    } else {
      EXPECT_TRUE(item.isEnabled());
      EXPECT_EQ(item.error(), std::nullopt);
      const std::string text = read(entry.file());
      EXPECT_NE(text.find("\nExec=" + row.expected + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("(deleted)"), std::string::npos) << text;
    }
    item.setEnabled(false);
  }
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
