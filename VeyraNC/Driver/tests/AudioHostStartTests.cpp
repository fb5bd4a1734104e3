// Starting the driver host service after an install: the unit's command line,
// the host started detached (a session of its own, not this process's child,
// alive after its starter is gone, nothing but stdio inherited) and the choice
// between the service manager and the direct start.

#include "VeyraNC/Driver/AudioHostStart.h"

#include "testsupport/OtherUsers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using veyra::nc::AudioHostStart;
using veyra::nc::AudioHostStarter;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    char pattern[] = "/tmp/veyra-host-start-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path); }
};

void writeText(const fs::path& file, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, perms);
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat.
long statField(pid_t pid, int index) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;
  return std::stol(field);
}

// A stand-in for veyra-audio-host: says it started (on stderr, into the
// log), then stays until it is told to end.
fs::path fakeHost(const fs::path& folder) {
  const fs::path host = folder / "bin/fake-audio-host";
  writeText(host, "#!/bin/sh\necho \"fake host started $*\" >&2\nexec sleep 60\n", fs::perms(0755));
  return host;
}

// Waits (at most 5 s, a bound only a hang reaches) until the log says the fake host runs.
bool waitForLog(const fs::path& log, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (fileText(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void endProcess(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGTERM);
}

// The gid of "staff" (Debian's group that may write /usr/local), 50 where there is none.
unsigned staffGid() {
  const group* staff = ::getgrnam("staff");
  return staff ? static_cast<unsigned>(staff->gr_gid) : 50u;
}
std::string staffGroupName() {
  const group* staff = ::getgrgid(staffGid());
  return staff ? staff->gr_name : "gid " + std::to_string(staffGid());
}
std::string otherUserName() {
  const passwd* user = ::getpwuid(testsupport::kOtherUser);
  return user ? user->pw_name : "uid " + std::to_string(testsupport::kOtherUser);
}

TEST(AudioHostCommandLine, IsTheUnitsExecStart) {
  struct Case {
    const char* unit;
    std::optional<std::vector<std::string>> command;
  };
  const Case cases[] = {
      {"[Service]\nType=simple\nExecStart=/usr/local/bin/veyra-audio-host\n",
       std::vector<std::string>{"/usr/local/bin/veyra-audio-host"}},
      {"[Service]\n# ExecStart=/old\nExecStart = -/opt/v/veyra-audio-host --state-folder "
       "\"/home/a b/s\" \\\n  --plug-in-folder '/p q'\nExecStart=/second\n",
       std::vector<std::string>{"/opt/v/veyra-audio-host", "--state-folder", "/home/a b/s",
                                "--plug-in-folder", "/p q"}},
      {"[Service]\nExecStart=@/opt/v/veyra-audio-host shown-name --x\n",
       std::vector<std::string>{"/opt/v/veyra-audio-host", "--x"}},
      {"[Service]\nExecStart=\n", std::nullopt},
      {"[Unit]\nDescription=no start\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(veyra::nc::execStartOfUnit(c.unit), c.command) << c.unit;

  // The user's own unit wins over the system's; without any, the host beside the program.
  TempFolder temp;
  const fs::path mine = temp.path / "config", system = temp.path / "lib";
  const fs::path systemHost = temp.path / "bin/veyra-audio-host";
  const fs::path ownHost = temp.path / "own/bin/host";
  writeText(systemHost, "#!/bin/sh\n", fs::perms(0755));
  writeText(ownHost, "#!/bin/sh\n", fs::perms(0755));
  writeText(system / "veyra-audio-host.service",
            "[Service]\nExecStart=" + systemHost.string() + "\n");
  EXPECT_EQ(veyra::nc::audioHostCommandLine({mine, system}, "/b/veyra-audio-host"),
            std::vector<std::string>{systemHost.string()});
  writeText(mine / "veyra-audio-host.service",
            "[Service]\nExecStart=" + ownHost.string() + " -v\n");
  EXPECT_EQ(veyra::nc::audioHostCommandLine({mine, system}, "/b/veyra-audio-host"),
            (std::vector<std::string>{ownHost.string(), "-v"}));
  EXPECT_EQ(veyra::nc::audioHostCommandLine({temp.path / "none"}, "/b/veyra-audio-host"),
            std::vector<std::string>{"/b/veyra-audio-host"});

  AudioHostStart words;
  words.command = {"/opt/v/host", "--state-folder", "/home/a b/it's"};
  EXPECT_EQ(words.commandText(), "/opt/v/host --state-folder '/home/a b/it'\\''s'");
}

TEST(AudioHostDetachedStart, OutlivesItsStarterInASessionOfItsOwnWithOnlyStdio) {
  TempFolder temp;
  const fs::path host = fakeHost(temp.path);
  const fs::path log = temp.path / "state/veyra-audio-host/veyra-audio-host.log";
  // A descriptor without close-on-exec: the host must not inherit it.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);

  // The "application": a process that starts the host and ends at once.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t application = ::fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    const auto started = veyra::nc::startDetached({host.string(), "--from-test"}, log);
    const pid_t pid = started.pid;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(started.error.empty() ? 0 : 1);
  }
  ::close(report[1]);
  pid_t pid = 0;
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(application, &status, 0), application);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start reported an error";
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(waitForLog(log, "fake host started --from-test")) << fileText(log);
  // The script has become the program it runs (its own descriptors gone with it).
  for (int i = 0; i < 500 && fileText("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(veyra::nc::processRuns(pid)) << "the host lives on after its starter ended";
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
  EXPECT_NE(::getsid(pid), pid) << "not its session's leader: it never takes a terminal";
  EXPECT_EQ(statField(pid, 7), 0) << "no controlling terminal";
  EXPECT_NE(statField(pid, 4), static_cast<long>(::getpid())) << "not this process's child";
  EXPECT_NE(statField(pid, 4), static_cast<long>(application));

  // The program's name changes at exec, while its loader may still hold a library open for a
  // moment: a descriptor that stays for 5 s was inherited.
  const std::set<std::string> stdio{"0", "1", "2"};
  std::set<std::string> descriptors;
  for (int i = 0; i < 500; ++i) {
    descriptors.clear();
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      descriptors.insert(entry.path().filename().string());
    if (descriptors == stdio) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const fs::path fd = "/proc/" + std::to_string(pid) + "/fd";
  std::string seen;  // what each descriptor left open names, for the report
  for (const auto& d : descriptors) {
    std::error_code error;
    seen += " " + d + " -> " + fs::read_symlink(fd / d, error).string();
  }
  EXPECT_EQ(descriptors, stdio) << "nothing but stdio inherited;" << seen << "; comm "
                                << fileText("/proc/" + std::to_string(pid) + "/comm");
  EXPECT_EQ(fs::read_symlink(fd / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fd / "1"), log);
  EXPECT_EQ(fs::read_symlink(fd / "2"), log);

  endProcess(pid);
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(AudioHostDetachedStart, SaysWhyItCouldNotStart) {
  TempFolder temp;
  const fs::path garbage = temp.path / "garbage";
  writeText(garbage, "\x01\x02 not a program\n", fs::perms(0755));  // exec itself fails
  const fs::path plain = temp.path / "plain";
  writeText(plain, "#!/bin/sh\n", fs::perms(0644));
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  const Case cases[] = {
      {{(temp.path / "missing").string()},
       (temp.path / "missing").string() + ": No such file or directory"},
      {{plain.string()}, plain.string() + ": Permission denied"},
      {{garbage.string()}, garbage.string() + ": Exec format error"},
      {{}, "no command to start"},
  };
  for (const auto& c : cases) {
    const auto started = veyra::nc::startDetached(c.command, temp.path / "log");
    EXPECT_EQ(started.pid, 0);
    EXPECT_EQ(started.error, c.error);
  }
}

// The service manager starts the unit when one runs and the unit it would
// load is trusted; a unit it would load from a folder others may write is
// neither enabled nor replaced by a start here, and the answer says why.
TEST(AudioHostStarter, TheServiceManagerFirstElseTheHostItself) {
  TempFolder temp;
  const fs::path host = fakeHost(temp.path);
  const fs::path open = temp.path / "open";
  writeText(open / "veyra-audio-host.service", "[Service]\nExecStart=/x\n");
  fs::permissions(open, fs::perms(0777));
  using How = AudioHostStart::How;
  struct Case {
    const char* name;
    bool managerRuns;
    int isActive, enableNow;  // exit codes of the two commands
    int show;                 // exit code of systemctl --user show
    std::string shown;        // and its output
    bool hostExists;
    How how;
    std::vector<std::string> ran;  // the commands' last words
    std::string managerError;
    std::string unitRefusal;
  };
  const std::string trusted = "FragmentPath=" + host.string() + "\nDropInPaths=\n";
  const std::string refused =
      "FragmentPath=" + (open / "veyra-audio-host.service").string() + "\nDropInPaths=\n";
  const std::string openWords = open.string() +
                                " is writable by its group root and by others: an administrator "
                                "can run `chmod go-w " +
                                open.string() + "`";
  const Case cases[] = {
      {"no service manager", false, 0, 0, 0, trusted, true, How::direct, {}, "", ""},
      {"unit already running",
       true,
       0,
       0,
       0,
       trusted,
       true,
       How::alreadyRunning,
       {"is-active"},
       "",
       ""},
      {"manager starts the unit",
       true,
       3,
       0,
       0,
       trusted,
       true,
       How::serviceManager,
       {"is-active", "show", "enable"},
       "",
       ""},
      {"manager cannot start the unit",
       true,
       3,
       1,
       0,
       trusted,
       true,
       How::direct,
       {"is-active", "show", "enable"},
       "systemctl --user enable --now veyra-audio-host.service exited with 1",
       ""},
      {"manager would start a unit others may change",
       true,
       3,
       0,
       0,
       refused,
       true,
       How::notStarted,
       {"is-active", "show"},
       "",
       openWords},
      {"manager does not say which unit",
       true,
       3,
       0,
       1,
       "",
       true,
       How::direct,
       {"is-active", "show"},
       "systemctl --user show veyra-audio-host.service exited with 1",
       ""},
      {"no manager, no host", false, 0, 0, 0, trusted, false, How::notStarted, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    AudioHostStarter starter;
    starter.managerRuns = [&c] { return c.managerRuns; };
    starter.commands = veyra::nc::audioHostServiceCommands();
    starter.run = [&](const std::vector<std::string>& command) {
      const bool isActive = command == starter.commands.isActive;
      ran.push_back(isActive ? "is-active" : "enable");
      return isActive ? c.isActive : c.enableNow;
    };
    starter.unitFilesCommand = {"show"};
    starter.readAll = [&](const std::vector<std::string>& command, std::string& output) {
      EXPECT_EQ(command, std::vector<std::string>{"show"});
      ran.push_back("show");
      output = c.shown;
      return c.show;
    };
    starter.hostCommand = {c.hostExists ? host.string() : (temp.path / "none").string()};
    starter.logFolder = temp.path / c.name;
    const AudioHostStart start = starter.start();
    EXPECT_EQ(start.how, c.how);
    EXPECT_EQ(start.managerRuns, c.managerRuns);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(start.managerError, c.managerError);
    EXPECT_EQ(start.unitRefusal, c.unitRefusal);
    EXPECT_EQ(start.command, starter.hostCommand);
    if (c.how == How::direct) {
      EXPECT_GT(start.pid, 0);
      EXPECT_EQ(start.log.parent_path(), starter.logFolder);
      EXPECT_TRUE(waitForLog(start.log, "fake host started"));
      endProcess(start.pid);
    } else {
      EXPECT_EQ(start.pid, 0);
    }
    EXPECT_EQ(start.error.empty(), c.how != How::notStarted) << start.error;
  }
}

// What the service manager says it would load (the unit file, each drop-in,
// the program each ExecStart runs) is trusted only as files only root or
// this user can change, in folders only they can change.
TEST(AudioHostStarter, TheUnitTheServiceManagerWouldLoadIsTrustedOnlyWhole) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-unit-files");
  const auto file = [&](const std::string& path, unsigned mode = 0644) {
    writeText(root / path, "x\n", fs::perms(mode));
    return (root / path).string();
  };
  const std::string fragment = file("units/veyra-audio-host.service");
  const std::string dropIn = file("units/veyra-audio-host.service.d/a.conf");
  const std::string program = file("bin/veyra-audio-host", 0755);
  const std::string staffDropIn = file("staff/b.conf");
  ASSERT_EQ(::chown((root / "staff").c_str(), 0, staffGid()), 0);
  ASSERT_EQ(::chmod((root / "staff").c_str(), 02775), 0);
  const std::string theirProgram = file("their/veyra-audio-host", 0755);
  ASSERT_EQ(::chown(theirProgram.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  const std::string theirFragment = file("their/veyra-audio-host.service");
  ASSERT_EQ(::chown(theirFragment.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  const auto execStart = [](const std::string& path) {
    return "ExecStart={ path=" + path + " ; argv[]=" + path +
           " --x ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
           "status=0/0 }\n";
  };
  const std::string staffWords = (root / "staff").string() + " is writable by its group " +
                                 staffGroupName() + ": an administrator can run `chmod g-w " +
                                 (root / "staff").string() + "`";
  const auto theirs = [](const std::string& path) {
    return path + " belongs to " + otherUserName() +
           ", not to root: an administrator can run `chown root " + path + "`";
  };
  struct Case {
    const char* name;
    std::string shown;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"all trusted",
       "FragmentPath=" + fragment + "\nDropInPaths=" + dropIn + "\n" + execStart(program),
       std::nullopt},
      {"no unit known", "FragmentPath=\nDropInPaths=\nExecStart=\n", std::nullopt},
      {"a drop-in in a folder its group may write",
       "FragmentPath=" + fragment + "\nDropInPaths=" + dropIn + " " + staffDropIn + "\n" +
           execStart(program),
       staffWords},
      {"another user's unit file", "FragmentPath=" + theirFragment + "\n" + execStart(program),
       theirs(theirFragment)},
      {"another user's program", "FragmentPath=" + fragment + "\n" + execStart(theirProgram),
       theirs(theirProgram)},
      {"a program that is missing", "FragmentPath=" + fragment + "\n" + execStart(program + "-x"),
       program + "-x does not exist"},
      {"a program not named from /", "FragmentPath=" + fragment + "\n" + execStart("host"),
       "veyra-audio-host.service runs host, not a path from /"},
      {"an ExecStart whose program is not told", "FragmentPath=" + fragment + "\nExecStart=x\n",
       "the service manager did not tell which program veyra-audio-host.service runs"},
      {"an ExecStart cut short", "FragmentPath=" + fragment + "\nExecStart={ path=",
       "the service manager did not tell which program veyra-audio-host.service runs"},
      {"lines that say nothing", "garbage\n\n=\nFragmentPath\nDropInPaths=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veyra::nc::unitFilesRefusal(c.shown), c.refusal);
  }
}

// Without a service manager the unit's ExecStart runs only when the unit
// file and its program are files only root or this user can change, in
// folders only they can change (links on the way included), and the program
// is named from "/"; otherwise the host beside the application runs, and
// why is told. Before, a unit in a folder its group staff may write (Debian's
// root:staff 2775 /usr/local/lib) had its program run by every user.
TEST(AudioHostCommandLine, RunsAUnitsProgramOnlyWhereOnlyRootOrThisUserCanChangeIt) {
  if (auto why = testsupport::otherUsersUnavailable()) GTEST_SKIP() << *why;
  testsupport::SharedTempRoot root("veyra-unit-trust");
  const fs::path program = root / "bin/host";
  writeText(program, "#!/bin/sh\n", fs::perms(0755));
  const fs::path staffProgram = root / "staffbin/host";
  writeText(staffProgram, "#!/bin/sh\n", fs::perms(0755));
  ASSERT_EQ(::chown(staffProgram.parent_path().c_str(), 0, staffGid()), 0);
  ASSERT_EQ(::chmod(staffProgram.parent_path().c_str(), 02775), 0);
  const fs::path theirProgram = root / "theirbin/host";
  writeText(theirProgram, "#!/bin/sh\n", fs::perms(0755));
  ASSERT_EQ(::chown(theirProgram.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  const fs::path writableProgram = root / "writablebin/host";
  writeText(writableProgram, "#!/bin/sh\n", fs::perms(0775));
  const std::string fallback = "/b/veyra-audio-host";
  const auto unitText = [](const std::string& execStart) {
    return "[Service]\nExecStart=" + execStart + "\n";
  };
  // Each case's unit folder, made by `make` in a folder of its own.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> command;
    std::string notRun;  // after "<unit> is not run: "; empty: none
  };
  const fs::path shared = root / "shared-units";  // another folder's unit, for links
  writeText(shared / "veyra-audio-host.service", unitText(program.string() + " --linked"));
  const fs::path staffUnits = root / "staff-units";
  writeText(staffUnits / "veyra-audio-host.service", unitText(program.string()));
  ASSERT_EQ(::chown(staffUnits.c_str(), 0, staffGid()), 0);
  ASSERT_EQ(::chmod(staffUnits.c_str(), 02775), 0);
  const std::string unit = "veyra-audio-host.service";
  const std::string staffWords =
      " is writable by its group " + staffGroupName() + ": an administrator can run `chmod g-w ";
  const std::vector<Case> cases = {
      {"a trusted unit and program",
       [&](const fs::path& f) { writeText(f / unit, unitText(program.string() + " --a")); },
       {program.string(), "--a"},
       ""},
      {"a unit in a folder its group may write",
       [&](const fs::path& f) {
         writeText(f / unit, unitText(program.string()));
         ASSERT_EQ(::chown(f.c_str(), 0, staffGid()), 0);
         ASSERT_EQ(::chmod(f.c_str(), 02775), 0);
       },
       {fallback},
       "FOLDER" + staffWords + "FOLDER`"},
      {"another user's unit file",
       [&](const fs::path& f) {
         writeText(f / unit, unitText(program.string()));
         ASSERT_EQ(::chown((f / unit).c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
                   0);
       },
       {fallback},
       "FOLDER/" + unit + " belongs to " + otherUserName() +
           ", not to root: an administrator can run `chown root FOLDER/" + unit + "`"},
      {"a unit its group may write",
       [&](const fs::path& f) { writeText(f / unit, unitText(program.string()), fs::perms(0664)); },
       {fallback},
       "FOLDER/" + unit +
           " is writable by its group root: an administrator can run `chmod g-w "
           "FOLDER/" +
           unit + "`"},
      {"root's link to a trusted unit",
       [&](const fs::path& f) { fs::create_symlink(shared / unit, f / unit); },
       {program.string(), "--linked"},
       ""},
      {"another user's link to a trusted unit",
       [&](const fs::path& f) {
         fs::create_symlink(shared / unit, f / unit);
         ASSERT_EQ(::lchown((f / unit).c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
                   0);
       },
       {fallback},
       "FOLDER/" + unit + " belongs to " + otherUserName() +
           ", not to root: an administrator can run `chown -h root FOLDER/" + unit + "`"},
      {"a link to a unit in a folder its group may write",
       [&](const fs::path& f) { fs::create_symlink(staffUnits / unit, f / unit); },
       {fallback},
       staffUnits.string() + staffWords + staffUnits.string() + "`"},
      {"a bare program name",
       [&](const fs::path& f) { writeText(f / unit, unitText("veyra-audio-host --x")); },
       {fallback},
       "its ExecStart names veyra-audio-host, not a path from /"},
      {"a program in a folder its group may write",
       [&](const fs::path& f) { writeText(f / unit, unitText(staffProgram.string())); },
       {fallback},
       staffProgram.parent_path().string() + staffWords + staffProgram.parent_path().string() +
           "`"},
      {"another user's program",
       [&](const fs::path& f) { writeText(f / unit, unitText(theirProgram.string())); },
       {fallback},
       theirProgram.string() + " belongs to " + otherUserName() +
           ", not to root: an administrator can run `chown root " + theirProgram.string() + "`"},
      {"a program its group may write",
       [&](const fs::path& f) { writeText(f / unit, unitText(writableProgram.string())); },
       {fallback},
       writableProgram.string() +
           " is writable by its group root: an administrator can run `chmod g-w " +
           writableProgram.string() + "`"},
      {"a missing program",
       [&](const fs::path& f) { writeText(f / unit, unitText((root / "nothing").string())); },
       {fallback},
       (root / "nothing").string() + " does not exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / ("units-" + std::to_string(++n));
    fs::create_directories(folder);
    c.make(folder);
    std::string notRun;
    // A later folder's trusted unit does not stand in for the first one found.
    EXPECT_EQ(veyra::nc::audioHostCommandLine({root / "none", folder, shared}, fallback, &notRun),
              c.command);
    std::string expected = c.notRun;
    for (std::size_t at; (at = expected.find("FOLDER")) != std::string::npos;)
      expected.replace(at, 6, folder.string());
    EXPECT_EQ(notRun,
              expected.empty() ? "" : (folder / unit).string() + " is not run: " + expected);
  }
}

// Each direct start writes a log of its own: its host's lines are the only
// ones its failure can quote, never a line an earlier run wrote; a host that
// wrote nothing has nothing quoted. Before, every start appended to one log
// and the failure quoted its last line, whoever wrote it.
TEST(AudioHostStarter, EachDirectStartQuotesOnlyItsOwnHostsLines) {
  TempFolder temp;
  const fs::path talker = temp.path / "bin/talker";
  writeText(talker,
            "#!/bin/sh\necho 'veyra-audio-host: plug-in folder /p, driver loaded from /p' >&2\n",
            fs::perms(0755));
  const fs::path silent = temp.path / "bin/silent";
  writeText(silent, "#!/bin/sh\nexit 0\n", fs::perms(0755));
  AudioHostStarter starter;
  starter.managerRuns = [] { return false; };
  starter.logFolder = temp.path / "state/veyra-audio-host/logs";
  const auto startAndEnd = [&](const fs::path& host) {
    starter.hostCommand = {host.string()};
    const AudioHostStart start = starter.start();
    EXPECT_EQ(start.how, AudioHostStart::How::direct) << start.error;
    for (int i = 0; i < 500 && veyra::nc::processRuns(start.pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return start;
  };
  const AudioHostStart first = startAndEnd(talker);
  EXPECT_EQ(veyra::nc::lastLogLine(first.log),
            "veyra-audio-host: plug-in folder /p, driver loaded from /p");
  const AudioHostStart second = startAndEnd(silent);
  EXPECT_NE(second.log, first.log);
  EXPECT_EQ(veyra::nc::lastLogLine(second.log), "") << "an earlier run's line";
  const AudioHostStart third = startAndEnd(talker);
  EXPECT_EQ(veyra::nc::lastLogLine(third.log),
            "veyra-audio-host: plug-in folder /p, driver loaded from /p");
  EXPECT_EQ(fileText(third.log), "veyra-audio-host: plug-in folder /p, driver loaded from /p\n")
      << "only its own host's lines";
}

// A start's log is a new file, mode 0600, never one already there nor one
// reached through a link; only the newest logs stay, and nothing else in the
// folder is touched. A log folder that is a link gets nothing.
TEST(AudioHostStart, LogsOfStartsAreNewFilesAndOnlyTheNewestStay) {
  TempFolder temp;
  const fs::path folder = temp.path / "logs";
  writeText(folder / "notes.txt", "mine\n");
  writeText(temp.path / "elsewhere/start-target.log", "keep\n");
  fs::create_symlink(temp.path / "elsewhere/start-target.log", folder / "start-00-link.log");
  std::vector<fs::path> made;
  for (int i = 0; i < 6; ++i) {
    made.push_back(veyra::nc::newHostLog(folder, 3));
    ASSERT_FALSE(made.back().empty());
    EXPECT_EQ(made.back().parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::lstat(made.back().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), made.size()) << "a name twice";
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left,
            (std::set<std::string>{"notes.txt", "start-00-link.log", made[3].filename().string(),
                                   made[4].filename().string(), made[5].filename().string()}));
  EXPECT_EQ(fileText(temp.path / "elsewhere/start-target.log"), "keep\n");
  // Through a link: no log, nothing made where it leads.
  fs::create_symlink(temp.path / "elsewhere", temp.path / "linked-logs");
  EXPECT_EQ(veyra::nc::newHostLog(temp.path / "linked-logs"), fs::path());
  EXPECT_EQ(
      std::distance(fs::directory_iterator(temp.path / "elsewhere"), fs::directory_iterator()), 1);
  EXPECT_EQ(veyra::nc::newHostLog(""), fs::path());
}

TEST(AudioHostStart, LastLogLine) {
  TempFolder temp;
  writeText(temp.path / "log", "one\nveyra-audio-host: the PipeWire session is gone\n\n  \n");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "log"),
            "veyra-audio-host: the PipeWire session is gone");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "none"), "");
  EXPECT_EQ(veyra::nc::lastLogLine(""), "");
  fs::create_symlink(temp.path / "log", temp.path / "link");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "link"), "") << "read through a link";
  std::string big(10000, 'x');
  writeText(temp.path / "big", "first\n" + big + "\nlast line\n");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "big"), "last line");
  writeText(temp.path / "one-long-line", big);
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "one-long-line"), std::string(4096, 'x'));
  EXPECT_FALSE(veyra::nc::processRuns(0));
}

// The host's own words when its instance lock is another's, and nothing else.
TEST(AudioHostStart, TellsTheHostsWordsForAnotherRunningHost) {
  struct Case {
    const char* line;
    std::optional<pid_t> holder;
  };
  const Case cases[] = {
      {"veyra-audio-host: another veyra-audio-host runs for this user (process 4242); this one "
       "exits",
       4242},
      {"veyra-audio-host: another veyra-audio-host runs for this user (process 0); this one exits",
       0},
      {"veyra-audio-host: another veyra-audio-host runs for this user", 0},
      {"veyra-audio-host: plug-in folder /p, driver loaded from /p", std::nullopt},
      {"another veyra-audio-host runs for this user (process 7)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(veyra::nc::anotherHostRuns(c.line), c.holder) << c.line;
}

}  // namespace
