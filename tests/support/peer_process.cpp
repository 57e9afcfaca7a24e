// Server peers and re-run test children (see the header).
#include "support/peer_process.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tolvarin::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, std::optional<std::filesystem::path> log,
                         std::vector<std::string> env)
    : child_(std::make_unique<ChildProcess>(ChildOptions{.argv = std::move(argv),
                                                         .env_overrides = std::move(env),
                                                         .output = std::move(log),
                                                         .append = true})) {
    if (!child_->started()) ADD_FAILURE() << child_->error();
}

ChildExit run_test_child(const std::string& test_name, const std::vector<std::string>& env,
                         const std::filesystem::path& output, std::chrono::seconds limit) {
    ChildProcess child({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"},
                        .env_overrides = env,
                        .output = output});
    ChildExit result;
    if (!child.started()) {
        ADD_FAILURE() << child.error();
        return result;
    }
    const auto code = child.wait_exit(limit);
    if (!code) {
        child.stop(std::chrono::milliseconds(0));
        ADD_FAILURE() << test_name << ": the child did not end";
    } else if (child.end_signal() != 0) {
        result.signal = child.end_signal();
    } else {
        result.exit_code = *code;
    }
    result.output = read_file(output);
    return result;
}

}  // namespace tolvarin::testing
