// The part of a ws:// or wss:// URL that a connection needs: where to connect, the Host
// header's text and the request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::conn::ws {

struct WsUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets, for connecting and the TLS name check
    std::uint16_t port = 0;
    std::string host_header;  // "host[:port]" as the URL writes it (brackets kept)
    std::string target;       // path and query, "/" when empty; never the fragment
};

// Nothing for anything but an absolute ws: or wss: URL with a host.
[[nodiscard]] std::optional<WsUrl> parse_ws_url(std::string_view text);

}  // namespace tolvarin::conn::ws
