#include "platform/wall_clock.hpp"

#include <time.h>

namespace tolvarin::platform {

std::uint64_t unix_time_millis() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000U +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000U;
}

}  // namespace tolvarin::platform
