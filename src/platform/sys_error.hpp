// The error of the platform layer's descriptor, process and socket calls: a kind, the
// operation that failed and the numbers behind it. Its text is built in one place, message().
#pragma once

#include <cstddef>
#include <string>

namespace tolvarin::platform {

enum class SysErrorKind {
    // A system call failed; `code` is its errno. The caller may retry only where the errno
    // says so (EAGAIN on a non-blocking descriptor).
    System,
    // The peer ended the stream before `wanted` bytes came; `done` were read. The bytes read
    // stay in the caller's buffer.
    EndOfStream,
    // A time limit passed before the operation completed; `done` bytes had moved.
    TimedOut,
    // More than `wanted` bytes were offered; `done` is how many had arrived when we stopped.
    TooLarge,
    // A check of ours refused the object (a directory others may enter, a peer of another
    // user); `detail` says which check.
    Refused,
};

struct SysError {
    SysErrorKind kind = SysErrorKind::System;
    std::string operation;  // "read", "connect /run/user/1000/x.sock"
    int code = 0;           // errno, for System
    std::size_t done = 0;
    std::size_t wanted = 0;
    std::string detail;

    // "<operation>: <what>", e.g. "read: end of stream after 3 of 8 bytes".
    [[nodiscard]] std::string message() const;
};

[[nodiscard]] SysError system_error(std::string operation, int code);
[[nodiscard]] SysError end_of_stream(std::string operation, std::size_t done, std::size_t wanted);
[[nodiscard]] SysError timed_out(std::string operation, std::size_t done);
[[nodiscard]] SysError too_large(std::string operation, std::size_t done, std::size_t limit);
[[nodiscard]] SysError refused(std::string operation, std::string detail);

}  // namespace tolvarin::platform
