#include "conn/ssh/transport/proxy_command.hpp"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/fd_io.hpp"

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
            case 'h':
                out.append(host);
                break;
            case 'p':
                out.append(std::to_string(port));
                break;
            case 'r':
                out.append(user);
                break;
            case 'n':
                out.append(requested_host);
                break;
            case '%':
                out.push_back('%');
                break;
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

std::expected<void, std::string> check_proxy_command_values(std::string_view host,
                                                            std::string_view user,
                                                            std::string_view requested_host) {
    static constexpr std::string_view kHostBad = " '`\"$\\;&<>|(){},";
    static constexpr std::string_view kUserBad = " '`\"$\\;&<>|(){}";
    for (auto h : {host, requested_host}) {
        if (h.starts_with('-') || has_any(h, kHostBad)) {
            return std::unexpected(
                fmt::format("hostname contains invalid characters: {:?}", std::string(h)));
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
void drain_stderr(platform::OwnedFd fd) {
    char buf[8192];
    for (;;) {
        auto n = platform::read_some(fd.get(), std::span<char>(buf));
        if (!n || *n == 0) break;
    }
}
}  // namespace

std::string ProxyCommandError::to_string() const {
    return fmt::format("spawn proxy command: {}", std::strerror(errno_value_));
}

std::expected<SpawnedProxyCommand, ProxyCommandError> spawn_proxy_command(const std::string& text) {
    platform::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", text};
    options.in = options.out = options.err = platform::Stdio::Pipe;
    auto process = platform::Process::spawn(options);
    if (!process) {
        return std::unexpected(ProxyCommandError(process.error().cause.code));
    }
    std::thread(drain_stderr, std::move(process->stderr_pipe())).detach();
    SpawnedProxyCommand spawned;
    spawned.stream =
        actor::FdTransport{std::move(process->stdout_pipe()), std::move(process->stdin_pipe())};
    spawned.child = std::make_unique<ProxyCommandChild>(std::move(*process));
    return spawned;
}

}  // namespace tolvarin::conn::ssh::transport
