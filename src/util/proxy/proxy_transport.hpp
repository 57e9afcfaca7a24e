// How the page tells a connection to reach its server through a proxy: the proxy endpoint
// object {host, port, user, password} shared with the SSH route's HttpProxy and Socks5Proxy
// transports, and RdpTransport, the adjacently tagged `transport` argument of RDP sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command/command_error.hpp"
#include "net/proxy/proxy_resolved.hpp"

namespace tolvarin::shell {
class App;
}

namespace tolvarin::util::proxy {

struct ProxyEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> user;
    std::optional<core::SecretString> password;
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct RdpTransport {
    enum class Kind { HttpProxy, Socks5Proxy, AppProxy, SystemProxy };
    Kind kind = Kind::AppProxy;
    // Set for HttpProxy and Socks5Proxy only.
    std::optional<ProxyEndpoint> endpoint;
    friend bool operator==(const RdpTransport&, const RdpTransport&) = default;
};

// Decodes the endpoint object: `host` string and `port` integer 0..65535 required, `user` and
// `password` strings or absent/null; other members ignored. The error is the reader's reason.
[[nodiscard]] std::expected<ProxyEndpoint, std::string> decode_proxy_endpoint(
    const nlohmann::json& value);

// Decodes `transport`: nothing for an absent (null pointer) or null value (connect directly).
// A missing `type`, an unknown variant, a proxy variant without `data`, or a unit variant with
// a `data` that is not null is an error; its text is the reason of the argument error.
[[nodiscard]] std::expected<std::optional<RdpTransport>, std::string> decode_rdp_transport(
    const nlohmann::json* value);

// The route of `transport` for `target_host`: explicit endpoints are validated
// (validate_proxy_addr's InvalidParameter) and never fall back to direct; AppProxy and
// SystemProxy resolve the settings. Nothing means direct.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::optional<net::proxy::ResolvedProxy>, command::CommandError>>
rdp_transport_route(shell::App& app, RdpTransport transport, std::string target_host);

// The explicit-endpoint part of the above, synchronous.
[[nodiscard]] std::expected<net::proxy::ResolvedProxy, command::CommandError> explicit_proxy_route(
    RdpTransport::Kind kind, const ProxyEndpoint& endpoint);

// An endpoint that validate_proxy_addr refused, as the command answers it: InvalidParameter
// with the reason as the detail.
[[nodiscard]] command::CommandError to_command_error(const net::proxy::ProxyAddrError& error);

}  // namespace tolvarin::util::proxy
