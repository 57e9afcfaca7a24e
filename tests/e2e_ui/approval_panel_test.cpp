// An agent's approval request that arrives while the window is minimised shows in the activity
// panel at the top of the screen (the dynamic island), when the settings turn it on; its Open
// button brings the window forward, where the request is answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

TEST(ApprovalPanel, ARequestInTheBackgroundShowsInThePanelWhichBringsTheWindowBack) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    turn_on_activity_panel(s);
    if (HasFatalFailure()) return;

    // The agent waits in a local terminal until the window is in the background.
    testing::TempDir files;
    const fs::path go = files.path() / "go";
    const fs::path answer = files.path() / "answer.txt";
    const fs::path script = files.path() / "agent.sh";
    std::ofstream(script) << "while [ ! -e " << go.string() << " ]; do sleep 0.05; done\n"
                          << "/usr/bin/python3 " << TOLVARIN_SOURCE_DIR
                          << "/tests/agent_host/agent_client.py action_request --request-id r7"
                             " --route-id route-7 --expires-in 60000 --payload "
                             "'{\"title\":\"Push to the release branch?\",\"availableActions\":"
                             "[{\"actionId\":\"allow\",\"label\":\"Allow\"}]}' > "
                          << answer.string() << "\n";
    ASSERT_TRUE(s.click("#local-terminal"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=local]", "live")) << s.visible();
    ASSERT_TRUE(s.run_in_terminal("sh " + script.string()));
    ASSERT_TRUE(minimize_window(s.app().pid()));
    ASSERT_TRUE(s.wait_value("focus", nullptr, [](const Json& v) { return v["page"] == false; }));
    std::ofstream(go) << "\n";

    // The panel shows the request; its Open button brings the window back.
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto v = s.ask_island("text", "#island-approvals");
            return v && v->is_string() &&
                   v->get<std::string>().find("Push to the release branch?") != std::string::npos;
        },
        kStep, 50ms))
        << s.app().output();
    ASSERT_TRUE(s.click_island("[data-action=open]"));
    ASSERT_TRUE(s.wait_value("focus", nullptr, [](const Json& v) { return v["page"] == true; }))
        << s.app().output();
    ASSERT_TRUE(s.click("#approvals [data-action-id=allow]"));
    EXPECT_TRUE(file_has(answer, R"({"outcome":"action","action_id":"allow"})"))
        << testing::read_file(answer);
    // With the window back the panel is a pill again.
    EXPECT_TRUE(testing::eventually(
        [&] {
            return s.ask_island("attr", Json{{"sel", "#island"}, {"name", "data-expanded"}}) ==
                   Json("no");
        },
        kStep, 50ms));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
