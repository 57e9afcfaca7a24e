// What the panic hook needs of the logger beyond the public interface: a way to put one last
// record into the file from a signal handler, or from the writer thread itself, where the
// queue can no longer be used.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/log.hpp"

namespace tolvarin::log::detail {

// Writes all of `data` to `fd`, riding over short writes and EINTR; false (errno set) on
// failure. Async-signal-safe.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

// Async-signal-safe.
[[nodiscard]] bool installed() noexcept;
[[nodiscard]] bool on_writer_thread() noexcept;

// Waits (polling) at most `drain_limit` for the queued records unless called on the writer
// thread, then appends one record straight to the current file, bypassing the queue. The
// filter is not applied. Async-signal-safe: no allocation, no lock; the message is cut to fit
// a fixed buffer.
void write_direct(Level level, std::string_view target, std::string_view file, unsigned line,
                  std::string_view message, std::chrono::milliseconds drain_limit) noexcept;

}  // namespace tolvarin::log::detail
