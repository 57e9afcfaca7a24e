// Port forwarding from a saved host's panel against a real sshd: a local forwarding carries
// curl to an HTTP server on this machine, a dynamic one carries curl through its SOCKS5
// server, a remote one carries curl from the server's side, a stopped one no longer listens, and
// one marked for every connection starts again when a terminal connects to the host.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::e2e_ui {
namespace {

std::string rule(const std::string& kind) {
    return ".forward[data-kind=" + kind + "]";
}

// Adds a rule through the panel's form: kind picked by its first letter, ports typed.
void add_rule(UiSession& s, const std::string& kind, std::uint16_t bind_port,
              std::uint16_t target_port, bool every_connection) {
    const std::string form = "[data-form=add-forward] ";
    ASSERT_TRUE(pick(s, form + "select[name=kind]", kind.substr(0, 1), kind)) << s.visible();
    ASSERT_TRUE(s.fill(form + "input[name=bindPort]", std::to_string(bind_port)));
    if (target_port) {
        ASSERT_TRUE(s.fill(form + "input[name=host]", "127.0.0.1"));
        ASSERT_TRUE(s.fill(form + "input[name=port]", std::to_string(target_port)));
    }
    if (every_connection) {
        ASSERT_TRUE(s.click(form + "input[name=auto]"));
    }
    ASSERT_TRUE(s.click(form + "[data-action=forward-add]"));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    return lines;
}

std::string curl(const std::string& options) {
    return run_capture("curl -s --max-time 5 " + options + " 2>&1");
}

TEST(ForwardsUi, EachKindOfForwardingCarriesCurlToAServerHere) {
    testing::SshLogin login{testing::SshLoginOptions{.private_home = false}};
    ASSERT_TRUE(login.started());
    testing::TempDir site;
    const std::string page = "forwarded-" + std::to_string(::getpid());
    std::ofstream(site.path() / "hello.txt") << page << "\n";
    const std::uint16_t web = testing::free_port();
    testing::ChildProcess server(testing::ChildOptions{
        .argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                 std::to_string(web), "--directory", site.path().string()},
        .output = site.path() / "server.txt"});
    ASSERT_TRUE(testing::wait_port(web, kStep)) << "python3's http.server does not listen";

    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    add_host(s, "fw", login.port(), login.user(), "Pr", "key", login.key().private_text);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click(".host[data-host=fw] [data-action=forwards]"));

    // Local: a port here to the web server, as the server reaches it.
    const std::uint16_t local = testing::free_port();
    add_rule(s, "Local", local, web, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]"))
        << s.visible();
    ASSERT_TRUE(wait_state(s, rule("Local"), "listening")) << s.visible();
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(local) + "/hello.txt"), page + "\n");

    // An address other than loopback is asked about first; cancelled, nothing is added and
    // nothing listens.
    const std::uint16_t open_port = testing::free_port();
    const std::string form = "[data-form=add-forward] ";
    ASSERT_TRUE(s.fill(form + "input[name=bindHost]", "0.0.0.0"));
    add_rule(s, "Local", open_port, web, false);
    if (HasFatalFailure()) return;
    const std::string warning = "[data-dialog='Listen beyond this computer?'] ";
    ASSERT_TRUE(s.wait_text(warning, "0.0.0.0:" + std::to_string(open_port))) << s.visible();
    ASSERT_TRUE(s.click(warning + "button[data-value=cancel]"));
    ASSERT_TRUE(s.wait_value("count", warning, [](const Json& v) { return v == 0; }));
    EXPECT_EQ(s.ask("count", ".forward"), Json(1));
    EXPECT_FALSE(testing::wait_port(open_port, 0ms));
    ASSERT_TRUE(s.fill(form + "input[name=bindHost]", "127.0.0.1"));

    // Dynamic: a SOCKS5 server here; the name goes to the server unresolved.
    const std::uint16_t socks = testing::free_port();
    add_rule(s, "Dynamic", socks, 0, true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_state(s, rule("Dynamic"), "listening")) << s.visible();
    const std::string through_socks = "--socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                                      " http://localhost:" + std::to_string(web) + "/hello.txt";
    EXPECT_EQ(curl(through_socks), page + "\n");
    EXPECT_TRUE(s.wait_text(rule("Dynamic"), "127.0.0.1:" + std::to_string(socks)));

    // Remote: a port on the server (this machine's sshd) back to the web server here; stopped,
    // the server no longer listens on it.
    const std::uint16_t remote = testing::free_port();
    add_rule(s, "Remote", remote, web, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_state(s, rule("Remote"), "listening")) << s.visible();
    const std::string through_server = "http://127.0.0.1:" + std::to_string(remote) + "/hello.txt";
    EXPECT_EQ(curl(through_server), page + "\n");
    ASSERT_TRUE(s.click(rule("Remote") + " [data-action=forward-stop]"));
    ASSERT_TRUE(wait_state(s, rule("Remote"), "stopped")) << s.visible();
    EXPECT_TRUE(
        testing::eventually([&] { return curl(through_server) != page + "\n"; }, kStep, 100ms));

    // The rules are kept with the host.
    const auto saved = s.ask("store", "ui.forwards");
    ASSERT_TRUE(saved && saved->is_object() && saved->size() == 1) << (saved ? saved->dump() : "");
    EXPECT_EQ(saved->begin()->size(), 3u) << saved->dump();

    // Stopped: the port no longer listens.
    ASSERT_TRUE(s.click(rule("Dynamic") + " [data-action=forward-stop]"));
    ASSERT_TRUE(wait_state(s, rule("Dynamic"), "stopped")) << s.visible();
    EXPECT_NE(curl(through_socks), page + "\n");

    // A terminal's connection to the host starts the rule marked for every connection.
    ASSERT_TRUE(s.click(".host[data-host=fw] [data-action=terminal]"));
    ASSERT_TRUE(wait_state(s, ".tab[data-kind=ssh]", "live")) << s.visible();
    ASSERT_TRUE(s.click(".tab[data-kind=forwards]"));
    ASSERT_TRUE(wait_state(s, rule("Dynamic"), "listening")) << s.visible();
    EXPECT_EQ(curl(through_socks), page + "\n");
    EXPECT_TRUE(s.wait_text(rule("Local") + " .forward-state", "Listening"));

    // The server drops the connection: both forwardings end with it.
    for (const auto& line :
         split_lines(run_capture("ps -o pid= --ppid " + std::to_string(login.sshd().pid())))) {
        ASSERT_EQ(::kill(std::stoi(line), SIGTERM), 0);
    }
    for (const char* kind : {"Local", "Dynamic"}) {
        EXPECT_TRUE(s.wait_value(
            "attr", Json{{"sel", rule(kind)}, {"name", "data-state"}},
            [](const Json& v) { return v == "ended"; }, kStep + kStep))
            << kind << ": " << s.visible();
    }
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(local) + "/hello.txt"), page + "\n");
}

}  // namespace
}  // namespace tolvarin::e2e_ui
