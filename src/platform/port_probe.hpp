// Whether a TCP listener could take a port on the IPv4 loopback address right now.
#pragma once

#include <cstdint>
#include <system_error>

namespace tolvarin::platform {

// Binds and listens on 127.0.0.1:`port` (port 0: an ephemeral one), then closes at once.
// SO_REUSEADDR is set, as servers on this platform set it, so a port that only lingers in
// TIME_WAIT counts as free. Returns the system error of socket, bind or listen, or success.
[[nodiscard]] std::error_code probe_loopback_port(std::uint16_t port);

}  // namespace tolvarin::platform
