// A program started by a test: its own process group, standard output and error in a file,
// ended by its pid (and, where asked, its whole group) when the test is done with it. Every
// wait is bounded.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin::e2e_desktop {

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class ChildProcess {
  public:
    // Starts `argv` (argv[0] is the program's path) with exactly the environment `env`.
    // `end_group`: at the end, also kill what the program left in its group (a browser engine's
    // helper processes, programs it launched).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output, bool end_group)
        : output_(output), end_group_(end_group) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = output.string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        const int rc =
            posix_spawn(&pid_, argv.front().c_str(), &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            error_ = "cannot start " + argv.front() + ": " + std::strerror(rc);
            pid_ = -1;
        }
    }
    ~ChildProcess() { stop(std::chrono::milliseconds(0)); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string output() const { return read_text(output_); }

    [[nodiscard]] bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }

    // The exit code (128 + signal for a signalled end) once it ended within `limit`.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (!eventually([this] { return !running(); }, limit) || !exited_) return std::nullopt;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    void signal(int sig) const {
        if (pid_ > 0 && !exited_) ::kill(pid_, sig);
    }

    // SIGTERM, up to `grace` for it to end, then SIGKILL; then the group when asked.
    void stop(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return;
        if (running()) {
            ::kill(pid_, grace.count() > 0 ? SIGTERM : SIGKILL);
            if (!wait_exit(grace) && running()) {
                ::kill(pid_, SIGKILL);
                (void)wait_exit(std::chrono::seconds(10));
            }
        }
        if (end_group_) {
            ::kill(-pid_, SIGKILL);
            end_group_ = false;
        }
    }

  private:
    std::filesystem::path output_;
    bool end_group_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string error_;
};

// The processes below `root` (children, grandchildren, ...) whose program is named `program`,
// read from /proc.
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& program) {
    namespace fs = std::filesystem;
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        // After "pid (comm) " come the state and the parent's pid.
        pid_t pid = 0, ppid = 0;
        const char* ppid_at = stat.c_str() + close + 4;
        std::from_chars(ppid_at, stat.c_str() + stat.size(), ppid);
        std::from_chars(name.data(), name.data() + name.size(), pid);
        parent_of.emplace_back(pid, ppid);
    }
    auto below_root = [&](pid_t pid) {
        for (int depth = 0; depth < 16 && pid > 1; ++depth) {
            pid_t parent = 0;
            for (const auto& [p, pp] : parent_of) {
                if (p == pid) parent = pp;
            }
            if (parent == root) return true;
            pid = parent;
        }
        return false;
    };
    std::vector<pid_t> found;
    for (const auto& [pid, ppid] : parent_of) {
        const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(argv0).filename() == program && below_root(pid)) found.push_back(pid);
    }
    return found;
}

}  // namespace tolvarin::e2e_desktop
