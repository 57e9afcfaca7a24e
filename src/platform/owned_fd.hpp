// OwnedFd: the one owner of a file descriptor in this program.
//
// Lifetime contract: an OwnedFd closes its descriptor exactly once, when it is destroyed,
// reset or assigned over, unless release() handed the descriptor to another owner first.
// Closing the last descriptor of a pipe's write end gives its reader end of stream; closing a
// socket ends the connection for the peer once no other process holds it. A descriptor that
// a library closes itself (libssh closes a session's socket in ssh_free) must not be held in
// an OwnedFd as well: release() it into the library.
//
// Threads: distinct objects are independent; one object is not safe to change from two
// threads at once (reading get() concurrently is fine).
#pragma once

#include <expected>
#include <utility>

#include "platform/sys_error.hpp"

namespace tolvarin::platform {

class OwnedFd {
  public:
    OwnedFd() = default;
    // Takes ownership of `fd`; a negative value is an empty OwnedFd.
    explicit OwnedFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~OwnedFd() { reset(); }

    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    // The descriptor, -1 when empty; it stays owned here.
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the caller owns it now. -1 when empty.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor (if any) and takes `fd`. Errors of close(2) are dropped:
    // on Linux the descriptor is gone even when close reports one, so it is never retried.
    void reset(int fd = -1) noexcept;

    // Closes now and reports what close(2) said, for a file whose last writes may only fail
    // there. The object is empty afterwards, whatever the answer; closing an empty one is fine.
    [[nodiscard]] std::expected<void, SysError> close();

  private:
    int fd_ = -1;
};

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

// A pipe whose two ends are close-on-exec (a child gets only what it is handed on purpose).
[[nodiscard]] std::expected<Pipe, SysError> make_pipe();

}  // namespace tolvarin::platform
