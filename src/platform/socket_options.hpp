// Socket options and a borrowed socket: what the connections above set on their sockets, and
// a way to end a transport that another object owns.
//
// Every call borrows the descriptor (the caller or another object keeps owning it) and blocks
// only for the system call. Threads: the calls keep no state.
#pragma once

#include <expected>

#include "platform/sys_error.hpp"

namespace tolvarin::platform {

// A socket that another object owns (a library's stream, an actor's transport), named here only
// so that it can be shut down from outside: it is never closed through this handle. The owner
// must keep the socket open while a SocketRef to it may be used, so the number cannot be reused
// meanwhile. Copyable; -1 (the default) is no socket.
class SocketRef {
  public:
    SocketRef() = default;
    explicit SocketRef(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

    // shutdown(SHUT_RDWR): the owner's pending and later reads and writes fail, the peer sees
    // the end of the stream. Nothing for no socket; errors (already shut down) are dropped.
    void shut_down() const noexcept;

  private:
    int fd_ = -1;
};

// How a TCP connection notices a peer that went away without a word: keepalive probes after
// `idle_s` of silence, every `interval_s`, `count` of them unanswered; and sent data left
// unacknowledged for `user_timeout_ms` (TCP_USER_TIMEOUT). Errors: System (the errno of the
// first option refused; the options before it stay set).
struct KeepaliveLimits {
    int idle_s = 0;
    int interval_s = 0;
    int count = 0;
    unsigned user_timeout_ms = 0;
};
[[nodiscard]] std::expected<void, SysError> set_keepalive(int fd, const KeepaliveLimits& limits);

// TCP_NODELAY: small writes (a prompt, a keystroke) go out at once. Errors: System.
[[nodiscard]] std::expected<void, SysError> set_no_delay(int fd);

// SO_SNDBUF: room for `bytes` unsent (the kernel doubles the figure for its bookkeeping and
// caps it at net.core.wmem_max). Errors: System.
[[nodiscard]] std::expected<void, SysError> set_send_buffer(int fd, int bytes);

// shutdown(SHUT_WR): the peer reads the end of the stream, while we still read what it sends.
// A descriptor that is no socket (a pipe ends only by closing it) or is not connected is left
// as it is; nothing is reported.
void shut_write(int fd) noexcept;

// The address family of a socket (AF_INET, AF_INET6, AF_UNIX). Errors: System.
[[nodiscard]] std::expected<int, SysError> socket_family(int fd);

}  // namespace tolvarin::platform
