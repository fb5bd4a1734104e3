// The service's command line and environment, and its systemd user unit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "VeyraAudioHost/AudioHost.h"
#include "testsupport/TempDir.h"

namespace veyra::audiohost {
namespace {

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AudioHostOptions, FoldersComeFromTheCommandLineThenTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* driverEnv;
    const char* stateEnv;
    std::string plugIns, state;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, nullptr, "/s", "/usr/local/lib/veyra/Plug-Ins/HAL", "/s/veyra-audio-host"},
      {"environment", {}, "/env/HAL", "/s", "/env/HAL", "/s/veyra-audio-host"},
      {"relative XDG_STATE_HOME is ignored",
       {},
       nullptr,
       "rel",
       "/usr/local/lib/veyra/Plug-Ins/HAL",
       "/home/u/.local/state/veyra-audio-host"},
      {"command line wins",
       {"--plug-in-folder", "/a", "--state-folder", "/b"},
       "/env/HAL",
       "/s",
       "/a",
       "/b"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv driver("VEYRA_DRIVER_FOLDER", c.driverEnv);
    ScopedEnv state("XDG_STATE_HOME", c.stateEnv);
    const auto o = parseAudioHostOptions(c.args);
    EXPECT_EQ(o.plugInFolder, c.plugIns);
    EXPECT_EQ(o.stateFolder, c.state);
  }
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--plug-in-folder"}, {"--state-folder", ""}, {"--what"}, {"x"}})
    EXPECT_THROW(parseAudioHostOptions(bad), std::invalid_argument);
}

TEST(AudioHostUnit, PassesSystemdAnalyzeVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed; the unit file is not checked";
  // The unit names the installed executable; verify a copy that names the built one.
  testsupport::TempDir dir("audio-host-unit");
  const std::string unit = (dir / "veyra-audio-host.service").string();
  const std::string copy = "sed 's|^ExecStart=.*|ExecStart=" + std::string(VEYRA_AUDIO_HOST_EXE) +
                           "|' '" + VEYRA_AUDIO_HOST_UNIT + "' > '" + unit + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  // A user manager's view without one running: its runtime folder is a temporary one.
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::string verify = "XDG_RUNTIME_DIR='" + (dir / "run").string() +
                             "' systemd-analyze verify --user '" + unit + "' 2>&1; echo rc=$?";
  std::string out;
  if (FILE* p = ::popen(verify.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("veyra-audio-host.service:"), std::string::npos) << out;
}

}  // namespace
}  // namespace veyra::audiohost
