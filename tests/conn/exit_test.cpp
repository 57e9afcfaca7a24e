// A process that ends while graceful disconnects still run on connection threads ends cleanly:
// libssh and OpenSSL free their global state at exit, so no connection thread may still be
// using it then.
#include <cstdlib>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ssh_fixtures.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh {
namespace {

using shell::Json;
using namespace std::chrono_literals;

constexpr const char* kPortVariable = "TOLVARIN_EXIT_TEST_PORT";
constexpr const char* kUserVariable = "TOLVARIN_EXIT_TEST_USER";
constexpr const char* kKeyVariable = "TOLVARIN_EXIT_TEST_KEY";
constexpr int kConnections = 6;

// Runs in the child only: opens connections, releases them all (each starts a graceful
// disconnect on its connection thread) and ends the process at once.
TEST(ExitChild, DISABLED_EndsWhileDisconnectsRun) {
    const char* port = std::getenv(kPortVariable);
    const char* user = std::getenv(kUserVariable);
    const char* key = std::getenv(kKeyVariable);
    ASSERT_TRUE(port && user && key);
    tolvarin::testing::CommandApp app;
    auto manager = std::make_shared<SshManager>();
    ASSERT_TRUE(app.state().manage(manager));
    const std::string key_text = testing::read_text(key);
    std::vector<std::string> ids;
    for (int i = 0; i < kConnections; ++i) {
        Json args{{"host", "127.0.0.1"},
                  {"port", std::atoi(port)},
                  {"user", user},
                  {"reuse", false},
                  {"auth", {{"type", "PrivateKey"}, {"data", {{"key", key_text}}}}},
                  {"ch", tolvarin::testing::CommandApp::channel_ref(app.new_channel_id())}};
        auto answer = app.call("ssh_connect", args, "main", 30s);
        ASSERT_TRUE(answer.ok) << answer.text;
        ids.push_back(answer.json().get<std::string>());
    }
    for (const auto& id : ids) {
        auto answer = app.call("ssh_disconnect", Json{{"id", id}}, "main", 10s);
        ASSERT_TRUE(answer.ok) << answer.text;
    }
    std::exit(0);
}

struct ExitFixture : ::testing::Test {
    testing::SshHome home;
};

TEST_F(ExitFixture, EndingWhileDisconnectsRunIsClean) {
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto child = tolvarin::testing::run_test_child(
            "ExitChild.DISABLED_EndsWhileDisconnectsRun",
            {std::string(kPortVariable) + "=" + std::to_string(sshd.port()),
             std::string(kUserVariable) + "=" + sshd.user(),
             std::string(kKeyVariable) + "=" + key.path.string()},
            home.root() / "child-output.txt", 60s);
        ASSERT_EQ(child.exit_code, 0) << "signal " << child.signal << "\n" << child.output;
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh
