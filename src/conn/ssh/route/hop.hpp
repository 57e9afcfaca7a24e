// One hop of a route: its transport (tunnel through the previous hop, direct TCP, proxy
// command or proxy tunnel), the key exchange with host-key verification, and
// authentication, with the time limits and error mapping of each step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/auth/auth_method.hpp"
#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh/engine/client_handler.hpp"
#include "conn/ssh/engine/session.hpp"
#include "conn/ssh/route/route_error.hpp"
#include "conn/ssh/transport/proxy_command.hpp"
#include "net/proxy/proxy_resolved.hpp"

namespace tolvarin::conn::ssh {

struct CommandProxy {
    std::string command;
};
// The endpoint through which the first hop is reached; absent = direct.
using RouteProxy = std::variant<net::proxy::ResolvedProxy, CommandProxy>;

struct HopRequest {
    std::optional<auth::AuthMethod> auth;
    auth::PromptContext prompt;  // the connection's own
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string requested_host;
    std::size_t index = 0;
    std::optional<std::string> label;
    std::shared_ptr<const RouteProxy> proxy;
    std::shared_ptr<SshSession> previous;
    bool is_target = true;
    bool allow_direct_fallback = false;
    // Where a proxy command's child is left for the caller.
    std::shared_ptr<std::unique_ptr<transport::ProxyCommandChild>> proxy_child;
    // Limits (tests shorten them).
    std::chrono::steady_clock::duration transport_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration first_byte_limit = std::chrono::seconds(15);
    std::chrono::steady_clock::duration auth_step_limit = std::chrono::seconds(60);
};

struct HopResult {
    std::shared_ptr<SshSession> session;
    std::shared_ptr<RemoteForwardTable> remote_forwards;
    std::shared_ptr<ClientHandler> handler;
};

// "{user}@{host}:{port}"
[[nodiscard]] std::string hop_address(std::string_view user, std::string_view host,
                                      std::uint16_t port);
[[nodiscard]] std::string ascii_lower(std::string_view s);

[[nodiscard]] boost::asio::awaitable<std::expected<HopResult, RouteError>> connect_hop(
    HopRequest req);

// Hands the session's server-opened forwarded channels to the handler's routing.
void route_forwarded_channels(const std::shared_ptr<SshSession>& session,
                              std::shared_ptr<ClientHandler> handler);

// The route error of a failed connect by errno, with the message given.
[[nodiscard]] RouteError io_error_by_kind(int errno_value, std::string message);

}  // namespace tolvarin::conn::ssh
