// Connections as a user meets them in the real window: questions that name their host and hop,
// a refused password asked for again, Reconnect on an ended tab, key files with their
// passphrase, the SSH agent, a host's own proxy with its login, the known-hosts entry of a host,
// notices, and the question before quitting with sessions open. Against OpenSSH's sshd, the
// asyncssh test server and real proxies.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_ui/async_ssh_server.hpp"
#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/proxy_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

const std::string kUnknownKey = "[data-dialog='Unknown host key'] ";

// No text that the user reads may carry an internal identifier.
bool has_internal_id(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_search(text, uuid);
}

TEST(SignIn, ARefusedPasswordIsAskedForAgainAndAnEndedTabReconnects) {
    AsyncSshServer server;
    ASSERT_TRUE(server.started()) << "the asyncssh server does not start (python3-asyncssh)";
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "pw", server.port(), "alice", "Pa", "password");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=pw] [data-action=terminal]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
    // The question names the host; a refused answer is said so and asked again, with no
    // question about the host key this time.
    const std::string password = "[data-dialog=Password] ";
    ASSERT_TRUE(s.wait_text(password + "[data-field=who]",
                            "pw (alice@127.0.0.1:" + std::to_string(server.port()) + ")"))
        << s.visible();
    ASSERT_TRUE(s.fill(password + "input[name=secret]", "wrong\n"));
    ASSERT_TRUE(s.wait_text(password + ".dialog-error", "The server refused the password"))
        << s.visible();
    EXPECT_EQ(s.ask("count", kUnknownKey), Json(0));
    ASSERT_TRUE(s.fill(password + "input[name=secret]", "pw1\n"));
    ASSERT_TRUE(s.wait_screen("ok")) << s.screen();
    ASSERT_TRUE(wait_state(s, ".tab.active", "ended")) << s.visible();
    EXPECT_FALSE(has_internal_id(s.visible())) << s.visible();
    EXPECT_EQ(s.ask("count", "#notices .notice.error"), Json(0)) << s.visible();

    // The ended tab connects again in place; the password typed this run is not asked again.
    ASSERT_TRUE(s.click(".terminal-pane.focused [data-action=reconnect]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab.active", "ended")) << s.visible();
    EXPECT_EQ(s.ask("count", password), Json(0));
    EXPECT_TRUE(s.wait_value("screen", nullptr, [](const Json& rows) {
        int oks = 0;
        for (const auto& row : rows) oks += row == "ok";
        return oks == 2;
    })) << s.screen();
}

TEST(SignIn, TheQuestionsOfAJumpHostAndItsTargetNameTheirHop) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const std::string key = login.key().private_text;
    add_host(s, "bastion", login.port(), login.user(), "Pr", "key", key);
    if (HasFatalFailure()) return;
    // The target is reached through the saved host, chosen from the list of saved hosts.
    const auto saved = s.ask("store", "ui.hosts");
    ASSERT_TRUE(saved && saved->is_array() && saved->size() == 1);
    const std::string bastion = (*saved)[0]["id"].get<std::string>();
    add_host(s, "inner", login.port(), login.user(), "Pr", "key", key, [&] {
        ASSERT_TRUE(pick(s, "[data-dialog='Add host'] select[name=jumpHost]", "b", bastion));
    });
    if (HasFatalFailure()) return;
    const std::string where = login.user() + "@127.0.0.1:" + std::to_string(login.port());
    ASSERT_TRUE(s.click(".host[data-host=inner] [data-action=terminal]"));
    ASSERT_TRUE(
        s.wait_text(kUnknownKey + "[data-field=who]", "bastion (" + where + "), jump host 1 of 1"))
        << s.visible();
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]"));
    ASSERT_TRUE(
        s.wait_text(kUnknownKey + "[data-field=who]", "inner (" + where + "), through 1 jump host"))
        << s.visible();
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]"));
    EXPECT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();
    // The hop that connected the target is the jump host's sshd session.
    EXPECT_TRUE(s.app().wait_log("ssh_connect hop `1` authenticated", kStep));
}

