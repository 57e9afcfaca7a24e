// Monitors in mode "ssh" through the real dispatcher, on the connection of a running ssh_start
// terminal of a private OpenSSH sshd (and dropbear, which honours the KILL signal for the
// root sessions these tests log in as, where OpenSSH refuses it).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "support/command_app.hpp"
#include "support/dropbear_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::exec::monitor {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::eventually;
constexpr std::string_view kEnded = "monitor-task-ended";

// Whether a process whose command line matches `pattern` runs ("[s]leep 9" keeps pgrep's own
// shell out).
bool process_runs(const std::string& pattern) {
    const std::string cmd = "pgrep -f '" + pattern + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct MonitorSsh : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sshd.started());
        (void)app.state().manage(ssh);
        (void)app.state().manage(terminal_registry);
        (void)app.state().manage(monitors);
    }
    void TearDown() override {
        for (auto& [id, pending] : terminals) {
            (void)app.call("ssh_stop", Json{{"id", id}});
            EXPECT_TRUE(pending.wait(20s).ok) << id;
        }
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(monitors->tasks->mutex);
                return monitors->tasks->tasks.empty();
            },
            20s));
    }
    // An ssh_start terminal under `id`, once its ready marker arrived.
    void open_terminal(const std::string& id, std::uint16_t port) {
        const auto ch = app.new_channel_id();
        Json a{{"id", id},
               {"addr", "127.0.0.1:" + std::to_string(port)},
               {"user", sshd.user()},
               {"keypath", sshd.key_path().string()},
               {"rows", 24},
               {"cols", 80},
               {"ch", CommandApp::channel_ref(ch)}};
        terminals.emplace_back(id, app.start("ssh_start", a));
        ASSERT_TRUE(app.wait_messages(ch, 1, 20s)) << terminals.back().second.wait(1ms).text;
    }
    Json monitor_args(const std::string& id, const std::string& command, std::uint32_t ch,
                      const std::string& key_name = "sshSessionId") const {
        return Json{{"taskId", id},
                    {"mode", "ssh"},
                    {"command", command},
                    {key_name, "t1"},
                    {"ch", CommandApp::channel_ref(ch)}};
    }
    // The end event of `id`, waited for.
    std::string ended(const std::string& id) {
        std::string found;
        (void)app.wait_until(
            [&] {
                for (const auto& e : app.events_named(kEnded))
                    if (Json::parse(e.payload)["taskId"] == id) found = e.payload;
                return !found.empty();
            },
            30s);
        return found;
    }

    tolvarin::testing::SshLogin sshd{{.sshd = {.config = {}, .log_level = "DEBUG3"}}};
    CommandApp app;
    std::shared_ptr<conn::SshManager> ssh = std::make_shared<conn::SshManager>();
    std::shared_ptr<term::ssh::SshTerminalManager> terminal_registry =
        std::make_shared<term::ssh::SshTerminalManager>();
    std::shared_ptr<MonitorManager> monitors = std::make_shared<MonitorManager>();
    std::vector<std::pair<std::string, shell::testing::PendingCall>> terminals;
};

TEST_F(MonitorSsh, OutputInOrderThenTheExitStatusAndOnlyAClose) {
    tolvarin::testing::LogCapture log;
    open_terminal("t1", sshd.port());
    const auto ch = app.new_channel_id();
    auto started = app.call(
        "monitor_start", monitor_args("m1", "echo a; sleep 0.2; echo b; exit 3", ch), "main", 20s);
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(ended("m1"), R"({"taskId":"m1","exitCode":3,"cancelled":false,"error":null})");
    // sshd at DEBUG3 with -e writes its session child's own debug lines to the standard error
    // of the session before the command runs: those are the server's, not the command's.
    std::vector<std::string> output;
    for (const auto& m : app.messages(ch))
        if (!m.bytes_as_string().starts_with("debug")) output.push_back(m.bytes_as_string());
    EXPECT_EQ(output, (std::vector<std::string>{"a\n", "b\n"}));
    EXPECT_EQ(log.count("monitor ssh channel opened, key=m1"), 1u) << log.text();
    EXPECT_EQ(log.count("monitor ssh task ended, key=m1, exit_code=3"), 1u);
    EXPECT_TRUE(
        eventually([&] { return sshd.log().find("exit-status") != std::string::npos; }, 5s));
    EXPECT_EQ(sshd.log().find("request signal"), std::string::npos) << "no KILL after an exit";
}

