#include "util/net/icmp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tolvarin::util::net {

std::expected<IcmpSocket, std::string> open_icmp_socket(bool v6) {
    const int family = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    constexpr int kFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    // The datagram kind first: it needs no privilege where the group range admits us.
    if (int fd = ::socket(family, SOCK_DGRAM | kFlags, protocol); fd >= 0) {
        return IcmpSocket{platform::OwnedFd(fd), false};
    }
    if (int fd = ::socket(family, SOCK_RAW | kFlags, protocol); fd >= 0) {
        return IcmpSocket{platform::OwnedFd(fd), true};
    }
    return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace tolvarin::util::net