TEST(SignIn, AKeyFileWithItsPassphraseAndTheAgentSignIn) {
    testing::SshLogin by_file{testing::SshLoginOptions{.private_home = false}};
    testing::SshLogin by_agent{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(by_file.started() && by_agent.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    // A key with a passphrase where users keep theirs, and an agent that holds another.
    const fs::path ssh_dir = s.home() / ".ssh";
    fs::create_directories(ssh_dir);
    const auto file_key = testing::make_user_key(ssh_dir, "id_ed25519", "ed25519", "s3cret-phrase");
    by_file.sshd().authorize(file_key.public_line);
    testing::TempDir agent_dir;
    const fs::path socket = agent_dir.path() / "agent.sock";
    testing::ChildProcess agent(
        testing::ChildOptions{.argv = {"ssh-agent", "-D", "-a", socket.string()},
                              .output = agent_dir.path() / "agent.txt"});
    ASSERT_TRUE(agent.started()) << "ssh-agent does not start (Debian package openssh-client)";
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }, kStep, 50ms));
    ASSERT_EQ(std::system(("SSH_AUTH_SOCK=" + socket.string() + " ssh-add -q " +
                           by_agent.key_path().string() + " 2>/dev/null")
                              .c_str()),
              0);
    const char* old_socket = std::getenv("SSH_AUTH_SOCK");
    const std::string kept = old_socket ? old_socket : "";
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    const bool started = s.start_app();
    if (old_socket)
        ::setenv("SSH_AUTH_SOCK", kept.c_str(), 1);
    else
        ::unsetenv("SSH_AUTH_SOCK");
    ASSERT_TRUE(started) << s.app().output();

    // The key file is offered from ~/.ssh; its passphrase is asked for when it is needed,
    // naming the host and the file.
    add_host(s, "keyfile", by_file.port(), by_file.user(), "Pr", "key", "", [&] {
        ASSERT_TRUE(
            pick(s, "[data-dialog='Add host'] select[name=keyPath]", "~", file_key.path.string()));
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=keyfile] [data-action=terminal]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
    const std::string phrase = "[data-dialog=Passphrase] ";
    ASSERT_TRUE(s.wait_text(phrase + "[data-field=who]", "keyfile")) << s.visible();
    EXPECT_TRUE(s.wait_text(phrase + "label", file_key.path.string())) << s.visible();
    ASSERT_TRUE(s.fill(phrase + "input[name=secret]", "s3cret-phrase\n"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();

    add_host(s, "agent", by_agent.port(), by_agent.user(), "SS", "agent");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=agent] [data-action=terminal]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
    EXPECT_TRUE(wait_state(s, ".tab.active", "live")) << s.visible();
    EXPECT_TRUE(s.app().wait_log("agent has 1 keys", kStep));
}

TEST(SignIn, AHostGoesThroughItsOwnProxyWhichTakesItsLogin) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    // Both proxies turn away a client without this login.
    testing::Tinyproxy http(std::pair<std::string, std::string>{"alice", "wonder-http"});
    testing::Microsocks socks("alice", "wonder-socks");
    ASSERT_TRUE(http.started() && socks.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    struct Case {
        const char* name;
        const char* keys;  // typed into the proxy list
        const char* kind;
        const testing::ProxyPeer& proxy;
        const char* password;
    };
    const Case cases[] = {{"via-http", "H", "http", http, "wonder-http"},
                          {"via-socks", "So", "socks5", socks, "wonder-socks"}};
    const std::string dialog = "[data-dialog='Add host'] ";
    const std::string target = "127.0.0.1:" + std::to_string(login.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add_host(s, c.name, login.port(), login.user(), "Pr", "key", login.key().private_text, [&] {
            ASSERT_TRUE(pick(s, dialog + "select[name=proxyKind]", c.keys, c.kind));
            ASSERT_TRUE(s.fill(dialog + "input[name=proxyHost]", "127.0.0.1"));
            ASSERT_TRUE(s.fill(dialog + "input[name=proxyPort]", std::to_string(c.proxy.port())));
            ASSERT_TRUE(s.fill(dialog + "input[name=proxyUser]", "alice"));
            ASSERT_TRUE(s.fill(dialog + "input[name=proxyPassword]", c.password));
        });
        if (HasFatalFailure()) return;
        const std::string host = ".host[data-host=" + std::string(c.name) + "] ";
        ASSERT_TRUE(s.click(host + "[data-action=terminal]"));
        ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
        ASSERT_TRUE(wait_state(s, ".tab.active", "live")) << s.visible();
        // The proxy carried the session to the server.
        EXPECT_TRUE(testing::eventually(
            [&] {
                return testing::read_file(c.proxy.log_file()).find(target) != std::string::npos;
            },
            kStep, 50ms))
            << testing::read_file(c.proxy.log_file());
        // A host behind a proxy shows no latency: an echo would measure another path.
        EXPECT_EQ(s.text(host + "[data-field=latency]"), "");
        // The proxy's password is kept in the secret store only.
        const auto saved = s.ask("store", "ui.hosts");
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->dump().find(c.password), std::string::npos) << saved->dump();
        EXPECT_EQ(testing::read_file(s.app().log_file()).find(c.password), std::string::npos);
        ASSERT_TRUE(s.click(".tab.active .tab-close"));
    }
}

