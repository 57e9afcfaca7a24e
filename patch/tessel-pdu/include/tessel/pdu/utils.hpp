// Text helpers shared by the message encoders: UTF-8 and UTF-16LE strings with or without a
// terminator, and their exact encoded lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::utils {

enum class CharacterSet : std::uint8_t { Ansi, Unicode };

// Decodes a text at the cursor. With `null_terminated`, the text runs up to and including the
// first NUL of the set's width (or to the end when there is none); without it, all remaining
// bytes (for UTF-16, the even-length prefix). Trailing NULs are removed from the result.
// Invalid text: InvalidField "buffer" (contexts "UTF8 decode" / "UTF16 decode").
[[nodiscard]] std::expected<std::string, core::DecodeError> decode_string(core::ReadCursor& src,
                                                                          CharacterSet set,
                                                                          bool null_terminated);

// Calls decode_string with the terminator flag until a text comes back empty (a lone NUL, or
// the end of the data); returns the texts in order, or the first error.
[[nodiscard]] std::expected<std::vector<std::string>, core::DecodeError> read_multistring(
    core::ReadCursor& src, CharacterSet set);

// Writes the text (UTF-8 bytes as stored, or UTF-16LE) and, with `null_terminated`, a
// terminator of the set's width. Returns the bytes written. Too little room: nothing written,
// NotEnoughBytes in "Encode string (UTF-8)" / "Encode string (UTF-16)".
[[nodiscard]] std::expected<std::size_t, core::EncodeError> encode_string(core::WriteCursor& dst,
                                                                          std::string_view text,
                                                                          CharacterSet set,
                                                                          bool null_terminated);

// The byte length encode_string would write. Invalid UTF-8 counts one unit per bad byte, as
// the encoder writes U+FFFD for it.
[[nodiscard]] std::size_t encoded_str_len(std::string_view text, CharacterSet set,
                                          bool null_terminated) noexcept;

// UTF-8 to UTF-16LE code units as bytes, no terminator (invalid UTF-8 bytes become U+FFFD).
[[nodiscard]] std::vector<std::uint8_t> str_to_utf16_bytes(std::string_view text);
// UTF-16LE bytes to UTF-8; an odd trailing byte is ignored, unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf16_bytes_to_string(core::Bytes bytes);

// Writes `text` as UTF-16LE into a fixed field of `field_bytes` bytes, truncated so that at
// least one NUL unit remains, zero-padded (client name, IME file name, time zone names).
void write_fixed_utf16(core::WriteCursor& dst, std::string_view text, std::size_t field_bytes);
// Reads a fixed UTF-16 field, stopping at the first NUL unit.
[[nodiscard]] std::string read_fixed_utf16(core::ReadCursor& src, std::size_t field_bytes);

}  // namespace tessel::pdu::utils
