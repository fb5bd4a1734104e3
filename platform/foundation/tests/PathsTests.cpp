// Tests of the standard directories and their overrides.
#include "platform/foundation/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pf = platform::foundation;

namespace {

// Checks how the standard user directories are resolved, from the environment, from scoped
// overrides and from the main bundle identifier. ScopedEnv changes one process-wide environment
// variable and puts its former state back when destroyed, so a test leaves nothing behind for the
// next. Nested scopes unwind in reverse order, which both this class and the overrides under test
// rely on.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv and unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again, not left set to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Paths, XdgVariablesAndHomeDefaults) {
  struct Case {
    pf::UserDirectory which;
    const char* variable;
    const char* belowHome;
  };
  const Case cases[] = {{pf::UserDirectory::caches, "XDG_CACHE_HOME", ".cache"},
                        {pf::UserDirectory::applicationSupport, "XDG_DATA_HOME", ".local/share"},
                        {pf::UserDirectory::config, "XDG_CONFIG_HOME", ".config"}};
  // A fixed HOME makes the fallback predictable: with XDG_CACHE_HOME unset, caches must be
  // /home/tester/.cache.
  ScopedEnv home("HOME", "/home/tester");
  for (const auto& c : cases) {
    {
      ScopedEnv set(c.variable, "/xdg/here");
      EXPECT_EQ(pf::userDirectory(c.which), std::filesystem::path("/xdg/here"));
    }
    {
      // A relative value counts as no value, so the result is the same default as for an unset
      // variable.
      ScopedEnv relative(c.variable, "relative/ignored");
      EXPECT_EQ(pf::userDirectory(c.which), std::filesystem::path("/home/tester") / c.belowHome);
    }
    {
      ScopedEnv unset(c.variable, nullptr);
      EXPECT_EQ(pf::userDirectory(c.which), std::filesystem::path("/home/tester") / c.belowHome);
    }
  }
}

TEST(Paths, OverridesRedirectOrRemoveDirectoriesAndNest) {
  {
    pf::ScopedUserDirectoryOverride redirect(pf::UserDirectory::caches,
                                             std::filesystem::path("/tmp/caches"));
    EXPECT_EQ(pf::cachesDirectory(), std::filesystem::path("/tmp/caches"));
    {
      // An override holding nullopt means there is no such directory; it does not fall back to the
      // environment.
      pf::ScopedUserDirectoryOverride none(pf::UserDirectory::caches, std::nullopt);
      EXPECT_FALSE(pf::cachesDirectory());
    }
    EXPECT_EQ(pf::cachesDirectory(), std::filesystem::path("/tmp/caches"));
  }
  ScopedEnv set("XDG_CACHE_HOME", "/xdg/cache");
  // With no override left, the lookup reads the environment again.
  EXPECT_EQ(pf::cachesDirectory(), std::filesystem::path("/xdg/cache"));
}

TEST(Paths, ApplicationDirectoryNeedsBundleIdentifier) {
  pf::ScopedUserDirectoryOverride support(pf::UserDirectory::applicationSupport,
                                          std::filesystem::path("/data"));
  {
    pf::ScopedMainBundleIdentifier none(std::nullopt);
    EXPECT_FALSE(pf::mainBundleIdentifier());
    EXPECT_FALSE(pf::applicationDirectory(pf::UserDirectory::applicationSupport));
  }
  {
    pf::ScopedMainBundleIdentifier id("app.zelk.veyra.nc");
    EXPECT_EQ(pf::mainBundleIdentifier(), "app.zelk.veyra.nc");
    EXPECT_EQ(pf::applicationDirectory(pf::UserDirectory::applicationSupport),
              std::filesystem::path("/data/app.zelk.veyra.nc"));
    // The identifier is still set here, so the empty result comes from the missing base directory
    // alone.
    pf::ScopedUserDirectoryOverride none(pf::UserDirectory::applicationSupport, std::nullopt);
    EXPECT_FALSE(pf::applicationDirectory(pf::UserDirectory::applicationSupport));
  }
}
