// The ICMP echo socket of this platform. An unprivileged "ping" datagram socket when
// net.ipv4.ping_group_range admits the user's group, otherwise a raw socket (CAP_NET_RAW).
#pragma once

#include <expected>
#include <string>

#include "platform/owned_fd.hpp"

namespace tolvarin::util::net {

struct IcmpSocket {
    platform::OwnedFd fd;  // non-blocking
    // Raw sockets see every ICMP message (IPv4 ones with their IP header); a datagram socket
    // only the replies to its own requests, under an identifier the kernel chose.
    bool raw = false;
};

// Errors: why neither kind could be opened (the raw socket's error text).
[[nodiscard]] std::expected<IcmpSocket, std::string> open_icmp_socket(bool v6);

}  // namespace tolvarin::util::net
