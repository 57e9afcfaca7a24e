// The page's renderer dies under the interface: the window reloads the interface in a new one,
// the page says so, and what the old page had open ends on the native side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace tolvarin::e2e_ui {
namespace {

// The parent and the command name of process `pid` (/proc/<pid>/stat); nothing once it is gone
// or only a zombie is left of it.
struct ProcInfo {
    pid_t parent = 0;
    std::string name;
};
std::optional<ProcInfo> proc_info(pid_t pid) {
    const std::string text = tolvarin::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
        return std::nullopt;
    const char state = text[close + 2];
    if (state == 'Z' || state == 'X') return std::nullopt;
    ProcInfo info;
    info.name = text.substr(open + 1, close - open - 1);
    info.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
    return info;
}

// WebKit's page processes started for the application `app` (its children or theirs, as a
// sandbox may stand between).
std::vector<pid_t> web_processes_of(pid_t app) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        auto info = proc_info(pid);
        if (!info || !info->name.starts_with("WebKitWebProces")) continue;
        for (pid_t up = info->parent, hops = 0; up > 1 && hops < 4; ++hops) {
            if (up == app) {
                out.push_back(pid);
                break;
            }
            auto above = proc_info(up);
            if (!above) break;
            up = above->parent;
        }
    }
    return out;
}

std::optional<Json> wait_live(UiSession& s) {
    return s.wait_value("attr", Json{{"sel", ".tab[data-kind=local]"}, {"name", "data-state"}},
                        [](const Json& v) { return v == "live"; });
}

int count(UiSession& s, const std::string& selector) {
    auto n = s.ask("count", selector);
    return n && n->is_number() ? n->get<int>() : -1;
}

TEST(RendererRestartUi, AKilledRendererReloadsThePageWhichSaysSoAndItsTerminalEnds) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const auto shot = [&] {
        if (::testing::Test::HasFailure()) s.screenshot("renderer_restart");
    };

    // A local terminal, clicked open, whose shell says who it is.
    ASSERT_TRUE(s.click("#local-terminal"));
    ASSERT_TRUE(wait_live(s)) << s.visible();
    const std::filesystem::path pid_file = s.root() / "shell.pid";
    ASSERT_TRUE(s.run_in_terminal("echo $$ > " + pid_file.string())) << s.screen();
    ASSERT_TRUE(testing::eventually([&] { return testing::read_file(pid_file).ends_with("\n"); },
                                    kStep, 50ms));
    const auto shell = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
    ASSERT_TRUE(proc_info(shell).has_value());
    EXPECT_EQ(count(s, ".notice"), 0);

    // The renderer goes away as a crash would take it.
    std::vector<pid_t> renderers;
    ASSERT_TRUE(testing::eventually(
        [&] { return !(renderers = web_processes_of(s.app().pid())).empty(); }, kStep, 50ms));
    for (const pid_t pid : renderers) ASSERT_EQ(::kill(pid, SIGKILL), 0) << std::strerror(errno);

    // The interface comes back by itself, with a notice that it restarted.
    ASSERT_TRUE(s.wait_value(
        "ready", nullptr, [](const Json& v) { return v == true; }, kAppStart))
        << s.app().output();
    EXPECT_TRUE(s.wait_text("#notices", "restarted")) << s.visible();
    EXPECT_TRUE(s.app().running());
    // The old page's terminal ended: its shell is gone, and the new page starts empty.
    EXPECT_TRUE(testing::eventually([&] { return !proc_info(shell).has_value(); }, kStep, 50ms))
        << "shell " << shell << " still runs";
    EXPECT_TRUE(s.app().wait_log("ends: its page is gone", kStep));
    EXPECT_EQ(count(s, ".terminal-pane"), 0);

    // The new page works: a new terminal runs what is typed.
    ASSERT_TRUE(s.click("#local-terminal"));
    ASSERT_TRUE(wait_live(s)) << s.visible();
    const std::filesystem::path again = s.root() / "again.txt";
    ASSERT_TRUE(s.run_in_terminal("echo fine > " + again.string())) << s.screen();
    EXPECT_TRUE(
        testing::eventually([&] { return testing::read_file(again) == "fine\n"; }, kStep, 50ms));
    shot();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
