#include "conn/ssh/transport/proxy_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tolvarin::conn::ssh::config {

std::string expand_proxy_command(std::string_view templ, std::string_view host, std::uint16_t port,
                                 std::string_view user, std::string_view requested_host) {
    std::string out;
    out.reserve(templ.size() + 32);
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        if (c != '%' || i + 1 == templ.size()) {
            out.push_back(c);
            continue;
        }
        const char n = templ[i + 1];
        switch (n) {
        case 'h': out.append(host); break;
        case 'p': out.append(std::to_string(port)); break;
        case 'r': out.append(user); break;
        case 'n': out.append(requested_host); break;
        case '%': out.push_back('%'); break;
        default:
            out.push_back('%');
            continue;  // the next character is copied on its own turn
        }
        ++i;
    }
    return out;
}

namespace {
bool has_any(std::string_view s, std::string_view chars) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
        if (chars.find(c) != std::string_view::npos) return true;
    }
    return false;
}
}  // namespace

std::expected<void, std::string> check_proxy_command_values(std::string_view host, std::string_view user,
                                                            std::string_view requested_host) {
    static constexpr std::string_view kHostBad = " '`\"$\\;&<>|(){},";
    static constexpr std::string_view kUserBad = " '`\"$\\;&<>|(){}";
    for (auto h : {host, requested_host}) {
        if (h.starts_with('-') || has_any(h, kHostBad)) {
            return std::unexpected(fmt::format("hostname contains invalid characters: {:?}", std::string(h)));
        }
    }
    if (user.starts_with('-') || has_any(user, kUserBad)) {
        return std::unexpected(std::string("remote username contains invalid characters"));
    }
    return {};
}

}  // namespace tolvarin::conn::ssh::config

namespace tolvarin::conn::ssh::transport {

namespace {
void drain_stderr(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
}
}  // namespace

ProxyCommandChild::~ProxyCommandChild() {
    if (pid_ <= 0) return;
    // The whole group: the command and whatever it started.
    ::kill(-pid_, SIGKILL);
    std::thread([pid = pid_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::expected<SpawnedProxyCommand, command::CommandError> spawn_proxy_command(const std::string& text) {
    int in[2], out[2], err[2];
    auto fail = [](int e) {
        return std::unexpected(command::CommandError::proxy_command(fmt::format("spawn proxy command: {}", std::strerror(e))));
    };
    if (::pipe2(in, O_CLOEXEC) < 0) return fail(errno);
    if (::pipe2(out, O_CLOEXEC) < 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail(e);
    }
    if (::pipe2(err, O_CLOEXEC) < 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return fail(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    const char* argv[] = {"/bin/sh", "-c", text.c_str(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return fail(rc);
    }
    std::thread(drain_stderr, err[0]).detach();
    SpawnedProxyCommand spawned;
    spawned.stream = actor::FdTransport{out[0], in[1]};
    spawned.child = std::make_unique<ProxyCommandChild>(pid);
    return spawned;
}

}  // namespace tolvarin::conn::ssh::transport
