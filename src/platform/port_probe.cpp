// The loopback port probe with POSIX sockets.
#include "platform/port_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/owned_fd.hpp"

namespace tolvarin::platform {

std::error_code probe_loopback_port(std::uint16_t port) {
    const OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return {errno, std::system_category()};
    const int fd = socket.get();
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return {errno, std::system_category()};
    if (::listen(fd, 1) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace tolvarin::platform
