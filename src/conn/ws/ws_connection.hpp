// One WebSocket connection of the page: opened directly or through the application proxy,
// over TLS for wss:, with the page's extra upgrade headers. Every message it receives goes to
// the page's channel as raw bytes; when it ends, for whatever reason, it removes its own entry
// from the registry and sends {"type":"tolvarin-ws-closed"} as the channel's last message.
//
// Thread-safety: send and stop may be called from any thread; the stream itself lives on the
// connection's strand, with one reader and one writer coroutine.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "conn/ws/ws_manager.hpp"
#include "conn/ws/ws_url.hpp"
#include "net/proxy/proxy_resolved.hpp"
#include "shell/shell.hpp"

namespace tolvarin::conn::ws {

// The opening handshake (TCP, proxy tunnel, TLS and the upgrade) must finish in this time.
inline constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// ws_stop waits this long for the peer's answer to the close frame.
inline constexpr auto kCloseLimit = std::chrono::seconds(5);

struct WsOpen {
    std::string id;
    WsUrl url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<net::proxy::ResolvedProxy> proxy;
    shell::Channel ch;
    std::weak_ptr<registry::SlotMap<WsConnection>> registry;
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;

    // Connects and completes the handshake within kHandshakeLimit. Errors: the connection's
    // own (connect-refused, proxy-connect, ...), internal-error "tls handshake: {}",
    // "websocket handshake: {}" or "handshake timeout after 30s".
    [[nodiscard]] static boost::asio::awaitable<
        std::expected<std::shared_ptr<WsConnection>, command::CommandError>>
    open(WsOpen request);

    // Starts receiving (after registration: an end removes the entry by identity).
    virtual void start() = 0;
    // Queues one message; messages go out in the order queued. False once the connection is
    // ending.
    virtual bool send(std::vector<std::byte> payload, bool text) = 0;
    // Sends the close frame (1000) and waits at most kCloseLimit for the peer's close; then the
    // socket is closed whatever happened.
    [[nodiscard]] virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace tolvarin::conn::ws
