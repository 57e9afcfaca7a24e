// Monitors in mode "ssh" against the scripted SSH server, for what OpenSSH never does: an exit
// status without a close, an end of file without a status, no answer to the exec request, a
// refusal, and the status 4294967295. The run's limits are shortened; the rules are the same.
#include <string>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_ssh_server.hpp"
#include "support/sshd_fixture.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::exec::monitor {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::eventually;

TEST(MonitorScriptedSsh, ServerBehaviourOpenSshNeverShows) {
    tolvarin::testing::LogCapture log;
    tolvarin::testing::SshLogin login;  // the user key and a private HOME
    ASSERT_TRUE(login.started());
    tolvarin::testing::ScriptedSshServer server;
    ASSERT_TRUE(server.started());
    server.trust_in(login.home() / ".ssh" / "known_hosts");

    CommandApp app;
    auto ssh = std::make_shared<conn::SshManager>();
    auto monitors = std::make_shared<MonitorManager>();
    monitors->limits.acknowledgement = 600ms;
    monitors->limits.drain = 300ms;
    monitors->limits.teardown_step = 300ms;
    (void)app.state().manage(ssh);
    (void)app.state().manage(std::make_shared<term::ssh::SshTerminalManager>());
    (void)app.state().manage(monitors);

    const auto term_ch = app.new_channel_id();
    auto terminal =
        app.start("ssh_start", Json{{"id", "t1"},
                                    {"addr", "127.0.0.1:" + std::to_string(server.port())},
                                    {"user", login.user()},
                                    {"keypath", login.key_path().string()},
                                    {"rows", 24},
                                    {"cols", 80},
                                    {"ch", CommandApp::channel_ref(term_ch)}});
    ASSERT_TRUE(app.wait_messages(term_ch, 1, 20s)) << terminal.wait(1ms).text << server.log();

    struct Case {
        const char* script;
        const char* payload;  // the end event
        std::chrono::milliseconds at_least;
        const char* output;
        const char* log_line;     // in our log, or nullptr
        const char* server_line;  // in the server's notes, or nullptr
    };
    const Case cases[] = {
        {"exit-no-close", R"("exitCode":7,"cancelled":false,"error":null)", 300ms, "out\n",
         "monitor ssh task ended, key=exit-no-close, exit_code=7", nullptr},
        {"eof-only",
         R"("exitCode":null,"cancelled":false,)"
         R"("error":"Failed to connect: monitor SSH channel closed without exit status")",
         300ms, "out\n", nullptr, "signal KILL"},
        // The KILL and the close both wait behind the unanswered exec (libssh holds one request
        // at a time, and the channel's close takes its turn like a request) and time out; the
        // channel's close goes out when the run releases it.
        {"no-reply",
         R"("exitCode":null,"cancelled":false,)"
         R"("error":"Failed to open resource: monitor exec acknowledgement timeout")",
         600ms, "tick\n", "monitor SSH signal timed out", "closed"},
        {"reject",
         R"("exitCode":null,"cancelled":false,"error":"Failed to open resource: monitor exec rejected")",
         0ms, "", nullptr, "signal KILL"},
        {"minus-one", R"("exitCode":-1,"cancelled":false,"error":null)", 0ms, "", "exit_code=-1",
         nullptr},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto ch = app.new_channel_id();
        const auto started = std::chrono::steady_clock::now();
        auto answer = app.call("monitor_start",
                               Json{{"taskId", c.script},
                                    {"mode", "ssh"},
                                    {"command", c.script},
                                    {"sshSessionId", "t1"},
                                    {"ch", CommandApp::channel_ref(ch)}},
                               "main", 20s);
        ASSERT_TRUE(answer.ok) << answer.text;
        ASSERT_TRUE(app.wait_event("monitor-task-ended", ++events, 20s)) << server.log();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, 10s);
        EXPECT_EQ(app.events_named("monitor-task-ended").back().payload,
                  std::string(R"({"taskId":")") + c.script + R"(",)" + c.payload + "}");
        EXPECT_EQ(app.bytes_sent(ch), c.output);
        if (c.log_line) {
            EXPECT_GE(log.count(c.log_line), 1u) << log.text();
        }
        if (c.server_line) {
            const std::string want = std::string("exec ") + c.script + "\n" + c.server_line;
            EXPECT_TRUE(
                eventually([&] { return server.log().find(want) != std::string::npos; }, 5s))
                << server.log();
        }
    }
    EXPECT_EQ(log.count("monitor SSH close timed out"), 1u) << log.text();  // no-reply's
    EXPECT_EQ(log.count("monitor SSH close failed"), 0u);
    EXPECT_EQ(log.count("monitor SSH signal failed"), 0u);

    ASSERT_TRUE(app.call("ssh_stop", Json{{"id", "t1"}}).ok);
    EXPECT_TRUE(terminal.wait(20s).ok);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(monitors->tasks->mutex);
            return monitors->tasks->tasks.empty();
        },
        5s));
}

}  // namespace
}  // namespace tolvarin::exec::monitor
