// The process logger as the rest of the program meets it: the log directory, the start
// banner, the filter at the TLOG macros, and nothing on standard error.
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/webview_version.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::log {
namespace {

namespace fs = std::filesystem;

// The flush must come before the read: records reach the file asynchronously, so lines just logged
// could otherwise be missing. A flush that times out is recorded as a failure and the file is
// still read, because ASSERT macros work only in functions returning void.
std::vector<std::string> log_lines(const fs::path& dir) {
    EXPECT_TRUE(flush(std::chrono::seconds(5)));
    return tolvarin::testing::read_lines(dir / "tolvarin.log");
}

// Sets (or, with nullopt, removes) environment variables for one scope.
class EnvGuard {
  public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied into a string before apply runs, since changing the environment
        // may invalidate the pointer from getenv. An unset variable is saved as nullopt, which
        // keeps it distinct from one set to an empty value.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~EnvGuard() {
        // Undoing in reverse order matters when one name is set twice: going from "1" to "2" to
        // "3" saves "1" then "2", and the restore ends on "1".
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

  private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Names are kept as bare pointers, so they must outlive the guard; string literals do.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(LogDirectory, FollowsTheStateHomeRules) {
    struct Case {
        std::optional<std::string> xdg_state_home;
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/com.tolvarin-desktop.app/logs"},
        {std::nullopt, "/home/u", "/home/u/.local/state/com.tolvarin-desktop.app/logs"},
        {"", "/home/u", "/home/u/.local/state/com.tolvarin-desktop.app/logs"},
        // Relative values do not count.
        {"rel/state", "/home/u", "/home/u/.local/state/com.tolvarin-desktop.app/logs"},
    };
    for (const auto& c : cases) {
        // A guard per iteration restores the environment before the next case, so each case starts
        // from the original values.
        EnvGuard env;
        env.set("XDG_STATE_HOME", c.xdg_state_home);
        env.set("HOME", c.home);
        EXPECT_EQ(log_directory(), c.expected) << c.xdg_state_home.value_or("(unset)");
    }
}

TEST(LogBanner, ReadsAsTheFirstVersionLookupExpects) {
    testing::TempDir tmp;
    ASSERT_TRUE(install_for_testing(tmp.path()));
    const std::string webview = platform::webview_version();
    EXPECT_TRUE(std::regex_match(webview, std::regex(R"(\d+\.\d+\.\d+)"))) << webview;

    log_start_banner("1.6.13", webview);
    const auto lines = log_lines(tmp.path());
    ASSERT_EQ(lines.size(), 1u);
    // The version is spliced into a pattern, so its dots are escaped: 2.44.1 becomes 2\.44\.1.
    // regex_match must consume the whole line, so extra text at either end fails the test.
    const std::regex banner(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d   INFO tolvarin_desktop_lib: )"
        R"(log\.cpp:\d+ ======= tolvarin-desktop start, version: 1\.6\.13, webview: )" +
        std::regex_replace(webview, std::regex(R"(\.)"), R"(\.)") + " =======");
    EXPECT_TRUE(std::regex_match(lines[0], banner)) << lines[0];
}

TEST(LogMacros, FilterAtTheCallAndNothingOnStandardError) {
    testing::TempDir tmp;
    ASSERT_TRUE(install_for_testing(tmp.path()));
    int formatted = 0;
    // Counts its own evaluations, which shows whether a macro evaluated its arguments for a
    // dropped record.
    auto count = [&formatted] { return ++formatted; };

    ::testing::internal::CaptureStderr();
    TLOG_DEBUG("tolvarin_desktop_lib::x", "debug {}", count());
    TLOG_ERROR("tessel_session", "foreign {}", count());
    // Must stay directly above the TLOG_INFO call, with no line between them, or the expected line
    // number is off.
    const unsigned info_line = __LINE__ + 1;
    TLOG_INFO("tolvarin_desktop_lib::x", "kept {}", count());
    TLOG_WARN("tolvarin_desktop_lib::x", "kept too");
    // Flushes while standard error is still captured, so output made during the writing would be
    // caught too.
    const auto lines = log_lines(tmp.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Dropped records are not even formatted.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("log_test.cpp:" + std::to_string(info_line) + " kept 1"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" kept too")) << lines[1];
}

}  // namespace
}  // namespace tolvarin::log
