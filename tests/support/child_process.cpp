// The test programs' child-process starter (see the header).
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tolvarin::testing {

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const bool replaced =
            std::any_of(overrides.begin(), overrides.end(), [&](const std::string& mine) {
                return entry.starts_with(std::string_view(mine).substr(0, mine.find('=') + 1));
            });
        if (!replaced) out.emplace_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) {
        error_ = "no program to start";
        return;
    }
    const std::vector<std::string> env =
        options_.env ? *options_.env : environment_with(options_.env_overrides);
    if (options_.user) {
        const std::string id = std::to_string(*options_.user);
        options_.argv.insert(options_.argv.begin(),
                             {"setpriv", "--reuid=" + id, "--regid=" + id, "--keep-groups", "--"});
    }
    std::vector<char*> args;
    for (auto& a : options_.argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options_.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options_.stdin_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    const std::string out = options_.output ? options_.output->string() : "/dev/null";
    const int out_flags = O_WRONLY | O_CREAT | (options_.append ? O_APPEND : O_TRUNC);
    if (options_.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options_.stdout_fd, STDOUT_FILENO);
        if (options_.output)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), out_flags, 0600);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), out_flags, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // The child starts with no blocked signals and default dispositions: a test that ignores
    // SIGPIPE must not hand that to the peer it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error_ = "cannot start " + options_.argv.front() + ": " + std::strerror(rc);
        pid_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    stop(options_.stop_grace);
}

std::string ChildProcess::output() const {
    return options_.output ? read_file(*options_.output) : std::string();
}

bool ChildProcess::running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
    }
    return !exited_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    if (!eventually([this] { return !running(); }, limit, std::chrono::milliseconds(5)))
        return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int ChildProcess::end_signal() const {
    return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (running()) {
        ::kill(pid_, grace.count() > 0 ? SIGTERM : SIGKILL);
        if (!wait_exit(grace) && running()) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(10));
        }
    }
    if (options_.end_group) {
        ::kill(-pid_, SIGKILL);
        options_.end_group = false;
    }
}

std::optional<int> run_program(const std::vector<std::string>& argv,
                               const std::filesystem::path& output,
                               std::chrono::milliseconds limit) {
    ChildProcess child({.argv = argv, .output = output, .append = true});
    if (!child.started()) return std::nullopt;
    auto code = child.wait_exit(limit);
    if (!code) child.stop(std::chrono::milliseconds(0));
    return code;
}

std::vector<std::string> this_program(const std::string& gtest_filter) {
    return {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=" + gtest_filter};
}

bool have_program(const std::string& program, const std::string& package) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    }
    ADD_FAILURE() << program << " is missing: install the Debian package " << package;
    return false;
}

}  // namespace tolvarin::testing
