// The one way tests and benchmarks start a program: posix_spawn into its own process group,
// standard streams where the caller says, ended by its pid (and, where asked, its whole group)
// when the owner is done with it. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::testing {

struct ChildOptions {
    // argv[0] is looked up on PATH when it holds no '/'.
    std::vector<std::string> argv{};
    // The child's whole environment ("NAME=value"); none: this process's environment with
    // `env_overrides` replacing same-named entries.
    std::optional<std::vector<std::string>> env{};
    std::vector<std::string> env_overrides{};
    // Standard output and error go to this file (none: /dev/null), truncated unless `append`.
    std::optional<std::filesystem::path> output{};
    bool append = false;
    // Descriptors that become the child's standard input and output (-1: /dev/null and
    // `output`). With `stdout_fd` set and no `output`, standard error is inherited.
    int stdin_fd = -1;
    int stdout_fd = -1;
    // At the end, also SIGKILL what the program left in its process group (a server's session
    // processes, a browser engine's helpers).
    bool end_group = true;
    // How long the destructor waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds stop_grace{2000};
    // Run as this user id, with the group id of the same number and this process's
    // supplementary groups (through setpriv, so the start stays a spawn; needs root).
    std::optional<uid_t> user{};
};

// Thread-safety: one owner; none of its calls may race.
class ChildProcess {
  public:
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // Why it did not start (empty when it did).
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The output file's content so far (empty without one).
    [[nodiscard]] std::string output() const;

    // Reaps the child when it has ended; false once it has.
    [[nodiscard]] bool running();
    // The exit code (128 + signal for a signalled end) once it ended within `limit`.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // The signal that ended it; 0 while running or after a normal exit.
    [[nodiscard]] int end_signal() const;
    // Sends `sig` to the child while it runs.
    void signal(int sig) const;
    // SIGTERM, up to `grace` for it to end (no grace: SIGKILL at once), then SIGKILL; then the
    // group when asked. A second call does nothing more.
    void stop(std::chrono::milliseconds grace);

  private:
    ChildOptions options_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string error_;
};

// This process's environment with `overrides` ("NAME=value") replacing same-named entries.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Runs `argv` to its end (at most `limit`, then it is killed) with output to `output`; its exit
// code, or nothing when it could not start or did not end in time.
[[nodiscard]] std::optional<int> run_program(
    const std::vector<std::string>& argv, const std::filesystem::path& output,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The command line that runs this test program again with only the tests `gtest_filter` names:
// for the part of a test that needs a process of its own (another user, a kill at any moment).
// The part is a test of its own that skips unless the variable its caller sets is present.
[[nodiscard]] std::vector<std::string> this_program(const std::string& gtest_filter);

// True when `program` is installed; otherwise fails the calling test naming the Debian package.
[[nodiscard]] bool have_program(const std::string& program, const std::string& package);

}  // namespace tolvarin::testing
