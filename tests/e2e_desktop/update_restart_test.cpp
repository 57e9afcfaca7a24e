// update_restart in the real executable: the old process goes the ordinary exit path and ends,
// and a new process of the same executable with the same arguments takes over the bridge.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e_desktop/desktop_session.hpp"

namespace tolvarin::e2e_desktop {
namespace {

// Processes running this executable, other than `except`.
std::vector<pid_t> app_processes(pid_t except) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (link_ec || exe != fs::path(TOLVARIN_APP_EXE)) continue;
        const pid_t pid = std::stoi(name);
        if (pid != except) out.push_back(pid);
    }
    return out;
}

std::size_t banners(const std::string& log) {
    std::size_t n = 0;
    for (auto p = log.find("tolvarin-desktop start"); p != std::string::npos;
         p = log.find("tolvarin-desktop start", p + 1))
        ++n;
    return n;
}

TEST(UpdateRestart, ANewProcessWithTheSameArgumentsTakesOver) {
    DesktopSession session;
    ASSERT_EQ(session.problem(), "");
    const fs::path project = session.root() / "project";
    fs::create_directories(project);
    auto first = session.launch({"pty", "--cwd", project.string()});
    ASSERT_TRUE(first->started()) << first->error();
    ASSERT_TRUE(session.wait_ready(60s)) << session.diagnostics(*first);
    const auto before = app_processes(first->pid());

    // The call is never answered: the page that made it goes away with its process.
    session.invoke_once("update_restart");
    const auto code = first->wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the old process did not end" << session.diagnostics(*first);
    EXPECT_EQ(*code, 0);

    ASSERT_TRUE(session.wait_ready(60s, 2)) << session.diagnostics(*first);
    std::vector<pid_t> started;
    ASSERT_TRUE(eventually(
        [&] {
            started.clear();
            for (pid_t pid : app_processes(first->pid())) {
                if (std::ranges::find(before, pid) == before.end()) started.push_back(pid);
            }
            return !started.empty();
        },
        10s));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0], first->pid());
    // The same arguments: the new instance has the directory the first launch named.
    const auto pending = session.invoke("open_path_pending");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->value("value", Json()), Json(project.string())) << pending->dump();
    EXPECT_TRUE(eventually([&] { return banners(session.log()) == 2; }, 10s)) << session.log();
    EXPECT_NE(session.log().find("=>update_restart"), std::string::npos);
    EXPECT_EQ(session.log().find("update_restart failed"), std::string::npos);

    ::kill(started[0], SIGTERM);
    EXPECT_TRUE(
        eventually([&] { return app_processes(first->pid()).size() == before.size(); }, 15s));
}

}  // namespace
}  // namespace tolvarin::e2e_desktop
