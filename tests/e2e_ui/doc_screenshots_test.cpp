// The pictures of docs/screenshots: the main flows of the interface, taken from the real window
// under the test display with real input. Not part of the test run (the name starts with
// DISABLED_); scripts/ui-screenshots runs it and names the folder in
// TOLVARIN_SCREENSHOT_DIR.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/async_ssh_server.hpp"
#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::e2e_ui {
namespace {

// The window's size in the pictures.
constexpr int kWidth = 1180;
constexpr int kHeight = 720;
// Frames drawn after the last step before a picture: a busy machine's web process can take a
// few to repaint what a resize moved.
constexpr int kSettleFrames = 20;

TEST(DocScreenshots, DISABLED_MainFlows) {
    const char* dir = std::getenv("TOLVARIN_SCREENSHOT_DIR");
    ASSERT_TRUE(dir && *dir) << "TOLVARIN_SCREENSHOT_DIR names the folder for the pictures";
    const fs::path out(dir);
    fs::create_directories(out);
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    AsyncSshServer server;
    ASSERT_TRUE(server.started()) << "the asyncssh server does not start (python3-asyncssh)";
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    ASSERT_TRUE(resize_window(s.app().pid(), kWidth, kHeight));
    const auto take = [&](const std::string& name) {
        // The pointer leaves what it last clicked, whose tooltip would cover part of the
        // picture, and the page has drawn what the last step changed.
        const auto origin = s.current_origin();
        ASSERT_TRUE(origin && move_pointer({origin->x + kWidth - 4, origin->y + kHeight - 4}));
        ASSERT_TRUE(s.ask("settle", kSettleFrames).has_value()) << name;
        ASSERT_TRUE(s.window_shot(out / (name + ".png"))) << name;
    };
    take("01-welcome");

    const std::string key = login.key().private_text;
    const auto grouped = [&](const std::string& group) {
        return [&s, group] {
            ASSERT_TRUE(s.fill("[data-dialog='Add host'] input[name=group]", group));
        };
    };
    add_host(s, "web-1", login.port(), login.user(), "Pr", "key", key, grouped("Work/Web"));
    add_host(s, "db", login.port(), login.user(), "Pr", "key", key, grouped("Work"));
    add_host(s, "lab", server.port(), "alice", "Pa", "password", "", grouped("Lab"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.wait_text(".host[data-host=web-1] [data-field=latency]", "ms"));
    ASSERT_TRUE(s.click(".host[data-host=web-1] [data-action=menu]"));
    take("02-hosts-and-menu");
    ASSERT_TRUE(press_key("Escape", false, false));

    ASSERT_TRUE(s.click(".host[data-host=web-1] [data-action=terminal]"));
    ASSERT_TRUE(s.wait_text("[data-dialog='Unknown host key'] [data-field=who]", "web-1"));
    take("03-host-key");
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-always]"));
    ASSERT_TRUE(wait_state(s, ".tab.active", "live"));
    // Two panes side by side, each its own shell, and the host's load beside them.
    ASSERT_TRUE(press_key("e", true, true));
    ASSERT_TRUE(s.wait_value("count", ".terminal-pane", [](const Json& v) { return v == 2; }));
    ASSERT_TRUE(wait_state(s, ".tab.active", "live"));
    ASSERT_TRUE(s.run_in_terminal("top -b -n 1 -w 52 | head -34"));
    ASSERT_TRUE(press_key_alt("Left"));
    ASSERT_TRUE(s.run_in_terminal("ls -1 --color=always /etc | head -40"));
    ASSERT_TRUE(s.click(".tab-tools [data-action=load]"));
    ASSERT_TRUE(s.wait_value(
        "attr", Json{{"sel", ".monitor"}, {"name", "data-samples"}},
        [](const Json& v) { return v == "8"; }, std::chrono::seconds(30)));
    take("04-split-terminal-and-load");

    ASSERT_TRUE(s.click_to_focus(".terminal-pane.focused .xterm-helper-textarea"));
    ASSERT_TRUE(press_key("f", true, true));
    ASSERT_TRUE(s.fill("[data-field=search]", "apparmor\n"));
    take("05-search");
    ASSERT_TRUE(press_key("Escape", false, false));

    ASSERT_TRUE(s.click(".host[data-host=lab] [data-action=terminal]"));
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"));
    ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", "wrong\n"));
    ASSERT_TRUE(s.wait_text("[data-dialog=Password] .dialog-error", "refused"));
    take("06-password-asked-again");
    ASSERT_TRUE(s.fill("[data-dialog=Password] input[name=secret]", "pw1\n"));
    ASSERT_TRUE(wait_state(s, ".tab.active", "ended"));
    take("07-ended-with-reconnect");

    ASSERT_TRUE(s.click("#settings"));
    ASSERT_TRUE(
        pick(s, "[data-kind=settings] [data-section=look] select[name=theme]", "D", "dark"));
    take("08-settings");
    ASSERT_TRUE(s.click("#local-more"));
    ASSERT_TRUE(s.click("[data-menu=local] [data-action=local-load]"));
    ASSERT_TRUE(s.wait_value(
        "attr", Json{{"sel", ".monitor[data-monitor='this computer']"}, {"name", "data-samples"}},
        [](const Json& v) { return v == "8"; }, std::chrono::seconds(30)));
    take("09-load-of-this-computer");
}

}  // namespace
}  // namespace tolvarin::e2e_ui
