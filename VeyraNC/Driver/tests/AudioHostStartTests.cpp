// Starting the driver host service after an install: the unit's command line,
// the host started detached (a session of its own, not this process's child,
// alive after its starter is gone, nothing but stdio inherited) and the choice
// between the service manager and the direct start.

#include "VeyraNC/Driver/AudioHostStart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
  writeText(system / "veyra-audio-host.service",
            "[Service]\nExecStart=/usr/bin/veyra-audio-host\n");
  EXPECT_EQ(veyra::nc::audioHostCommandLine({mine, system}, "/b/veyra-audio-host"),
            std::vector<std::string>{"/usr/bin/veyra-audio-host"});
  writeText(mine / "veyra-audio-host.service", "[Service]\nExecStart=/home/a/bin/host -v\n");
  EXPECT_EQ(veyra::nc::audioHostCommandLine({mine, system}, "/b/veyra-audio-host"),
            (std::vector<std::string>{"/home/a/bin/host", "-v"}));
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

TEST(AudioHostStarter, TheServiceManagerFirstElseTheHostItself) {
  TempFolder temp;
  const fs::path host = fakeHost(temp.path);
  using How = AudioHostStart::How;
  struct Case {
    const char* name;
    bool managerRuns;
    int isActive, enableNow;  // exit codes of the two commands
    bool hostExists;
    How how;
    std::vector<std::string> ran;  // the commands' last words
    std::string managerError;
  };
  const Case cases[] = {
      {"no service manager", false, 0, 0, true, How::direct, {}, ""},
      {"unit already running", true, 0, 0, true, How::alreadyRunning, {"is-active"}, ""},
      {"manager starts the unit",
       true,
       3,
       0,
       true,
       How::serviceManager,
       {"is-active", "enable"},
       ""},
      {"manager cannot start the unit",
       true,
       3,
       1,
       true,
       How::direct,
       {"is-active", "enable"},
       "systemctl --user enable --now veyra-audio-host.service exited with 1"},
      {"no manager, no host", false, 0, 0, false, How::notStarted, {}, ""},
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
    starter.hostCommand = {c.hostExists ? host.string() : (temp.path / "none").string()};
    starter.log = temp.path / (std::string(c.name) + ".log");
    const AudioHostStart start = starter.start();
    EXPECT_EQ(start.how, c.how);
    EXPECT_EQ(start.managerRuns, c.managerRuns);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(start.managerError, c.managerError);
    EXPECT_EQ(start.command, starter.hostCommand);
    if (c.how == How::direct) {
      EXPECT_GT(start.pid, 0);
      EXPECT_TRUE(waitForLog(starter.log, "fake host started"));
      endProcess(start.pid);
    } else {
      EXPECT_EQ(start.pid, 0);
    }
    EXPECT_EQ(start.error.empty(), c.how != How::notStarted) << start.error;
  }
}

TEST(AudioHostStart, LastLogLine) {
  TempFolder temp;
  writeText(temp.path / "log", "one\nveyra-audio-host: the PipeWire session is gone\n\n  \n");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "log"),
            "veyra-audio-host: the PipeWire session is gone");
  EXPECT_EQ(veyra::nc::lastLogLine(temp.path / "none"), "");
  EXPECT_FALSE(veyra::nc::processRuns(0));
}

}  // namespace
