// Loopback ports for test peers: a free port on 127.0.0.1 and a wait for one to accept.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolvarin::testing {

// A port on 127.0.0.1 that was free a moment ago (bound and released; the peer binds it next).
[[nodiscard]] std::uint16_t free_port();

// True once 127.0.0.1:port accepts a connection within `limit`.
[[nodiscard]] bool wait_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tolvarin::testing
