// Real peers for tests: a server program started with its own arguments and ended by its pid
// with everything it left in its process group, and this test program run again as a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"

namespace tolvarin::testing {

// A started server program; stopped (SIGTERM, then SIGKILL, then its group) on destruction.
class PeerProcess {
  public:
    // `log`: where standard output and error are appended (none: /dev/null); `env`: "NAME=value"
    // entries replacing same-named ones of this process's environment.
    PeerProcess(std::vector<std::string> argv,
                std::optional<std::filesystem::path> log = std::nullopt,
                std::vector<std::string> env = {});
    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    [[nodiscard]] bool running() const { return child_->running(); }
    void stop() { child_->stop(std::chrono::seconds(2)); }

  private:
    std::unique_ptr<ChildProcess> child_;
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
[[nodiscard]] ChildExit run_test_child(const std::string& test_name,
                                       const std::vector<std::string>& env,
                                       const std::filesystem::path& output,
                                       std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace tolvarin::testing
