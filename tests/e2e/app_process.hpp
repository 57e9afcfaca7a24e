// The real executable started with private home, state, data, configuration and runtime
// folders and a development page, for tests and benchmarks that drive it through a page.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tolvarin::e2e {

// The application started with a private home, state, data and runtime directory, ended by
// its pid.
class AppProcess {
  public:
    AppProcess(const std::filesystem::path& root, const std::string& dev_url) : root_(root) {
        for (const char* dir : {"home", "state", "data", "config", "runtime"}) {
            std::filesystem::create_directories(root / dir);
        }
        ::chmod((root / "runtime").c_str(), 0700);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
                entry.starts_with("TOLVARIN_DEV_URL=")) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_STATE_HOME=" + (root / "state").string());
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
        env.push_back("TOLVARIN_DEV_URL=" + dev_url);
        // No accessibility bridge: with the session bus's accessibility registry running, key
        // strokes went through it and some never reached the window (Ctrl+PageUp after a tab
        // was renamed, every time).
        env.push_back("NO_AT_BRIDGE=1");
        child_ = std::make_unique<testing::ChildProcess>(
            testing::ChildOptions{.argv = app_argv(root),
                                  .env = std::move(env),
                                  .output = root / "output.txt",
                                  .end_group = false,
                                  .stop_grace = std::chrono::milliseconds(0)});
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    [[nodiscard]] std::filesystem::path log_file() const {
        return root_ / "state" / "com.tolvarin-desktop.app" / "logs" / "tolvarin.log";
    }
    [[nodiscard]] std::string output() const { return child_->output(); }
    [[nodiscard]] bool running() { return child_->running(); }
    // Waits until the log file contains `text`, at most `limit`; an ended app ends the wait.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit) {
        const auto logged = [&] {
            return testing::read_file(log_file()).find(text) != std::string::npos;
        };
        (void)testing::eventually([&] { return !running() || logged(); }, limit,
                                  std::chrono::milliseconds(50));
        return logged();
    }
    // Sends SIGTERM and waits for the exit; the exit status, or -1 when it did not end in time.
    int terminate(std::chrono::milliseconds limit) {
        child_->signal(SIGTERM);
        return child_->wait_exit(limit).value_or(-1);
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }

  private:
    // Local shells take their home from the account, not from HOME, and would run the account's
    // own start-up files: a tool there that takes a shared lock, left held by a shell the test
    // ended, stalls every later shell of the account. As root, the application runs in a mount
    // namespace of its own where the account's home is the private one (the pid stays the
    // application's: unshare and sh exec in turn); elsewhere it is started as it is.
    static std::vector<std::string> app_argv(const std::filesystem::path& root) {
        if (::geteuid() != 0) return {TOLVARIN_APP_EXE};
        const auto passwd = root / "passwd";
        std::string out;
        const std::string uid = std::to_string(::getuid());
        std::istringstream in(testing::read_file("/etc/passwd"));
        for (std::string line; std::getline(in, line);) {
            // name:password:uid:gid:gecos:home:shell
            std::vector<std::string> f;
            for (std::size_t at = 0;;) {
                const auto colon = line.find(':', at);
                f.push_back(line.substr(at, colon - at));
                if (colon == std::string::npos) break;
                at = colon + 1;
            }
            if (f.size() == 7 && f[2] == uid) f[5] = (root / "home").string();
            std::string joined;
            for (std::size_t i = 0; i < f.size(); ++i) joined += (i ? ":" : "") + f[i];
            out += joined + "\n";
        }
        if (!testing::write_file(passwd, out)) return {TOLVARIN_APP_EXE};
        return {"unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /etc/passwd || echo 'app_process: passwd not replaced' >&2; "
                "exec \"$@\"",
                passwd.string(),
                TOLVARIN_APP_EXE};
    }

    std::filesystem::path root_;
    std::unique_ptr<testing::ChildProcess> child_;
};

}  // namespace tolvarin::e2e
