// A process that ends while graceful disconnects still run on connection threads ends cleanly:
// libssh and OpenSSL free their global state at exit, so no connection thread may still be
// using it then.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "conn/ssh_fixtures.hpp"
#include "conn/ssh_manager.hpp"
#include "shell/testing/test_app.hpp"
#include "support/sshd_fixture.hpp"

extern char** environ;

namespace tolvarin::conn::ssh {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;

constexpr const char* kPortVariable = "TOLVARIN_EXIT_TEST_PORT";
constexpr const char* kUserVariable = "TOLVARIN_EXIT_TEST_USER";
constexpr const char* kKeyVariable = "TOLVARIN_EXIT_TEST_KEY";
constexpr int kConnections = 6;

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs in the child only: opens connections, releases them all (each starts a graceful
// disconnect on its connection thread) and ends the process at once.
TEST(ExitChild, DISABLED_EndsWhileDisconnectsRun) {
    const char* port = std::getenv(kPortVariable);
    const char* user = std::getenv(kUserVariable);
    const char* key = std::getenv(kKeyVariable);
    ASSERT_TRUE(port && user && key);
    shell::testing::TestApp app;
    auto manager = std::make_shared<SshManager>();
    ASSERT_TRUE(app.state().manage(manager));
    const std::string key_text = read_text_file(key);
    std::vector<std::string> ids;
    for (int i = 0; i < kConnections; ++i) {
        Json args{{"host", "127.0.0.1"}, {"port", std::atoi(port)}, {"user", user}, {"reuse", false},
                  {"auth", {{"type", "PrivateKey"}, {"data", {{"key", key_text}}}}},
                  {"ch", shell::testing::TestApp::channel_ref(app.new_channel_id())}};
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
    // The child's exit status, or 128 + the signal that ended it.
    int run_child(const tolvarin::testing::Sshd& sshd, const fs::path& key) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
        env_strings.push_back(std::string(kPortVariable) + "=" + std::to_string(sshd.port()));
        env_strings.push_back(std::string(kUserVariable) + "=" + sshd.user());
        env_strings.push_back(std::string(kKeyVariable) + "=" + key.string());
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ExitChild.DISABLED_EndsWhileDisconnectsRun";
        std::string disabled = "--gtest_also_run_disabled_tests";
        std::vector<char*> argv{exe.data(), filter.data(), disabled.data(), nullptr};
        const fs::path output = home.root() / "child-output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the child did not end";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        last_output = read_text_file(output);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::SshHome home;
    std::string last_output;
};

TEST_F(ExitFixture, EndingWhileDisconnectsRunIsClean) {
    tolvarin::testing::Sshd sshd;
    ASSERT_TRUE(sshd.started());
    auto key = tolvarin::testing::make_user_key(sshd.dir(), "k", "ed25519");
    sshd.authorize(key.public_line);
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(run_child(sshd, key.path), 0) << last_output;
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh
