// Session members from /proc/<pid>/stat; signals through pidfds checked after opening.
#include "platform/process_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd_io.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform {
namespace {

// How often end_session looks whether the hang-up has emptied the session.
constexpr std::chrono::milliseconds kGraceStep{10};

struct StatFields {
    char state = '?';
    pid_t pgrp = 0;
    pid_t session = 0;
    pid_t tpgid = -1;  // the foreground group of its controlling terminal; -1 without one
};

// "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses, so the
// fields are counted from the last ')'.
std::optional<StatFields> read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    auto got = read_some(fd.get(), std::span<char>(buf, sizeof buf));
    if (!got || *got == 0) return std::nullopt;
    const std::string_view text(buf, *got);
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(close + 2);
    StatFields f;
    f.state = rest.front();
    // After comm: state ppid pgrp session tty_nr tpgid.
    pid_t fields[6] = {};
    for (int i = 1; i < 6; ++i) {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank + 1);
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), fields[i]);
        if (ec != std::errc{}) return std::nullopt;
    }
    f.pgrp = fields[2];
    f.session = fields[3];
    f.tpgid = fields[5];
    return f;
}

bool live(const StatFields& f) {
    return f.state != 'Z' && f.state != 'X';
}

bool live_member(pid_t pid, pid_t sid) {
    auto f = read_stat(pid);
    return f && f->session == sid && live(*f);
}

OwnedFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    errno = ENOSYS;
    return {};
#endif
}

// True when the process got the signal.
bool signal_member(pid_t pid, pid_t sid, int sig) {
    OwnedFd pidfd = open_pidfd(pid);
    if (!pidfd) {
        if (errno != ENOSYS && errno != EPERM) return false;  // gone already
        // No pidfd here: check, then kill, and accept the narrow window between the two.
        return live_member(pid, sid) && ::kill(pid, sig) == 0;
    }
    // The pidfd names one process for good: checked after opening, the pid cannot have been
    // reused by the time the signal goes.
    if (!live_member(pid, sid)) return false;
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
#else
    return ::kill(pid, sig) == 0;
#endif
}

std::optional<pid_t> numeric_name(const char* name) {
    pid_t pid = 0;
    const std::string_view text(name);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::vector<pid_t> session_processes(pid_t sid) {
    std::vector<pid_t> found;
    if (sid <= 0) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        auto pid = numeric_name(e->d_name);
        if (pid && live_member(*pid, sid)) found.push_back(*pid);
    }
    ::closedir(proc);
    return found;
}

std::size_t signal_session(pid_t sid, int sig) {
    std::size_t signalled = 0;
    for (pid_t pid : session_processes(sid)) signalled += signal_member(pid, sid, sig) ? 1 : 0;
    return signalled;
}

std::size_t hang_up_session(pid_t sid) {
    std::vector<pid_t> reached;
    for (pid_t pid : session_processes(sid)) {
        auto f = read_stat(pid);
        if (!f) continue;
        if (pid == sid || (f->tpgid > 0 && f->pgrp == f->tpgid)) reached.push_back(pid);
    }
    std::size_t hung_up = 0;
    for (pid_t pid : reached) hung_up += signal_member(pid, sid, SIGHUP) ? 1 : 0;
    for (pid_t pid : reached) (void)signal_member(pid, sid, SIGCONT);
    return hung_up;
}

std::size_t kill_session(pid_t sid) {
    std::size_t left = 0;
    for (int round = 0; round < kKillRounds; ++round) {
        left = signal_session(sid, SIGKILL);
        if (left == 0) break;
    }
    return left;
}

std::size_t end_session(pid_t sid, std::chrono::milliseconds grace) {
    (void)hang_up_session(sid);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        if (session_processes(sid).empty()) return 0;
        std::this_thread::sleep_for(kGraceStep);
    }
    return kill_session(sid);
}

}  // namespace tolvarin::platform
