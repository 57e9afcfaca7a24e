// The wake-up of wake_event.hpp: a non-blocking eventfd, a counter that write adds to and read
// takes whole.
#include "platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tolvarin::platform {

std::expected<WakeEvent, SysError> WakeEvent::make() {
    OwnedFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) return std::unexpected(system_error("eventfd", errno));
    return WakeEvent(std::move(fd));
}

void WakeEvent::signal() const noexcept {
    // A counter at its limit (EAGAIN) is readable already.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::drain() const noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace tolvarin::platform
