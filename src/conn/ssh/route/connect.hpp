// The connect operation behind ssh_connect, callable without the command layer: it fails with
// the route's own error, which the command answers (conn/ssh/route/command).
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
#include "net/proxy/proxy_resolved.hpp"
#include "shell/shell.hpp"

namespace tolvarin::conn::ssh {

inline constexpr std::size_t kMaxJumpHops = 8;

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::optional<auth::AuthMethod> auth;
    std::optional<transport::TransportConfig> transport;
    // The application proxy resolved for an AppProxy transport (none: connect directly).
    std::optional<net::proxy::ResolvedProxy> app_proxy;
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

// What connect_route chose before it sends anything: the new identifier, "{user}@{host}:{port}",
// the request's flags and the route ("direct", "jump:..." or the proxy's route key).
struct RouteChoice {
    std::string id;
    std::string dest;
    bool forward = false;
    bool reuse = true;
    std::string route;
};

// Where connect_route reports on its way; the command shows and logs it.
class ConnectTrace {
  public:
    virtual ~ConnectTrace() = default;
    virtual void chosen(const RouteChoice& choice) = 0;
    // The connection stood but its test channel did not open.
    virtual void session_failed(const RouteError& error) = 0;
};

// Connects (or reuses) and parks the connection; the identifier. `trace` may be null.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, RouteError>> connect_route(
    ConnectRequest r, SshManager& manager, ConnectTrace* trace);

}  // namespace tolvarin::conn::ssh
