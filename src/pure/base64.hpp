// Standard Base64 (the RFC 4648 alphabet with "=" padding). Encoding always pads; decoding is
// strict: padding present and canonical, no characters outside the alphabet, and the unused
// low bits of the last data character zero. Anything else is a decoding error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util {

// The Base64 text of `bytes`: 4 * ceil(n / 3) characters. Cannot fail.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// What went wrong in a strict decoding, with the offset of the offending character.
struct Base64Error {
    enum class Kind { InvalidLength, InvalidByte, InvalidPadding, NonCanonicalTrailingBits };
    Kind kind;
    std::size_t offset = 0;
    char byte = 0;
    [[nodiscard]] std::string to_string() const;
};

// The bytes of a strict Base64 text. The empty text decodes to no bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(
    std::string_view text);

}  // namespace tolvarin::util
