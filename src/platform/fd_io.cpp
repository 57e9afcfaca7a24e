// EINTR, short transfers and time limits on descriptors, handled once.
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvarin::platform {
namespace {

// Milliseconds left for poll(2): -1 without a deadline, 0 once it has passed; rounded up, so
// that a wait never ends just before its deadline.
int poll_timeout(Deadline deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // With 0.3 ms left this gives 1; truncating would give 0, and poll would report a timeout too
    // early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, so the count is capped before the narrowing cast.
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits for `events`; false when the deadline passed first.
std::expected<bool, SysError> wait_for(int fd, short events, Deadline deadline,
                                       const char* operation) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The timeout is worked out again each round, so repeated signals do not extend the wait.
        const int r = ::poll(&p, 1, poll_timeout(deadline));
        // poll also returns a positive count for an error or hang-up. True therefore means only
        // that the next read or write will not block; that call then reports the condition.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return std::unexpected(system_error(operation, errno));
    }
}

bool again(int e) {
    // The two names may have different values on some systems, so both are tested.
    return e == EAGAIN || e == EWOULDBLOCK;
}

// One send, or one write once the descriptor turned out not to be a socket (`socket` is then
// cleared for the caller's next round); send keeps SIGPIPE away from a closed peer.
ssize_t write_some(int fd, std::span<const std::byte> bytes, bool& socket) {
    if (socket) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // On any other failure errno is left untouched for the caller's retry logic.
        if (n >= 0 || errno != ENOTSOCK) return n;
        socket = false;
    }
    // Reached in the same call after ENOTSOCK, so a pipe or file costs one failed send and no lost
    // round.
    return ::write(fd, bytes.data(), bytes.size());
}

}  // namespace

std::expected<std::size_t, SysError> bytes_waiting(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0)
        return std::unexpected(system_error("ioctl FIONREAD", errno));
    return static_cast<std::size_t>(n < 0 ? 0 : n);
}

std::expected<void, SysError> set_nonblocking(int fd) {
    // The current flags are read first, since F_SETFL replaces the whole set and would otherwise
    // drop ones such as O_APPEND. The flags belong to the open file description, so duplicates of
    // this descriptor become non-blocking too.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(system_error("fcntl", errno));
    }
    return {};
}

std::expected<void, SysError> wait_readable(int fd, Deadline deadline) {
    auto ready = wait_for(fd, POLLIN, deadline, "poll");
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(timed_out("poll", 0));
    return {};
}

std::expected<std::size_t, SysError> read_some(int fd, std::span<std::byte> buf,
                                               Deadline deadline) {
    // Answered before any waiting, so an empty buffer cannot time out.
    if (buf.empty()) return 0;
    for (;;) {
        // With a deadline, wait first: a blocking read would not honour it.
        if (deadline) {
            auto ready = wait_for(fd, POLLIN, deadline, "read");
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) return std::unexpected(timed_out("read", 0));
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // Reached on a non-blocking descriptor without a deadline, or when the data was gone again
        // after poll reported it. Without a deadline this waits as long as it takes.
        if (again(errno)) {
            auto ready = wait_for(fd, POLLIN, deadline, "read");
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) return std::unexpected(timed_out("read", 0));
            continue;
        }
        return std::unexpected(system_error("read", errno));
    }
}

std::expected<std::size_t, SysError> write_ready(int fd, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    bool socket = true;
    while (done < bytes.size()) {
        const ssize_t n = write_some(fd, bytes.subspan(done), socket);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Would-block ends the call as a success: if 3000 of 8000 bytes were taken, 3000 is
        // returned and the caller keeps the rest.
        if (again(errno)) break;
        auto e = system_error("write", errno);
        e.done = done;
        return std::unexpected(std::move(e));
    }
    return done;
}

std::expected<std::size_t, SysError> read_ready(int fd, std::span<std::byte> buf) {
    if (buf.empty()) return 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // Reported as a timeout although nothing was waited for, because 0 already means end of
        // stream.
        if (again(errno)) return std::unexpected(timed_out("read", 0));
        return std::unexpected(system_error("read", errno));
    }
}

std::expected<std::size_t, SysError> read_at(int fd, std::span<std::byte> buf,
                                             std::uint64_t offset) {
    for (;;) {
        // A single pread, so a short count does not prove the end of the file; for a non-empty
        // buffer, 0 does.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(system_error("read", errno));
    }
}

std::expected<void, SysError> write_all_at(int fd, std::span<const std::byte> bytes,
                                           std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write sets no errno, so EIO stands in for it and the loop cannot spin
        // without progress.
        auto e = system_error("write", n < 0 ? errno : EIO);
        e.done = done;
        return std::unexpected(std::move(e));
    }
    return {};
}

std::expected<std::size_t, SysError> read_some(int fd, std::span<char> buf, Deadline deadline) {
    return read_some(fd, std::as_writable_bytes(buf), deadline);
}

std::expected<void, SysError> read_exact(int fd, std::span<std::byte> buf, Deadline deadline) {
    std::size_t done = 0;
    while (done < buf.size()) {
        // The deadline is a point in time, so all rounds share one limit instead of each starting
        // a new one.
        auto n = read_some(fd, buf.subspan(done), deadline);
        if (!n) {
            // read_some knows only its own round, so the total replaces its count: if 6 of 10
            // bytes came before the timeout, done is 6.
            n.error().done = done;
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) return std::unexpected(end_of_stream("read", done, buf.size()));
        done += *n;
    }
    return {};
}

std::expected<std::vector<std::byte>, SysError> read_to_end(int fd, std::size_t limit,
                                                            Deadline deadline) {
    std::vector<std::byte> out;
    std::byte chunk[16384];
    for (;;) {
        auto n = read_some(fd, chunk, deadline);
        if (!n) {
            n.error().done = out.size();
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) return out;
        // out.size() never exceeds limit, so the subtraction cannot wrap, whereas adding the sizes
        // could. With a limit of 20000 and 16384 bytes held, a chunk of 3616 still fits and one of
        // 3617 is refused before it is stored.
        if (*n > limit - out.size())
            return std::unexpected(too_large("read", out.size() + *n, limit));
        out.insert(out.end(), chunk, chunk + *n);
    }
}

std::expected<void, SysError> write_all(int fd, std::span<const std::byte> bytes,
                                        Deadline deadline) {
    std::size_t done = 0;
    // Kept across rounds, so a descriptor that is not a socket is tried with send only once.
    bool socket = true;
    while (done < bytes.size()) {
        // The write is tried before any wait, so a deadline already past still sends what the
        // descriptor takes now.
        const ssize_t n = write_some(fd, bytes.subspan(done), socket);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (!again(errno)) {
            auto e = system_error("write", errno);
            e.done = done;
            return std::unexpected(std::move(e));
        }
        // Only a full non-blocking descriptor gets here. Progress is kept, and the next round
        // resumes at done.
        auto ready = wait_for(fd, POLLOUT, deadline, "write");
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (!*ready) return std::unexpected(timed_out("write", done));
    }
    return {};
}

std::expected<void, SysError> write_all(int fd, std::string_view text, Deadline deadline) {
    return write_all(fd, std::as_bytes(std::span<const char>(text.data(), text.size())), deadline);
}

}  // namespace tolvarin::platform
