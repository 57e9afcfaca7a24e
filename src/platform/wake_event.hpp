// WakeEvent: how other threads wake a thread that sleeps in poll(2) over its own descriptors
// (an eventfd). Signals that come before the sleeper drains them are one wake-up, not many.
//
// Threads: signal() may be called from any thread at any time while the object lives; poll
// fd() and drain() on the one thread that sleeps.
#pragma once

#include <expected>

#include "platform/owned_fd.hpp"
#include "platform/sys_error.hpp"

namespace tolvarin::platform {

class WakeEvent {
  public:
    // An empty event: fd() is -1 and signal() and drain() do nothing.
    WakeEvent() = default;
    // Errors: System (eventfd).
    [[nodiscard]] static std::expected<WakeEvent, SysError> make();

    // Readable (POLLIN) from a signal() until the drain() after it.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    // Never blocks.
    void signal() const noexcept;
    // Takes every signal so far; never blocks.
    void drain() const noexcept;

  private:
    explicit WakeEvent(OwnedFd fd) noexcept : fd_(std::move(fd)) {}
    OwnedFd fd_;
};

}  // namespace tolvarin::platform