TEST_F(MonitorSsh, RemoteSignalFailsTheRunAndConnectionIdFindsTheSession) {
    open_terminal("t1", sshd.port());
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(
        app.call("monitor_start", monitor_args("m2", "kill -9 $$", ch, "connectionId"), "main", 20s)
            .ok);
    EXPECT_EQ(ended("m2"), R"({"taskId":"m2","exitCode":null,"cancelled":false,)"
                           R"("error":"Unknown error: monitor terminated by remote signal"})");
}

TEST_F(MonitorSsh, StopEndsTheRunWithKillThenClose) {
    tolvarin::testing::LogCapture log;
    open_terminal("t1", sshd.port());
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(app.call("monitor_start", monitor_args("m3", "echo up; exec sleep 1013", ch)).ok);
    ASSERT_TRUE(app.wait_messages(ch, 1, 20s));
    auto again = app.call("monitor_start", monitor_args("m3", "uptime", app.new_channel_id()));
    EXPECT_EQ(again.json()["message"], "Resource already exists: monitor task");
    // Two stops at once: both come back after the event, with one KILL between them.
    auto stop1 = app.start("monitor_stop", Json{{"taskId", "m3"}});
    auto stop2 = app.start("monitor_stop", Json{{"taskId", "m3"}});
    const auto a1 = stop1.wait(20s);
    const auto a2 = stop2.wait(20s);
    ASSERT_TRUE(a1.ok && a2.ok) << a1.text << a2.text;
    const auto events = app.events_named(kEnded);
    ASSERT_EQ(events.size(), 1u) << "the event came before the stops returned";
    EXPECT_EQ(events[0].payload,
              R"({"taskId":"m3","exitCode":null,"cancelled":true,"error":null})");
    EXPECT_TRUE(
        eventually([&] { return sshd.log().find("request signal") != std::string::npos; }, 5s))
        << sshd.log();
    const auto& text = sshd.log();
    std::size_t signals = 0;
    for (auto at = text.find("request signal"); at != std::string::npos;
         at = text.find("request signal", at + 1))
        ++signals;
    EXPECT_EQ(signals, 1u);
    EXPECT_EQ(log.count("monitor SSH signal"), 0u) << log.text();
    EXPECT_EQ(log.count("monitor SSH close"), 0u);
}

TEST_F(MonitorSsh, KeyOfAnEndedTerminalIsNotFound) {
    tolvarin::testing::LogCapture log;
    open_terminal("t1", sshd.port());
    ASSERT_TRUE(app.call("ssh_stop", Json{{"id", "t1"}}).ok);
    ASSERT_TRUE(terminals.back().second.wait(20s).ok);
    terminals.clear();
    auto answer = app.call("monitor_start", monitor_args("m4", "uptime", app.new_channel_id()));
    EXPECT_EQ(answer.json()["code"], "not-found");
    EXPECT_EQ(answer.json()["message"], "Resource not found: ssh channel `t1`");
    EXPECT_EQ(log.count("monitor_start: ssh session `t1` unavailable: Resource not found: ssh "
                        "channel `t1`, key=m4"),
              1u)
        << log.text();
}

TEST_F(MonitorSsh, StopKillsTheRemoteProcessOnDropbear) {
    tolvarin::testing::Dropbear dropbear(sshd.key());
    ASSERT_TRUE(dropbear.started()) << dropbear.log();
    dropbear.trust_in(sshd.home() / ".ssh" / "known_hosts");
    open_terminal("t1", dropbear.port());
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(app.call("monitor_start", monitor_args("m5", "echo up; exec sleep 1019", ch)).ok);
    ASSERT_TRUE(app.wait_messages(ch, 1, 20s));
    ASSERT_TRUE(eventually([] { return process_runs("[s]leep 1019"); }, 10s));
    auto stopped = app.call("monitor_stop", Json{{"taskId", "m5"}}, "main", 20s);
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(ended("m5"), R"({"taskId":"m5","exitCode":null,"cancelled":true,"error":null})");
    EXPECT_TRUE(eventually([] { return !process_runs("[s]leep 1019"); }, 10s));
}

}  // namespace
}  // namespace tolvarin::exec::monitor
