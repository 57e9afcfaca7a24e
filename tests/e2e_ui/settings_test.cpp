// The settings tab: a proxy, a theme, the scrollback and the activity panel chosen in it are
// there again after a restart, the proxy as the native side reads it and its password only in
// the secret store; the system's proxy shows beside it; the build's versions and machine ID
// show; and a build without an update key says plainly that no update server is configured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/files.hpp"
#include "support/proxy_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::e2e_ui {
namespace {

constexpr const char* kSettings = "[data-kind=settings] ";

std::string section(const std::string& name) {
    return std::string(kSettings) + "[data-section=" + name + "] ";
}

// The proxy the system reports to the application: the environment, on this platform. The web
// view follows it too, so the development server is bypassed.
struct SystemProxy {
    SystemProxy() {
        ::setenv("http_proxy", "http://10.9.8.7:3128", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
    ~SystemProxy() {
        ::unsetenv("http_proxy");
        ::unsetenv("no_proxy");
    }
};

TEST(SettingsUi, ChoicesSurviveARestartAndTheBuildIsDescribed) {
    SystemProxy system;
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    ASSERT_TRUE(s.click("#settings"));

    const std::string proxy = section("proxy");
    ASSERT_TRUE(s.wait_text(proxy + "[data-field=system-proxy]", "http://10.9.8.7:3128"))
        << s.text(proxy);
    ASSERT_TRUE(pick(s, proxy + "select[name=proxyKind]", "H", "http"));
    ASSERT_TRUE(s.fill(proxy + "input[name=proxyHost]", "127.0.0.1"));
    ASSERT_TRUE(s.fill(proxy + "input[name=proxyPort]", "3128"));
    ASSERT_TRUE(s.fill(proxy + "input[name=proxyUser]", "alice"));
    ASSERT_TRUE(s.fill(proxy + "input[name=proxyPassword]", "Pr0xy-pw"));
    ASSERT_TRUE(s.click(proxy + "[data-action=proxy-save]"));
    ASSERT_TRUE(s.wait_text(proxy + ".proxy-status", "Saved")) << s.text(proxy);

    ASSERT_TRUE(pick(s, section("look") + "select[name=theme]", "D", "dark"));
    ASSERT_TRUE(s.fill(section("behaviour") + "input[name=scrollback]", "1234\n"));
    ASSERT_TRUE(s.click(section("behaviour") + "input[name=island]"));
    ASSERT_TRUE(s.wait_value("store", "ui.settings", [](const Json& v) {
        return v.is_object() && v.value("scrollback", 0) == 1234 && v.value("island", false);
    }));
    // A terminal font from the fonts the native side lists, and its size: a terminal opened
    // now draws with them. The fixed-width fonts come first: "D" goes from "Default" to DejaVu
    // Sans Mono.
    ASSERT_TRUE(s.wait_text(section("look") + "small", "font families")) << s.text(section("look"));
    ASSERT_TRUE(pick(s, section("look") + "select[name=fontPostscript]", "D", "DejaVuSansMono"));
    ASSERT_TRUE(s.fill(section("look") + "input[name=fontSize]", "17\n"));
    ASSERT_TRUE(s.click("#local-terminal"));
    const auto style = [](const char* name) {
        return Json{{"sel", ".terminal-pane .xterm-char-measure-element"}, {"prop", name}};
    };
    EXPECT_TRUE(s.wait_value("style", style("fontFamily"), [](const Json& v) {
        return v.is_string() && v.get<std::string>().starts_with("tolvarin-DejaVuSansMono");
    })) << s.ask("style", style("fontFamily")).value_or(Json()).dump();
    EXPECT_EQ(s.ask("style", style("fontSize")), Json("17px"));
    ASSERT_TRUE(s.click(".tab[data-kind=local] .tab-close"));
    ASSERT_TRUE(s.click(".tab[data-kind=settings]"));

    // The build: its version and the first one this machine ran (the same here).
    const Json info = Json::parse(
        testing::read_file(fs::path(TOLVARIN_BINARY_DIR) / "assets/build_root/build-info.json"));
    const std::string about = section("about");
    EXPECT_TRUE(s.wait_text(about + "[data-field=version]", info["version"].get<std::string>()));
    EXPECT_TRUE(
        s.wait_text(about + "[data-field=first-version]", info["version"].get<std::string>()));
    EXPECT_TRUE(s.wait_value("text", about + "[data-field=machine-id]", [](const Json& v) {
        return v.is_string() && v.get<std::string>().size() >= 16 &&
               v.get<std::string>().find("unavailable") == std::string::npos;
    })) << s.text(about);
    // This build has no update key: it says so and offers no check.
    ASSERT_FALSE(info["updateKey"].get<bool>()) << "the test expects a build without an update key";
    EXPECT_TRUE(s.wait_text(section("updates") + "[data-field=update-status]",
                            "No update server is configured in this build"));
    EXPECT_EQ(s.ask("attr", Json{{"sel", section("updates") + "[data-action=update-check]"},
                                 {"name", "disabled"}}),
              Json(""));

    // After a restart every choice is there again.
    ASSERT_TRUE(s.start_app()) << s.app().output();
    EXPECT_EQ(s.ask("attr", Json{{"sel", "body"}, {"name", "data-theme"}}), Json("dark"));
    ASSERT_TRUE(s.click("#settings"));
    EXPECT_TRUE(s.wait_value("value", proxy + "input[name=proxyHost]",
                             [](const Json& v) { return v == "127.0.0.1"; }));
    EXPECT_EQ(s.ask("value", proxy + "select[name=proxyKind]"), Json("http"));
    EXPECT_EQ(s.ask("value", proxy + "input[name=proxyPort]"), Json("3128"));
    EXPECT_EQ(s.ask("value", proxy + "input[name=proxyUser]"), Json("alice"));
    EXPECT_TRUE(s.wait_text(proxy + ".proxy-stored", "A password is stored"));
    EXPECT_EQ(s.ask("value", section("look") + "select[name=theme]"), Json("dark"));
    EXPECT_EQ(s.ask("value", section("behaviour") + "input[name=scrollback]"), Json("1234"));
    EXPECT_TRUE(s.wait_value("value", section("look") + "select[name=fontPostscript]",
                             [](const Json& v) { return v == "DejaVuSansMono"; }));
    EXPECT_EQ(s.ask("value", section("look") + "input[name=fontSize]"), Json("17"));
    EXPECT_EQ(s.ask("checked", section("behaviour") + "input[name=island]"), Json(true));
    // What the native side reads: the proxy's address and user; the password is sealed.
    EXPECT_EQ(s.ask("store", "store:proxy_config"),
              Json::parse(R"({"mode":"manual","proxy":{"url":"http://127.0.0.1:3128",)"
                          R"("username":"alice"}})"));
    const auto sealed = s.ask("store", "secret:proxy_password");
    ASSERT_TRUE(sealed && sealed->is_string());
    EXPECT_EQ(sealed->get<std::string>().find("Pr0xy-pw"), std::string::npos);
    const std::string file =
        testing::read_file(s.root() / "data/com.tolvarin-desktop.app/data.bin");
    EXPECT_NE(file.find("proxy_config"), std::string::npos);
    EXPECT_EQ(file.find("Pr0xy-pw"), std::string::npos);
}

// The application proxy with a password: a host set to use it reaches its server through
// the proxy, which lets in only those who give the user name and password typed in the
// settings. The server listens on 127.0.0.2 as well: 127.0.0.1 is on the built-in bypass list.
TEST(SettingsUi, TheApplicationProxyAndItsPasswordCarryAHostsConnection) {
    testing::SshLogin login{testing::SshLoginOptions{
        .sshd = {.config = {"ListenAddress 127.0.0.2"}}, .private_home = false}};
    ASSERT_TRUE(login.started());
    testing::Tinyproxy tinyproxy(std::pair<std::string, std::string>{"alice", "Pr0xy-pw"});
    testing::Microsocks microsocks("bob", "S0cks-pw");
    ASSERT_TRUE(tinyproxy.started()) << "tinyproxy does not start (Debian package tinyproxy)";
    ASSERT_TRUE(microsocks.started()) << "microsocks does not start (Debian package microsocks)";
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "far", login.port(), login.user(), "Pr", "key", login.key().private_text, [&] {
        const std::string dialog = "[data-dialog='Add host'] ";
        ASSERT_TRUE(s.fill(dialog + "input[name=host]", "127.0.0.2"));
        ASSERT_TRUE(pick(s, dialog + "select[name=proxyKind]", "A", "app"));
    });
    if (HasFatalFailure()) return;

    struct Case {
        const char* kind_keys;
        const char* kind;
        const testing::ProxyPeer* proxy;
        const char* user;
        const char* password;
    };
    const Case cases[] = {{"H", "http", &tinyproxy, "alice", "Pr0xy-pw"},
                          {"S", "socks5", &microsocks, "bob", "S0cks-pw"}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string proxy = section("proxy");
        ASSERT_TRUE(s.click("#settings"));
        ASSERT_TRUE(pick(s, proxy + "select[name=proxyKind]", c.kind_keys, c.kind));
        ASSERT_TRUE(s.fill(proxy + "input[name=proxyHost]", "127.0.0.1"));
        ASSERT_TRUE(s.fill(proxy + "input[name=proxyPort]", std::to_string(c.proxy->port())));
        ASSERT_TRUE(s.fill(proxy + "input[name=proxyUser]", c.user));
        ASSERT_TRUE(s.fill(proxy + "input[name=proxyPassword]", c.password));
        ASSERT_TRUE(s.click(proxy + "[data-action=proxy-save]"));
        ASSERT_TRUE(s.wait_text(proxy + ".proxy-status", "Saved")) << s.text(proxy);

        const auto before = testing::read_file(c.proxy->log_file()).size();
        ASSERT_TRUE(s.click(".host[data-host=far] [data-action=terminal]"));
        if (first) {
            ASSERT_TRUE(
                s.click("[data-dialog='Unknown host key'] button[data-value=accept-always]"))
                << s.visible();
            first = false;
        }
        ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();
        EXPECT_NE(testing::read_file(c.proxy->log_file()).substr(before).find("127.0.0.2"),
                  std::string::npos)
            << testing::read_file(c.proxy->log_file());
        ASSERT_TRUE(s.click(".tab[data-kind=ssh] .tab-close"));
        ASSERT_TRUE(
            s.wait_value("count", ".tab[data-kind=ssh]", [](const Json& v) { return v == 0; }));
    }
}

}  // namespace
}  // namespace tolvarin::e2e_ui
