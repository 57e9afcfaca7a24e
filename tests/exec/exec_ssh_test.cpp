// exec_ssh through the real dispatcher against a private OpenSSH sshd: exit status, standard
// error in the order the server sent it, a command killed by a signal, the pseudo-terminal and
// the time limit that ends the remote process.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "support/command_app.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::exec {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// Whether a process whose command line matches `pattern` runs on this machine (write one
// letter as a class, "[s]leep", so that the shell running pgrep does not match itself).
bool process_runs(const std::string& pattern) {
    const std::string cmd = "pgrep -f '" + pattern + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct ExecSsh : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sshd.started());
        (void)app.state().manage(manager);
    }
    Json args(const std::string& cmd, std::uint32_t ch, Json extra = Json::object()) const {
        Json a{{"id", "x1"},          {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
               {"user", sshd.user()}, {"keypath", sshd.key_path().string()},
               {"cmd", cmd},          {"ch", CommandApp::channel_ref(ch)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    tolvarin::testing::SshLogin sshd;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
};

TEST_F(ExecSsh, ResultIsTheExitStatusOrMinusOne) {
    tolvarin::testing::LogCapture log;
    struct Case {
        const char* cmd;
        Json extra;
        int result;
        const char* output;  // nullptr: not checked
    };
    const Case cases[] = {
        {"exit 3", {}, 3, ""},
        // Standard error arrives where the server put it, unmarked.
        {"echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c", {}, 0, "a\nb\nc\n"},
        {"kill -9 $$", {}, -1, nullptr},
        {"tty", {{"requestPty", true}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto ch = app.new_channel_id();
        auto answer = app.call("exec_ssh", args(c.cmd, ch, c.extra), "main", 30s);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.json(), c.result);
        if (c.output) {
            EXPECT_EQ(app.bytes_sent(ch), c.output);
        }
    }
    // The pseudo-terminal run saw a terminal.
    EXPECT_EQ(log.count("=>exec_ssh, id: \"x1\", addr: Some("), 4u) << log.text();
    EXPECT_EQ(log.count("cmd_len: 6, timeout: None, request_pty: None"), 1u);
    EXPECT_EQ(log.count("exec_ssh `x1` process ended, command_len: 6, timeout: 60"), 1u);
    EXPECT_EQ(log.count("exit 3"), 0u) << "no command text in the log";
}

TEST_F(ExecSsh, EachDataMessageIsOneChannelMessage) {
    const auto ch = app.new_channel_id();
    auto answer = app.call("exec_ssh", args("echo one; sleep 0.3; echo two >&2", ch), "main", 30s);
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto messages = app.messages(ch);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes_as_string(), "one\n");
    EXPECT_EQ(messages[1].bytes_as_string(), "two\n");
}

TEST_F(ExecSsh, TimeLimitEndsTheRunAndTheRemoteProcess) {
    // OpenSSH refuses signals in sessions of root ("session signalling requires privilege
    // separation"), the user these tests log in as: here the close after the KILL ends the
    // command, by hanging up its terminal. The dropbear case below sees the KILL itself.
    tolvarin::testing::LogCapture log;
    const auto ch = app.new_channel_id();
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        app.call("exec_ssh", args("exec sleep 613", ch, {{"timeout", 1}, {"requestPty", true}}),
                 "main", 30s);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(tolvarin::testing::eventually([] { return !process_runs("[s]leep 613"); }, 10s));
    EXPECT_EQ(log.count("exec_ssh timeout, command_len: 14, timeout: 1"), 1u) << log.text();
    EXPECT_EQ(log.count("kill failed"), 0u);
}

// Without a terminal OpenSSH has nothing to hang up, and it refuses the KILL in a root login's
// session (that session runs in sshd's privileged monitor): what reaches the command is the
// close that follows the KILL. sshd then closes the command's pipes, so a command that writes
// ends at its next write (SIGPIPE). One that neither writes nor reads (a bare `sleep`) is left
// running by sshd until it ends by itself, after the connection too; no request of the
// protocol reaches it.
TEST_F(ExecSsh, TimeLimitWithoutATerminalEndsAWritingCommandThroughTheClose) {
    const auto ch = app.new_channel_id();
    auto answer = app.call("exec_ssh",
                           args("while :; do echo tick-623; sleep 0.1; done", ch, {{"timeout", 1}}),
                           "main", 30s);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), -1);
    EXPECT_NE(app.bytes_sent(ch).find("tick-623"), std::string::npos);
    EXPECT_TRUE(tolvarin::testing::eventually([] { return !process_runs("[t]ick-623"); }, 10s))
        << sshd.log();
    EXPECT_NE(sshd.log().find("session signalling requires privilege separation"),
              std::string::npos)
        << sshd.log();
}

TEST_F(ExecSsh, TimeLimitKillsTheRemoteProcessOnDropbear) {
    tolvarin::testing::LogCapture log;
    tolvarin::testing::Dropbear dropbear(sshd.key());
    ASSERT_TRUE(dropbear.started()) << dropbear.log();
    dropbear.trust_in(sshd.home() / ".ssh" / "known_hosts");
    Json a = args("exec sleep 617", app.new_channel_id(), {{"timeout", 1}});
    a["addr"] = "127.0.0.1:" + std::to_string(dropbear.port());
    const auto started = std::chrono::steady_clock::now();
    auto answer = app.call("exec_ssh", a, "main", 30s);
    ASSERT_TRUE(answer.ok) << answer.text << dropbear.log();
    EXPECT_EQ(answer.json(), -1);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 15s);
    // No terminal to hang up: the KILL is what ends it.
    EXPECT_TRUE(tolvarin::testing::eventually([] { return !process_runs("[s]leep 617"); }, 10s));
    EXPECT_EQ(log.count("exec_ssh timeout, command_len: 14, timeout: 1"), 1u) << log.text();
}

TEST_F(ExecSsh, RefusedPtyEndsTheRunWithMinusOne) {
    tolvarin::testing::LogCapture log;
    tolvarin::testing::SshLogin no_tty({.sshd = {.config = {"PermitTTY no"}}});
    ASSERT_TRUE(no_tty.started());
    Json a{{"id", "np"},
           {"addr", "127.0.0.1:" + std::to_string(no_tty.port())},
           {"user", no_tty.user()},
           {"keypath", no_tty.key_path().string()},
           {"cmd", "echo never"},
           {"requestPty", true},
           {"ch", CommandApp::channel_ref(app.new_channel_id())}};
    auto answer = app.call("exec_ssh", a, "main", 30s);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.json(), -1);
    EXPECT_EQ(log.count("exec_ssh `np` channel request rejected, command_len: 10"), 1u)
        << log.text();
}

}  // namespace
}  // namespace tolvarin::exec
