// The wall clock in the form the agent host's times take: whole milliseconds since the Unix
// epoch. clock_gettime(CLOCK_REALTIME) stands in for the system's precise file-time clock.
#pragma once

#include <cstdint>

namespace tolvarin::platform {

// Milliseconds since 1970-01-01 UTC; 0 while the clock reads earlier than that. Never fails.
[[nodiscard]] std::uint64_t unix_time_millis() noexcept;

}  // namespace tolvarin::platform
