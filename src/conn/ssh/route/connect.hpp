// The connect operation behind ssh_connect, callable without the command layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/auth/auth_method.hpp"
#include "conn/ssh/route/route_error.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ssh/transport/transport_config.hpp"
#include "shell/shell.hpp"

namespace tolvarin::command {
class CommandCall;
}

namespace tolvarin::conn::ssh {

inline constexpr std::size_t kMaxJumpHops = 8;

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::optional<auth::AuthMethod> auth;
    std::optional<transport::TransportConfig> transport;
    bool reuse = true;
    bool forward = false;
    shell::Channel channel;
    std::chrono::steady_clock::duration transport_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration first_byte_limit = std::chrono::seconds(15);
    // One authentication request's wait for the server's answer.
    std::chrono::steady_clock::duration auth_step_limit = std::chrono::seconds(60);
};

// A random version-4 UUID, lower case, hyphenated.
[[nodiscard]] std::string new_connection_id();

// The first failing check, as InvalidRequest.
[[nodiscard]] std::optional<RouteError> validate_connect(const ConnectRequest& r);

// Connects (or reuses) and parks the connection; the identifier. `app` resolves the
// application proxy (none: no application proxy); `call` receives the trace (may be null).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, RouteError>> connect_route(
    ConnectRequest r, SshManager& manager, shell::App* app, command::CommandCall* call);

}  // namespace tolvarin::conn::ssh
