// Command runs from the window: on this computer a command's output and exit code show, and one
// that outlives its time limit is said to have timed out; on a saved host over a real sshd a
// command runs, is saved as a snippet, and the snippet runs it again.
#include <gtest/gtest.h>

#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::e2e_ui {
namespace {

// Runs `command` with `limit` seconds from the open run panel; waits for the newest run to end
// and answers its status line.
std::string run(UiSession& s, const std::string& panel, const std::string& command,
                const std::string& limit) {
    const std::string runs = panel + " .run";
    const auto before = s.ask("count", runs).value_or(Json(0)).get<int>();
    EXPECT_TRUE(s.fill(panel + " textarea[name=cmd]", command));
    EXPECT_TRUE(s.fill(panel + " input[name=timeout]", limit));
    EXPECT_TRUE(s.click(panel + " [data-action=run]"));
    EXPECT_TRUE(s.wait_value("count", runs, [&](const Json& v) { return v == before + 1; }));
    // The newest run comes first.
    EXPECT_TRUE(s.wait_value(
        "attr", Json{{"sel", runs}, {"name", "data-state"}},
        [](const Json& v) { return v.is_string() && v != "running"; }, kStep + kStep))
        << s.visible();
    return s.text(runs + ":first-child .run-status");
}

TEST(RunUi, OutputExitCodeAndATimeOutShowAndASnippetRunsAgain) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();

    // This computer: output, then the exit code.
    ASSERT_TRUE(s.click("#local-run"));
    const std::string local = "[data-kind=run][data-target=local]";
    const std::string done = run(s, local, "echo here-$((6*7)); exit 3", "20");
    EXPECT_NE(done.find("Exit code 3"), std::string::npos) << done;
    EXPECT_TRUE(s.wait_text(local + " .run:first-child .run-output", "here-42"));
    // Past its limit: ended, and said so.
    const std::string late = run(s, local, "echo begun; sleep 30", "1");
    EXPECT_NE(late.find("Timed out after 1 s"), std::string::npos) << late;
    EXPECT_TRUE(s.wait_text(local + " .run:first-child .run-output", "begun"));

    // A saved host: each run connects; the host key, asked about first, is kept.
    add_host(s, "shell", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=shell] [data-action=run]"));
    const std::string remote = "[data-kind=run][data-target=shell]";
    ASSERT_TRUE(s.fill(remote + " textarea[name=cmd]", "echo remote-$((2+3)) $(whoami)"));
    ASSERT_TRUE(s.click(remote + " [data-action=run]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-always]"))
        << s.visible();
    ASSERT_TRUE(s.wait_text(remote + " .run:first-child .run-status", "Exit code 0"))
        << s.visible();
    EXPECT_TRUE(s.wait_text(remote + " .run:first-child .run-output", "remote-5 " + login.user()));

    // Saved as a snippet, it runs again from the list.
    ASSERT_TRUE(s.click(remote + " [data-action=snippet-save]"));
    ASSERT_TRUE(s.fill("[data-dialog='Save snippet'] input[name=name]", "greet\n"));
    ASSERT_TRUE(s.wait_text(remote + " .snippet", "greet"));
    ASSERT_TRUE(s.click(remote + " .snippet[data-snippet=greet] [data-action=snippet-run]"));
    ASSERT_TRUE(s.wait_value("count", remote + " .run", [](const Json& v) { return v == 2; }));
    EXPECT_TRUE(s.wait_text(remote + " .run:first-child .run-status", "Exit code 0"));
    EXPECT_TRUE(s.wait_text(remote + " .run:first-child .run-output", "remote-5"));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
