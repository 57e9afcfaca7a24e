// The proxy-command transport: a local command, run by /bin/sh -c, whose standard input and
// output carry the SSH stream. Its standard error is drained and dropped; releasing the child
// kills its whole process group and reaps it in the background.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "conn/ssh/engine/actor.hpp"
#include "platform/process.hpp"

namespace tolvarin::conn::ssh::config {

// %h host, %p port, %r user, %n requested host, %% a percent; anything else unchanged.
[[nodiscard]] std::string expand_proxy_command(std::string_view templ, std::string_view host,
                                               std::uint16_t port, std::string_view user,
                                               std::string_view requested_host);

// Host and user values that the shell would read as syntax are refused before expansion,
// as OpenSSH refuses them. The error names the value's role.
[[nodiscard]] std::expected<void, std::string> check_proxy_command_values(
    std::string_view host, std::string_view user, std::string_view requested_host);

}  // namespace tolvarin::conn::ssh::config

namespace tolvarin::conn::ssh::transport {

// The running command. Releasing it (destruction) never waits.
class ProxyCommandChild {
  public:
    explicit ProxyCommandChild(platform::Process process) : process_(std::move(process)) {}
    // The process kills the command's whole group and reaps it off this thread.
    ~ProxyCommandChild() = default;
    ProxyCommandChild(const ProxyCommandChild&) = delete;
    ProxyCommandChild& operator=(const ProxyCommandChild&) = delete;
    [[nodiscard]] pid_t pid() const { return process_.pid(); }

  private:
    platform::Process process_;
};

struct SpawnedProxyCommand {
    actor::FdTransport stream;  // child's stdout (in) and stdin (out)
    std::unique_ptr<ProxyCommandChild> child;
};

// Why the command could not be started: the errno of the failed spawn. The route answers it
// as proxy-command with the display text.
class ProxyCommandError {
  public:
    explicit ProxyCommandError(int errno_value) : errno_value_(errno_value) {}
    [[nodiscard]] int errno_value() const { return errno_value_; }
    // "spawn proxy command: {os error}".
    [[nodiscard]] std::string to_string() const;

  private:
    int errno_value_;
};

// Starts `/bin/sh -c text` in a process group of its own.
[[nodiscard]] std::expected<SpawnedProxyCommand, ProxyCommandError> spawn_proxy_command(
    const std::string& text);

}  // namespace tolvarin::conn::ssh::transport
