// Opening the byte stream of one network connection: directly over TCP or through an HTTP,
// HTTPS or SOCKS5 proxy tunnel, with the limits and error codes of each step. Serves the SSH
// hops, the WebSocket client and RDP connections alike.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/connect_error.hpp"
#include "net/proxy/proxy_resolved.hpp"
#include "platform/stream_fds.hpp"

namespace tolvarin::net {

using boost::asio::ip::tcp;
using net::proxy::ResolvedProxy;

struct ConnectTarget {
    std::string host;  // a name, or an IP address without brackets
    std::uint16_t port = 0;
    [[nodiscard]] std::string display() const;
};

using TlsStream = boost::asio::ssl::stream<tcp::socket>;
// Plain TCP, or TLS over TCP for an HTTPS proxy.
using TransportStream = std::variant<tcp::socket, std::unique_ptr<TlsStream>>;

struct ConnectedTransport {
    TransportStream stream;
    tcp::endpoint local;
};

// Resolves and tries the addresses in the resolver's order; TCP_NODELAY on success.
[[nodiscard]] boost::asio::awaitable<std::expected<tcp::socket, boost::system::error_code>>
connect_nodelay(ConnectTarget target);

// Directly or through `proxy`; never falls back to a direct connection.
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectedTransport, ConnectError>> tcp_connect(
    const ResolvedProxy* proxy, ConnectTarget target, bool& direct_fallback_flag,
    bool allow_direct_fallback);

// The tunnel exchanges over a stream already connected to the proxy. They consume exactly
// the proxy's answer. The errors are the texts inside "http proxy {}: {}" and the SOCKS5
// "socks5 handshake: {}" / "socks5 connect: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> http_connect(
    TransportStream& stream, const ConnectTarget& target, const ResolvedProxy& proxy);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> socks5_connect(
    TransportStream& stream, const ConnectTarget& target, const ResolvedProxy& proxy);
[[nodiscard]] boost::asio::awaitable<std::expected<void, ConnectError>> connect_via_proxy(
    TransportStream& stream, const ConnectTarget& target, const ResolvedProxy& proxy);

// "http://user@host:port", "socks5h://host:port", ... never with a password.
[[nodiscard]] std::string proxy_route_key(const ResolvedProxy& proxy);
// "cmd:" and the BLAKE3 of the command text in hex.
[[nodiscard]] std::string proxy_command_route_key(std::string_view command);

// Hands the stream over as descriptors. A TLS stream is bridged through a local socketpair by a
// task on the runtime.
[[nodiscard]] platform::StreamFds into_fds(TransportStream stream);

}  // namespace tolvarin::net
