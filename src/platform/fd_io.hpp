// Reading and writing descriptors: the one place that retries EINTR, finishes short writes
// and waits for a descriptor under a time limit. Other code calls these instead of looping on
// read(2) or write(2).
//
// Every call borrows the descriptor (the caller keeps owning it) and works on blocking and
// non-blocking descriptors alike: on EAGAIN it waits in poll(2) for the descriptor, until the
// deadline when there is one. A deadline already past still lets a call take what is
// there without waiting. Writes to a socket use MSG_NOSIGNAL, so a closed peer is the error
// EPIPE instead of SIGPIPE.
//
// Threads: the calls keep no state; two threads reading one descriptor interleave their
// bytes, so give each descriptor one reader and one writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_error.hpp"

namespace tolvarin::platform {

using Clock = std::chrono::steady_clock;
// No value: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;

[[nodiscard]] inline Deadline deadline_in(std::chrono::milliseconds limit) {
    return Clock::now() + limit;
}

// Reads at most buf.size() bytes; 0 means end of stream (or an empty buffer). Errors: System
// (the errno of read), TimedOut when nothing came before the deadline.
[[nodiscard]] std::expected<std::size_t, SysError> read_some(int fd, std::span<std::byte> buf,
                                                             Deadline deadline = {});
[[nodiscard]] std::expected<std::size_t, SysError> read_some(int fd, std::span<char> buf,
                                                             Deadline deadline = {});

// Reads at most buf.size() bytes from a descriptor with O_NONBLOCK without ever waiting: one
// read(2) (retried on EINTR). 0 means end of stream. Errors: TimedOut when nothing is waiting,
// System.
[[nodiscard]] std::expected<std::size_t, SysError> read_ready(int fd, std::span<std::byte> buf);

// Writes what a descriptor with O_NONBLOCK takes now, without ever waiting: the count written,
// from 0 (it takes nothing now) to bytes.size(). Short writes and EINTR are retried until it
// would block. A socket is written with MSG_NOSIGNAL. Errors: System (EPIPE when the reader is
// gone; `done` is what went before).
[[nodiscard]] std::expected<std::size_t, SysError> write_ready(int fd,
                                                               std::span<const std::byte> bytes);

// Fills buf completely. Errors: EndOfStream (done = bytes read), TimedOut, System. After an
// error the bytes that did come are at the front of buf.
[[nodiscard]] std::expected<void, SysError> read_exact(int fd, std::span<std::byte> buf,
                                                       Deadline deadline = {});

// Reads until end of stream. Errors: TooLarge as soon as more than `limit` bytes came (the
// rest is not read), TimedOut, System.
[[nodiscard]] std::expected<std::vector<std::byte>, SysError> read_to_end(int fd, std::size_t limit,
                                                                          Deadline deadline = {});

// Writes every byte, across short writes. Errors: System (EPIPE when the reader is gone),
// TimedOut (done = bytes written). An empty span writes nothing and succeeds. The deadline
// bounds the waits on a non-blocking descriptor; a blocking one may block in write(2) past
// it, so give a descriptor that must honour a deadline O_NONBLOCK.
[[nodiscard]] std::expected<void, SysError> write_all(int fd, std::span<const std::byte> bytes,
                                                      Deadline deadline = {});
[[nodiscard]] std::expected<void, SysError> write_all(int fd, std::string_view text,
                                                      Deadline deadline = {});

// Reads at most buf.size() bytes at `offset` without moving the file position; 0 at or past
// the end of the file. Errors: System.
[[nodiscard]] std::expected<std::size_t, SysError> read_at(int fd, std::span<std::byte> buf,
                                                           std::uint64_t offset);

// Writes all of `bytes` at `offset` without moving the file position (short writes and
// EINTR are retried). Errors: System, with `done` the bytes written.
[[nodiscard]] std::expected<void, SysError> write_all_at(int fd, std::span<const std::byte> bytes,
                                                         std::uint64_t offset);

// How many bytes a pipe or socket holds for reading right now (FIONREAD). Errors: System.
[[nodiscard]] std::expected<std::size_t, SysError> bytes_waiting(int fd);

// Sets O_NONBLOCK on a descriptor (the caller keeps owning it). Errors: System (fcntl).
[[nodiscard]] std::expected<void, SysError> set_nonblocking(int fd);

// Waits until fd is readable (or at end of stream or in error). Errors: TimedOut, System.
[[nodiscard]] std::expected<void, SysError> wait_readable(int fd, Deadline deadline);

}  // namespace tolvarin::platform
