// Real peers for tests: a free loopback port, a child process started with its own arguments
// and ended by its pid, and a wait for a port to accept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::testing {

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

// True once 127.0.0.1:port accepts a connection.
[[nodiscard]] bool wait_port(std::uint16_t port, std::chrono::milliseconds limit);

// A started program; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class PeerProcess {
public:
    // `log`: where standard output and error go (none: /dev/null).
    PeerProcess(std::vector<std::string> argv, std::optional<std::filesystem::path> log = std::nullopt,
                std::vector<std::string> env = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running() const;
    void stop();

private:
    pid_t pid_ = -1;
};

// How a child run by `run_test_child` ended.
struct ChildExit {
    int exit_code = -1;  // -1: not a normal exit
    int signal = 0;
    std::string output;  // standard output and error
};

// Runs this test program again with only `test_name` (a disabled test, run on purpose), the
// current environment with `env` ("NAME=value" entries replacing same-named ones), its output
// in `output`. A child still running after `limit` is killed and fails the calling test.
[[nodiscard]] ChildExit run_test_child(const std::string& test_name, const std::vector<std::string>& env,
                                       const std::filesystem::path& output,
                                       std::chrono::seconds limit = std::chrono::seconds(20));

// Fails the calling test (and returns false) when `program` is not installed.
[[nodiscard]] bool have_program(const std::string& program, const std::string& package);

}  // namespace tolvarin::testing
