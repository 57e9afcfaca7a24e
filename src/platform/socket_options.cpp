// Socket options on borrowed descriptors (see socket_options.hpp).
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tolvarin::platform {
namespace {

template <class T>
std::expected<void, SysError> set_option(int fd, int level, int name, const T& value,
                                         const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return std::unexpected(system_error(what, errno));
    }
    return {};
}

}  // namespace

void SocketRef::shut_down() const noexcept {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, SysError> set_keepalive(int fd, const KeepaliveLimits& limits) {
    const int on = 1;
    if (auto s = set_option(fd, SOL_SOCKET, SO_KEEPALIVE, on, "set SO_KEEPALIVE"); !s) return s;
    if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, limits.idle_s, "set TCP_KEEPIDLE"); !s)
        return s;
    if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, limits.interval_s, "set TCP_KEEPINTVL");
        !s)
        return s;
    if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, limits.count, "set TCP_KEEPCNT"); !s)
        return s;
    return set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, limits.user_timeout_ms,
                      "set TCP_USER_TIMEOUT");
}

std::expected<void, SysError> set_no_delay(int fd) {
    const int on = 1;
    return set_option(fd, IPPROTO_TCP, TCP_NODELAY, on, "set TCP_NODELAY");
}

std::expected<void, SysError> set_send_buffer(int fd, int bytes) {
    return set_option(fd, SOL_SOCKET, SO_SNDBUF, bytes, "set SO_SNDBUF");
}

void shut_write(int fd) noexcept {
    if (fd >= 0) (void)::shutdown(fd, SHUT_WR);
}

std::expected<int, SysError> socket_family(int fd) {
    int family = 0;
    socklen_t len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) {
        return std::unexpected(system_error("get SO_DOMAIN", errno));
    }
    return family;
}

}  // namespace tolvarin::platform