TEST(KnownHost, TheEntryOfAHostIsShownAndRemovedFromItsMenu) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "kh", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=kh] [data-action=terminal]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-always]")) << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab.active", "live")) << s.visible();
    ASSERT_TRUE(s.click(".tab.active .tab-close"));

    const fs::path known = s.home() / ".ssh" / "known_hosts";
    ASSERT_TRUE(file_has(known, login.sshd().host_key()));
    ASSERT_TRUE(s.click(".host[data-host=kh] [data-action=menu]"));
    ASSERT_TRUE(s.click("[data-menu=host] [data-action=known-host]"));
    const std::string dialog = "[data-dialog='Known host key'] ";
    testing::TempDir scratch;
    ASSERT_TRUE(s.wait_text(dialog + "[data-field=fingerprint]",
                            fingerprint_of(scratch.path(), login.sshd().host_key())))
        << s.visible();
    ASSERT_TRUE(s.click(dialog + "button[data-value=remove]"));
    EXPECT_TRUE(testing::eventually(
        [&] {
            return testing::read_file(known).find(login.sshd().host_key()) == std::string::npos;
        },
        kStep, 50ms))
        << testing::read_file(known);
    // The notice says what was done, and goes by itself.
    ASSERT_TRUE(s.wait_text("#notices .notice.info", "Removed 1 key of kh")) << s.visible();
    EXPECT_TRUE(
        s.wait_value("count", "#notices .notice.info", [](const Json& v) { return v == 0; }));
    // The next connection asks about the key again.
    ASSERT_TRUE(s.click(".host[data-host=kh] [data-action=terminal]"));
    EXPECT_TRUE(s.wait_text(kUnknownKey + "[data-field=hostKeyStatus]", "unknown")) << s.visible();
}

TEST(Notices, AnErrorStaysUntilDismissedAndARepeatCountsUp) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    // Nothing listens on this port: each try fails at once with the same error.
    const std::uint16_t closed = testing::free_port();
    add_host(s, "closed", closed, "nobody", "Pa", "password");
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.click(".host[data-host=closed] [data-action=terminal]"));
        ASSERT_TRUE(s.wait_value("count", ".tab[data-state=failed]", [&](const Json& v) {
            return v == i + 1;
        })) << s.visible();
    }
    const std::string error = "#notices .notice.error";
    EXPECT_EQ(s.ask("count", error), Json(1)) << s.visible();
    EXPECT_TRUE(s.wait_text(error, "refused the connection")) << s.visible();
    EXPECT_EQ(s.ask("attr", Json{{"sel", error}, {"name", "data-count"}}), Json("2"));
    EXPECT_FALSE(has_internal_id(s.text("#notices")));
    ASSERT_TRUE(s.click(error + " .notice-close"));
    EXPECT_TRUE(s.wait_value("count", error, [](const Json& v) { return v == 0; }));
}

TEST(CloseGuard, QuittingWithAnOpenSessionAsksFirst) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "open", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=open] [data-action=terminal]"));
    ASSERT_TRUE(s.click(kUnknownKey + "button[data-value=accept-once]")) << s.visible();
    ASSERT_TRUE(wait_state(s, ".tab.active", "live")) << s.visible();
    // The window's close asks the shell to quit; with the session open the page asks first.
    ASSERT_EQ(::kill(s.app().pid(), SIGTERM), 0);
    const std::string quit = "[data-dialog='Quit Tolvarin?'] ";
    ASSERT_TRUE(s.wait_text(quit, "1 SSH session is open")) << s.visible();
    ASSERT_TRUE(s.click(quit + "button[data-value=stay]"));
    EXPECT_TRUE(s.app().running());
    // Without open sessions it quits without asking: the page has told the close guard.
    ASSERT_EQ(s.ask("attr", Json{{"sel", "body"}, {"name", "data-open-work"}}), Json("yes"));
    ASSERT_TRUE(s.click(".tab.active .tab-close"));
    ASSERT_TRUE(s.wait_value("attr", Json{{"sel", "body"}, {"name", "data-open-work"}},
                             [](const Json& v) { return v == "no"; }));
    ASSERT_EQ(::kill(s.app().pid(), SIGTERM), 0);
    EXPECT_TRUE(testing::eventually([&] { return !s.app().running(); }, kStep, 50ms));
}

}  // namespace
}  // namespace tolvarin::e2e_ui
