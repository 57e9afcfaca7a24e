// Closing and creating owned descriptors.
#include "platform/owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvarin::platform {

void OwnedFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) ::close(old);
}

std::expected<void, SysError> OwnedFd::close() {
    const int old = release();
    if (old < 0) return {};
    // EINTR here still closed the descriptor (Linux): report it, never close again.
    if (::close(old) != 0) return std::unexpected(system_error("close", errno));
    return {};
}

std::expected<Pipe, SysError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe", errno));
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace tolvarin::platform
