// The activity panel: with the setting on and the main window minimised, the panel's own
// window shows a running upload with its progress and an agent's approval request, and a click
// on the request's action in the panel answers the agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/delay_relay.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

TEST(IslandUi, ATransferAndAnApprovalShowWhileMinimisedAndAClickAnswers) {
    testing::SshLogin login{testing::SshLoginOptions{
        .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
        .private_home = false}};
    ASSERT_TRUE(login.started());
    // Every chunk waits a round trip of 150 ms: 1 GiB takes far longer than the test runs.
    testing::DelayRelay relay(login.port(), std::chrono::milliseconds(150));
    ASSERT_TRUE(relay.started());
    testing::TempDir files;
    const fs::path local = files.path() / "local";
    fs::create_directories(local);
    ASSERT_EQ(std::system(("truncate -s 1G " + (local / "slow.bin").string()).c_str()), 0);
    const fs::path answer = files.path() / "answer.txt";
    const fs::path script = files.path() / "agent.sh";
    std::ofstream(script) << "/usr/bin/python3 " << TOLVARIN_SOURCE_DIR
                          << "/tests/agent_host/agent_client.py action_request --request-id r1"
                             " --route-id route-1 --expires-in 60000 --payload "
                             "'{\"title\":\"Delete the build folder?\",\"availableActions\":"
                             "[{\"actionId\":\"allow\",\"label\":\"Allow\"},"
                             "{\"actionId\":\"deny\",\"label\":\"Deny\"}]}' > "
                          << answer.string() << "\n";

    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    turn_on_activity_panel(s);
    if (HasFatalFailure()) return;

    // An upload that keeps running.
    add_host(s, "slow", relay.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=slow] [data-action=files]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(s.wait_value(
        "count", ".file-pane[data-side=remote] .file-list[data-state=ready]",
        [](const Json& v) { return v == 1; }, 30s))
        << s.visible();
    ASSERT_TRUE(s.fill("[data-field=local-path]", local.string() + "\n"));
    ASSERT_TRUE(s.fill("[data-field=remote-path]", files.path().string() + "\n"));
    ASSERT_TRUE(s.click(".file-pane[data-side=local] tr.entry[data-name='slow.bin'] td.size"));
    ASSERT_TRUE(s.click("[data-action=upload]"));
    ASSERT_TRUE(s.wait_text("#transfers .transfer[data-transfer='slow.bin'] .transfer-state", "%"))
        << s.visible();

    // An agent in a local terminal asks for a decision.
    ASSERT_TRUE(s.click("#local-terminal"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=local]", "live")) << s.visible();
    ASSERT_TRUE(s.run_in_terminal("sh " + script.string()));
    ASSERT_TRUE(s.wait_text("#approvals .approval", "Delete the build folder?")) << s.visible();

    // Minimised, the window hands both to the panel, which opens for the request.
    ASSERT_TRUE(minimize_window(s.app().pid()));
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto v = s.ask_island("text", "#island-approvals");
            return v && v->is_string() &&
                   v->get<std::string>().find("Delete the build folder?") != std::string::npos;
        },
        kStep + kStep, 100ms))
        << s.app().output();
    EXPECT_TRUE(testing::eventually(
        [&] {
            auto v = s.ask_island("text", "#island-transfers");
            return v && v->is_string() &&
                   v->get<std::string>().find("slow.bin") != std::string::npos &&
                   v->get<std::string>().find('%') != std::string::npos;
        },
        kStep, 100ms));

    // A click in the panel answers the agent.
    ASSERT_TRUE(s.click_island("#island-approvals [data-action-id=allow]"));
    EXPECT_TRUE(file_has(answer, R"({"outcome":"action","action_id":"allow"})"))
        << testing::read_file(answer);
    EXPECT_TRUE(testing::eventually(
        [&] { return s.ask_island("count", "#island-approvals .island-approval") == Json(0); },
        kStep, 100ms));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
