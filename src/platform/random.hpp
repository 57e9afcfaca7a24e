// The operating system's cryptographically secure random source (getrandom here).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tolvarin::platform {

// Fills `out` completely. The kernel's source does not fail once seeded; a failure other than
// an interruption is a broken invariant and ends the process.
void secure_random(std::span<std::uint8_t> out);

// A random UUID, version 4 with the RFC 4122 variant, from 16 bytes of secure_random, as its
// 36-character lower-case hyphenated text ("0f1e...-...").
[[nodiscard]] std::string uuid_v4_text();

}  // namespace tolvarin::platform
