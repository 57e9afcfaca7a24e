// The `log` command through the dispatcher, as a page calls it: the records it writes, the
// level forms it accepts and its argument errors; its Panic level, through the panic hook in a
// child process.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::util {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> log_lines(const std::filesystem::path& dir) {
    EXPECT_TRUE(log::flush(std::chrono::seconds(5)));
    return tolvarin::testing::read_lines(dir / "tolvarin.log");
}

class LogCommand : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(log::install_for_testing(tmp_.path())); }

    tolvarin::testing::TempDir tmp_;
    tolvarin::testing::CommandApp app_;
};

TEST_F(LogCommand, WritesAtTheNamedLevel) {
    struct Case {
        Json level;
        std::string content;
        std::string line_part;  // after the time stamp
    };
    const Case cases[] = {
        {"Info", "hello", "   INFO tolvarin_desktop_lib::util::log: log_command.cpp:"},
        {"Warn", "careful", "   WARN tolvarin_desktop_lib::util::log: log_command.cpp:"},
        {"Error", "broken", "  ERROR tolvarin_desktop_lib::util::log: log_command.cpp:"},
        {Json{{"Warn", nullptr}}, "as an object", "   WARN tolvarin_desktop_lib::util::log: "},
    };
    for (const auto& c : cases) {
        const auto answer = app_.call("log", Json{{"level", c.level}, {"content", c.content}});
        EXPECT_TRUE(answer.ok) << c.level << ": " << answer.text;
        EXPECT_EQ(answer.text, "null");
    }
    const auto lines = log_lines(tmp_.path());
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(32, cases[i].line_part.size()), cases[i].line_part) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" " + cases[i].content)) << lines[i];
    }
}

TEST_F(LogCommand, DebugAnswersNullAndWritesNothing) {
    const auto answer = app_.call("log", Json{{"level", "Debug"}, {"content", "quiet"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "null");
    EXPECT_TRUE(log_lines(tmp_.path()).empty());
}

TEST_F(LogCommand, PageTextCannotForgeALine) {
    const std::string forged =
        "ok\n2026-01-01T00:00:00.000000+00:00  ERROR tolvarin_desktop_lib::lib: x.cpp:1 forged";
    ASSERT_TRUE(app_.call("log", Json{{"level", "Info"}, {"content", forged}}).ok);
    const auto lines = log_lines(tmp_.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" ok\\n2026-01-01T00:00:00.000000+00:00  ERROR "));
}

TEST_F(LogCommand, BadArgumentsAreArgumentErrors) {
    struct Case {
        Json args;
        std::string text_start;
    };
    const std::string level = "invalid args `level` for command `log`: ";
    const std::string content = "invalid args `content` for command `log`: ";
    const Case cases[] = {
        {Json{{"level", "info"}, {"content", "x"}}, level + "unknown variant `info`"},
        {Json{{"level", "Trace"}, {"content", "x"}}, level + "unknown variant `Trace`"},
        {Json{{"level", "INFO"}, {"content", "x"}}, level + "unknown variant"},
        {Json{{"level", {{"Warn", 1}}}, {"content", "x"}}, level + "invalid type"},
        {Json{{"level", {{"warn", nullptr}}}, {"content", "x"}}, level + "unknown variant `warn`"},
        {Json{{"level", {{"Warn", nullptr}, {"Info", nullptr}}}, {"content", "x"}},
         level + "invalid type"},
        {Json{{"level", Json::object()}, {"content", "x"}}, level + "invalid type"},
        {Json{{"level", 2}, {"content", "x"}}, level + "invalid type"},
        {Json{{"level", nullptr}, {"content", "x"}}, level + "invalid type"},
        {Json{{"content", "x"}}, level + "command log missing required key level"},
        // The level is read first: a bad level wins over a missing content.
        {Json{{"level", "nope"}}, level + "unknown variant `nope`"},
        {Json{{"level", "Info"}}, content + "command log missing required key content"},
        {Json{{"level", "Info"}, {"content", 5}}, content},
        {Json{{"level", "Info"}, {"content", nullptr}}, content},
    };
    for (const auto& c : cases) {
        const auto answer = app_.call("log", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_THAT(answer.string(), StartsWith(c.text_start)) << c.args;
    }
    shell::RawBody body;
    body.bytes = {std::byte{'x'}};
    const auto raw = app_.call("log", std::move(body));
    EXPECT_FALSE(raw.ok);
    EXPECT_THAT(raw.string(), StartsWith(level + "command log expected a value for key level"));
    EXPECT_TRUE(log_lines(tmp_.path()).empty());
}

// Runs in the child only: the start-up order of the setup hook (logging, then the hook with its
// marker), then a page's record at Panic.
TEST(LogCommandPanicChild, DISABLED_PanicLevel) {
    const fs::path dir = log::init_logging();
    core::install_panic_hook(dir / ".panic_marker");
    tolvarin::testing::CommandApp app;
    (void)app.call("log", Json{{"level", "Panic"}, {"content", "boom from the page"}});
    // The panic must end the process meanwhile; this only bounds a child whose panic did not.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(3);
}

// The Panic level is the panic hook's: the child ends with the panic's exit code, leaves the
// marker and one record naming the command's source, and writes nothing of it to standard error.
TEST(LogCommandPanic, PanicLevelEndsTheProgramThroughTheHook) {
    tolvarin::testing::TempDir tmp;
    const auto child = tolvarin::testing::run_test_child("LogCommandPanicChild.DISABLED_PanicLevel",
                                                         {"XDG_STATE_HOME=" + tmp.path().string()},
                                                         tmp.path() / "child-output.txt");
    EXPECT_EQ(child.exit_code, core::kPanicExitCode) << "signal " << child.signal << "\n"
                                                     << child.output;
    const fs::path log_dir = tmp.path() / "com.tolvarin-desktop.app" / "logs";
    ASSERT_TRUE(fs::exists(log_dir / ".panic_marker"));
    EXPECT_EQ(fs::file_size(log_dir / ".panic_marker"), 0u);
    const std::regex record(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d  ERROR )"
        R"(tolvarin_desktop_lib::util::log: panic\.cpp:\d+ panic occurred: panicked at )"
        R"(src/util/log/log_command\.cpp:\d+:\d+:\\nboom from the page)");
    int matches = 0;
    for (const auto& line : tolvarin::testing::read_lines(log_dir / "tolvarin.log"))
        if (std::regex_match(line, record)) ++matches;
    EXPECT_EQ(matches, 1);
    EXPECT_THAT(child.output, ::testing::Not(HasSubstr("panic occurred")));
}

}  // namespace
}  // namespace tolvarin::util
