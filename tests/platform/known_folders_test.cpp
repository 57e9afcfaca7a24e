/*
 * Checks how the home, XDG base and runtime directories follow from environment variables, by
 * changing those variables and calling the lookups again in the same process. A scoped helper
 * records the value a variable had at its first change and puts it back at scope end, so one case
 * does not leak into the next. The environment belongs to the whole process, so no other thread
 * may use it while these tests run. The runtime directory test also makes real directories,
 * because there the answer depends on permission bits as well as on the variable.
 */
#include "platform/known_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvarin::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) environment variables until the end of the scope.
class ScopedEnv {
  public:
    void set(const char* name, std::optional<std::string> value) {
        // Only the first set() of a name records the old value. A later one, such as clearing
        // XDG_DATA_HOME and then giving it "/x", would otherwise save the test's own value as the
        // one to restore.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // The text is copied because the setenv below may invalidate getenv's pointer. A null
            // becomes nullopt, which keeps "was unset" apart from "was empty".
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, BaseDirectoriesFollowTheEnvironmentAtCallTime) {
    // Both rule sets leave the password database out, so the expected paths do not depend on the
    // account that runs the test.
    const HomeRules env_only{.absolute_only = true, .password_database = false};
    const HomeRules as_given{.absolute_only = false, .password_database = false};
    struct Case {
        const char* name;
        std::optional<std::string> home, xdg;
        XdgBase base;
        HomeRules rules;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"xdg wins", "/h", "/x", XdgBase::Data, env_only, "/x"},
        {"data default", "/h", std::nullopt, XdgBase::Data, env_only, "/h/.local/share"},
        {"config default", "/h", std::nullopt, XdgBase::Config, env_only, "/h/.config"},
        {"state default", "/h", std::nullopt, XdgBase::State, env_only, "/h/.local/state"},
        {"cache default", "/h", std::nullopt, XdgBase::Cache, env_only, "/h/.cache"},
        {"relative xdg ignored", "/h", "rel", XdgBase::State, env_only, "/h/.local/state"},
        {"empty xdg ignored", "/h", "", XdgBase::Config, env_only, "/h/.config"},
        {"relative home refused", "rel", std::nullopt, XdgBase::Data, env_only, std::nullopt},
        {"relative home taken as given", "rel", std::nullopt, XdgBase::Data, as_given,
         "rel/.local/share"},
        {"no home", std::nullopt, std::nullopt, XdgBase::Data, env_only, std::nullopt},
        {"xdg without home", std::nullopt, "/x", XdgBase::Cache, env_only, "/x"},
    };
    // Indexed by the numeric value of XdgBase below, so the order here must stay that of the enum.
    const char* variable[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                              "XDG_CACHE_HOME"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // All four are cleared first, so that a value from the user's own session cannot answer
        // for a case.
        for (const char* v : variable) env.set(v, std::nullopt);
        env.set("HOME", c.home);
        env.set(variable[static_cast<int>(c.base)], c.xdg);
        EXPECT_EQ(xdg_base(c.base, c.rules), c.expected);
    }
}

TEST(KnownFolders, HomeFallsBackToThePasswordDatabaseOnlyWhenAllowed) {
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(home_dir({.absolute_only = true, .password_database = false}));
    auto from_db = home_dir();
    ASSERT_TRUE(from_db) << "this user has a password-database entry";
    EXPECT_TRUE(from_db->is_absolute());
    env.set("HOME", "relative");
    EXPECT_EQ(home_dir(), from_db) << "a relative HOME does not count by default";
    EXPECT_EQ(home_dir({.absolute_only = false}), fs::path("relative"));
    env.set("HOME", "/elsewhere");
    EXPECT_EQ(home_dir(), fs::path("/elsewhere"));
}

TEST(KnownFolders, RuntimeDirTakesOnlyAPrivateXdgRuntimeDir) {
    testing::TempDir tmp;
    const fs::path open = tmp.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    const fs::path good = tmp.path() / "good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    const fs::path fallback = "/tmp/tolvarin-" + std::to_string(::getuid());

    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", good.string());
    EXPECT_EQ(runtime_dir(), good);
    // Three values that must lead to the fallback: an existing directory with mode 0755, a
    // relative path, and no variable at all.
    for (std::optional<std::string> v :
         {std::optional<std::string>(open.string()), std::optional<std::string>("relative"),
          std::optional<std::string>()}) {
        env.set("XDG_RUNTIME_DIR", v);
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, fallback);
        // lstat does not follow a symbolic link, so the mode checked is that of the entry itself;
        // 077 picks out the group and other bits.
        struct stat st{};
        ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
}

}  // namespace
}  // namespace tolvarin::platform
