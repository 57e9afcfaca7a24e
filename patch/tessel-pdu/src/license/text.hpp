// Text forms of the licensing PDUs: UTF-16LE with a terminator (company name, product ID)
// and 8-bit NUL-terminated text (scopes, user and machine names).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::pdu::license::text {

// UTF-16LE to UTF-8; an odd trailing byte is ignored, unpaired surrogates become U+FFFD and
// trailing NUL characters are removed. Never fails.
std::string from_utf16le(std::span<const std::uint8_t> bytes);
// UTF-8 (assumed valid; invalid bytes become U+FFFD) to UTF-16LE, with a NUL terminator.
std::vector<std::uint8_t> to_utf16le_nul(std::string_view s);
// The bytes up to the first NUL (or all of them).
std::string from_nul_terminated(std::span<const std::uint8_t> bytes);
// The text's bytes followed by one NUL.
std::vector<std::uint8_t> to_nul_terminated(std::string_view s);

}  // namespace tessel::pdu::license::text
