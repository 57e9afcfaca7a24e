// The saved hosts in the side bar, in the real window: groups as folders, the search, a host
// duplicated with its key, and the latency measured to each.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::e2e_ui {
namespace {

TEST(SavedHosts, GroupsSearchDuplicateAndLatency) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const std::string dialog = "[data-dialog='Add host'] ";
    const auto grouped = [&](const std::string& group) {
        return [&s, dialog, group] { ASSERT_TRUE(s.fill(dialog + "input[name=group]", group)); };
    };
    add_host(s, "web", login.port(), login.user(), "Pr", "key", login.key().private_text,
             grouped("Work/Web"));
    if (HasFatalFailure()) return;
    add_host(s, "lab", login.port(), login.user(), "Pr", "key", login.key().private_text,
             grouped("Lab"));
    if (HasFatalFailure()) return;

    // Groups are folders, nested by "/".
    EXPECT_EQ(s.ask("count",
                    ".host-group[data-group=Work] .host-group[data-group='Work/Web'] "
                    ".host[data-host=web]"),
              Json(1));
    EXPECT_EQ(s.ask("count", ".host-group[data-group=Lab] .host[data-host=lab]"), Json(1));
    // A host reached directly shows the round trip to it.
    EXPECT_TRUE(s.wait_text(".host[data-host=web] [data-field=latency]", "ms")) << s.visible();

    // The search keeps what matches by name or address.
    ASSERT_TRUE(s.fill("#host-search", "LAB"));
    EXPECT_TRUE(s.wait_value("count", ".host", [](const Json& v) { return v == 1; }));
    EXPECT_EQ(s.ask("count", ".host[data-host=lab]"), Json(1));
    ASSERT_TRUE(s.fill("#host-search", "127.0.0"));
    EXPECT_TRUE(s.wait_value("count", ".host", [](const Json& v) { return v == 2; }));
    ASSERT_TRUE(s.fill("#host-search", "nothing-like-it"));
    EXPECT_TRUE(s.wait_text("#host-list", "No host matches"));
    ASSERT_TRUE(s.fill("#host-search", ""));

    // A duplicate starts as a copy, under a name of its own, and keeps the key.
    ASSERT_TRUE(s.click(".host[data-host=web] [data-action=menu]"));
    ASSERT_TRUE(s.click("[data-menu=host] [data-action=duplicate]"));
    // The click is real input: the dialog opens once the page has taken it.
    EXPECT_EQ(s.wait_value("value", dialog + "input[name=name]",
                           [](const Json& v) { return v.is_string(); }),
              Json("web (copy)"));
    EXPECT_EQ(s.ask("value", dialog + "input[name=group]"), Json("Work/Web"));
    ASSERT_TRUE(s.fill(dialog + "input[name=name]", "web2"));
    ASSERT_TRUE(s.click(dialog + "button[data-value=save]"));
    ASSERT_TRUE(s.wait_text(".host-group[data-group='Work/Web']", "web2")) << s.visible();
    const auto saved = s.ask("store", "ui.hosts");
    ASSERT_TRUE(saved && saved->size() == 3) << (saved ? saved->dump() : "");
    EXPECT_NE((*saved)[0]["id"], (*saved)[2]["id"]);
    EXPECT_NE((*saved)[2]["keyRef"], (*saved)[0]["keyRef"]);
    ASSERT_TRUE(s.click(".host[data-host=web2] [data-action=terminal]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    EXPECT_TRUE(wait_state(s, ".tab.active", "live")) << s.visible();
}

}  // namespace
}  // namespace tolvarin::e2e_ui
