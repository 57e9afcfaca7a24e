// The operating system's cryptographically secure random source (getrandom here).
#pragma once

#include <cstdint>
#include <span>

namespace tolvarin::platform {

// Fills `out` completely. The kernel's source does not fail once seeded; a failure other than
// an interruption is a broken invariant and ends the process.
void secure_random(std::span<std::uint8_t> out);

}  // namespace tolvarin::platform
